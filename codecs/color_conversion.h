// Brings a decoded picture from one of the decoders' planar layouts into the FourCC a receiver asked for,
// with the system's own pixel kernels. One operation per source layout; each picks a kernel by the
// destination FourCC and answers false, writing nothing, for a FourCC it does not produce.
//
// Destination geometry (W = xres, H = yres of the destination format, T = stride): packed outputs
// ("UYVY", "BGRA", "BGRX", "RGBA", "RGBX") are one plane; "NV12" and "P216" put their second plane at
// dst + H x T with the same stride; "UYVA" puts an 8-bit alpha plane of W bytes per row at dst + H x T
// with stride T / 2. RGB from 8-bit sources uses BT.709, from 10- and 16-bit sources BT.2020; "BGRX"
// is written like "BGRA" and "RGBX" like "RGBA". A null destination, a size outside the video limits or
// a stride shorter than a row is refused too.
#pragma once

#include <cstdint>
#include <memory>

#include "codecs/codec_interface.h"

namespace Processing::ZAV::Codecs::details {

// The planes of a decoded picture: data[0] luma, then U and V (or the interleaved U/V plane), then alpha;
// line sizes in bytes. Filled from the decoder's frame record.
struct decoded_planes {
    const uint8_t* data[4] = {};
    int linesize[4] = {};
};

class color_conversion {
public:
    virtual ~color_conversion() = default;
    virtual bool from_yuv420p(const decoded_planes& src, const codec_video_format& dst_format, uint8_t* dst,
                              int64_t dst_stride) = 0;
    virtual bool from_yuv422p(const decoded_planes& src, const codec_video_format& dst_format, uint8_t* dst,
                              int64_t dst_stride) = 0;
    virtual bool from_yuva422p(const decoded_planes& src, const codec_video_format& dst_format, uint8_t* dst,
                               int64_t dst_stride) = 0;
    virtual bool from_nv12(const decoded_planes& src, const codec_video_format& dst_format, uint8_t* dst,
                           int64_t dst_stride) = 0;
    virtual bool from_yuv420p10(const decoded_planes& src, const codec_video_format& dst_format, uint8_t* dst,
                                int64_t dst_stride) = 0;
    virtual bool from_p016(const decoded_planes& src, const codec_video_format& dst_format, uint8_t* dst,
                           int64_t dst_stride) = 0;
};

namespace color_conversion_impl {
class color_conversion_pixmill;
}

std::shared_ptr<color_conversion> make_color_conversion();

}  // namespace Processing::ZAV::Codecs::details

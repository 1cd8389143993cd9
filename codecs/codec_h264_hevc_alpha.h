// Video with alpha carried by H.264 or HEVC ("A264", "AEVC"): each picture is twice as tall, the colour
// picture on top and below it a picture whose luma is the alpha. The compressed packet header's codec
// field names the inner codec, which must be "H264" or "HEVC". The double picture is decoded by an inner
// holder (which finds the FFmpeg decoder) and split into colour and alpha as the caller asks: "UYVA",
// "UYVY", "NV12" (alpha dropped; 8-bit streams only), "BGRA"/"BGRX", "RGBA"/"RGBX" (alpha in the fourth
// byte, BT.709) and, from 10-bit streams, "PA16" and "P216". 8-bit streams are announced "UYVA", 10-bit
// streams "PA16"; the announced height is half the inner one.
//
// The aspect ratio of each frame handed in is queued and given to the picture that comes out for it
// (the inner decoder may be late); the queue holds at most 32 entries and is emptied when the inner
// format changes; with none queued the inner record's own aspect stays.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "codecs/codec_interface.h"
#include "codecs/video_codec_holder.h"

namespace Processing::ZAV::Codecs::details::video_codec_impl {

class codec_h264_hevc_alpha final : public codec_interface::video {
public:
    codec_h264_hevc_alpha(const codec_video_format& in, const uint8_t* payload, int64_t count, uint64_t flags);

    bool refused() const { return refused_; }
    // True once the inner holder found a codec for the stream.
    bool inner_has_codec() const { return inner_.has_codec(); }

    bool process(codec_video_format& out, const codec_video_format& in, uint8_t* payload, int64_t count) override;
    bool get_frame(codec_video_format& out, const codec_video_format& request, uint8_t* dst,
                   int64_t dst_stride) override;

private:
    void announce(codec_video_format& out);

    bool refused_ = true;
    bool sixteen_bit_ = false;
    std::vector<uint8_t> double_picture_;
    std::vector<uint8_t> rgb_scratch_;
    video_codec_holder inner_;
    std::deque<float> aspects_;
    uint32_t inner_fourcc_ = 0;
    int32_t inner_xres_ = 0;
    int32_t inner_yres_ = 0;
};

}  // namespace Processing::ZAV::Codecs::details::video_codec_impl

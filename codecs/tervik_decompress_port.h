// The Tervik decoder behind the video codec interface: `process` records the frame (a private copy,
// followed by the zero bytes the decoder may read past a picture), `get_frame` decodes it straight into
// the caller's buffer as UYVY, UYVA, P216 or PA16, or through the BT.709 colour kernels as BGRA, BGRX,
// RGBA, RGBX or "RGB ". Accepts "TVK0", "TVK2", "TVK4", "TVK7" and "TVK9"; 4:4:4 pictures come out as
// 4:2:2. The caller's payload is never written: the second field's header is rewritten in the copy.
//
// Output layouts (W = xres, H = yres, T = the caller's stride): UYVA puts its 8-bit alpha plane at
// dst + H x T with stride T / 2; P216 puts the interleaved U/V plane at dst + H x T; PA16 its 16-bit alpha
// plane at dst + 2 x H x T. The decoder writes whole pixel pairs, so an odd width is decoded into the
// port's own buffer and W pixels of each row are copied out: nothing beyond W pixels per row is written.
//
// Limits: a failed decode gives false and drops the frame; a request whose size or frame format differs
// from the frame's, or a FourCC outside the outputs above, gives false and leaves the frame pending.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "codecs/codec_interface.h"

struct tvk_decoder;

namespace Processing::ZAV::Codecs::details::video_codec_impl::tervik {

class decompress_port final : public codec_interface::video {
public:
    decompress_port(const codec_video_format& in, const uint8_t* payload, int64_t count);
    ~decompress_port() override;
    decompress_port(const decompress_port&) = delete;
    decompress_port& operator=(const decompress_port&) = delete;

    // True until the constructor accepted the stream.
    bool refused() const { return refused_; }

    bool process(codec_video_format& out, const codec_video_format& in, uint8_t* payload, int64_t count) override;
    bool get_frame(codec_video_format& out, const codec_video_format& request, uint8_t* dst,
                   int64_t dst_stride) override;

    // The decoder type of a stream FourCC (0, 2, 4, 7, 9), or -1.
    static int decoder_type(uint32_t fourcc);

private:
    bool decode_into(uint8_t* p0, int32_t s0, uint8_t* p1, int32_t s1, uint8_t* p2, int32_t s2, int output_class,
                     bool skip_form);

    bool refused_ = true;
    bool alpha_ = false;
    std::unique_ptr<tvk_decoder> decoder_;
    std::vector<uint8_t> scratch_;
    uint32_t decoder_output_ = 0;
    bool decoder_skip_form_ = false;
    std::vector<uint8_t> pending_;  // the frame, then tvk_decoder_input_padding zero bytes
    size_t pending_size_ = 0;
    bool has_pending_ = false;
    codec_video_format stream_format_ = default_video_format();
};

}  // namespace Processing::ZAV::Codecs::details::video_codec_impl::tervik

// The current video codec of one stream: feeds it frames, and re-creates it through make_video_codec
// whenever the FourCC or the picture size changes (frame rate, frame format, alpha, aspect and metadata
// may change freely). The receiver holds one per stream; the alpha decoder holds one for its inner stream.
//
// Creation flags: bit 2 (4) allows the FFmpeg decoder; bit 3 (8) allows the Tervik compress port, whose
// count is a stride the caller vouches for, so only a local caller sets it. Other bits only cause the
// retries: a factory that finds no candidate retries with flags & 4, and a holder whose factory found
// none retries once with flags 0.
//
// A codec that accepted the stream is kept even when its first frame fails (the next key frame may
// decode). Only "no candidate accepts", after the retry, is remembered: later frames of the same FourCC
// and size are then refused at once, without constructing anything, until the format changes or reset.
// Exceptions from construction, process or get_frame (allocation failures, the FFmpeg loading's system
// error) never escape: the call gives false.
#pragma once

#include <cstdint>
#include <memory>

#include "codecs/codec_interface.h"

namespace Processing::ZAV::Codecs {

inline constexpr uint64_t codec_flag_ffmpeg = 4;
inline constexpr uint64_t codec_flag_compress = 8;

// The first codec that accepts the frame, in this order: Tervik decompress port, Tervik compress port
// (flag 8), FFmpeg decoder (flag 4), alpha decoder ("A264", "AEVC"); empty when none does.
std::shared_ptr<codec_interface::video> make_video_codec(const codec_video_format& in, const uint8_t* payload,
                                                         int64_t count, uint64_t flags);

class video_codec_holder {
public:
    explicit video_codec_holder(uint64_t flags = 0);
    video_codec_holder(video_codec_holder&& other) noexcept;
    video_codec_holder& operator=(video_codec_holder&& other) noexcept;
    video_codec_holder(const video_codec_holder&) = delete;
    video_codec_holder& operator=(const video_codec_holder&) = delete;

    bool process(codec_video_format& out, const codec_video_format& in, uint8_t* payload, int64_t count);
    // Without a codec: false, `out` untouched. Otherwise the codec's result over a default record.
    bool get_frame(codec_video_format& out, const codec_video_format& request, uint8_t* dst, int64_t dst_count);
    void reset();

    // True while a codec is held.
    bool has_codec() const { return codec_ != nullptr; }
    uint64_t flags() const { return flags_; }

private:
    codec_video_format last_format_{};
    std::shared_ptr<codec_interface::video> codec_;
    uint64_t flags_ = 0;
};

namespace testing {
// Called with the FourCC before each candidate is constructed; may throw. Null: nothing is called.
using candidate_hook = void (*)(uint32_t fourcc);
void set_candidate_hook(candidate_hook hook);
// Candidates constructed by make_video_codec in this process.
int candidate_constructions();
}  // namespace testing

}  // namespace Processing::ZAV::Codecs

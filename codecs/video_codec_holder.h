// The current video codec of one stream: feeds it frames, and re-creates it through make_video_codec
// whenever the FourCC or the picture size changes (frame rate, frame format, alpha, aspect and metadata
// may change freely). The receiver holds one per stream; the alpha decoder holds one for its inner stream.
//
// Creation flags: bit 2 (4) allows the FFmpeg decoder; bit 3 (8) allows the Tervik compress port, whose
// count is a stride the caller vouches for, so only a local caller sets it. Other bits only cause the
// retries: a factory that finds no candidate retries with flags & 4, and a holder whose factory found
// none retries once with flags 0.
//
// The holder's rules (codec_holder.h): a codec that accepted the stream is kept even when its first
// frame fails (the next key frame may decode); only "no candidate accepts" is remembered, until the
// FourCC or size changes or reset; exceptions never escape.
#pragma once

#include <cstdint>
#include <memory>

#include "codecs/codec_holder.h"
#include "codecs/codec_interface.h"

namespace Processing::ZAV::Codecs {

inline constexpr uint64_t codec_flag_ffmpeg = 4;
inline constexpr uint64_t codec_flag_compress = 8;

// The first codec that accepts the frame, in this order: Tervik decompress port, Tervik compress port
// (flag 8), FFmpeg decoder (flag 4), alpha decoder ("A264", "AEVC"); empty when none does.
std::shared_ptr<codec_interface::video> make_video_codec(const codec_video_format& in, const uint8_t* payload,
                                                         int64_t count, uint64_t flags);

struct video_codec_traits
    : codec_traits<codec_video_format, codec_interface::video, &make_video_codec, &default_video_format> {
    static bool same_format(const format& a, const format& b) {
        return a.FourCC == b.FourCC && a.xres == b.xres && a.yres == b.yres;
    }
    // The alpha decoder takes any "A264"/"AEVC" stream; it has accepted one only once its own holder
    // found a decoder for the inner stream.
    static bool accepted(const codec& c);
};

using video_codec_holder = codec_holder<video_codec_traits>;

namespace testing {
void set_candidate_hook(candidate_hook hook);
// Candidates constructed by make_video_codec in this process.
int candidate_constructions();
}  // namespace testing

}  // namespace Processing::ZAV::Codecs

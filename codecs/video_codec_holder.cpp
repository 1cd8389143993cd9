/*
 * Picks the first codec that accepts a format, trying in order: the Tervik decoder for Tervik
 * FourCCs, the Tervik encoder only with the compress flag, the FFmpeg decoder only with the FFmpeg
 * flag, and then the H.264/HEVC-with-alpha codec. Each attempt is reported to a candidate watch
 * before construction, which tests can hook and count.
 */
#include "codecs/video_codec_holder.h"

#include "codecs/codec_h264_hevc_alpha.h"
#include "codecs/ffmpeg_video_decoder.h"
#include "codecs/tervik_compress_port.h"
#include "codecs/tervik_decompress_port.h"

namespace Processing::ZAV::Codecs {

namespace {
candidate_watch video_candidates;
}  // namespace

namespace testing {
void set_candidate_hook(candidate_hook h) { video_candidates.set_hook(h); }
int candidate_constructions() { return video_candidates.constructions(); }
}  // namespace testing

std::shared_ptr<codec_interface::video> make_video_codec(const codec_video_format& in, const uint8_t* payload,
                                                         int64_t count, uint64_t flags) {
    using namespace details::video_codec_impl;
    if (tervik::decompress_port::decoder_type(in.FourCC) >= 0 && count >= 0) {
        video_candidates.before_candidate(in.FourCC);
        auto c = std::make_shared<tervik::decompress_port>(in, payload, count);
        if (!c->refused()) return c;
    }
    if ((flags & codec_flag_compress) != 0 && tervik::is_uncompressed_video_fourcc(in.FourCC)) {
        video_candidates.before_candidate(in.FourCC);
        auto c = std::make_shared<tervik::compress_port>(in, payload, count, flags);
        if (!c->refused()) return c;
    }
    if ((flags & codec_flag_ffmpeg) != 0 && ffmpeg::handles(in.FourCC) && count >= 0) {
        video_candidates.before_candidate(in.FourCC);
        auto c = std::make_shared<ffmpeg>(in, payload, count, flags);
        if (!c->not_ready()) return c;
    }
    if (in.FourCC == fourcc("A264") || in.FourCC == fourcc("AEVC")) {
        video_candidates.before_candidate(in.FourCC);
        auto c = std::make_shared<codec_h264_hevc_alpha>(in, payload, count, flags);
        if (!c->refused()) return c;
    }
    // When nothing accepted, retries once with only the FFmpeg bit kept; that call's flags hold no
    // other bit, so it does not recurse again.
    if ((flags & ~codec_flag_ffmpeg) != 0) return make_video_codec(in, payload, count, flags & codec_flag_ffmpeg);
    return {};
}

bool video_codec_traits::accepted(const codec& c) {
    const auto* alpha = dynamic_cast<const details::video_codec_impl::codec_h264_hevc_alpha*>(&c);
    // Every codec except the alpha wrapper is accepted; the wrapper is accepted only once it has
    // an inner codec.
    return alpha == nullptr || alpha->inner_has_codec();
}

}  // namespace Processing::ZAV::Codecs

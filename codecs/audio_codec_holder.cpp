/*
 * Builds an audio decoder by trying candidates in a fixed order, each one only for its matching
 * FourCC, and returns the first that does not refuse. The file-local candidate_watch is told
 * before each construction, and the testing functions reach it.
 */
#include "codecs/audio_codec_holder.h"

#include "codecs/audio_decoders.h"

namespace Processing::ZAV::Codecs {

namespace {
candidate_watch audio_candidates;
constexpr uint64_t retry_flags = 4;
}  // namespace

namespace testing {
void set_audio_candidate_hook(candidate_hook h) { audio_candidates.set_hook(h); }
int audio_candidate_constructions() { return audio_candidates.constructions(); }
}  // namespace testing

std::shared_ptr<codec_interface::audio> make_audio_codec(const codec_audio_format& in, const uint8_t* payload,
                                                         int64_t count, uint64_t flags) {
    using namespace details::audio_codec_impl;
    // Each candidate is constructed only for its own FourCC: the others would refuse at once.
    if (in.FourCC == fourcc("fowt")) {
        audio_candidates.before_candidate(in.FourCC);
        auto c = std::make_shared<zav_audio>(in, payload, count);
        if (!c->refused()) return c;
    }
    if (in.FourCC == fourcc("Opus")) {
        audio_candidates.before_candidate(in.FourCC);
        auto c = std::make_shared<opus>(in, payload, count);
        if (!c->refused()) return c;
    }
    if (in.FourCC == aac_fourcc) {
        audio_candidates.before_candidate(in.FourCC);
        auto c = std::make_shared<ffmpeg>(in, payload, count);
        if (!c->refused()) return c;
    }
    // When nothing accepted and flags outside bit 4 are set, it retries once with only that bit
    // kept. The retried flags pass this test, so the recursion ends there: flags 5 retries with 4,
    // and flags 4 does not retry.
    if ((flags & ~retry_flags) != 0) return make_audio_codec(in, payload, count, flags & retry_flags);
    return {};
}

}  // namespace Processing::ZAV::Codecs

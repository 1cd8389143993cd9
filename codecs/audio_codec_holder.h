// The current audio decoder of one received stream: feeds it frames and re-creates it through
// make_audio_codec whenever the FourCC, the channel count or the sample rate changes (sample count, data
// size, times and metadata may change freely). The receiver holds one per stream, created with flags 4.
//
// Creation flags: no decoder reads them; they only cause the retries. A factory that finds no candidate
// retries with flags & 4, and a holder whose factory found none retries once with flags 0.
//
// A decoder that accepted the stream is kept even when its first frame fails (an undecodable first Opus
// packet loses only that frame). Only "no candidate accepts", after the retry, is remembered: later
// frames of the same FourCC, channels and rate are then refused at once, without constructing anything,
// until the format changes or reset. Exceptions from construction, process or get_frame (allocation
// failures, the FFmpeg loading's system error) never escape: the call gives false and nothing is
// remembered.
#pragma once

#include <cstdint>
#include <memory>

#include "codecs/codec_interface.h"

namespace Processing::ZAV::Codecs {

// The first decoder that accepts the frame, in this order: native ("fowt"), Opus, AAC through FFmpeg
// (FourCC 255, when FFmpeg is present); empty when none does.
std::shared_ptr<codec_interface::audio> make_audio_codec(const codec_audio_format& in, const uint8_t* payload,
                                                         int64_t count, uint64_t flags);

class audio_codec_holder {
public:
    explicit audio_codec_holder(uint64_t flags = 0);
    audio_codec_holder(audio_codec_holder&& other) noexcept;
    audio_codec_holder& operator=(audio_codec_holder&& other) noexcept;
    audio_codec_holder(const audio_codec_holder&) = delete;
    audio_codec_holder& operator=(const audio_codec_holder&) = delete;

    // One frame in; `out` describes the decoded block (FourCC 0: none yet), or is zeroed on refusal.
    bool process(codec_audio_format& out, const codec_audio_format& in, uint8_t* payload, int64_t count);
    // Writes the block as planar float, channel rows dst_count bytes apart. Without a codec, or when the
    // codec refuses: false, `out` untouched. Otherwise `out` describes a further block ready to be fetched
    // with it as the request, or reads 0 samples and channels.
    bool get_planar_float(codec_audio_format& out, const codec_audio_format& request, uint8_t* dst, int64_t dst_count);
    void reset();

    bool has_codec() const { return codec_ != nullptr; }
    uint64_t flags() const { return flags_; }

private:
    codec_audio_format last_format_{};
    std::shared_ptr<codec_interface::audio> codec_;
    uint64_t flags_ = 0;
};

namespace testing {
// Called with the FourCC before each audio candidate is constructed; may throw. Null: nothing is called.
using audio_candidate_hook = void (*)(uint32_t fourcc);
void set_audio_candidate_hook(audio_candidate_hook hook);
// Audio candidates constructed by make_audio_codec in this process.
int audio_candidate_constructions();
}  // namespace testing

}  // namespace Processing::ZAV::Codecs

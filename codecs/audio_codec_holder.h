// The current audio decoder of one received stream: feeds it frames and re-creates it through
// make_audio_codec whenever the FourCC, the channel count or the sample rate changes (sample count, data
// size, times and metadata may change freely). The receiver holds one per stream, created with flags 4.
//
// Creation flags: no decoder reads them; they only cause the retries. A factory that finds no candidate
// retries with flags & 4, and a holder whose factory found none retries once with flags 0.
//
// The holder's rules (codec_holder.h): a decoder that accepted the stream is kept even when its first
// frame fails (an undecodable first Opus packet loses only that frame); only "no candidate accepts" is
// remembered, until the FourCC, channels or rate change or reset; exceptions never escape.
#pragma once

#include <cstdint>
#include <memory>

#include "codecs/codec_holder.h"
#include "codecs/codec_interface.h"

namespace Processing::ZAV::Codecs {

// The first decoder that accepts the frame, in this order: native ("fowt"), Opus, AAC through FFmpeg
// (FourCC 255, when FFmpeg is present); empty when none does.
std::shared_ptr<codec_interface::audio> make_audio_codec(const codec_audio_format& in, const uint8_t* payload,
                                                         int64_t count, uint64_t flags);

struct audio_codec_traits
    : codec_traits<codec_audio_format, codec_interface::audio, &make_audio_codec, &default_audio_format> {
    static bool same_format(const format& a, const format& b) {
        return a.FourCC == b.FourCC && a.no_channels == b.no_channels && a.sample_rate == b.sample_rate;
    }
};

class audio_codec_holder : public codec_holder<audio_codec_traits> {
public:
    using codec_holder::codec_holder;

    // Writes the block as planar float, channel rows dst_count bytes apart. Without a codec, or when the
    // codec refuses: false, `out` untouched. Otherwise `out` describes a further block ready to be fetched
    // with it as the request, or reads 0 samples and channels.
    bool get_planar_float(codec_audio_format& out, const codec_audio_format& request, uint8_t* dst, int64_t dst_count) {
        return get_frame(out, request, dst, dst_count);
    }
};

namespace testing {
void set_audio_candidate_hook(candidate_hook hook);
// Audio candidates constructed by make_audio_codec in this process.
int audio_candidate_constructions();
}  // namespace testing

}  // namespace Processing::ZAV::Codecs

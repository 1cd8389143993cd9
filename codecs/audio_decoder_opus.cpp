/*
 * Decodes Opus frames with the libopus multistream decoder into an interleaved float buffer, then
 * de-interleaves that buffer into planar rows on request. The constructor fixes the rate and the
 * channel count. process decodes every frame it accepts and records how many samples per channel
 * are pending; get_frame writes them once and clears the count.
 */
#include <opus_multistream.h>

#include <climits>
#include <cstring>

#include "codecs/audio_conversion.h"
#include "codecs/audio_decoders.h"

namespace Processing::ZAV::Codecs::details::audio_codec_impl {

namespace {

constexpr int longest_frame = 5760;  // samples per channel: 120 ms at 48 kHz
constexpr int32_t max_opus_channels = 255;

}  // namespace

opus::opus(const codec_audio_format& in, const uint8_t*, int64_t) {
    if (in.FourCC != fourcc("Opus") || in.no_channels < 1 || in.no_channels > max_opus_channels) return;
    const int channels = in.no_channels;
    // Identity mapping. For example, 5 channels give 3 streams with 2 coupled, so channels 0 to 3
    // come from the two stereo streams and channel 4 from the mono stream.
    unsigned char mapping[max_opus_channels];
    for (int c = 0; c < channels; ++c) mapping[c] = static_cast<unsigned char>(c);
    int error = OPUS_OK;
    OpusMSDecoder* d =
        opus_multistream_decoder_create(in.sample_rate, channels, (channels + 1) / 2, channels / 2, mapping, &error);
    if (d == nullptr || error != OPUS_OK) {
        if (d != nullptr) opus_multistream_decoder_destroy(d);
        return;
    }
    // Sized for longest_frame samples of every channel, which is the limit passed to each decode.
    samples_.assign(static_cast<size_t>(channels) * longest_frame, 0.0f);
    decoder_ = d;
    sample_rate_ = in.sample_rate;
    channels_ = channels;
}

opus::~opus() {
    if (decoder_ != nullptr) opus_multistream_decoder_destroy(decoder_);
}

bool opus::process(codec_audio_format& out, const codec_audio_format& in, uint8_t* payload, int64_t count) {
    out = {};
    pending_samples_ = 0;
    if (decoder_ == nullptr || in.FourCC != fourcc("Opus") || in.sample_rate != sample_rate_ ||
        in.no_channels != channels_ || payload == nullptr || count < 1 || count > INT_MAX) {
        return false;
    }
    const int n = opus_multistream_decode_float(decoder_, payload, static_cast<opus_int32>(count), samples_.data(),
                                                longest_frame, 0);
    if (n <= 0) return false;
    pending_samples_ = n;
    out.size = sizeof(codec_audio_format);
    // For example, 2 channels of a 20 ms frame at 48 kHz (960 samples) give 7680 bytes. The
    // largest case, 255 x 4 x 5760, still fits in 32 bits.
    out.data_size = static_cast<uint32_t>(int64_t{channels_} * 4 * n);
    out.FourCC = fourcc("FLTp");
    out.no_samples = n;
    out.no_channels = channels_;
    out.sample_rate = sample_rate_;
    out.timecode = in.timecode;
    out.timestamp = in.timestamp;
    out.p_metadata = in.p_metadata;
    return true;
}

bool opus::get_frame(codec_audio_format& out, const codec_audio_format& request, uint8_t* dst, int64_t dst_count) {
    out = {};
    if (decoder_ == nullptr || request.FourCC != fourcc("FLTp") || request.no_channels != channels_ ||
        request.sample_rate != sample_rate_ ||
        int64_t{request.no_samples} * request.no_channels != pending_samples_ * channels_ ||
        !destination_fits(dst, dst_count, pending_samples_)) {
        return false;
    }
    audio_interleaved_float_to_planar(samples_.data(), reinterpret_cast<float*>(dst), dst_count,
                                      static_cast<int32_t>(pending_samples_), channels_, 1.0f);
    pending_samples_ = 0;
    return true;
}

}  // namespace Processing::ZAV::Codecs::details::audio_codec_impl

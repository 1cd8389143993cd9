/*
 * Decodes the native "fowt" payload. process only checks the payload size and keeps a pointer to
 * the caller's bytes; get_frame decodes them into planar float rows, zeroing silent channels and
 * de-interleaving the others, each with its own factor. A frame is decoded at most once, because
 * both process and a successful get_frame clear the pending pointer.
 */
#include <cstring>

#include "codecs/audio_conversion.h"
#include "codecs/audio_decoders.h"
#include "foundation/little_endian.h"

namespace Processing::ZAV::Codecs::details::audio_codec_impl {

namespace {

// Reads the channel's little-endian float32 scale, bit for bit, from the head of the payload.
// Callers have already checked that the payload holds all K scales.
float scale_of(const uint8_t* payload, int32_t channel) {
    const uint32_t bits = zav_le::load32(payload + 4 * int64_t{channel});
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

}  // namespace

int64_t zav_audio::payload_bytes(const uint8_t* payload, int64_t count, int32_t samples, int32_t channels) {
    if (!payload_acceptable(payload, count) || samples < 1 || channels < 1) return -1;
    if (int64_t{samples} * channels > max_audio_values) return -1;
    const int64_t scales = 4 * int64_t{channels};
    if (count < scales) return -1;
    int64_t sounding = 0;
    // A scale of -0 counts as silent, since it compares equal to 0.
    for (int32_t c = 0; c < channels; ++c) sounding += scale_of(payload, c) != 0.0f ? 1 : 0;
    // For example, 480 samples of 2 channels with one silent need 8 scale bytes plus 2 x 480 x 1,
    // which is 968 bytes. Because samples x channels is at most 2^24, the sum cannot overflow.
    return scales + 2 * int64_t{samples} * sounding;
}

zav_audio::zav_audio(const codec_audio_format& in, const uint8_t*, int64_t) : refused_(in.FourCC != fourcc("fowt")) {}

bool zav_audio::process(codec_audio_format& out, const codec_audio_format& in, uint8_t* payload, int64_t count) {
    pending_ = nullptr;
    pending_size_ = 0;
    pending_format_ = {};
    const int64_t needed =
        in.FourCC == fourcc("fowt") ? payload_bytes(payload, count, in.no_samples, in.no_channels) : -1;
    if (needed < 0 || needed > count) {
        out = {};
        return false;
    }
    pending_ = payload;
    pending_size_ = count;
    pending_format_ = in;
    out = in;
    out.FourCC = fourcc("FLTp");
    return true;
}

bool zav_audio::get_frame(codec_audio_format& out, const codec_audio_format& request, uint8_t* dst, int64_t dst_count) {
    out = {};
    if (pending_ == nullptr || pending_size_ == 0) return true;
    const int32_t samples = pending_format_.no_samples, channels = pending_format_.no_channels;
    if (request.FourCC != fourcc("FLTp") || request.no_samples != samples || request.no_channels != channels ||
        !destination_fits(dst, dst_count, samples)) {
        return false;
    }
    const uint8_t* values = pending_ + 4 * int64_t{channels};
    // Silent channels first, counting the channels that carry samples: the interleave's width.
    int32_t total = 0;
    for (int32_t c = 0; c < channels; ++c) {
        if (scale_of(pending_, c) == 0.0f) {
            std::memset(dst + int64_t{c} * dst_count, 0, 4 * static_cast<size_t>(samples));
        } else {
            ++total;
        }
    }
    // Then the sounding channels, four at a time, each with its own factor.
    int32_t first = 0;
    float* rows[4];
    float factors[4];
    int width = 0;
    for (int32_t c = 0; c < channels; ++c) {
        const float scale = scale_of(pending_, c);
        if (scale != 0.0f) {
            rows[width] = reinterpret_cast<float*>(dst + int64_t{c} * dst_count);
            factors[width] = scale / 32767.0f;
            ++width;
        }
        // A group goes out when it is full or at the last channel, so a trailing group of 1 to 3
        // sounding channels is written too.
        if (width == 4 || (c == channels - 1 && width > 0)) {
            details::s16_channels_to_rows(reinterpret_cast<const int16_t*>(values), total, first, width, rows, factors,
                                          samples);
            first += width;
            width = 0;
        }
    }
    pending_ = nullptr;
    pending_size_ = 0;
    pending_format_ = {};
    return true;
}

}  // namespace Processing::ZAV::Codecs::details::audio_codec_impl

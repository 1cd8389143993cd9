#include "send/audio_pack.h"

#include <bit>
#include <cmath>

#include "foundation/little_endian.h"

namespace zav::reference::send {

namespace {

const float* channel_at(const float* data, int64_t channel_stride, int32_t channel) {
    return reinterpret_cast<const float*>(reinterpret_cast<const uint8_t*>(data) + channel_stride * channel);
}

// Largest absolute finite sample; NaN and the infinities do not count.
float channel_peak(const float* samples, int32_t count) {
    float peak = 0.0f;
    for (int32_t i = 0; i < count; ++i) {
        const float magnitude = std::fabs(samples[i]);
        if (magnitude > peak && std::isfinite(magnitude)) peak = magnitude;
    }
    return peak;
}

int16_t pack_sample(float x, float peak, float scale) {
    if (!std::isfinite(x)) {
        if (std::isnan(x)) return 0;
        x = x > 0 ? peak : -peak;
    }
    // |x| <= peak, so |x x scale| <= 32767 and the conversion is defined.
    return static_cast<int16_t>(static_cast<int32_t>(std::fmaf(x, scale, 0.5f)));
}

}  // namespace

bool fowt_input_valid(const float* data, int64_t channel_stride, int32_t samples, int32_t channels) {
    if (data == nullptr || channels < 1 || samples < 0) return false;
    return channel_stride >= int64_t{samples} * 4;
}

int64_t fowt_max_payload_bytes(int32_t samples, int32_t channels) {
    if (channels < 1 || samples < 0) return -1;
    return int64_t{4} * channels + int64_t{2} * channels * samples;
}

int64_t pack_fowt(const float* data, int64_t channel_stride, int32_t samples, int32_t channels, uint8_t* output,
                  size_t capacity) {
    if (!fowt_input_valid(data, channel_stride, samples, channels) || output == nullptr) return -1;
    const int64_t largest = fowt_max_payload_bytes(samples, channels);
    if (largest < 0 || static_cast<uint64_t>(largest) > capacity) return -1;

    int32_t loud = 0;
    for (int32_t c = 0; c < channels; ++c) {
        const float peak = channel_peak(channel_at(data, channel_stride, c), samples);
        zav_le::store32(output + 4 * int64_t{c}, std::bit_cast<uint32_t>(peak));
        if (peak != 0.0f) ++loud;
    }

    uint8_t* frames = output + 4 * int64_t{channels};
    int32_t column = 0;
    for (int32_t c = 0; c < channels; ++c) {
        const float peak = std::bit_cast<float>(zav_le::load32(output + 4 * int64_t{c}));
        if (peak == 0.0f) continue;
        const float scale = 32767.0f / peak;
        const float* source = channel_at(data, channel_stride, c);
        uint8_t* out = frames + 2 * int64_t{column};
        const int64_t step = 2 * int64_t{loud};
        for (int32_t i = 0; i < samples; ++i, out += step) {
            zav_le::store16(out, static_cast<uint16_t>(pack_sample(source[i], peak, scale)));
        }
        ++column;
    }
    return int64_t{4} * channels + int64_t{2} * loud * samples;
}

}  // namespace zav::reference::send

#include "send/audio_pack.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "foundation/little_endian.h"

namespace zav::reference::send {

namespace {

const float* channel_at(const float* data, int64_t channel_stride, int32_t channel) {
    return reinterpret_cast<const float*>(reinterpret_cast<const uint8_t*>(data) + channel_stride * channel);
}

// Largest absolute finite sample; NaN and the infinities do not count. Taken on the bit patterns: for
// non-negative floats their order is the integers' order, and finite ones lie below the exponent mask,
// so the loop is a plain integer maximum that compilers vectorise.
float channel_peak(const float* samples, int32_t count) {
    uint32_t peak = 0;
    for (int32_t i = 0; i < count; ++i) {
        const uint32_t magnitude = std::bit_cast<uint32_t>(samples[i]) & 0x7fffffffu;
        const uint32_t finite = magnitude < 0x7f800000u ? magnitude : 0;
        peak = finite > peak ? finite : peak;
    }
    return std::bit_cast<float>(peak);
}

// fmaf(x, scale, 0.5f) truncated toward zero, for |x| <= peak. Computed in double: the product of two
// floats is exact there, and when |x x scale| >= 0.25 so is the sum with 0.5 (both fit 53 bits), so the
// one rounding to float below equals the fused operation's. Smaller products give sums in (0.25, 0.75),
// which truncate to 0 either way. Same bytes as the fused form on every build, without a library call
// where the processor has no fused multiply-add.
inline int16_t scale_sample(float x, float peak, double scale) {
    x = x != x ? 0.0f : x;                        // NaN counts as silence
    x = x > peak ? peak : x < -peak ? -peak : x;  // +-inf become the finite peak; finite x is within
    const float rounded = static_cast<float>(static_cast<double>(x) * scale + 0.5);
    return static_cast<int16_t>(static_cast<int32_t>(rounded));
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
        // The single-precision quotient, widened exactly; a peak so small that it overflows (below about
        // 1e-34) takes the double quotient, so a 0 sample never meets an infinite scale.
        const float single_scale = 32767.0f / peak;
        const double scale = std::isfinite(single_scale) ? double{single_scale} : 32767.0 / double{peak};
        const float* source = channel_at(data, channel_stride, c);
        uint8_t* out = frames + 2 * int64_t{column};
        const int64_t step = 2 * int64_t{loud};
        // Converted a block at a time into a contiguous buffer (which vectorises), then interleaved.
        constexpr int32_t block = 256;
        int16_t converted[block];
        for (int32_t first = 0; first < samples; first += block) {
            const int32_t n = std::min(block, samples - first);
            for (int32_t i = 0; i < n; ++i) converted[i] = scale_sample(source[first + i], peak, scale);
            if (loud == 1) {
                for (int32_t i = 0; i < n; ++i)
                    zav_le::store16(out + 2 * int64_t{i}, static_cast<uint16_t>(converted[i]));
                out += 2 * int64_t{n};
            } else {
                for (int32_t i = 0; i < n; ++i, out += step) zav_le::store16(out, static_cast<uint16_t>(converted[i]));
            }
        }
        ++column;
    }
    return int64_t{4} * channels + int64_t{2} * loud * samples;
}

}  // namespace zav::reference::send

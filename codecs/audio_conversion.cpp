/*
 * Converts audio blocks to planar float rows: interleaved int16 or float samples are split into
 * per-channel rows scaled by one factor, and planar float rows are scaled by a gain. Interleaved
 * sources go in groups of up to four channels. Each group tries an Advanced SIMD path chosen by
 * its width and stride, then group_plain finishes whatever samples remain. Every public entry has
 * a vector form and a plain twin, chosen by a template flag. Strides and row offsets are in bytes,
 * except the interleaved source stride, which is counted in values.
 */
#include "codecs/audio_conversion.h"

#include <algorithm>
#include <cstring>

#include "kernels/neon.h"

namespace Processing::ZAV::Codecs {

namespace {

// Rows and interleaved sources are bytes here: a peer's payload or a caller's stride need not keep
// floats or int16 values aligned, and memcpy loads are plain loads where they are.
float load_value(const uint8_t* p, float) {
    float v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
// The unused second argument only selects the overload. Int16 values are widened to float without
// scaling; the caller's factor carries the 1/32767.
float load_value(const uint8_t* p, int16_t) {
    int16_t v;
    std::memcpy(&v, p, sizeof v);
    return static_cast<float>(v);
}
void store_float(uint8_t* p, float v) { std::memcpy(p, &v, sizeof v); }

// Channel j of `width` channels from `first` on, samples [from, samples), one value at a time.
template <class T>
void group_plain(const uint8_t* src, int64_t stride_values, int64_t first, int width, uint8_t* const* rows,
                 const float* factors, int64_t from, int64_t samples) {
    // The source element index is sample times stride plus channel: with stride 6, first 4, j 1
    // and i 2 it reads element 17, at byte 17 * sizeof(T). Each row gets 4 bytes per sample from
    // sample `from` on, so this also serves as the tail of group_simd.
    for (int j = 0; j < width; ++j) {
        const float f = factors[j];
        for (int64_t i = from; i < samples; ++i) {
            const float v = load_value(src + sizeof(T) * (i * stride_values + first + j), T{});
            store_float(rows[j] + 4 * i, v * f);
        }
    }
}

inline float32x4_t widen_low(int16x8_t v) { return vcvtq_f32_s32(vmovl_s16(vget_low_s16(v))); }
inline float32x4_t widen_high(int16x8_t v) { return vcvtq_f32_s32(vmovl_s16(vget_high_s16(v))); }
inline float32x4_t widen(int16x4_t v) { return vcvtq_f32_s32(vmovl_s16(v)); }

inline void store4(uint8_t* p, float32x4_t v) { vst1q_f32(reinterpret_cast<float*>(p), v); }

// Four rows of four samples each (one per sample) to four channel columns.
inline void transpose(float32x4_t r[4]) {
    // Zips pairs so that, with r[k] holding channels 0..3 of sample k, r[j] ends up holding
    // channel j of samples 0..3. For example, r[1] becomes r0[1], r1[1], r2[1], r3[1].
    const float32x4_t a0 = vzip1q_f32(r[0], r[1]), a1 = vzip2q_f32(r[0], r[1]);
    const float32x4_t b0 = vzip1q_f32(r[2], r[3]), b1 = vzip2q_f32(r[2], r[3]);
    r[0] = vcombine_f32(vget_low_f32(a0), vget_low_f32(b0));
    r[1] = vcombine_f32(vget_high_f32(a0), vget_high_f32(b0));
    r[2] = vcombine_f32(vget_low_f32(a1), vget_low_f32(b1));
    r[3] = vcombine_f32(vget_high_f32(a1), vget_high_f32(b1));
}

// The trailing argument picks this int16 overload. The fast paths need width and stride to match
// exactly. A mono or stereo group inside a wider interleave, or any group of three, therefore uses
// none of them and leaves i at 0.
void group_simd(const uint8_t* src, int64_t stride, int64_t first, int width, uint8_t* const* row_pointers,
                const float* factor_values, int64_t samples, int16_t) {
    const auto* s = reinterpret_cast<const int16_t*>(src);
    // Local copies: the stores below may alias anything, and would otherwise reload these every step.
    uint8_t* rows[4] = {};
    float factors[4] = {};
    for (int j = 0; j < width; ++j) {
        rows[j] = row_pointers[j];
        factors[j] = factor_values[j];
    }
    int64_t i = 0;
    // Mono and matched stereo or quad interleaves load eight int16 samples per channel a step; the
    // structure loads deinterleave by lane.
    if (width == 1 && stride == 1) {
        const float32x4_t f = vdupq_n_f32(factors[0]);
        for (; samples - i >= 8; i += 8) {
            const int16x8_t v = vld1q_s16(s + i);
            store4(rows[0] + 4 * i, vmulq_f32(widen_low(v), f));
            store4(rows[0] + 4 * i + 16, vmulq_f32(widen_high(v), f));
        }
    } else if (width == 2 && stride == 2) {
        const float32x4_t f0 = vdupq_n_f32(factors[0]), f1 = vdupq_n_f32(factors[1]);
        for (; samples - i >= 8; i += 8) {
            const int16x8x2_t v = vld2q_s16(s + 2 * i);
            store4(rows[0] + 4 * i, vmulq_f32(widen_low(v.val[0]), f0));
            store4(rows[0] + 4 * i + 16, vmulq_f32(widen_high(v.val[0]), f0));
            store4(rows[1] + 4 * i, vmulq_f32(widen_low(v.val[1]), f1));
            store4(rows[1] + 4 * i + 16, vmulq_f32(widen_high(v.val[1]), f1));
        }
    } else if (width == 4 && stride == 4) {
        for (; samples - i >= 8; i += 8) {
            const int16x8x4_t v = vld4q_s16(s + 4 * i);
            for (int j = 0; j < 4; ++j) {
                const float32x4_t f = vdupq_n_f32(factors[j]);
                store4(rows[j] + 4 * i, vmulq_f32(widen_low(v.val[j]), f));
                store4(rows[j] + 4 * i + 16, vmulq_f32(widen_high(v.val[j]), f));
            }
        }
    } else if (width == 4) {
        for (; samples - i >= 4; i += 4) {
            float32x4_t r[4];
            for (int k = 0; k < 4; ++k) r[k] = widen(vld1_s16(s + (i + k) * stride + first));
            transpose(r);
            for (int j = 0; j < 4; ++j) store4(rows[j] + 4 * i, vmulq_f32(r[j], vdupq_n_f32(factors[j])));
        }
    }
    // Finishes samples i..samples-1 one value at a time: none when a fast path consumed them all,
    // the whole group when no path matched.
    group_plain<int16_t>(src, stride, first, width, rows, factors, i, samples);
}

void group_simd(const uint8_t* src, int64_t stride, int64_t first, int width, uint8_t* const* row_pointers,
                const float* factor_values, int64_t samples, float) {
    const auto* s = reinterpret_cast<const float*>(src);
    uint8_t* rows[4] = {};
    float factors[4] = {};
    for (int j = 0; j < width; ++j) {
        rows[j] = row_pointers[j];
        factors[j] = factor_values[j];
    }
    int64_t i = 0;
    if (width == 1 && stride == 1) {
        const float32x4_t f = vdupq_n_f32(factors[0]);
        for (; samples - i >= 8; i += 8) {
            store4(rows[0] + 4 * i, vmulq_f32(vld1q_f32(s + i), f));
            store4(rows[0] + 4 * i + 16, vmulq_f32(vld1q_f32(s + i + 4), f));
        }
    } else if (width == 2 && stride == 2) {
        const float32x4_t f0 = vdupq_n_f32(factors[0]), f1 = vdupq_n_f32(factors[1]);
        // Float stereo steps four samples at a time, not eight, because vld2q_f32 reads eight
        // floats.
        for (; samples - i >= 4; i += 4) {
            const float32x4x2_t v = vld2q_f32(s + 2 * i);
            store4(rows[0] + 4 * i, vmulq_f32(v.val[0], f0));
            store4(rows[1] + 4 * i, vmulq_f32(v.val[1], f1));
        }
    } else if (width == 4 && stride == 4) {
        for (; samples - i >= 4; i += 4) {
            const float32x4x4_t v = vld4q_f32(s + 4 * i);
            for (int j = 0; j < 4; ++j) store4(rows[j] + 4 * i, vmulq_f32(v.val[j], vdupq_n_f32(factors[j])));
        }
    } else if (width == 4) {
        for (; samples - i >= 4; i += 4) {
            float32x4_t r[4];
            for (int k = 0; k < 4; ++k) r[k] = vld1q_f32(s + (i + k) * stride + first);
            transpose(r);
            for (int j = 0; j < 4; ++j) store4(rows[j] + 4 * i, vmulq_f32(r[j], vdupq_n_f32(factors[j])));
        }
    }
    group_plain<float>(src, stride, first, width, rows, factors, i, samples);
}

// Every channel of an interleaved block, four at a time, one factor for all.
template <class T, bool Simd>
void interleaved_to_planar(const T* src, float* dst, int64_t dst_stride, int32_t samples, int32_t channels,
                           float factor) {
    // Null pointers or nonpositive counts write nothing.
    if (src == nullptr || dst == nullptr || samples <= 0 || channels <= 0) return;
    const auto* s = reinterpret_cast<const uint8_t*>(src);
    auto* d = reinterpret_cast<uint8_t*>(dst);
    const float factors[4] = {factor, factor, factor, factor};
    // Channels go in groups of four plus a remainder. Six channels give a width-4 group at 0,
    // which takes the transpose path, and a width-2 group at 4, which has stride 6 and so goes
    // plain.
    for (int32_t first = 0; first < channels; first += 4) {
        const int width = static_cast<int>(std::min<int32_t>(4, channels - first));
        uint8_t* rows[4] = {};
        // Row for channel first + j; dst_stride is counted in bytes.
        for (int j = 0; j < width; ++j) rows[j] = d + (int64_t{first} + j) * dst_stride;
        if constexpr (Simd) {
            group_simd(s, channels, first, width, rows, factors, samples, T{});
        } else {
            group_plain<T>(s, channels, first, width, rows, factors, 0, samples);
        }
    }
}

void scale_row_plain(const uint8_t* s, uint8_t* d, int64_t n, float gain) {
    for (int64_t i = 0; i < n; ++i) store_float(d + 4 * i, load_value(s + 4 * i, float{}) * gain);
}

// Single values until the destination is 16-byte aligned (when it can become so), then 16 and 4 values
// a step, then single values.
void scale_row_simd(const uint8_t* s, uint8_t* d, int64_t n, float gain) {
    const auto address = reinterpret_cast<uintptr_t>(d);
    // Only a 4-byte-aligned destination can reach 16-byte alignment in whole floats. An address
    // ending in 8 gives (16 - 8) / 4 = 2 head values, capped at n; otherwise head is 0 and the
    // vector stores run unaligned.
    const int64_t head = (address & 3) == 0 ? std::min<int64_t>(n, ((16 - (address & 15)) & 15) / 4) : 0;
    scale_row_plain(s, d, head, gain);
    const auto* src = reinterpret_cast<const float*>(s);
    const float32x4_t g = vdupq_n_f32(gain);
    int64_t i = head;
    // With n = 23 and head 2, this loop covers 2..17, the next loop 18..21, and the plain call the
    // last value, 22.
    for (; n - i >= 16; i += 16) {
        const float32x4_t a = vld1q_f32(src + i), b = vld1q_f32(src + i + 4);
        const float32x4_t c = vld1q_f32(src + i + 8), e = vld1q_f32(src + i + 12);
        store4(d + 4 * i, vmulq_f32(a, g));
        store4(d + 4 * i + 16, vmulq_f32(b, g));
        store4(d + 4 * i + 32, vmulq_f32(c, g));
        store4(d + 4 * i + 48, vmulq_f32(e, g));
    }
    for (; n - i >= 4; i += 4) store4(d + 4 * i, vmulq_f32(vld1q_f32(src + i), g));
    scale_row_plain(s + 4 * i, d + 4 * i, n - i, gain);
}

template <bool Simd>
void planar_scale(const float* src, int64_t src_stride, float* dst, int64_t dst_stride, int32_t samples,
                  int32_t channels, float gain) {
    if (src == nullptr || dst == nullptr || samples <= 0 || channels <= 0) return;
    int64_t n = samples, rows = channels;
    // Rows exactly 4 * samples bytes apart on both sides form one contiguous run. For example, 480
    // samples of 2 channels with both strides 1920 become a single row of 960 values.
    if (channels >= 2 && src_stride == 4 * n && dst_stride == 4 * n) {
        n *= channels;  // rows back to back on both sides: one row
        rows = 1;
    }
    const auto* s = reinterpret_cast<const uint8_t*>(src);
    auto* d = reinterpret_cast<uint8_t*>(dst);
    for (int64_t r = 0; r < rows; ++r) {
        const uint8_t* from = s + r * src_stride;
        uint8_t* to = d + r * dst_stride;
        // Unit gain is a byte copy, skipped entirely when scaling in place.
        if (gain == 1.0f) {
            if (from != to) std::memcpy(to, from, static_cast<size_t>(4 * n));
        } else if constexpr (Simd) {
            scale_row_simd(from, to, n, gain);
        } else {
            scale_row_plain(from, to, n, gain);
        }
    }
}

}  // namespace

// Vector twin; audio_planar_float_scale_c runs the same steps with plain loops.
void audio_planar_float_scale(const float* src, int64_t src_stride, float* dst, int64_t dst_stride, int32_t samples,
                              int32_t channels, float gain) {
    planar_scale<true>(src, src_stride, dst, dst_stride, samples, channels, gain);
}

void audio_planar_float_scale_c(const float* src, int64_t src_stride, float* dst, int64_t dst_stride, int32_t samples,
                                int32_t channels, float gain) {
    planar_scale<false>(src, src_stride, dst, dst_stride, samples, channels, gain);
}

void audio_interleaved_s16_to_planar(const int16_t* src, float* dst, int64_t dst_stride, int32_t samples,
                                     int32_t channels, float gain) {
    // The factor maps int16 full scale 32767 to gain. With gain 1, 16384 becomes about 0.50002,
    // and -32768 lands slightly past -1.
    interleaved_to_planar<int16_t, true>(src, dst, dst_stride, samples, channels, gain / 32767.0f);
}

void audio_interleaved_s16_to_planar_c(const int16_t* src, float* dst, int64_t dst_stride, int32_t samples,
                                       int32_t channels, float gain) {
    interleaved_to_planar<int16_t, false>(src, dst, dst_stride, samples, channels, gain / 32767.0f);
}

void audio_interleaved_float_to_planar(const float* src, float* dst, int64_t dst_stride, int32_t samples,
                                       int32_t channels, float gain) {
    interleaved_to_planar<float, true>(src, dst, dst_stride, samples, channels, gain);
}

void audio_interleaved_float_to_planar_c(const float* src, float* dst, int64_t dst_stride, int32_t samples,
                                         int32_t channels, float gain) {
    interleaved_to_planar<float, false>(src, dst, dst_stride, samples, channels, gain);
}

namespace details {

// Converts one group of up to four int16 channels, with a factor per channel, always through the
// SIMD group path. It returns without writing for a null src, a width outside 1..4 or no samples.
void s16_channels_to_rows(const int16_t* src, int32_t stride_values, int32_t first, int32_t width, float* const* rows,
                          const float* factors, int64_t samples) {
    if (src == nullptr || width <= 0 || width > 4 || samples <= 0) return;
    uint8_t* r[4] = {};
    for (int j = 0; j < width; ++j) r[j] = reinterpret_cast<uint8_t*>(rows[j]);
    group_simd(reinterpret_cast<const uint8_t*>(src), stride_values, first, width, r, factors, samples, int16_t{});
}

}  // namespace details

}  // namespace Processing::ZAV::Codecs

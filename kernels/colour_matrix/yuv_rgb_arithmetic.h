// 8-bit YUV to RGB in 6-bit fixed point, shared by every conversion from 8-bit YUV (or YUV reduced to
// 8 bits) to RGB:
//
//   cb = U - 128, cr = V - 128, a = 74 * Y - 1192
//   R = clamp((a + kr * cr) >> 6)
//   G = clamp((a - kgb * cb - kgr * cr) >> 6)
//   B = clamp((a + kb * cb) >> 6)
//
// in signed 32-bit integers, with arithmetic shifts and no rounding term; clamp maps negatives to 0 and
// values above 255 to 255. The luma offset is 74 * 16 + 8, so luma 16 is black and 235 gives 253.
// The blue sum for Y = U = 255 exceeds the 16-bit range, so the vector form keeps 32-bit lanes until
// the clamp.
//
// Both forms are given: one pixel at a time (plain C++), and 16 chroma samples with 16 lumas at a time
// (Advanced SIMD). They produce identical bytes for every input. The chroma part of the sums is
// computed once per chroma sample and reused for every pixel that takes it (two in 4:2:2, four in
// 4:2:0).
#pragma once

#include <cstdint>

#include "kernels/neon.h"

namespace zav::kernels {

// The chroma weights of one matrix; every set shares the luma weight and offset below.
struct yuv_rgb_weights {
    int16_t kr;   // Cr in R
    int16_t kgb;  // Cb in G, subtracted
    int16_t kgr;  // Cr in G, subtracted
    int16_t kb;   // Cb in B
};

inline constexpr int32_t yuv_rgb_luma_weight = 74;
inline constexpr int32_t yuv_rgb_luma_offset = -1192;

// The 8-bit sets. Cb in B is 128 in both, a plain shift by 7.
inline constexpr yuv_rgb_weights yuv_rgb_bt601{102, 25, 52, 128};
inline constexpr yuv_rgb_weights yuv_rgb_bt709{115, 14, 34, 128};

struct rgb8 {
    uint8_t r, g, b;
};

// The chroma part of the three sums for one (U, V) pair.
struct yuv_rgb_chroma {
    int32_t r, g, b;
};

constexpr uint8_t yuv_rgb_clamp(int32_t x) {
    return x < 0 ? uint8_t{0} : x > 255 ? uint8_t{255} : static_cast<uint8_t>(x);
}

constexpr yuv_rgb_chroma yuv_rgb_chroma_terms(const yuv_rgb_weights& w, uint8_t u, uint8_t v) {
    const int32_t cb = int32_t{u} - 128;
    const int32_t cr = int32_t{v} - 128;
    return {w.kr * cr, -w.kgb * cb - w.kgr * cr, w.kb * cb};
}

constexpr rgb8 yuv_rgb_pixel(const yuv_rgb_chroma& c, uint8_t y) {
    const int32_t a = yuv_rgb_luma_weight * y + yuv_rgb_luma_offset;
    return {yuv_rgb_clamp((a + c.r) >> 6), yuv_rgb_clamp((a + c.g) >> 6), yuv_rgb_clamp((a + c.b) >> 6)};
}

constexpr rgb8 yuv_to_rgb(const yuv_rgb_weights& w, uint8_t y, uint8_t u, uint8_t v) {
    return yuv_rgb_pixel(yuv_rgb_chroma_terms(w, u, v), y);
}

// Vector form. Quarter q of each member holds chroma samples 4q .. 4q + 3.
struct yuv_rgb_chroma_x16 {
    int32x4_t r[4], g[4], b[4];
};

struct rgb8_x16 {
    uint8x16_t r, g, b;
};

// Chroma terms of 16 centred samples (Cb = U - 128, Cr = V - 128) held in signed 16 bits; samples
// 0..7 in the low vectors, 8..15 in the high ones.
inline yuv_rgb_chroma_x16 yuv_rgb_chroma_terms_centred_x16(const yuv_rgb_weights& w, int16x8_t cb_lo, int16x8_t cb_hi,
                                                           int16x8_t cr_lo, int16x8_t cr_hi) {
    const int16x4_t cb[4] = {vget_low_s16(cb_lo), vget_high_s16(cb_lo), vget_low_s16(cb_hi), vget_high_s16(cb_hi)};
    const int16x4_t cr[4] = {vget_low_s16(cr_lo), vget_high_s16(cr_lo), vget_low_s16(cr_hi), vget_high_s16(cr_hi)};
    yuv_rgb_chroma_x16 c;
    for (int q = 0; q < 4; ++q) {
        c.r[q] = vmull_n_s16(cr[q], w.kr);
        c.g[q] = vmlsl_n_s16(vmull_n_s16(cb[q], static_cast<int16_t>(-w.kgb)), cr[q], w.kgr);
        c.b[q] = vmull_n_s16(cb[q], w.kb);
    }
    return c;
}

inline yuv_rgb_chroma_x16 yuv_rgb_chroma_terms_x16(const yuv_rgb_weights& w, uint8x16_t u, uint8x16_t v) {
    const uint8x8_t bias = vdup_n_u8(128);
    // U - 128 wraps in 16 bits to the right signed value.
    return yuv_rgb_chroma_terms_centred_x16(w, vreinterpretq_s16_u16(vsubl_u8(vget_low_u8(u), bias)),
                                            vreinterpretq_s16_u16(vsubl_u8(vget_high_u8(u), bias)),
                                            vreinterpretq_s16_u16(vsubl_u8(vget_low_u8(v), bias)),
                                            vreinterpretq_s16_u16(vsubl_u8(vget_high_u8(v), bias)));
}

namespace detail {

// (a + chroma) >> 6 for 16 pixels, clamped to bytes. The shift is arithmetic and truncating; the
// saturating narrows are the clamp (the shifted sums always fit in 16 bits).
inline uint8x16_t yuv_rgb_channel_x16(const int32x4_t chroma[4], const int16x4_t a[4]) {
    const int16x8_t lo =
        vcombine_s16(vqshrn_n_s32(vaddw_s16(chroma[0], a[0]), 6), vqshrn_n_s32(vaddw_s16(chroma[1], a[1]), 6));
    const int16x8_t hi =
        vcombine_s16(vqshrn_n_s32(vaddw_s16(chroma[2], a[2]), 6), vqshrn_n_s32(vaddw_s16(chroma[3], a[3]), 6));
    return vcombine_u8(vqmovun_s16(lo), vqmovun_s16(hi));
}

}  // namespace detail

// Pixel i takes luma y[i] and chroma sample i.
inline rgb8_x16 yuv_rgb_pixels_x16(const yuv_rgb_chroma_x16& c, uint8x16_t y) {
    // 74 * Y - 1192 lies within -1192 .. 17678: computed in 16 bits modulo 2^16, it reads back exactly
    // as a signed value.
    const uint16x8_t offset = vdupq_n_u16(static_cast<uint16_t>(yuv_rgb_luma_offset));
    const uint8x8_t weight = vdup_n_u8(static_cast<uint8_t>(yuv_rgb_luma_weight));
    const int16x8_t a_lo = vreinterpretq_s16_u16(vmlal_u8(offset, vget_low_u8(y), weight));
    const int16x8_t a_hi = vreinterpretq_s16_u16(vmlal_u8(offset, vget_high_u8(y), weight));
    const int16x4_t a[4] = {vget_low_s16(a_lo), vget_high_s16(a_lo), vget_low_s16(a_hi), vget_high_s16(a_hi)};
    return {detail::yuv_rgb_channel_x16(c.r, a), detail::yuv_rgb_channel_x16(c.g, a),
            detail::yuv_rgb_channel_x16(c.b, a)};
}

inline rgb8_x16 yuv_to_rgb_x16(const yuv_rgb_weights& w, uint8x16_t y, uint8x16_t u, uint8x16_t v) {
    return yuv_rgb_pixels_x16(yuv_rgb_chroma_terms_x16(w, u, v), y);
}

}  // namespace zav::kernels

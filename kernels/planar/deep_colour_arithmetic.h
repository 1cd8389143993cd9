// Deep-colour YUV to RGB: the weight sets of the 10- and 16-bit sources, and the arithmetic for reduced
// samples wider than 8 bits.
//
// 16-bit words reduced to their high byte go through the 8-bit arithmetic of yuv_rgb_arithmetic.h with
// these weights. 10-bit words reduced by a plain shift (X >> 2, neither masked nor clamped) give values up
// to 16383; the wide forms below take those with the same formula in signed 32 bits, so a sample of 0..255
// converts exactly as in the 8-bit arithmetic. No input overflows: the largest sum is below 2^22.
#pragma once

#include <cstdint>

#include "kernels/colour_matrix/yuv_rgb_arithmetic.h"
#include "kernels/neon.h"

namespace zav::kernels {

inline constexpr yuv_rgb_weights yuv_rgb_bt2020{107, 12, 42, 137};
// BT.709 for deep-colour sources: the 8-bit BT.709 weights with 135 for Cb in B.
inline constexpr yuv_rgb_weights yuv_rgb_bt709_deep{115, 14, 34, 135};

constexpr yuv_rgb_chroma yuv_rgb_chroma_terms_wide(const yuv_rgb_weights& w, uint16_t u, uint16_t v) {
    const int32_t cb = int32_t{u} - 128;
    const int32_t cr = int32_t{v} - 128;
    return {w.kr * cr, -w.kgb * cb - w.kgr * cr, w.kb * cb};
}

constexpr rgb8 yuv_rgb_pixel_wide(const yuv_rgb_chroma& c, uint16_t y) {
    const int32_t a = yuv_rgb_luma_weight * y + yuv_rgb_luma_offset;
    return {yuv_rgb_clamp((a + c.r) >> 6), yuv_rgb_clamp((a + c.g) >> 6), yuv_rgb_clamp((a + c.b) >> 6)};
}

// Sixteen reduced samples of at most 16383: samples 0..7 in lo, 8..15 in hi.
struct wide_x16 {
    uint16x8_t lo, hi;
};

// The chroma terms of 16 wide samples in 32-bit lanes; quarter q of each member holds samples 4q .. 4q + 3.
struct yuv_rgb_chroma_wide_x16 {
    int32x4_t r[4], g[4], b[4];
};

inline yuv_rgb_chroma_wide_x16 yuv_rgb_chroma_terms_wide_x16(const yuv_rgb_weights& w, const wide_x16& u,
                                                             const wide_x16& v) {
    // Samples below 2^14 minus 128 stay within the signed 16-bit range.
    const int16x8_t bias = vdupq_n_s16(128);
    const int16x8_t cb_lo = vsubq_s16(vreinterpretq_s16_u16(u.lo), bias);
    const int16x8_t cb_hi = vsubq_s16(vreinterpretq_s16_u16(u.hi), bias);
    const int16x8_t cr_lo = vsubq_s16(vreinterpretq_s16_u16(v.lo), bias);
    const int16x8_t cr_hi = vsubq_s16(vreinterpretq_s16_u16(v.hi), bias);
    const int16x4_t cb[4] = {vget_low_s16(cb_lo), vget_high_s16(cb_lo), vget_low_s16(cb_hi), vget_high_s16(cb_hi)};
    const int16x4_t cr[4] = {vget_low_s16(cr_lo), vget_high_s16(cr_lo), vget_low_s16(cr_hi), vget_high_s16(cr_hi)};
    yuv_rgb_chroma_wide_x16 c;
    for (int q = 0; q < 4; ++q) {
        c.r[q] = vmull_n_s16(cr[q], w.kr);
        c.g[q] = vmlsl_n_s16(vmull_n_s16(cb[q], static_cast<int16_t>(-w.kgb)), cr[q], w.kgr);
        c.b[q] = vmull_n_s16(cb[q], w.kb);
    }
    return c;
}

namespace detail {

// (a + chroma) >> 6 in 32 bits, then two saturating narrows: to 16 bits and to bytes. Saturating twice
// gives the plain clamp to 0..255 of the full sum.
inline uint8x16_t yuv_rgb_channel_wide_x16(const int32x4_t chroma[4], const int32x4_t a[4]) {
    const int16x8_t lo =
        vcombine_s16(vqshrn_n_s32(vaddq_s32(chroma[0], a[0]), 6), vqshrn_n_s32(vaddq_s32(chroma[1], a[1]), 6));
    const int16x8_t hi =
        vcombine_s16(vqshrn_n_s32(vaddq_s32(chroma[2], a[2]), 6), vqshrn_n_s32(vaddq_s32(chroma[3], a[3]), 6));
    return vcombine_u8(vqmovun_s16(lo), vqmovun_s16(hi));
}

}  // namespace detail

// Pixel i takes luma sample i and chroma sample i.
inline rgb8_x16 yuv_rgb_pixels_wide_x16(const yuv_rgb_chroma_wide_x16& c, const wide_x16& y) {
    const int32x4_t offset = vdupq_n_s32(yuv_rgb_luma_offset);
    const int16x8_t y_lo = vreinterpretq_s16_u16(y.lo), y_hi = vreinterpretq_s16_u16(y.hi);
    const int32x4_t a[4] = {vmlal_n_s16(offset, vget_low_s16(y_lo), yuv_rgb_luma_weight),
                            vmlal_n_s16(offset, vget_high_s16(y_lo), yuv_rgb_luma_weight),
                            vmlal_n_s16(offset, vget_low_s16(y_hi), yuv_rgb_luma_weight),
                            vmlal_n_s16(offset, vget_high_s16(y_hi), yuv_rgb_luma_weight)};
    return {detail::yuv_rgb_channel_wide_x16(c.r, a), detail::yuv_rgb_channel_wide_x16(c.g, a),
            detail::yuv_rgb_channel_wide_x16(c.b, a)};
}

}  // namespace zav::kernels

// 8-bit RGB to YUV: luma in 7-bit and chroma in 8-bit fixed point, in signed 32-bit integers with
// arithmetic shifts and no rounding term:
//
//   Y  = (yr * R + yg * G + yb * B + 2048) >> 7      (16 + floor(sum / 128))
//   Cb = (112 * B - ug * G - ur * R + 32768) >> 8    (128 + floor(sum / 256))
//   Cr = (112 * R - vg * G - vb * B + 32768) >> 8
//
// Over all inputs Y stays within 16..235 and Cb, Cr within 15..239, so nothing is clamped. A grey g > 0
// gets Cb 127: the chroma weights of blue sum to one less than 112.
//
// The premultiplied form (BT.709 only) first scales each weighted sum by the pixel's alpha:
//   Y  = ((((23 * R + 80 * G + 8 * B) * A) >> 8) + 2048) >> 7
//   Cb = ((((112 * B - 87 * G - 26 * R) * A) >> 8) + 32768) >> 8, Cr likewise,
// so A = 0 gives black (16, 128, 128) and opaque white reaches Y 236.
//
// The vector forms take 16 pixels per call and give the same bytes as the plain forms for every input.
#pragma once

#include <cstdint>

#include "kernels/neon.h"

namespace zav::kernels {

struct rgb_yuv_weights {
    uint8_t yr, yg, yb;  // luma, in 128ths
    uint8_t ug, ur;      // Cb: 112 * B - ug * G - ur * R, in 256ths
    uint8_t vg, vb;      // Cr: 112 * R - vg * G - vb * B
};

inline constexpr rgb_yuv_weights rgb_yuv_bt601{33, 64, 13, 75, 38, 94, 18};
inline constexpr rgb_yuv_weights rgb_yuv_bt709{23, 79, 8, 87, 26, 102, 10};
// The premultiplying conversions weigh green with 80 in luma.
inline constexpr rgb_yuv_weights rgb_yuv_bt709_premultiplied{23, 80, 8, 87, 26, 102, 10};

constexpr uint8_t rgb_yuv_luma(const rgb_yuv_weights& w, int32_t r, int32_t g, int32_t b) {
    return static_cast<uint8_t>((w.yr * r + w.yg * g + w.yb * b + 2048) >> 7);
}
constexpr uint8_t rgb_yuv_cb(const rgb_yuv_weights& w, int32_t r, int32_t g, int32_t b) {
    return static_cast<uint8_t>((112 * b - w.ug * g - w.ur * r + 32768) >> 8);
}
constexpr uint8_t rgb_yuv_cr(const rgb_yuv_weights& w, int32_t r, int32_t g, int32_t b) {
    return static_cast<uint8_t>((112 * r - w.vg * g - w.vb * b + 32768) >> 8);
}

constexpr uint8_t rgb_yuv_luma_premultiplied(const rgb_yuv_weights& w, int32_t r, int32_t g, int32_t b, int32_t a) {
    return static_cast<uint8_t>((((w.yr * r + w.yg * g + w.yb * b) * a >> 8) + 2048) >> 7);
}
constexpr uint8_t rgb_yuv_cb_premultiplied(const rgb_yuv_weights& w, int32_t r, int32_t g, int32_t b, int32_t a) {
    return static_cast<uint8_t>((((112 * b - w.ug * g - w.ur * r) * a >> 8) + 32768) >> 8);
}
constexpr uint8_t rgb_yuv_cr_premultiplied(const rgb_yuv_weights& w, int32_t r, int32_t g, int32_t b, int32_t a) {
    return static_cast<uint8_t>((((112 * r - w.vg * g - w.vb * b) * a >> 8) + 32768) >> 8);
}

namespace detail {

// offset + k0 * x0 - k1 * x1 - k2 * x2 for 16 bytes, in 16-bit lanes modulo 2^16 (sub = true), or
// offset + k0 * x0 + k1 * x1 + k2 * x2 (sub = false). The callers' exact sums lie within 0..65535, so
// the modular result is the exact one.
template <bool Sub>
inline void weighted_sum_x16(uint16_t offset, uint8x16_t x0, uint8_t k0, uint8x16_t x1, uint8_t k1, uint8x16_t x2,
                             uint8_t k2, uint16x8_t& lo, uint16x8_t& hi) {
    const uint16x8_t o = vdupq_n_u16(offset);
    lo = vmlal_u8(o, vget_low_u8(x0), vdup_n_u8(k0));
    hi = vmlal_u8(o, vget_high_u8(x0), vdup_n_u8(k0));
    if constexpr (Sub) {
        lo = vmlsl_u8(vmlsl_u8(lo, vget_low_u8(x1), vdup_n_u8(k1)), vget_low_u8(x2), vdup_n_u8(k2));
        hi = vmlsl_u8(vmlsl_u8(hi, vget_high_u8(x1), vdup_n_u8(k1)), vget_high_u8(x2), vdup_n_u8(k2));
    } else {
        lo = vmlal_u8(vmlal_u8(lo, vget_low_u8(x1), vdup_n_u8(k1)), vget_low_u8(x2), vdup_n_u8(k2));
        hi = vmlal_u8(vmlal_u8(hi, vget_high_u8(x1), vdup_n_u8(k1)), vget_high_u8(x2), vdup_n_u8(k2));
    }
}

}  // namespace detail

// The sums of the plain form stay within 0..65535 once the offset is added (luma at most 30098, chroma
// within 3953..61328), so 16-bit lanes hold them exactly and the shifts are plain logical ones.
inline uint8x16_t rgb_yuv_luma_x16(const rgb_yuv_weights& w, uint8x16_t r, uint8x16_t g, uint8x16_t b) {
    uint16x8_t lo, hi;
    detail::weighted_sum_x16<false>(2048, r, w.yr, g, w.yg, b, w.yb, lo, hi);
    return vcombine_u8(vshrn_n_u16(lo, 7), vshrn_n_u16(hi, 7));
}
inline uint8x16_t rgb_yuv_cb_x16(const rgb_yuv_weights& w, uint8x16_t r, uint8x16_t g, uint8x16_t b) {
    uint16x8_t lo, hi;
    detail::weighted_sum_x16<true>(32768, b, 112, g, w.ug, r, w.ur, lo, hi);
    return vcombine_u8(vshrn_n_u16(lo, 8), vshrn_n_u16(hi, 8));
}
inline uint8x16_t rgb_yuv_cr_x16(const rgb_yuv_weights& w, uint8x16_t r, uint8x16_t g, uint8x16_t b) {
    uint16x8_t lo, hi;
    detail::weighted_sum_x16<true>(32768, r, 112, g, w.vg, b, w.vb, lo, hi);
    return vcombine_u8(vshrn_n_u16(lo, 8), vshrn_n_u16(hi, 8));
}

namespace detail {

// ((sum * a) >> 8 + offset) >> shift for 16 pixels, the sum given as signed 16-bit lanes (its exact
// value fits: |sum| <= 113 * 255) and the product in 32-bit lanes.
template <int Shift>
inline uint8x16_t premultiplied_x16(int16x8_t sum_lo, int16x8_t sum_hi, uint8x16_t a, int32_t offset) {
    const int16x8_t a_lo = vreinterpretq_s16_u16(vmovl_u8(vget_low_u8(a)));
    const int16x8_t a_hi = vreinterpretq_s16_u16(vmovl_u8(vget_high_u8(a)));
    const int32x4_t o = vdupq_n_s32(offset);
    const int32x4_t p0 = vaddq_s32(vshrq_n_s32(vmull_s16(vget_low_s16(sum_lo), vget_low_s16(a_lo)), 8), o);
    const int32x4_t p1 = vaddq_s32(vshrq_n_s32(vmull_s16(vget_high_s16(sum_lo), vget_high_s16(a_lo)), 8), o);
    const int32x4_t p2 = vaddq_s32(vshrq_n_s32(vmull_s16(vget_low_s16(sum_hi), vget_low_s16(a_hi)), 8), o);
    const int32x4_t p3 = vaddq_s32(vshrq_n_s32(vmull_s16(vget_high_s16(sum_hi), vget_high_s16(a_hi)), 8), o);
    // Every result is a byte value: narrow without saturation.
    const int16x8_t lo = vcombine_s16(vshrn_n_s32(p0, Shift), vshrn_n_s32(p1, Shift));
    const int16x8_t hi = vcombine_s16(vshrn_n_s32(p2, Shift), vshrn_n_s32(p3, Shift));
    return vcombine_u8(vmovn_u16(vreinterpretq_u16_s16(lo)), vmovn_u16(vreinterpretq_u16_s16(hi)));
}

}  // namespace detail

inline uint8x16_t rgb_yuv_luma_premultiplied_x16(const rgb_yuv_weights& w, uint8x16_t r, uint8x16_t g, uint8x16_t b,
                                                 uint8x16_t a) {
    uint16x8_t lo, hi;  // at most 111 * 255: fits a signed 16-bit lane
    detail::weighted_sum_x16<false>(0, r, w.yr, g, w.yg, b, w.yb, lo, hi);
    return detail::premultiplied_x16<7>(vreinterpretq_s16_u16(lo), vreinterpretq_s16_u16(hi), a, 2048);
}
inline uint8x16_t rgb_yuv_cb_premultiplied_x16(const rgb_yuv_weights& w, uint8x16_t r, uint8x16_t g, uint8x16_t b,
                                               uint8x16_t a) {
    uint16x8_t lo, hi;
    detail::weighted_sum_x16<true>(0, b, 112, g, w.ug, r, w.ur, lo, hi);
    return detail::premultiplied_x16<8>(vreinterpretq_s16_u16(lo), vreinterpretq_s16_u16(hi), a, 32768);
}
inline uint8x16_t rgb_yuv_cr_premultiplied_x16(const rgb_yuv_weights& w, uint8x16_t r, uint8x16_t g, uint8x16_t b,
                                               uint8x16_t a) {
    uint16x8_t lo, hi;
    detail::weighted_sum_x16<true>(0, r, 112, g, w.vg, b, w.vb, lo, hi);
    return detail::premultiplied_x16<8>(vreinterpretq_s16_u16(lo), vreinterpretq_s16_u16(hi), a, 32768);
}

}  // namespace zav::kernels

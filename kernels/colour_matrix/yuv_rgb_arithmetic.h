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

// Vector form, in signed 16-bit lanes. Each term of a sum fits in 16 bits: the luma term lies within
// -1192 .. 17678 and a chroma term is a weight of at most 255 times |C| <= 128. The sum itself may not
// (blue for Y = U = 255 reaches 33934), so it is formed with a saturating add, which changes no result:
// a sum that saturates at 32767 is above 255 << 6 and clamps to 255 either way, and the smallest sum,
// -1192 - 255 * 128, is far from -32768. The narrowing shift (SQSHRUN) is the >> 6 and the clamp.
//
// Half h of each member holds chroma samples 8h .. 8h + 7.
//
// On x86 (ZAV_X86_SHUFFLES) the same sums take SSSE3 multiply-adds of byte pairs instead of SIMDe's
// widening steps: Cb, Cr become signed bytes (U ^ 0x80), interleaved, and each term is one PMADDUBSW
// of those pairs by the unsigned byte weights (every weight set here and in deep_colour_arithmetic.h has
// weights below 256 whose pairs sum to less than 256, so no product sum exceeds 255 * 128 and nothing
// saturates); the luma term is one PMADDUBSW of (Y, 149) pairs by (74, -8). There
// g holds kgb * cb + kgr * cr, subtracted (saturating) from the luma term: the same sum, as the
// negation fits 16 bits.
struct yuv_rgb_chroma_x16 {
    int16x8_t r[2], g[2], b[2];
};

struct rgb8_x16 {
    uint8x16_t r, g, b;
};

inline yuv_rgb_chroma_x16 yuv_rgb_chroma_terms_x16(const yuv_rgb_weights& w, uint8x16_t u, uint8x16_t v) {
#if ZAV_X86_SHUFFLES
    using namespace zav_neon_detail;
    const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
    const __m128i cb = _mm_xor_si128(bits(u), bias), cr = _mm_xor_si128(bits(v), bias);
    const __m128i pairs[2] = {_mm_unpacklo_epi8(cb, cr), _mm_unpackhi_epi8(cb, cr)};  // Cb, Cr as signed bytes
    // 16-bit lanes of (weight on Cb) | (weight on Cr) << 8.
    const auto weight_pair = [](int on_cb, int on_cr) {
        return _mm_set1_epi16(static_cast<int16_t>(on_cb | on_cr << 8));
    };
    const __m128i kr = weight_pair(0, w.kr), kg = weight_pair(w.kgb, w.kgr), kb = weight_pair(w.kb, 0);
    yuv_rgb_chroma_x16 c;
    for (int h = 0; h < 2; ++h) {
        c.r[h] = s16(_mm_maddubs_epi16(kr, pairs[h]));
        c.g[h] = s16(_mm_maddubs_epi16(kg, pairs[h]));
        c.b[h] = s16(_mm_maddubs_epi16(kb, pairs[h]));
    }
    return c;
#else
    const uint8x8_t bias = vdup_n_u8(128);
    // U - 128 wraps in 16 bits to the right signed value.
    const int16x8_t cb[2] = {vreinterpretq_s16_u16(vsubl_u8(vget_low_u8(u), bias)),
                             vreinterpretq_s16_u16(vsubl_u8(vget_high_u8(u), bias))};
    const int16x8_t cr[2] = {vreinterpretq_s16_u16(vsubl_u8(vget_low_u8(v), bias)),
                             vreinterpretq_s16_u16(vsubl_u8(vget_high_u8(v), bias))};
    yuv_rgb_chroma_x16 c;
    for (int h = 0; h < 2; ++h) {
        c.r[h] = vmulq_n_s16(cr[h], w.kr);
        c.g[h] = vmlsq_n_s16(vmulq_n_s16(cb[h], static_cast<int16_t>(-w.kgb)), cr[h], w.kgr);
        c.b[h] = vmulq_n_s16(cb[h], w.kb);
    }
    return c;
#endif
}

namespace detail {

// clamp((a + chroma) >> 6) for 16 pixels, samples 0..7 from the low halves.
inline uint8x16_t yuv_rgb_channel_x16(const int16x8_t chroma[2], int16x8_t a_lo, int16x8_t a_hi) {
    return zav_vqshrun_pair_n_s16<6>(vqaddq_s16(a_lo, chroma[0]), vqaddq_s16(a_hi, chroma[1]));
}

}  // namespace detail

// Pixel i takes luma y[i] and chroma sample i.
inline rgb8_x16 yuv_rgb_pixels_x16(const yuv_rgb_chroma_x16& c, uint8x16_t y) {
#if ZAV_X86_SHUFFLES
    using namespace zav_neon_detail;
    static_assert(yuv_rgb_luma_weight < 128 && yuv_rgb_luma_offset == -8 * 149, "the luma pair weights");
    const __m128i offset_sample = _mm_set1_epi8(static_cast<char>(149));
    const __m128i weights = _mm_set1_epi16(static_cast<int16_t>(yuv_rgb_luma_weight | -8 * 256));
    const __m128i a[2] = {_mm_maddubs_epi16(_mm_unpacklo_epi8(bits(y), offset_sample), weights),
                          _mm_maddubs_epi16(_mm_unpackhi_epi8(bits(y), offset_sample), weights)};
    const auto channel = [&](const int16x8_t chroma[2], auto add) {
        return u8(_mm_packus_epi16(_mm_srai_epi16(add(a[0], bits(chroma[0])), 6),
                                   _mm_srai_epi16(add(a[1], bits(chroma[1])), 6)));
    };
    const auto plus = [](__m128i x, __m128i t) { return _mm_adds_epi16(x, t); };
    const auto minus = [](__m128i x, __m128i t) { return _mm_subs_epi16(x, t); };
    return {channel(c.r, plus), channel(c.g, minus), channel(c.b, plus)};
#else
    // 74 * Y - 1192 computed in 16 bits modulo 2^16 reads back exactly as a signed value.
    const uint16x8_t offset = vdupq_n_u16(static_cast<uint16_t>(yuv_rgb_luma_offset));
    const uint8x16_t weight = vdupq_n_u8(static_cast<uint8_t>(yuv_rgb_luma_weight));
    const int16x8_t a_lo = vreinterpretq_s16_u16(vmlal_u8(offset, vget_low_u8(y), vget_low_u8(weight)));
    const int16x8_t a_hi = vreinterpretq_s16_u16(zav_vmlal_high_u8(offset, y, weight));
    return {detail::yuv_rgb_channel_x16(c.r, a_lo, a_hi), detail::yuv_rgb_channel_x16(c.g, a_lo, a_hi),
            detail::yuv_rgb_channel_x16(c.b, a_lo, a_hi)};
#endif
}

#if ZAV_X86_SHUFFLES
// 32 pixels of UYVY (64 bytes at src) on x86, in pixel order: px[0] holds pixels 0..15, px[1] pixels
// 16..31. The sums of yuv_rgb_pixels_x16, formed without splitting the source: one byte shuffle sets each
// pixel's (Cb, Cr) pair in its own 16-bit lane, and the luma term is a multiply-add of the source bytes
// as they lie, U or V weighed 0 and Y 74, so the results need no re-interleaving.
inline void yuv_rgb_uyvy_pixels_x32(const yuv_rgb_weights& w, const uint8_t* src, rgb8_x16 px[2]) {
    using namespace zav_neon_detail;
    const __m128i chroma_of_pixel = _mm_setr_epi8(0, 2, 0, 2, 4, 6, 4, 6, 8, 10, 8, 10, 12, 14, 12, 14);
    const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
    const auto weight_pair = [](int on_first, int on_second) {
        return _mm_set1_epi16(static_cast<int16_t>(on_first | on_second << 8));
    };
    const __m128i kr = weight_pair(0, w.kr), kg = weight_pair(w.kgb, w.kgr), kb = weight_pair(w.kb, 0);
    const __m128i luma_weight = weight_pair(0, yuv_rgb_luma_weight);
    const __m128i luma_offset = _mm_set1_epi16(static_cast<int16_t>(yuv_rgb_luma_offset));
    __m128i r[4], g[4], b[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {  // 8 pixels each
        const __m128i s = load(src + 16 * k);
        const __m128i a = _mm_add_epi16(_mm_maddubs_epi16(s, luma_weight), luma_offset);
        const __m128i c = _mm_xor_si128(_mm_shuffle_epi8(s, chroma_of_pixel), bias);  // Cb, Cr as signed bytes
        r[k] = _mm_srai_epi16(_mm_adds_epi16(a, _mm_maddubs_epi16(kr, c)), 6);
        g[k] = _mm_srai_epi16(_mm_subs_epi16(a, _mm_maddubs_epi16(kg, c)), 6);
        b[k] = _mm_srai_epi16(_mm_adds_epi16(a, _mm_maddubs_epi16(kb, c)), 6);
    }
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
        px[h].r = u8(_mm_packus_epi16(r[2 * h], r[2 * h + 1]));
        px[h].g = u8(_mm_packus_epi16(g[2 * h], g[2 * h + 1]));
        px[h].b = u8(_mm_packus_epi16(b[2 * h], b[2 * h + 1]));
    }
}
#endif

inline rgb8_x16 yuv_to_rgb_x16(const yuv_rgb_weights& w, uint8x16_t y, uint8x16_t u, uint8x16_t v) {
    return yuv_rgb_pixels_x16(yuv_rgb_chroma_terms_x16(w, u, v), y);
}

}  // namespace zav::kernels

#include "kernels/colour_matrix/rgb32_to_uyvy.h"

#include <array>

#include "kernels/colour_matrix/rgb_yuv_arithmetic.h"
#include "kernels/kernel_conventions.h"
#include "kernels/neon.h"

namespace zav::kernels {
namespace {

enum class source_order { bgr, rgb };  // bytes 0 and 2 of a source pixel
enum class alpha_use { none, plane, plane_opaque, premultiply };

#if ZAV_X86_SHUFFLES
// 32 pixels (128 source bytes at src) to 64 UYVY bytes on x86, the bytes of the Advanced SIMD step
// below, without its de-interleaving: one SSSE3 multiply-add of the pixel bytes by signed byte weights
// gives two partial sums per pixel (bytes 0, 1 and 2, 3; each partial within the signed 16-bit range),
// a horizontal add joins them modulo 2^16 like the 16-bit lanes of the vector sums. The chroma weights
// alternate by pixel, so one multiply-add gives Cb of each even pixel beside Cr of the odd one, in UYVY
// order. Luma sums plus 2048 stay below 2^15, so (sum >> 7) << 8 is (sum << 1) & 0xFF00.
template <const rgb_yuv_weights& W, int Ri, int Bi>
struct uyvy_x86_weights {
    static_assert(W.yr < 128 && W.yg < 128 && W.yb < 128 && W.ug < 128 && W.ur < 128 && W.vg < 128 && W.vb < 128,
                  "weights are signed bytes");
    static constexpr std::array<int8_t, 16> make(bool chroma) {
        std::array<int8_t, 16> a{};
        for (int k = 0; k < 16; ++k) {
            const int p = k % 4;
            const bool odd = (k / 4) % 2 == 1;
            int r = W.yr, g = W.yg, b = W.yb;
            if (chroma && !odd) r = -W.ur, g = -W.ug, b = 112;
            if (chroma && odd) r = 112, g = -W.vg, b = -W.vb;
            a[k] = static_cast<int8_t>(p == Ri ? r : p == 1 ? g : p == Bi ? b : 0);
        }
        return a;
    }
    alignas(16) static constexpr std::array<int8_t, 16> luma = make(false), chroma = make(true);
};

template <const rgb_yuv_weights& W, int Ri, int Bi>
inline void rgb32_to_uyvy_x32_x86(const uint8_t* src, uint8_t* dst) {
    using namespace zav_neon_detail;
    using weights = uyvy_x86_weights<W, Ri, Bi>;
    const __m128i luma_weights = _mm_load_si128(reinterpret_cast<const __m128i*>(weights::luma.data()));
    const __m128i chroma_weights = _mm_load_si128(reinterpret_cast<const __m128i*>(weights::chroma.data()));
#pragma GCC unroll 4
    for (int h = 0; h < 4; ++h) {  // 8 pixels, 32 bytes to 16
        const __m128i p0 = load(src + 32 * h), p1 = load(src + 32 * h + 16);
        const __m128i y = _mm_hadd_epi16(_mm_maddubs_epi16(p0, luma_weights), _mm_maddubs_epi16(p1, luma_weights));
        const __m128i c = _mm_hadd_epi16(_mm_maddubs_epi16(p0, chroma_weights), _mm_maddubs_epi16(p1, chroma_weights));
        const __m128i y_high =
            _mm_and_si128(_mm_slli_epi16(_mm_add_epi16(y, _mm_set1_epi16(2048)), 1), _mm_set1_epi16(-256));
        const __m128i c_low = _mm_srli_epi16(_mm_add_epi16(c, _mm_set1_epi16(-32768)), 8);
        store(dst + 16 * h, _mm_or_si128(c_low, y_high));
    }
}

// The fourth bytes of 32 pixels (128 bytes at src) in pixel order: each 32-bit pixel shifted down to its
// fourth byte, then two packs (the values are bytes, so neither saturates).
inline uint8x16x2_t fourth_bytes_x32_x86(const uint8_t* src) {
    using namespace zav_neon_detail;
    __m128i words[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
        words[k] = _mm_packs_epi32(_mm_srli_epi32(load(src + 32 * k), 24), _mm_srli_epi32(load(src + 32 * k + 16), 24));
    }
    uint8x16x2_t r;
    r.val[0] = u8(_mm_packus_epi16(words[0], words[1]));
    r.val[1] = u8(_mm_packus_epi16(words[2], words[3]));
    return r;
}
#endif

// Converts count / 2 pairs; returns whether every alpha byte stored was 255 (only tracked for
// plane_opaque, true otherwise). With Vector, 16 pairs (128 source bytes) per Advanced SIMD step while
// 16 remain, then pair by pair; without it every pair goes the plain way, which makes the plain twin.
template <const rgb_yuv_weights& W, source_order Order, alpha_use A, bool Vector>
bool rgb32_to_uyvy_run(const uint8_t* src, uint8_t* dst, uint8_t* alpha, int64_t count) {
    if (count < 2) return true;
    constexpr int ri = Order == source_order::rgb ? 0 : 2;
    constexpr int bi = Order == source_order::rgb ? 2 : 0;
    const int64_t pairs = count / 2;
    int64_t i = 0;
    uint8_t opaque = 255;
    if constexpr (Vector) {
        uint8x16_t opaque_lanes = vdupq_n_u8(255);
        for (; pairs - i >= 16; i += 16) {
#if ZAV_X86_SHUFFLES
            if constexpr (A != alpha_use::premultiply) {
                rgb32_to_uyvy_x32_x86<W, ri, bi>(src + 8 * i, dst + 4 * i);
                if constexpr (A == alpha_use::plane || A == alpha_use::plane_opaque) {
                    const uint8x16x2_t a = fourth_bytes_x32_x86(src + 8 * i);
                    zav_vst1q_u8_x2(alpha + 2 * i, a.val[0], a.val[1]);
                    if constexpr (A == alpha_use::plane_opaque) {
                        opaque_lanes = vandq_u8(opaque_lanes, vandq_u8(a.val[0], a.val[1]));
                    }
                }
                continue;
            }
#endif
            const uint8x16x4_t p0 = zav_vld4q_u8(src + 8 * i);
            const uint8x16x4_t p1 = zav_vld4q_u8(src + 8 * i + 64);
            // Even pixels in val[0], odd pixels in val[1].
            const uint8x16x2_t r = vuzpq_u8(p0.val[ri], p1.val[ri]);
            const uint8x16x2_t g = vuzpq_u8(p0.val[1], p1.val[1]);
            const uint8x16x2_t b = vuzpq_u8(p0.val[bi], p1.val[bi]);
            uint8x16x4_t out;
            if constexpr (A == alpha_use::premultiply) {
                const uint8x16x2_t a = vuzpq_u8(p0.val[3], p1.val[3]);
                out.val[0] = rgb_yuv_cb_premultiplied_x16(W, r.val[0], g.val[0], b.val[0], a.val[0]);
                out.val[1] = rgb_yuv_luma_premultiplied_x16(W, r.val[0], g.val[0], b.val[0], a.val[0]);
                out.val[2] = rgb_yuv_cr_premultiplied_x16(W, r.val[1], g.val[1], b.val[1], a.val[1]);
                out.val[3] = rgb_yuv_luma_premultiplied_x16(W, r.val[1], g.val[1], b.val[1], a.val[1]);
            } else {
                out.val[0] = rgb_yuv_cb_x16(W, r.val[0], g.val[0], b.val[0]);
                out.val[1] = rgb_yuv_luma_x16(W, r.val[0], g.val[0], b.val[0]);
                out.val[2] = rgb_yuv_cr_x16(W, r.val[1], g.val[1], b.val[1]);
                out.val[3] = rgb_yuv_luma_x16(W, r.val[1], g.val[1], b.val[1]);
            }
            zav_vst4q_u8(dst + 4 * i, out);
            if constexpr (A == alpha_use::plane || A == alpha_use::plane_opaque) {
                zav_vst1q_u8_x2(alpha + 2 * i, p0.val[3], p1.val[3]);  // already in pixel order
            }
            if constexpr (A == alpha_use::plane_opaque) {
                opaque_lanes = vandq_u8(opaque_lanes, vandq_u8(p0.val[3], p1.val[3]));
            }
        }
        if constexpr (A == alpha_use::plane_opaque) {
            uint8_t lanes[16];
            vst1q_u8(lanes, opaque_lanes);
            for (uint8_t lane : lanes) opaque &= lane;
        }
    }
    for (; i < pairs; ++i) {
        const uint8_t* p = src + 8 * i;
        uint8_t* d = dst + 4 * i;
        const int32_t r0 = p[ri], g0 = p[1], b0 = p[bi], a0 = p[3];
        const int32_t r1 = p[4 + ri], g1 = p[5], b1 = p[4 + bi], a1 = p[7];
        if constexpr (A == alpha_use::premultiply) {
            d[0] = rgb_yuv_cb_premultiplied(W, r0, g0, b0, a0);
            d[1] = rgb_yuv_luma_premultiplied(W, r0, g0, b0, a0);
            d[2] = rgb_yuv_cr_premultiplied(W, r1, g1, b1, a1);
            d[3] = rgb_yuv_luma_premultiplied(W, r1, g1, b1, a1);
        } else {
            d[0] = rgb_yuv_cb(W, r0, g0, b0);
            d[1] = rgb_yuv_luma(W, r0, g0, b0);
            d[2] = rgb_yuv_cr(W, r1, g1, b1);
            d[3] = rgb_yuv_luma(W, r1, g1, b1);
        }
        if constexpr (A == alpha_use::plane || A == alpha_use::plane_opaque) {
            alpha[2 * i] = static_cast<uint8_t>(a0);
            alpha[2 * i + 1] = static_cast<uint8_t>(a1);
        }
        if constexpr (A == alpha_use::plane_opaque) opaque &= static_cast<uint8_t>(a0 & a1);
    }
    return opaque == 255;
}

// The family of every operation here: UYVY with an alpha plane (alpha_use::plane or plane_opaque) or
// without one (alpha null). Returns the opacity flag of rgb32_to_uyvy_run.
template <const rgb_yuv_weights& W, source_order Order, alpha_use A>
struct rgb32_to_uyvy_kernel {
    static bool plain(const uint8_t* src, uint8_t* dst, uint8_t* alpha, int64_t count) {
        return rgb32_to_uyvy_run<W, Order, A, false>(src, dst, alpha, count);
    }
    template <bool SA, bool DA>
    static bool simd(const uint8_t* src, uint8_t* dst, uint8_t* alpha, int64_t count) {
        return rgb32_to_uyvy_run<W, Order, A, true>(assume_aligned16<SA>(src), assume_aligned16<DA>(dst),
                                                    assume_aligned16<DA>(alpha), count);
    }
};

// One run only for an even width, so no UYVY row starts in the middle of a pair.
bool packed_run(int width, int src_stride, int dst_stride) {
    return width % 2 == 0 && stride_is(src_stride, 4 * static_cast<int64_t>(width)) &&
           stride_is(dst_stride, 2 * static_cast<int64_t>(width));
}

template <bool Simd, const rgb_yuv_weights& W, source_order Order, alpha_use A>
void uyvy_impl(ZAV_PLANE_TO_PLANE_PARAMS) {
    dispatch_picture(std::array{src_plane{src, src_stride}}, std::array{dst_plane{dst, dst_stride}}, width, height,
                     packed_run(width, src_stride, dst_stride),
                     [](auto sa, auto da, const auto& s, const auto& d, int64_t count) {
                         call_kernel<Simd, rgb32_to_uyvy_kernel<W, Order, A>>(sa, da, s[0], d[0], nullptr, count);
                     });
}

// Without a flag pointer the alpha plane is only copied; with one the rows also track opacity. The flag
// of a picture converted row by row is the AND of its rows, true for no rows at all.
template <bool Simd, const rgb_yuv_weights& W, source_order Order>
void uyva_impl(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, uint8_t* alpha, int alpha_stride,
               int width, int height, bool* all_opaque) {
    const bool packed = packed_run(width, src_stride, dst_stride) && stride_is(alpha_stride, width);
    const std::array src_planes{src_plane{src, src_stride}};
    const std::array dst_planes{dst_plane{dst, dst_stride}, dst_plane{alpha, alpha_stride}};
    if (all_opaque == nullptr) {
        dispatch_picture(src_planes, dst_planes, width, height, packed,
                         [](auto sa, auto da, const auto& s, const auto& d, int64_t count) {
                             call_kernel<Simd, rgb32_to_uyvy_kernel<W, Order, alpha_use::plane>>(sa, da, s[0], d[0],
                                                                                                 d[1], count);
                         });
        return;
    }
    bool result = true;
    dispatch_picture(src_planes, dst_planes, width, height, packed,
                     [&](auto sa, auto da, const auto& s, const auto& d, int64_t count) {
                         result = call_kernel<Simd, rgb32_to_uyvy_kernel<W, Order, alpha_use::plane_opaque>>(
                                      sa, da, s[0], d[0], d[1], count) &&
                                  result;
                     });
    *all_opaque = result;
}

}  // namespace

#define ZAV_UYVA_PARAMS                                                                                            \
    const uint8_t *src, int src_stride, uint8_t *dst, int dst_stride, uint8_t *alpha, int alpha_stride, int width, \
        int height, bool *all_opaque
#define ZAV_UYVA_ARGS src, src_stride, dst, dst_stride, alpha, alpha_stride, width, height, all_opaque

// One operation per line: name, weights, source byte order (and for UYVY alone, the use of alpha).
#define ZAV_UYVA(name, weights, order) \
    ZAV_KERNEL_AND_TWIN(name, ZAV_UYVA_PARAMS, ZAV_UYVA_ARGS, uyva_impl, weights, source_order::order)
#define ZAV_UYVY(name, weights, order, use)                                                           \
    ZAV_KERNEL_AND_TWIN(name, ZAV_PLANE_TO_PLANE_PARAMS, ZAV_PLANE_TO_PLANE_ARGS, uyvy_impl, weights, \
                        source_order::order, alpha_use::use)

ZAV_UYVA(bgra_to_uyva_bt601, rgb_yuv_bt601, bgr)
ZAV_UYVA(bgra_to_uyva_bt709, rgb_yuv_bt709, bgr)
ZAV_UYVA(rgba_to_uyva_bt601, rgb_yuv_bt601, rgb)
ZAV_UYVA(rgba_to_uyva_bt709, rgb_yuv_bt709, rgb)
ZAV_UYVY(bgrx_to_uyvy_bt601, rgb_yuv_bt601, bgr, none)
ZAV_UYVY(bgrx_to_uyvy_bt709, rgb_yuv_bt709, bgr, none)
ZAV_UYVY(rgbx_to_uyvy_bt601, rgb_yuv_bt601, rgb, none)
ZAV_UYVY(rgbx_to_uyvy_bt709, rgb_yuv_bt709, rgb, none)
ZAV_UYVY(bgra_to_uyvy_premultiplied_bt709, rgb_yuv_bt709_premultiplied, bgr, premultiply)
ZAV_UYVY(rgba_to_uyvy_premultiplied_bt709, rgb_yuv_bt709_premultiplied, rgb, premultiply)

#undef ZAV_UYVA
#undef ZAV_UYVY
#undef ZAV_UYVA_PARAMS
#undef ZAV_UYVA_ARGS

}  // namespace zav::kernels

/*
 * Premultiplies 8-bit UYVY luma and chroma by alpha using the integer formula from the header. The
 * source is either UYVY plus a separate alpha plane, or 4:4:4 pixels that carry alpha at byte
 * offsets set by a Layout. premultiply is the scalar formula and premultiply16 its 16-lane NEON
 * form. store_premultiplied16 applies premultiply16 to 16 chroma and 16 luma bytes and interleaves
 * the results back into UYVY. The two kernel structs feed that store from their sources, and the
 * impls run them through dispatch_picture, packed or row by row.
 */
#include "kernels/packed/uyvy_premultiplied.h"

#include "kernels/kernel_conventions.h"
#include "kernels/neon.h"
#include "kernels/packed/yuva_444_layout.h"

namespace zav::kernels {
namespace {

// Luma is scaled about 16 and chroma about 128, so alpha 255 returns the sample unchanged and
// alpha 0 sends it to that level, or one below it for samples under it. For example x = 235, a =
// 255 gives (219 * 256 >> 8) + 16 = 235.
constexpr int luma_black = 16;
constexpr int chroma_neutral = 128;

// The result always lies in 0..255: no clamp.
inline uint8_t premultiply(int x, int a, int level) {
    // The shift floors, so negative offsets round down: luma x = 10, a = 0 gives (-6 >> 8) + 16 =
    // 15, and chroma x = 200, a = 127 gives (72 * 128 >> 8) + 128 = 164.
    return static_cast<uint8_t>((((x - level) * (a + 1)) >> 8) + level);
}

// The same on 16 samples in 16-bit lanes. With d = x - level (-128 .. 239) and m = a + 1 (1 .. 256),
// (d * m) >> 8 is (2 * (d << 7) * m) >> 16, a doubling high multiply with no saturation (|d << 7| < 2^15).
template <int Level>
inline uint8x16_t premultiply16(uint8x16_t x, uint8x16_t a) {
    const uint8x8_t level = vdup_n_u8(Level), one = vdup_n_u8(1);
    // x - level wraps in 16 bits to the right signed value.
    const int16x8_t d_lo = vreinterpretq_s16_u16(vsubl_u8(vget_low_u8(x), level));
    const int16x8_t d_hi = vreinterpretq_s16_u16(vsubl_u8(vget_high_u8(x), level));
    const int16x8_t m_lo = vreinterpretq_s16_u16(vaddl_u8(vget_low_u8(a), one));
    const int16x8_t m_hi = vreinterpretq_s16_u16(vaddl_u8(vget_high_u8(a), one));
    const int16x8_t level16 = vdupq_n_s16(Level);
    // vqdmulhq returns (2 * a * b) >> 16, so with a = d << 7 this is d * m >> 8, floored. For d =
    // 72 and m = 128, a = 9216 and 2 * 9216 * 128 >> 16 = 36.
    const int16x8_t r_lo = vaddq_s16(zav_vqdmulhq_s16(vshlq_n_s16(d_lo, 7), m_lo), level16);
    const int16x8_t r_hi = vaddq_s16(zav_vqdmulhq_s16(vshlq_n_s16(d_hi, 7), m_hi), level16);
    // The low and high halves are narrowed back to bytes in lane order; every result already lies
    // in 0..255.
    return zav_vqmovun_pair_s16(r_lo, r_hi);
}

// Writes 16 UYVY units (8 pairs, 32 bytes), unit j scaled by alpha lane j.
inline void store_premultiplied16(uint8_t* dst, uint8x16_t chroma, uint8x16_t luma, uint8x16_t alpha) {
    uint8x16x2_t out;
    out.val[0] = premultiply16<chroma_neutral>(chroma, alpha);
    out.val[1] = premultiply16<luma_black>(luma, alpha);
    // The interleaving store writes chroma lane j and then luma lane j, rebuilding the UYVY byte
    // order C Y C Y.
    zav_vst2q_u8(dst, out);
}

struct uyva_premultiplied_kernel {
    static void plain(const uint8_t* src, const uint8_t* alpha, uint8_t* dst, int64_t count) {
        // Only complete pairs are processed, so an odd width's last pixel is left unwritten.
        for (int64_t i = 0; i + 2 <= count; i += 2) {
            const int a0 = alpha[i], a1 = alpha[i + 1];
            dst[2 * i] = premultiply(src[2 * i], a0, chroma_neutral);
            dst[2 * i + 1] = premultiply(src[2 * i + 1], a0, luma_black);
            dst[2 * i + 2] = premultiply(src[2 * i + 2], a1, chroma_neutral);
            dst[2 * i + 3] = premultiply(src[2 * i + 3], a1, luma_black);
        }
    }
    // 32 pixels a step; the UYVY unit of pixel j (U or V, then its luma) takes alpha j.
    template <bool SA, bool DA>
    static void simd(const uint8_t* src, const uint8_t* alpha, uint8_t* dst, int64_t count) {
        src = assume_aligned16<SA>(src);
        alpha = assume_aligned16<SA>(alpha);
        dst = assume_aligned16<DA>(dst);
        int64_t i = 0;
        for (; count - i >= 32; i += 32) {
            for (int64_t j = i; j < i + 32; j += 16) {
                // De-interleaving 32 UYVY bytes gives 16 chroma bytes, alternating U and V, in
                // val[0] and 16 luma bytes in val[1]; lane j of each matches alpha lane j.
                const uint8x16x2_t cy = zav_vld2q_u8(src + 2 * j);
                store_premultiplied16(dst + 2 * j, cy.val[0], cy.val[1], vld1q_u8(alpha + j));
            }
        }
        plain(src + 2 * i, alpha + i, dst + 2 * i, count - i);
    }
};

// For the 4:4:4 sources each pixel is 4 bytes, with u, y, v and a at Layout's offsets; the output
// is UYVY at 2 bytes a pixel.
template <typename Layout>
struct premultiplied_444_kernel {
    static void plain(const uint8_t* src, uint8_t* dst, int64_t count) {
        for (int64_t i = 0; i + 2 <= count; i += 2, src += 8, dst += 4) {
            const int a0 = src[Layout::a], a1 = src[4 + Layout::a];
            dst[0] = premultiply(src[Layout::u], a0, chroma_neutral);
            dst[1] = premultiply(src[Layout::y], a0, luma_black);
            // V is the even pixel's V but is scaled by the odd pixel's alpha, following the UYVY
            // rule that V goes with the odd pixel.
            dst[2] = premultiply(src[Layout::v], a1, chroma_neutral);
            dst[3] = premultiply(src[4 + Layout::y], a1, luma_black);
        }
    }
    template <bool SA, bool DA>
    static void simd(const uint8_t* src, uint8_t* dst, int64_t count) {
        src = assume_aligned16<SA>(src);
        dst = assume_aligned16<DA>(dst);
        int64_t i = 0;
        for (; count - i >= 32; i += 32) {
            for (int64_t j = i; j < i + 32; j += 16) {
                // Each 16-pixel step reads 64 source bytes and writes 32 destination bytes.
                const uyvy_units16 px = load_444_as_uyvy_units<Layout>(src + 4 * j);
                store_premultiplied16(dst + 2 * j, px.chroma, px.luma, px.alpha);
            }
        }
        plain(src + 4 * i, dst + 2 * i, count - i);
    }
};

template <bool Simd>
void uyva_premultiplied_impl(const uint8_t* src, int src_stride, const uint8_t* alpha, int alpha_stride, uint8_t* dst,
                             int dst_stride, int width, int height) {
    const int64_t w = width;
    // packed needs an even width and every stride equal to its row length in bytes. With an odd
    // width, running the rows as one span would pair a row's last pixel with the next row's first.
    const bool packed =
        w % 2 == 0 && stride_is(alpha_stride, w) && stride_is(dst_stride, 2 * w) && stride_is(src_stride, 2 * w);
    dispatch_picture(std::array{src_plane{src, src_stride}, src_plane{alpha, alpha_stride}},
                     std::array{dst_plane{dst, dst_stride}}, width, height, packed,
                     [](auto sa, auto da, const auto& s, const auto& d, int64_t n) {
                         call_kernel<Simd, uyva_premultiplied_kernel>(sa, da, s[0], s[1], d[0], n);
                     });
}

template <bool Simd, typename Layout>
void premultiplied_444_impl(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height) {
    const int64_t w = width;
    // The same rule applies as for the UYVY source, with source rows of 4 bytes a pixel.
    const bool packed = w % 2 == 0 && stride_is(src_stride, 4 * w) && stride_is(dst_stride, 2 * w);
    dispatch_picture(std::array{src_plane{src, src_stride}}, std::array{dst_plane{dst, dst_stride}}, width, height,
                     packed, [](auto sa, auto da, const auto& s, const auto& d, int64_t n) {
                         call_kernel<Simd, premultiplied_444_kernel<Layout>>(sa, da, s[0], d[0], n);
                     });
}

}  // namespace

#define ZAV_UYVA_PARAMS                                                                                       \
    const uint8_t *src, int src_stride, const uint8_t *alpha, int alpha_stride, uint8_t *dst, int dst_stride, \
        int width, int height
#define ZAV_UYVA_ARGS src, src_stride, alpha, alpha_stride, dst, dst_stride, width, height

// Each 4:4:4 entry point passes its Layout as the extra template argument of
// premultiplied_444_impl.
ZAV_KERNEL_AND_TWIN(uyva_to_uyvy_premultiplied, ZAV_UYVA_PARAMS, ZAV_UYVA_ARGS, uyva_premultiplied_impl)
ZAV_KERNEL_AND_TWIN(ayuv_to_uyvy_premultiplied, ZAV_PLANE_TO_PLANE_PARAMS, ZAV_PLANE_TO_PLANE_ARGS,
                    premultiplied_444_impl, ayuv_layout)
ZAV_KERNEL_AND_TWIN(vuya_to_uyvy_premultiplied, ZAV_PLANE_TO_PLANE_PARAMS, ZAV_PLANE_TO_PLANE_ARGS,
                    premultiplied_444_impl, vuya_layout)

#undef ZAV_UYVA_PARAMS
#undef ZAV_UYVA_ARGS

}  // namespace zav::kernels

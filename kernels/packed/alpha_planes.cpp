/*
 * Pulls alpha out of packed 4:2:2 UYVY pictures, and splits UYVY plus an alpha source into an
 * interleaved (Y,A) plane and a (U,V) plane. Each conversion is a kernel struct with two loops: a
 * scalar plain loop, and a 32-pixel NEON simd loop that hands its tail to plain. Each _impl
 * template works out whether rows lie back to back (packed) and gives dispatch_picture a lambda
 * that passes the planes to call_kernel. Runtime flags such as threshold and expand become
 * template arguments once per call, so the inner loops test them only at compile time. The macros
 * at the end bind these templates to the functions declared in the header.
 */
#include "kernels/packed/alpha_planes.h"

#include <algorithm>

#include "kernels/kernel_conventions.h"
#include "kernels/neon.h"

namespace zav::kernels {
namespace {

// ---- uyvy_to_alpha ---------------------------------------------------------------------------------

inline uint8_t threshold_alpha(uint8_t y) { return static_cast<uint8_t>(std::clamp((y - 17) * 301, 0, 255)); }

// (Y - 17) * 301 is negative or zero up to 17 and at least 301 from 18 on: a comparison.
inline uint8x16_t threshold_alpha16(uint8x16_t y) { return vcgtq_u8(y, vdupq_n_u8(17)); }

// Threshold chooses between copying luma as alpha and the 0/255 cut; as a template argument, the
// ternaries below are settled at compile time.
template <bool Threshold>
struct uyvy_to_alpha_kernel {
    static void plain(const uint8_t* src, uint8_t* dst, int64_t count) {
        // Works in whole pixel pairs: with count 5 the pairs at 0 and 2 are written and pixel 4 is
        // left untouched. Pixel i's luma sits at byte 2*i+1, since U Y0 V Y1 repeats every four
        // bytes.
        for (int64_t i = 0; i + 2 <= count; i += 2) {
            const uint8_t y0 = src[2 * i + 1], y1 = src[2 * i + 3];  // read the pair before writing over it
            dst[i] = Threshold ? threshold_alpha(y0) : y0;
            dst[i + 1] = Threshold ? threshold_alpha(y1) : y1;
        }
    }
    // 32 pixels a step. All 64 source bytes are loaded before the 32 alpha bytes are stored, so the
    // conversion also works in place (dst at or before src, moving half as fast).
    template <bool SA, bool DA>
    static void simd(const uint8_t* src, uint8_t* dst, int64_t count) {
        src = assume_aligned16<SA>(src);
        dst = assume_aligned16<DA>(dst);
        int64_t i = 0;
        for (; count - i >= 32; i += 32) {
            // vld2 splits the 32 bytes into even (chroma) and odd (luma) lanes; only val[1], the
            // 16 lumas, is kept.
            uint8x16_t a = zav_vld2q_u8(src + 2 * i).val[1];
            uint8x16_t b = zav_vld2q_u8(src + 2 * i + 32).val[1];
            if constexpr (Threshold) {
                // Each lane becomes 0xFF when Y > 17 and 0 otherwise, the same values
                // threshold_alpha gives.
                a = threshold_alpha16(a);
                b = threshold_alpha16(b);
            }
            vst1q_u8(dst + i, a);
            vst1q_u8(dst + i + 16, b);
        }
        // The tail of fewer than 32 pixels goes through the scalar loop, which drops a final
        // unpaired pixel.
        plain(src + 2 * i, dst + i, count - i);
    }
};

template <bool Simd>
void uyvy_to_alpha_impl(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height,
                        bool threshold) {
    const int64_t w = width;
    // packed holds only for even widths whose rows follow each other with no padding: 2*w source
    // bytes and w alpha bytes per row. With an odd width, a run spanning rows would pair one row's
    // last pixel with the next row's first.
    const bool packed = w % 2 == 0 && stride_is(src_stride, 2 * w) && stride_is(dst_stride, w);
    // family is an empty object used only for its type, so one lambda body serves both Threshold
    // instances.
    auto run = [&](auto family) {
        using K = decltype(family);
        dispatch_picture(std::array{src_plane{src, src_stride}}, std::array{dst_plane{dst, dst_stride}}, width, height,
                         packed, [](auto sa, auto da, const auto& s, const auto& d, int64_t n) {
                             call_kernel<Simd, K>(sa, da, s[0], d[0], n);
                         });
    };
    if (threshold) {
        run(uyvy_to_alpha_kernel<true>{});
    } else {
        run(uyvy_to_alpha_kernel<false>{});
    }
}

// ---- (Y,A) and (U,V) pair planes -------------------------------------------------------------------

inline uint8_t expand_alpha(uint8_t l) { return static_cast<uint8_t>(std::clamp(((l - 17) * 301) >> 8, 0, 255)); }

// For L >= 17, ((L - 17) * 301) >> 8 = d + ((d * 45) >> 8) with d = L - 17, since 301 = 256 + 45; below
// 17 the result is negative and clamps to 0, as d saturates to 0. The sum saturates at 255.
inline uint8x16_t expand_alpha16(uint8x16_t l) {
    // Saturating subtract: any L at or below 17 gives d = 0, matching the scalar formula's clamp
    // to 0.
    const uint8x16_t d = vqsubq_u8(l, vdupq_n_u8(17));
    const uint8x8_t k = vdup_n_u8(45);
    // d*45 is at most 255*45 = 11475, so the widened 16-bit product cannot overflow, and its top
    // byte (at most 44) fits back in 8 bits.
    const uint8x16_t extra =
        vcombine_u8(vshrn_n_u16(vmull_u8(vget_low_u8(d), k), 8), vshrn_n_u16(vmull_u8(vget_high_u8(d), k), 8));
    // Example: L = 128 gives d = 111 and extra = 4995 >> 8 = 19, so A = 130, as (111*301) >> 8 =
    // 130; L = 235 gives 218 + 38 = 256, saturated to 255.
    return vqaddq_u8(d, extra);
}

// Alpha of pixel i: from an 8-bit plane, or from the luma of an alpha picture (optionally expanded).
struct alpha_from_plane {
    // bytes_per_pixel sets both the alpha stride test in to_ya_uv_impl and where the scalar tail
    // starts in the alpha source.
    static constexpr int64_t bytes_per_pixel = 1;
    static uint8_t at(const uint8_t* a, int64_t i) { return a[i]; }
    static uint8x16_t load16(const uint8_t* a, int64_t i) { return vld1q_u8(a + i); }
};
template <bool Expand>
struct alpha_from_picture_luma {
    static constexpr int64_t bytes_per_pixel = 2;
    // The alpha picture's luma is its odd byte, at 2*i + 1, the same layout as the colour source.
    static uint8_t at(const uint8_t* a, int64_t i) { return Expand ? expand_alpha(a[2 * i + 1]) : a[2 * i + 1]; }
    static uint8x16_t load16(const uint8_t* a, int64_t i) {
        const uint8x16_t l = zav_vld2q_u8(a + 2 * i).val[1];
        if constexpr (Expand) {
            return expand_alpha16(l);
        } else {
            return l;
        }
    }
};

template <typename Alpha>
struct to_ya_uv_kernel {
    // For each pair, ya gets Y0, a0, Y1, a1 and uv gets U, V, so uv holds one byte per pixel and
    // ya two; an odd last pixel is dropped.
    static void plain(const uint8_t* src, const uint8_t* alpha, uint8_t* ya, uint8_t* uv, int64_t count) {
        for (int64_t i = 0; i + 2 <= count; i += 2) {
            ya[2 * i] = src[2 * i + 1];
            ya[2 * i + 1] = Alpha::at(alpha, i);
            ya[2 * i + 2] = src[2 * i + 3];
            ya[2 * i + 3] = Alpha::at(alpha, i + 1);
            uv[i] = src[2 * i];
            uv[i + 1] = src[2 * i + 2];
        }
    }
    // 32 pixels a step, in two halves of 16.
    template <bool SA, bool DA>
    static void simd(const uint8_t* src, const uint8_t* alpha, uint8_t* ya, uint8_t* uv, int64_t count) {
        src = assume_aligned16<SA>(src);
        alpha = assume_aligned16<SA>(alpha);
        ya = assume_aligned16<DA>(ya);
        uv = assume_aligned16<DA>(uv);
        int64_t i = 0;
        for (; count - i >= 32; i += 32) {
            // Each half of 16 pixels reads 32 source bytes and writes 32 ya bytes and 16 uv bytes.
            for (int64_t j = i; j < i + 32; j += 16) {
                const uint8x16x2_t cy = zav_vld2q_u8(src + 2 * j);
                uint8x16x2_t out;
                // The store interleaves luma with alpha into Y, A pairs; the chroma lanes, already
                // alternating U and V, are stored as vld2 produced them.
                out.val[0] = cy.val[1];
                out.val[1] = Alpha::load16(alpha, j);
                zav_vst2q_u8(ya + 2 * j, out);
                vst1q_u8(uv + j, cy.val[0]);
            }
        }
        // The alpha pointer advances by its own size per pixel: i bytes for a plane, 2*i for an
        // alpha picture.
        plain(src + 2 * i, alpha + Alpha::bytes_per_pixel * i, ya + 2 * i, uv + i, count - i);
    }
};

template <bool Simd, typename Alpha>
void to_ya_uv_impl(const uint8_t* src, int src_stride, const uint8_t* alpha, int alpha_stride, uint8_t* dst_ya,
                   int ya_stride, uint8_t* dst_uv, int uv_stride, int width, int height) {
    const int64_t w = width;
    // All four planes must be unpadded for a run to span rows: 2w bytes of UYVY and of (Y,A), w of
    // (U,V), and w or 2w of alpha.
    const bool packed = w % 2 == 0 && stride_is(ya_stride, 2 * w) && stride_is(uv_stride, w) &&
                        stride_is(src_stride, 2 * w) && stride_is(alpha_stride, Alpha::bytes_per_pixel * w);
    dispatch_picture(std::array{src_plane{src, src_stride}, src_plane{alpha, alpha_stride}},
                     std::array{dst_plane{dst_ya, ya_stride}, dst_plane{dst_uv, uv_stride}}, width, height, packed,
                     [](auto sa, auto da, const auto& s, const auto& d, int64_t n) {
                         call_kernel<Simd, to_ya_uv_kernel<Alpha>>(sa, da, s[0], s[1], d[0], d[1], n);
                     });
}

template <bool Simd>
void with_alpha_picture_impl(const uint8_t* src, int src_stride, const uint8_t* alpha_picture, int alpha_picture_stride,
                             uint8_t* dst_ya, int ya_stride, uint8_t* dst_uv, int uv_stride, int width, int height,
                             bool expand) {
    // expand is turned here into the Expand template flag, one instance per value.
    if (expand) {
        to_ya_uv_impl<Simd, alpha_from_picture_luma<true>>(src, src_stride, alpha_picture, alpha_picture_stride, dst_ya,
                                                           ya_stride, dst_uv, uv_stride, width, height);
    } else {
        to_ya_uv_impl<Simd, alpha_from_picture_luma<false>>(src, src_stride, alpha_picture, alpha_picture_stride,
                                                            dst_ya, ya_stride, dst_uv, uv_stride, width, height);
    }
}

}  // namespace

// The threshold flag is appended to the shared plane-to-plane parameter and argument lists,
// matching the header's uyvy_to_alpha.
#define ZAV_TO_ALPHA_PARAMS ZAV_PLANE_TO_PLANE_PARAMS, bool threshold
#define ZAV_TO_ALPHA_ARGS ZAV_PLANE_TO_PLANE_ARGS, threshold
#define ZAV_YA_UV_PARAMS                                                                                        \
    const uint8_t *src, int src_stride, const uint8_t *alpha, int alpha_stride, uint8_t *dst_ya, int ya_stride, \
        uint8_t *dst_uv, int uv_stride, int width, int height
#define ZAV_YA_UV_ARGS src, src_stride, alpha, alpha_stride, dst_ya, ya_stride, dst_uv, uv_stride, width, height
#define ZAV_ALPHA_PICTURE_PARAMS                                                                                 \
    const uint8_t *src, int src_stride, const uint8_t *alpha_picture, int alpha_picture_stride, uint8_t *dst_ya, \
        int ya_stride, uint8_t *dst_uv, int uv_stride, int width, int height, bool expand
#define ZAV_ALPHA_PICTURE_ARGS \
    src, src_stride, alpha_picture, alpha_picture_stride, dst_ya, ya_stride, dst_uv, uv_stride, width, height, expand

// The uyva_to_ya_uv line passes alpha_from_plane as the extra template argument of to_ya_uv_impl,
// so its alpha is read one byte per pixel. The alpha-picture entry instead picks its Alpha type at
// run time in with_alpha_picture_impl.
ZAV_KERNEL_AND_TWIN(uyvy_to_alpha, ZAV_TO_ALPHA_PARAMS, ZAV_TO_ALPHA_ARGS, uyvy_to_alpha_impl)
ZAV_KERNEL_AND_TWIN(uyva_to_ya_uv, ZAV_YA_UV_PARAMS, ZAV_YA_UV_ARGS, to_ya_uv_impl, alpha_from_plane)
ZAV_KERNEL_AND_TWIN(uyvy_with_alpha_picture_to_ya_uv, ZAV_ALPHA_PICTURE_PARAMS, ZAV_ALPHA_PICTURE_ARGS,
                    with_alpha_picture_impl)

#undef ZAV_TO_ALPHA_PARAMS
#undef ZAV_TO_ALPHA_ARGS
#undef ZAV_YA_UV_PARAMS
#undef ZAV_YA_UV_ARGS
#undef ZAV_ALPHA_PICTURE_PARAMS
#undef ZAV_ALPHA_PICTURE_ARGS

}  // namespace zav::kernels

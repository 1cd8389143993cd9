/*
 * Converts between packed UYVY, with an optional separate alpha plane, and the four-byte 4:4:4
 * layouts. Each direction is a kernel struct with a scalar plain loop and a NEON simd loop that
 * hands its tail to plain. The impl templates work out whether the strides describe one unbroken
 * run and pass the planes, the size and that flag to dispatch_picture, whose callback runs the
 * kernel through call_kernel. The macros at the end bind each public name to an impl and a layout.
 * Only whole pixel pairs are written, so an odd pixel count leaves its last pixel untouched.
 */
#include "kernels/packed/yuva_444.h"

#include "kernels/kernel_conventions.h"
#include "kernels/neon.h"
#include "kernels/packed/yuva_444_layout.h"

namespace zav::kernels {
namespace {

// ---- Up to 4:4:4 -----------------------------------------------------------------------------------

// alpha is null when the source has no alpha plane; the pixels then get 255.
template <typename Layout, bool HasAlpha>
struct uyvy_to_444_kernel {
    // Each UYVY pair (4 bytes: U, Y0, V, Y1) becomes two 4-byte pixels sharing its U and V; the
    // loop stops once fewer than two pixels remain, so with count 5 only pixels 0..3 are written.
    static void plain(const uint8_t* src, const uint8_t* alpha, uint8_t* dst, int64_t count) {
        for (int64_t i = 0; i + 2 <= count; i += 2, src += 4, dst += 8) {
            for (int k = 0; k < 2; ++k) {
                uint8_t* px = dst + 4 * k;
                px[Layout::y] = src[1 + 2 * k];
                px[Layout::u] = src[0];
                px[Layout::v] = src[2];
                // Alpha is indexed by pixel number, one byte per pixel; with HasAlpha false the
                // pointer is never read.
                px[Layout::a] = HasAlpha ? alpha[i + k] : 255;
            }
        }
    }
    // 32 pixels (16 pairs) a step: U, Y0, V, Y1 lanes, zipped back into pixel order.
    template <bool SA, bool DA>
    static void simd(const uint8_t* src, const uint8_t* alpha, uint8_t* dst, int64_t count) {
        src = assume_aligned16<SA>(src);
        dst = assume_aligned16<DA>(dst);
        if constexpr (HasAlpha) alpha = assume_aligned16<SA>(alpha);
        int64_t i = 0;
        for (; count - i >= 32; i += 32) {
            // vld4q splits 64 source bytes into the U, Y0, V and Y1 lanes of 16 pairs; zipping Y0
            // with Y1 restores the pixel order of 32 lumas, and zipping each chroma vector with
            // itself repeats every value for both pixels of its pair.
            const uint8x16x4_t p = zav_vld4q_u8(src + 2 * i);
            const uint8x16x2_t y = vzipq_u8(p.val[1], p.val[3]);
            const uint8x16x2_t u = vzipq_u8(p.val[0], p.val[0]);
            const uint8x16x2_t v = vzipq_u8(p.val[2], p.val[2]);
            // Half 0 covers pixels i..i+15 and half 1 pixels i+16..i+31, each stored as 64
            // interleaved bytes.
            for (int half = 0; half < 2; ++half) {
                uint8x16x4_t out;
                out.val[Layout::y] = y.val[half];
                out.val[Layout::u] = u.val[half];
                out.val[Layout::v] = v.val[half];
                out.val[Layout::a] = HasAlpha ? vld1q_u8(alpha + i + 16 * half) : vdupq_n_u8(255);
                zav_vst4q_u8(dst + 4 * i + 64 * half, out);
            }
        }
        // The remainder, below 32 pixels, goes to plain: for count 70 the loop converts 64 and
        // plain gets 6 (3 pairs). The alpha pointer is offset only when it exists, so no
        // arithmetic is done on null.
        plain(src + 2 * i, HasAlpha ? alpha + i : nullptr, dst + 4 * i, count - i);
    }
};

template <bool Simd, typename Layout>
void uyva_to_444_impl(const uint8_t* src, int src_stride, const uint8_t* alpha, int alpha_stride, uint8_t* dst,
                      int dst_stride, int width, int height) {
    const int64_t w = width;
    // packed holds only for an even width whose strides equal the row sizes (1, 4 and 2 bytes per
    // pixel); it is handed to dispatch_picture with the planes.
    const bool packed =
        w % 2 == 0 && stride_is(alpha_stride, w) && stride_is(dst_stride, 4 * w) && stride_is(src_stride, 2 * w);
    dispatch_picture(std::array{src_plane{src, src_stride}, src_plane{alpha, alpha_stride}},
                     std::array{dst_plane{dst, dst_stride}}, width, height, packed,
                     [](auto sa, auto da, const auto& s, const auto& d, int64_t n) {
                         // Always the HasAlpha variant, so this path reads a real alpha plane.
                         call_kernel<Simd, uyvy_to_444_kernel<Layout, true>>(sa, da, s[0], s[1], d[0], n);
                     });
}

template <bool Simd>
void uyvy_to_ayuv_impl(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height) {
    const int64_t w = width;
    const bool packed = w % 2 == 0 && stride_is(src_stride, 2 * w) && stride_is(dst_stride, 4 * w);
    dispatch_picture(std::array{src_plane{src, src_stride}}, std::array{dst_plane{dst, dst_stride}}, width, height,
                     packed, [](auto sa, auto da, const auto& s, const auto& d, int64_t n) {
                         // With no alpha plane the kernel writes 255 into each pixel's alpha byte.
                         call_kernel<Simd, uyvy_to_444_kernel<ayuv_layout, false>>(sa, da, s[0], nullptr, d[0], n);
                     });
}

// ---- Down to 4:2:2 ---------------------------------------------------------------------------------

// Writes UYVY and, with WriteAlpha, the alpha plane; with Report returns whether every alpha byte written
// was 255 (true when nothing was converted), otherwise true.
template <typename Layout, bool WriteAlpha, bool Report>
struct from_444_kernel {
    static bool plain(const uint8_t* src, uint8_t* uyvy, uint8_t* alpha, int64_t count) {
        // all starts at 255 and is ANDed with every alpha byte, so it stays 255 only if each byte
        // was 255; without Report, or with no pair converted, it stays 255 and the result is true.
        unsigned all = 255;
        for (int64_t i = 0; i + 2 <= count; i += 2, src += 8, uyvy += 4) {
            uyvy[0] = src[Layout::u];
            uyvy[1] = src[Layout::y];
            uyvy[2] = src[Layout::v];
            uyvy[3] = src[4 + Layout::y];
            if constexpr (WriteAlpha) {
                alpha[i] = src[Layout::a];
                alpha[i + 1] = src[4 + Layout::a];
                if constexpr (Report) all &= alpha[i] & alpha[i + 1];
            }
        }
        return all == 255;
    }
    // 32 pixels (128 bytes) a step, 16 at a time.
    template <bool SA, bool DA>
    static bool simd(const uint8_t* src, uint8_t* uyvy, uint8_t* alpha, int64_t count) {
        src = assume_aligned16<SA>(src);
        uyvy = assume_aligned16<DA>(uyvy);
        if constexpr (WriteAlpha) alpha = assume_aligned16<DA>(alpha);
        uint8x16_t all = vdupq_n_u8(255);
        int64_t i = 0;
        for (; count - i >= 32; i += 32) {
            for (int64_t j = i; j < i + 32; j += 16) {
                // Each inner step reads 16 pixels (64 bytes) as the chroma and luma units of 8
                // pairs; vst2 interleaves them into U, Y0, V, Y1 order, 32 bytes at uyvy + 2 * j.
                const uyvy_units16 px = load_444_as_uyvy_units<Layout>(src + 4 * j);
                uint8x16x2_t out;
                out.val[0] = px.chroma;
                out.val[1] = px.luma;
                zav_vst2q_u8(uyvy + 2 * j, out);
                if constexpr (WriteAlpha) {
                    vst1q_u8(alpha + j, px.alpha);
                    if constexpr (Report) all = vandq_u8(all, px.alpha);
                }
            }
        }
        // The tail result is stored before the && so plain always runs on the remainder; vminvq
        // then checks that every lane of the running AND is still 255.
        const bool tail = plain(src + 4 * i, uyvy + 2 * i, WriteAlpha ? alpha + i : nullptr, count - i);
        return tail && vminvq_u8(all) == 255;
    }
};

template <bool Simd, typename Layout>
void to_uyva_impl(const uint8_t* src, int src_stride, uint8_t* dst_uyvy, int uyvy_stride, uint8_t* dst_alpha,
                  int alpha_stride, int width, int height, bool* all_opaque) {
    const int64_t w = width;
    const bool packed =
        w % 2 == 0 && stride_is(src_stride, 4 * w) && stride_is(alpha_stride, w) && stride_is(uyvy_stride, 2 * w);
    // run takes a kernel object only to name its type, and merges each dispatched run's result
    // into opaque.
    auto run = [&](auto family) {
        using K = decltype(family);
        bool opaque = true;
        dispatch_picture(std::array{src_plane{src, src_stride}},
                         std::array{dst_plane{dst_uyvy, uyvy_stride}, dst_plane{dst_alpha, alpha_stride}}, width,
                         height, packed, [&](auto sa, auto da, const auto& s, const auto& d, int64_t n) {
                             // The kernel call stands left of the && so a run that already found a
                             // transparent pixel does not short-circuit the conversion of later
                             // runs.
                             opaque = call_kernel<Simd, K>(sa, da, s[0], d[0], d[1], n) && opaque;
                         });
        return opaque;
    };
    // Without a place for the answer, the Report-free variant skips the alpha AND but still writes
    // the alpha plane.
    if (all_opaque != nullptr) {
        *all_opaque = run(from_444_kernel<Layout, true, true>{});
    } else {
        run(from_444_kernel<Layout, true, false>{});
    }
}

template <bool Simd, typename Layout>
void to_uyvy_impl(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height) {
    const int64_t w = width;
    const bool packed = w % 2 == 0 && stride_is(src_stride, 4 * w) && stride_is(dst_stride, 2 * w);
    dispatch_picture(std::array{src_plane{src, src_stride}}, std::array{dst_plane{dst, dst_stride}}, width, height,
                     packed, [](auto sa, auto da, const auto& s, const auto& d, int64_t n) {
                         // No alpha plane is passed and WriteAlpha is false, so the source A bytes
                         // are never read.
                         call_kernel<Simd, from_444_kernel<Layout, false, false>>(sa, da, s[0], d[0], nullptr, n);
                     });
}

}  // namespace

// Parameter and argument lists for the alpha-plane source and for the split destination with
// all_opaque.
#define ZAV_UYVA_PARAMS                                                                                       \
    const uint8_t *src, int src_stride, const uint8_t *alpha, int alpha_stride, uint8_t *dst, int dst_stride, \
        int width, int height
#define ZAV_UYVA_ARGS src, src_stride, alpha, alpha_stride, dst, dst_stride, width, height
#define ZAV_TO_UYVA_PARAMS                                                                                        \
    const uint8_t *src, int src_stride, uint8_t *dst_uyvy, int uyvy_stride, uint8_t *dst_alpha, int alpha_stride, \
        int width, int height, bool *all_opaque
#define ZAV_TO_UYVA_ARGS src, src_stride, dst_uyvy, uyvy_stride, dst_alpha, alpha_stride, width, height, all_opaque

// Each line pairs a public name in yuva_444.h and its _c twin with an impl template and, where
// given, the layout that places Y, U, V and A.
ZAV_KERNEL_AND_TWIN(uyvy_to_ayuv, ZAV_PLANE_TO_PLANE_PARAMS, ZAV_PLANE_TO_PLANE_ARGS, uyvy_to_ayuv_impl)
ZAV_KERNEL_AND_TWIN(uyva_to_ayuv, ZAV_UYVA_PARAMS, ZAV_UYVA_ARGS, uyva_to_444_impl, ayuv_layout)
ZAV_KERNEL_AND_TWIN(uyva_to_vuya, ZAV_UYVA_PARAMS, ZAV_UYVA_ARGS, uyva_to_444_impl, vuya_layout)
ZAV_KERNEL_AND_TWIN(ayuv_to_uyva, ZAV_TO_UYVA_PARAMS, ZAV_TO_UYVA_ARGS, to_uyva_impl, ayuv_layout)
ZAV_KERNEL_AND_TWIN(vuya_to_uyva, ZAV_TO_UYVA_PARAMS, ZAV_TO_UYVA_ARGS, to_uyva_impl, vuya_layout)
ZAV_KERNEL_AND_TWIN(ayuv_to_uyvy, ZAV_PLANE_TO_PLANE_PARAMS, ZAV_PLANE_TO_PLANE_ARGS, to_uyvy_impl, ayuv_layout)
ZAV_KERNEL_AND_TWIN(vuya_to_uyvy, ZAV_PLANE_TO_PLANE_PARAMS, ZAV_PLANE_TO_PLANE_ARGS, to_uyvy_impl, vuya_layout)

#undef ZAV_UYVA_PARAMS
#undef ZAV_UYVA_ARGS
#undef ZAV_TO_UYVA_PARAMS
#undef ZAV_TO_UYVA_ARGS

}  // namespace zav::kernels

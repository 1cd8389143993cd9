/*
 * Converts 4-byte RGB pixels into 4-byte 4:4:4 YUV pixels, one pixel per loop step.
 * rgb32_to_yuv444_impl hands one source and one destination plane to dispatch_picture.
 * dispatch_picture makes either one run over the picture, when both strides equal 4 x width, or
 * one run per row. Each run reaches the kernel's plain or simd body through call_kernel. The simd
 * body only adds alignment hints before running the same scalar loop, so every instance writes the
 * same bytes. The macro at the end makes one exported function for each combination of weights,
 * source layout and destination layout.
 */
#include "kernels/colour_matrix/rgb32_to_yuv444.h"

#include <array>

#include "kernels/colour_matrix/rgb_yuv_arithmetic.h"
#include "kernels/kernel_conventions.h"

namespace zav::kernels {
namespace {

// bgr and rgb sources differ only in where R and B sit. The a forms copy their fourth byte into
// the output, and the x forms replace it with 255.
enum class source_layout { bgra, rgba, bgrx, rgbx };
// ayuv and yuva444 are written identically, as Y, Cb, Cr, fourth byte. vuya swaps the first and
// third bytes, giving Cr, Cb, Y, fourth byte.
enum class yuv444_layout { ayuv, vuya, yuva444 };

// Scalar only: the four alignment instances are the plain body with the alignment hints.
template <const rgb_yuv_weights& W, source_layout S, yuv444_layout D>
struct rgb32_to_yuv444_kernel {
    static void plain(const uint8_t* src, uint8_t* dst, int64_t count) {
        constexpr bool rgb_first = S == source_layout::rgba || S == source_layout::rgbx;
        constexpr bool has_alpha = S == source_layout::bgra || S == source_layout::rgba;
        for (int64_t i = 0; i < count; ++i) {
            const uint8_t* p = src + 4 * i;
            uint8_t* d = dst + 4 * i;
            // Green is byte 1 in all four source layouts. For source bytes 10, 20, 30, rgb_first
            // gives r 10 and b 30; otherwise r is 30 and b is 10.
            const int32_t r = rgb_first ? p[0] : p[2], g = p[1], b = rgb_first ? p[2] : p[0];
            const uint8_t y = rgb_yuv_luma(W, r, g, b), cb = rgb_yuv_cb(W, r, g, b), cr = rgb_yuv_cr(W, r, g, b);
            d[0] = D == yuv444_layout::vuya ? cr : y;
            d[1] = cb;
            d[2] = D == yuv444_layout::vuya ? y : cr;
            // For example, bgrx to vuya writes Cr, Cb, Y, 255 without reading the source's fourth
            // byte.
            d[3] = has_alpha ? p[3] : uint8_t{255};
        }
    }
    template <bool SA, bool DA>
    static void simd(const uint8_t* src, uint8_t* dst, int64_t count) {
        plain(assume_aligned16<SA>(src), assume_aligned16<DA>(dst), count);
    }
};

template <bool Simd, const rgb_yuv_weights& W, source_layout S, yuv444_layout D>
void rgb32_to_yuv444_impl(ZAV_PLANE_TO_PLANE_PARAMS) {
    // The row length in bytes is widened to 64 bits before the multiply, so 4 x width cannot
    // overflow int. The picture is one run only when both strides equal this length.
    const int64_t row = 4 * static_cast<int64_t>(width);
    dispatch_picture(std::array{src_plane{src, src_stride}}, std::array{dst_plane{dst, dst_stride}}, width, height,
                     stride_is(src_stride, row) && stride_is(dst_stride, row),
                     [](auto sa, auto da, const auto& s, const auto& d, int64_t count) {
                         call_kernel<Simd, rgb32_to_yuv444_kernel<W, S, D>>(sa, da, s[0], d[0], count);
                     });
}

}  // namespace

// One conversion per line: name, weights, source layout, destination layout.
#define ZAV_RGB32_TO_YUV444(name, weights, source, layout)                                              \
    ZAV_KERNEL(name, ZAV_PLANE_TO_PLANE_PARAMS, ZAV_PLANE_TO_PLANE_ARGS, rgb32_to_yuv444_impl, weights, \
               source_layout::source, yuv444_layout::layout)

ZAV_RGB32_TO_YUV444(bgra_to_ayuv_bt601, rgb_yuv_bt601, bgra, ayuv)
ZAV_RGB32_TO_YUV444(bgra_to_ayuv_bt709, rgb_yuv_bt709, bgra, ayuv)
ZAV_RGB32_TO_YUV444(rgba_to_ayuv_bt601, rgb_yuv_bt601, rgba, ayuv)
ZAV_RGB32_TO_YUV444(rgba_to_ayuv_bt709, rgb_yuv_bt709, rgba, ayuv)
ZAV_RGB32_TO_YUV444(bgrx_to_vuya_bt601, rgb_yuv_bt601, bgrx, vuya)
ZAV_RGB32_TO_YUV444(bgrx_to_vuya_bt709, rgb_yuv_bt709, bgrx, vuya)
ZAV_RGB32_TO_YUV444(rgbx_to_vuya_bt601, rgb_yuv_bt601, rgbx, vuya)
ZAV_RGB32_TO_YUV444(rgbx_to_vuya_bt709, rgb_yuv_bt709, rgbx, vuya)
ZAV_RGB32_TO_YUV444(bgra_to_yuva444_bt601, rgb_yuv_bt601, bgra, yuva444)
ZAV_RGB32_TO_YUV444(bgra_to_yuva444_bt709, rgb_yuv_bt709, bgra, yuva444)
ZAV_RGB32_TO_YUV444(rgba_to_yuva444_bt601, rgb_yuv_bt601, rgba, yuva444)
ZAV_RGB32_TO_YUV444(rgba_to_yuva444_bt709, rgb_yuv_bt709, rgba, yuva444)
ZAV_RGB32_TO_YUV444(bgrx_to_yuva444_bt601, rgb_yuv_bt601, bgrx, yuva444)
ZAV_RGB32_TO_YUV444(bgrx_to_yuva444_bt709, rgb_yuv_bt709, bgrx, yuva444)
ZAV_RGB32_TO_YUV444(rgbx_to_yuva444_bt601, rgb_yuv_bt601, rgbx, yuva444)
ZAV_RGB32_TO_YUV444(rgbx_to_yuva444_bt709, rgb_yuv_bt709, rgbx, yuva444)
#undef ZAV_RGB32_TO_YUV444

}  // namespace zav::kernels

/*
 * Converts planar 4:2:2 with alpha to 32-bit RGB. It fills a planar::picture_planes with the four
 * source planes and the destination, then hands it to planar::convert_422 together with a writer
 * built from the weight set and byte order. Macros stamp out the matrix and order combinations,
 * their _c twins, the matrix selectors and the aliases from one template.
 */
#include "kernels/planar/i422a_to_rgb.h"

#include "kernels/planar/planar_walk.h"

namespace zav::kernels {
namespace {

using planar::rgb32_order;

template <bool Simd, const yuv_rgb_weights& W, rgb32_order Order>
void convert(const uint8_t* src_y, int y_stride, const uint8_t* src_u, int u_stride, const uint8_t* src_v, int v_stride,
             const uint8_t* src_a, int a_stride, uint8_t* dst, int dst_stride, int width, int height) {
    planar::picture_planes p;
    p.y = {src_y, y_stride};
    p.a = {src_a, a_stride};
    p.c0 = {src_u, u_stride};
    p.c1 = {src_v, v_stride};
    p.d = {dst, dst_stride};
    const int64_t w = width;
    // Chroma strides are compared with w / 2, which truncates: width 7 expects 3-byte chroma rows.
    const bool packed = stride_is(y_stride, w) && stride_is(a_stride, w) && stride_is(u_stride, w / 2) &&
                        stride_is(v_stride, w / 2) && stride_is(dst_stride, 4 * w);
    // W is bound by reference as a template argument, so each weight set yields its own
    // instantiation.
    planar::convert_422<Simd, planar::planar8_samples>(planar::rgb32_writer<Order, true>{W}, p, width, height, packed);
}

}  // namespace

#define ZAV_I422A_ARGS                                                                                          \
    const uint8_t *src_y, int y_stride, const uint8_t *src_u, int u_stride, const uint8_t *src_v, int v_stride, \
        const uint8_t *src_a, int a_stride, uint8_t *dst, int dst_stride, int width, int height
#define ZAV_I422A_PASS \
    src_y, y_stride, src_u, u_stride, src_v, v_stride, src_a, a_stride, dst, dst_stride, width, height

ZAV_KERNEL_AND_TWIN(i422a_to_bgra_bt709, ZAV_I422A_ARGS, ZAV_I422A_PASS, convert, yuv_rgb_bt709, rgb32_order::bgra)
ZAV_KERNEL_AND_TWIN(i422a_to_bgra_bt601, ZAV_I422A_ARGS, ZAV_I422A_PASS, convert, yuv_rgb_bt601, rgb32_order::bgra)
ZAV_KERNEL_AND_TWIN(i422a_to_rgba_bt709, ZAV_I422A_ARGS, ZAV_I422A_PASS, convert, yuv_rgb_bt709, rgb32_order::rgba)
ZAV_KERNEL_AND_TWIN(i422a_to_rgba_bt601, ZAV_I422A_ARGS, ZAV_I422A_PASS, convert, yuv_rgb_bt601, rgb32_order::rgba)
ZAV_MATRIX_SELECTOR(i422a_to_bgra, ZAV_I422A_ARGS, ZAV_I422A_PASS)
ZAV_MATRIX_SELECTOR(i422a_to_rgba, ZAV_I422A_ARGS, ZAV_I422A_PASS)
ZAV_KERNEL_ALIAS(yuv422pa_to_bgra_bt709, i422a_to_bgra_bt709, ZAV_I422A_ARGS, ZAV_I422A_PASS)
ZAV_KERNEL_ALIAS(yuv422pa_to_rgba_bt709, i422a_to_rgba_bt709, ZAV_I422A_ARGS, ZAV_I422A_PASS)

#undef ZAV_I422A_ARGS
#undef ZAV_I422A_PASS

}  // namespace zav::kernels

/*
 * Converts planar 8-bit 4:2:0 to 4-byte BGRA or RGBA. One template builds the picture planes and
 * walks row pairs with rgb32_writer, whose byte order is a template argument and whose weight set
 * arrives at run time. The named kernels fix order and weights, with Simd on for the public names
 * and off for the _c twins. The two selectors pick a named kernel from a matrix number.
 */
#include "kernels/planar/yuv420p_to_rgb.h"

#include "kernels/planar/planar_walk.h"

namespace zav::kernels {
namespace {

using planar::rgb32_order;

template <bool Simd, rgb32_order Order>
void convert(const yuv_rgb_weights& weights, const uint8_t* src_y, int y_stride, const uint8_t* src_u, int u_stride,
             const uint8_t* src_v, int v_stride, uint8_t* dst, int dst_stride, int width, int height) {
    planar::picture_planes p;
    p.y = {src_y, y_stride};
    p.c0 = {src_u, u_stride};
    p.c1 = {src_v, v_stride};
    p.d = {dst, dst_stride};
    // This is the same walk the repack kernels use. Only the writer differs: it carries the weight
    // set and the byte order.
    planar::convert_420<Simd, planar::planar8_samples>(planar::rgb32_writer<Order, false>{weights}, p, width, height);
}

}  // namespace

#define ZAV_I420_ARGS                                                                                              \
    const uint8_t *src_y, int y_stride, const uint8_t *src_u, int u_stride, const uint8_t *src_v, int v_stride,     \
        uint8_t *dst, int dst_stride, int width, int height
#define ZAV_I420_PASS src_y, y_stride, src_u, u_stride, src_v, v_stride, dst, dst_stride, width, height

void convert_yuv420p_to_bgra_bt709(ZAV_I420_ARGS) { convert<true, rgb32_order::bgra>(yuv_rgb_bt709, ZAV_I420_PASS); }
void convert_yuv420p_to_bgra_bt601(ZAV_I420_ARGS) { convert<true, rgb32_order::bgra>(yuv_rgb_bt601, ZAV_I420_PASS); }
void convert_yuv420p_to_rgba_bt709(ZAV_I420_ARGS) { convert<true, rgb32_order::rgba>(yuv_rgb_bt709, ZAV_I420_PASS); }
void convert_yuv420p_to_rgba_bt601(ZAV_I420_ARGS) { convert<true, rgb32_order::rgba>(yuv_rgb_bt601, ZAV_I420_PASS); }

// Only 601 selects BT.601, and any other number, 0 and 2020 included, falls to BT.709. The ternary
// yields a function pointer, which is then called with the same arguments.
void convert_yuv420p_to_bgra(ZAV_I420_ARGS, int matrix) {
    (matrix == 601 ? convert_yuv420p_to_bgra_bt601 : convert_yuv420p_to_bgra_bt709)(ZAV_I420_PASS);
}
void convert_yuv420p_to_rgba(ZAV_I420_ARGS, int matrix) {
    (matrix == 601 ? convert_yuv420p_to_rgba_bt601 : convert_yuv420p_to_rgba_bt709)(ZAV_I420_PASS);
}

// The plain twins pass Simd false with the same weights and order, so each has to give the same
// bytes as its public name.
void convert_yuv420p_to_bgra_bt709_c(ZAV_I420_ARGS) { convert<false, rgb32_order::bgra>(yuv_rgb_bt709, ZAV_I420_PASS); }
void convert_yuv420p_to_bgra_bt601_c(ZAV_I420_ARGS) { convert<false, rgb32_order::bgra>(yuv_rgb_bt601, ZAV_I420_PASS); }
void convert_yuv420p_to_rgba_bt709_c(ZAV_I420_ARGS) { convert<false, rgb32_order::rgba>(yuv_rgb_bt709, ZAV_I420_PASS); }
void convert_yuv420p_to_rgba_bt601_c(ZAV_I420_ARGS) { convert<false, rgb32_order::rgba>(yuv_rgb_bt601, ZAV_I420_PASS); }

#undef ZAV_I420_ARGS
#undef ZAV_I420_PASS

}  // namespace zav::kernels

/*
 * Converts planar 8-bit 4:2:2 to 4-byte BGRA or RGBA through the shared 4:2:2 walk, in which every
 * luma row has its own chroma row. The template builds the planes, decides whether the strides are
 * packed, and passes that choice to the walk along with rgb32_writer. The named kernels, the
 * selectors and the _c twins are laid out as for 4:2:0.
 */
#include "kernels/planar/yuv422p_to_rgb.h"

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
    // Packed means no row padding anywhere: the luma stride equals the width, each chroma stride
    // is half the luma stride, and the destination stride is four times it. Width 1920 with
    // strides 1920, 960, 960 and 7680 lets the walk treat the picture as one run, while a luma
    // stride of 2048 sends it row by row. The destination product is formed in 64 bits so a large
    // stride cannot overflow int.
    const bool packed = stride_is(y_stride, width) && stride_is(u_stride, y_stride / 2) &&
                        stride_is(v_stride, y_stride / 2) && stride_is(dst_stride, 4 * static_cast<int64_t>(y_stride));
    planar::convert_422<Simd, planar::planar8_samples>(planar::rgb32_writer<Order, false>{weights}, p, width, height,
                                                        packed);
}

}  // namespace

#define ZAV_I422_ARGS                                                                                              \
    const uint8_t *src_y, int y_stride, const uint8_t *src_u, int u_stride, const uint8_t *src_v, int v_stride,     \
        uint8_t *dst, int dst_stride, int width, int height
#define ZAV_I422_PASS src_y, y_stride, src_u, u_stride, src_v, v_stride, dst, dst_stride, width, height

void convert_yuv422p_to_bgra_bt709(ZAV_I422_ARGS) { convert<true, rgb32_order::bgra>(yuv_rgb_bt709, ZAV_I422_PASS); }
void convert_yuv422p_to_bgra_bt601(ZAV_I422_ARGS) { convert<true, rgb32_order::bgra>(yuv_rgb_bt601, ZAV_I422_PASS); }
void convert_yuv422p_to_rgba_bt709(ZAV_I422_ARGS) { convert<true, rgb32_order::rgba>(yuv_rgb_bt709, ZAV_I422_PASS); }
void convert_yuv422p_to_rgba_bt601(ZAV_I422_ARGS) { convert<true, rgb32_order::rgba>(yuv_rgb_bt601, ZAV_I422_PASS); }

// Only 601 selects BT.601, and every other value selects BT.709.
void convert_yuv422p_to_bgra(ZAV_I422_ARGS, int matrix) {
    (matrix == 601 ? convert_yuv422p_to_bgra_bt601 : convert_yuv422p_to_bgra_bt709)(ZAV_I422_PASS);
}
void convert_yuv422p_to_rgba(ZAV_I422_ARGS, int matrix) {
    (matrix == 601 ? convert_yuv422p_to_rgba_bt601 : convert_yuv422p_to_rgba_bt709)(ZAV_I422_PASS);
}

void convert_yuv422p_to_bgra_bt709_c(ZAV_I422_ARGS) { convert<false, rgb32_order::bgra>(yuv_rgb_bt709, ZAV_I422_PASS); }
void convert_yuv422p_to_bgra_bt601_c(ZAV_I422_ARGS) { convert<false, rgb32_order::bgra>(yuv_rgb_bt601, ZAV_I422_PASS); }
void convert_yuv422p_to_rgba_bt709_c(ZAV_I422_ARGS) { convert<false, rgb32_order::rgba>(yuv_rgb_bt709, ZAV_I422_PASS); }
void convert_yuv422p_to_rgba_bt601_c(ZAV_I422_ARGS) { convert<false, rgb32_order::rgba>(yuv_rgb_bt601, ZAV_I422_PASS); }

#undef ZAV_I422_ARGS
#undef ZAV_I422_PASS

}  // namespace zav::kernels

/*
 * Converts P016 to BGRA or RGBA through the shared 4:2:0 walk. p016_samples keeps the high byte of
 * each luma, Cb and Cr word, so the 8-bit path of rgb32_writer applies either the BT.2020 or the
 * deep-colour BT.709 weights. The fourth byte is 255, and the alpha plane stays unused.
 */
#include "kernels/planar/p016_to_rgb.h"

#include "kernels/planar/deep_colour_arithmetic.h"
#include "kernels/planar/planar_walk.h"

namespace zav::kernels {
namespace {

using planar::rgb32_order;

// A height of 5 runs three passes, the third converting luma row 4 alone with chroma row 2. A
// width of 5 gives 2 pairs, so pixel 4 is left as it was.
template <bool Simd, const yuv_rgb_weights& W, rgb32_order Order>
void convert(const uint16_t* src_y, int y_stride, const uint16_t* src_uv, int uv_stride, uint8_t* dst, int dst_stride,
             int width, int height) {
    planar::picture_planes p;
    p.y = {reinterpret_cast<const uint8_t*>(src_y), y_stride};
    p.c0 = {reinterpret_cast<const uint8_t*>(src_uv), uv_stride};
    p.d = {dst, dst_stride};
    planar::convert_420<Simd, planar::p016_samples>(planar::rgb32_writer<Order, false>{W}, p, width, height);
}

}  // namespace

#define ZAV_P016_PARAMS                                                                                       \
    const uint16_t *src_y, int y_stride, const uint16_t *src_uv, int uv_stride, uint8_t *dst, int dst_stride, \
        int width, int height
#define ZAV_P016_ARGS src_y, y_stride, src_uv, uv_stride, dst, dst_stride, width, height

ZAV_KERNEL_AND_TWIN(p016_to_bgra_bt2020, ZAV_P016_PARAMS, ZAV_P016_ARGS, convert, yuv_rgb_bt2020, rgb32_order::bgra)
ZAV_KERNEL_AND_TWIN(p016_to_rgba_bt2020, ZAV_P016_PARAMS, ZAV_P016_ARGS, convert, yuv_rgb_bt2020, rgb32_order::rgba)
ZAV_KERNEL_AND_TWIN(p016_to_bgra_bt709, ZAV_P016_PARAMS, ZAV_P016_ARGS, convert, yuv_rgb_bt709_deep, rgb32_order::bgra)
ZAV_KERNEL_AND_TWIN(p016_to_rgba_bt709, ZAV_P016_PARAMS, ZAV_P016_ARGS, convert, yuv_rgb_bt709_deep, rgb32_order::rgba)

#undef ZAV_P016_PARAMS
#undef ZAV_P016_ARGS

}  // namespace zav::kernels

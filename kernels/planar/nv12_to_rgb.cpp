/*
 * Converts NV12 to 4-byte BGRA or RGBA through the shared 4:2:0 walk, with an rgb32_writer that
 * carries the BT.709 or BT.601 weights and writes 255 as the fourth byte. Each chroma row serves
 * the two luma rows of its pass, and the writer prepares its terms once per 16 U, V pairs or once
 * per single pair.
 */
#include "kernels/planar/nv12_to_rgb.h"

#include "kernels/planar/planar_walk.h"

namespace zav::kernels {
namespace {

using planar::rgb32_order;

// W is a reference template parameter, so each weight set is its own instantiation; it is copied
// into the writer, whose second argument false leaves the alpha plane unread.
template <bool Simd, const yuv_rgb_weights& W, rgb32_order Order>
void convert(const uint8_t* src_y, int y_stride, const uint8_t* src_uv, int uv_stride, uint8_t* dst, int dst_stride,
             int width, int height) {
    planar::picture_planes p;
    p.y = {src_y, y_stride};
    p.c0 = {src_uv, uv_stride};
    p.d = {dst, dst_stride};
    planar::convert_420<Simd, planar::nv12_samples>(planar::rgb32_writer<Order, false>{W}, p, width, height);
}

}  // namespace

#define ZAV_NV12_PARAMS                                                                                                \
    const uint8_t *src_y, int y_stride, const uint8_t *src_uv, int uv_stride, uint8_t *dst, int dst_stride, int width, \
        int height
#define ZAV_NV12_ARGS src_y, y_stride, src_uv, uv_stride, dst, dst_stride, width, height

// Four fixed-matrix kernels, one for each order and weight set, each with its _c twin; the two
// selectors below take the matrix as a run-time int instead.
ZAV_KERNEL_AND_TWIN(nv12_to_bgra_bt709, ZAV_NV12_PARAMS, ZAV_NV12_ARGS, convert, yuv_rgb_bt709, rgb32_order::bgra)
ZAV_KERNEL_AND_TWIN(nv12_to_bgra_bt601, ZAV_NV12_PARAMS, ZAV_NV12_ARGS, convert, yuv_rgb_bt601, rgb32_order::bgra)
ZAV_KERNEL_AND_TWIN(nv12_to_rgba_bt709, ZAV_NV12_PARAMS, ZAV_NV12_ARGS, convert, yuv_rgb_bt709, rgb32_order::rgba)
ZAV_KERNEL_AND_TWIN(nv12_to_rgba_bt601, ZAV_NV12_PARAMS, ZAV_NV12_ARGS, convert, yuv_rgb_bt601, rgb32_order::rgba)
ZAV_MATRIX_SELECTOR(nv12_to_bgra, ZAV_NV12_PARAMS, ZAV_NV12_ARGS)
ZAV_MATRIX_SELECTOR(nv12_to_rgba, ZAV_NV12_PARAMS, ZAV_NV12_ARGS)

#undef ZAV_NV12_PARAMS
#undef ZAV_NV12_ARGS

}  // namespace zav::kernels

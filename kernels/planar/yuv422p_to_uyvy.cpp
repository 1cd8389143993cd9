/*
 * Adapts the shared planar 4:2:2 walk to UYVY output by pairing it with a UYVY writer, both for
 * whole pictures and for single rows. The picture path asks the walk whether the strides allow a
 * single run; the row path builds a one-row pass by hand. The macros at the end expand these two
 * helpers into the exported kernel names declared in the header.
 */
#include "kernels/planar/yuv422p_to_uyvy.h"

#include "kernels/planar/planar_walk.h"

namespace zav::kernels {
namespace {

template <bool Simd>
void convert(const uint8_t* src_y, int y_stride, const uint8_t* src_u, int u_stride, const uint8_t* src_v, int v_stride,
             uint8_t* dst, int dst_stride, int width, int height) {
    const planar::picture_planes p =
        planar::three_plane_picture(src_y, y_stride, src_u, u_stride, src_v, v_stride, dst, dst_stride);
    // The final 2 is passed with the strides and width, and the walk is told the result, so it can
    // take the single-run path when this is true.
    const bool packed = planar::packed_422(y_stride, u_stride, v_stride, dst_stride, width, 2);
    planar::convert_422<Simd, planar::planar8_samples>(planar::uyvy_writer{}, p, width, height, packed);
}

void convert_row(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v, uint8_t* dst, int count) {
    // A single pixel forms no pair, so nothing is written.
    if (count < 2) return;
    // A one-row pass: y[0] is the luma row, c[0] the U row, c[1] the V row and d[0] the output.
    planar::pass_rows rows;
    rows.count = 1;
    rows.y[0] = src_y;
    rows.c[0] = src_u;
    rows.c[1] = src_v;
    rows.d[0] = dst;
    // count / 2 drops an odd last pixel: a count of 5 converts 2 pairs, 4 pixels.
    planar::convert_pairs<true, planar::planar8_samples>(planar::uyvy_writer{}, rows, count / 2);
}

}  // namespace

// These parameter and argument lists let the kernel macros declare and forward each exported
// function without repeating the signature. They are undefined again after use.
#define ZAV_I422_PARAMS                                                                                         \
    const uint8_t *src_y, int y_stride, const uint8_t *src_u, int u_stride, const uint8_t *src_v, int v_stride, \
        uint8_t *dst, int dst_stride, int width, int height
#define ZAV_I422_ARGS src_y, y_stride, src_u, u_stride, src_v, v_stride, dst, dst_stride, width, height
#define ZAV_ROW_PARAMS const uint8_t *src_y, const uint8_t *src_u, const uint8_t *src_v, uint8_t *dst, int count
#define ZAV_ROW_ARGS src_y, src_u, src_v, dst, count

ZAV_KERNEL_AND_TWIN(convert_yuv422p_to_uyvy, ZAV_I422_PARAMS, ZAV_I422_ARGS, convert)
ZAV_KERNEL_ALIAS(convert_yuv422p_row_to_uyvy, convert_row, ZAV_ROW_PARAMS, ZAV_ROW_ARGS)
ZAV_KERNEL_ALIAS(convert_yuv422p_row_to_uyvy_unaligned, convert_row, ZAV_ROW_PARAMS, ZAV_ROW_ARGS)

#undef ZAV_I422_PARAMS
#undef ZAV_I422_ARGS
#undef ZAV_ROW_PARAMS
#undef ZAV_ROW_ARGS

}  // namespace zav::kernels

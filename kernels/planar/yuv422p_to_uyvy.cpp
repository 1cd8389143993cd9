#include "kernels/planar/yuv422p_to_uyvy.h"

#include "kernels/planar/planar_walk.h"

namespace zav::kernels {
namespace {

template <bool Simd>
void convert(const uint8_t* src_y, int y_stride, const uint8_t* src_u, int u_stride, const uint8_t* src_v, int v_stride,
             uint8_t* dst, int dst_stride, int width, int height) {
    const planar::picture_planes p =
        planar::three_plane_picture(src_y, y_stride, src_u, u_stride, src_v, v_stride, dst, dst_stride);
    const bool packed = planar::packed_422(y_stride, u_stride, v_stride, dst_stride, width, 2);
    planar::convert_422<Simd, planar::planar8_samples>(planar::uyvy_writer{}, p, width, height, packed);
}

void convert_row(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v, uint8_t* dst, int count) {
    if (count < 2) return;
    planar::pass_rows rows;
    rows.count = 1;
    rows.y[0] = src_y;
    rows.c[0] = src_u;
    rows.c[1] = src_v;
    rows.d[0] = dst;
    planar::convert_pairs<true, planar::planar8_samples>(planar::uyvy_writer{}, rows, count / 2);
}

}  // namespace

void convert_yuv422p_to_uyvy(const uint8_t* src_y, int y_stride, const uint8_t* src_u, int u_stride,
                             const uint8_t* src_v, int v_stride, uint8_t* dst, int dst_stride, int width, int height) {
    convert<true>(src_y, y_stride, src_u, u_stride, src_v, v_stride, dst, dst_stride, width, height);
}
void convert_yuv422p_to_uyvy_c(const uint8_t* src_y, int y_stride, const uint8_t* src_u, int u_stride,
                               const uint8_t* src_v, int v_stride, uint8_t* dst, int dst_stride, int width,
                               int height) {
    convert<false>(src_y, y_stride, src_u, u_stride, src_v, v_stride, dst, dst_stride, width, height);
}

void convert_yuv422p_row_to_uyvy(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v, uint8_t* dst,
                                 int count) {
    convert_row(src_y, src_u, src_v, dst, count);
}
void convert_yuv422p_row_to_uyvy_unaligned(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v,
                                           uint8_t* dst, int count) {
    convert_row(src_y, src_u, src_v, dst, count);
}

}  // namespace zav::kernels

// Planar 4:2:2 (8-bit Y plane, Cb and Cr planes of half width and full height) repacked into UYVY: each pair
// of pixels takes U[k], Y[2k], V[k], Y[2k + 1]. A picture with an even width whose strides are packed (luma
// the width, chroma half the luma stride, destination twice the luma stride) is converted as one run;
// otherwise row by row. An odd width leaves the last pixel of every row unwritten; a luma stride of 0
// converts nothing. The _c function is the plain twin (same bytes).
#pragma once

#include <cstdint>

namespace zav::kernels {

void convert_yuv422p_to_uyvy(const uint8_t* src_y, int y_stride, const uint8_t* src_u, int u_stride,
                             const uint8_t* src_v, int v_stride, uint8_t* dst, int dst_stride, int width, int height);
void convert_yuv422p_to_uyvy_c(const uint8_t* src_y, int y_stride, const uint8_t* src_u, int u_stride,
                               const uint8_t* src_v, int v_stride, uint8_t* dst, int dst_stride, int width, int height);

// One run of `count` pixels (count / 2 pairs). The two compute the same bytes; the second makes no
// assumption about the destination's alignment.
void convert_yuv422p_row_to_uyvy(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v, uint8_t* dst,
                                 int count);
void convert_yuv422p_row_to_uyvy_unaligned(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v,
                                           uint8_t* dst, int count);

}  // namespace zav::kernels

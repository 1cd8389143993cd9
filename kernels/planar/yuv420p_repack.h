// Planar 4:2:0 (8-bit Y, Cb and Cr planes) repacked without colour arithmetic: to UYVY (the system's
// working layout) and to 4:4:4 Y, Cb, Cr, 255. Each chroma sample serves its 2x2 block unchanged. An odd
// width leaves the last pixel of every row unwritten; an odd height converts its last row with chroma row
// (h - 1) / 2. The _c functions are the plain twins (same bytes).
#pragma once

#include <cstdint>

namespace zav::kernels {

void convert_yuv420p_to_uyvy(const uint8_t* src_y, int y_stride, const uint8_t* src_u, int u_stride,
                             const uint8_t* src_v, int v_stride, uint8_t* dst, int dst_stride, int width, int height);
void i420_to_ayuv(const uint8_t* src_y, int y_stride, const uint8_t* src_u, int u_stride, const uint8_t* src_v,
                  int v_stride, uint8_t* dst, int dst_stride, int width, int height);

void convert_yuv420p_to_uyvy_c(const uint8_t* src_y, int y_stride, const uint8_t* src_u, int u_stride,
                               const uint8_t* src_v, int v_stride, uint8_t* dst, int dst_stride, int width, int height);
void i420_to_ayuv_c(const uint8_t* src_y, int y_stride, const uint8_t* src_u, int u_stride, const uint8_t* src_v,
                    int v_stride, uint8_t* dst, int dst_stride, int width, int height);

}  // namespace zav::kernels

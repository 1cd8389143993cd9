// Planar 4:2:2 (8-bit Y plane, Cb and Cr planes of half width and full height) to 4-byte RGB pixels with an
// opaque fourth byte, in BT.709 or BT.601. Pixels 2k and 2k + 1 of row r take chroma sample k of row r. A
// picture with an even width whose strides are packed (luma the width, chroma half the luma stride,
// destination 4 x the luma stride) is converted as one run; otherwise row by row. An odd width leaves the
// last pixel of every row unwritten; a luma stride of 0 converts nothing. The _c functions are the plain
// twins (same bytes).
#pragma once

#include <cstdint>

namespace zav::kernels {

void convert_yuv422p_to_bgra_bt709(const uint8_t* src_y, int y_stride, const uint8_t* src_u, int u_stride,
                                   const uint8_t* src_v, int v_stride, uint8_t* dst, int dst_stride, int width,
                                   int height);
void convert_yuv422p_to_bgra_bt601(const uint8_t* src_y, int y_stride, const uint8_t* src_u, int u_stride,
                                   const uint8_t* src_v, int v_stride, uint8_t* dst, int dst_stride, int width,
                                   int height);
void convert_yuv422p_to_rgba_bt709(const uint8_t* src_y, int y_stride, const uint8_t* src_u, int u_stride,
                                   const uint8_t* src_v, int v_stride, uint8_t* dst, int dst_stride, int width,
                                   int height);
void convert_yuv422p_to_rgba_bt601(const uint8_t* src_y, int y_stride, const uint8_t* src_u, int u_stride,
                                   const uint8_t* src_v, int v_stride, uint8_t* dst, int dst_stride, int width,
                                   int height);

// 601 selects BT.601, every other value BT.709.
void convert_yuv422p_to_bgra(const uint8_t* src_y, int y_stride, const uint8_t* src_u, int u_stride,
                             const uint8_t* src_v, int v_stride, uint8_t* dst, int dst_stride, int width, int height,
                             int matrix);
void convert_yuv422p_to_rgba(const uint8_t* src_y, int y_stride, const uint8_t* src_u, int u_stride,
                             const uint8_t* src_v, int v_stride, uint8_t* dst, int dst_stride, int width, int height,
                             int matrix);

void convert_yuv422p_to_bgra_bt709_c(const uint8_t* src_y, int y_stride, const uint8_t* src_u, int u_stride,
                                     const uint8_t* src_v, int v_stride, uint8_t* dst, int dst_stride, int width,
                                     int height);
void convert_yuv422p_to_bgra_bt601_c(const uint8_t* src_y, int y_stride, const uint8_t* src_u, int u_stride,
                                     const uint8_t* src_v, int v_stride, uint8_t* dst, int dst_stride, int width,
                                     int height);
void convert_yuv422p_to_rgba_bt709_c(const uint8_t* src_y, int y_stride, const uint8_t* src_u, int u_stride,
                                     const uint8_t* src_v, int v_stride, uint8_t* dst, int dst_stride, int width,
                                     int height);
void convert_yuv422p_to_rgba_bt601_c(const uint8_t* src_y, int y_stride, const uint8_t* src_u, int u_stride,
                                     const uint8_t* src_v, int v_stride, uint8_t* dst, int dst_stride, int width,
                                     int height);

}  // namespace zav::kernels

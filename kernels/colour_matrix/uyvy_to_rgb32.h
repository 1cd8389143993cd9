// UYVY to 4-byte RGB pixels: BGRA and BGRX (B, G, R, 255) and RGBA and RGBX (R, G, B, 255), with the
// BT.601 or BT.709 weights of the 6-bit YUV-to-RGB arithmetic. The fourth byte is always written as 255,
// so the X formats get exactly the bytes of the A formats.
//
// Both pixels of a UYVY pair take the pair's U and V. An odd width leaves the last pixel of every row
// unwritten. A picture is converted in one run when its height is 1, or when its width is even and both
// strides are the packed ones (2 x width and 4 x width); otherwise row by row.
//
// Selectors take a matrix number: 601 selects BT.601, every other value BT.709. The functions ending in
// _c are the plain twins of the dispatchers: the same bytes without Advanced SIMD.
#pragma once
#include <cstdint>

namespace zav::kernels {

void uyvy_to_bgra(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height, int matrix);
void uyvy_to_bgra_bt601(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);
void uyvy_to_bgra_bt709(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);
void uyvy_to_bgra_bt601_c(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);
void uyvy_to_bgra_bt709_c(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);

void uyvy_to_rgba(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height, int matrix);
void uyvy_to_rgba_bt601(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);
void uyvy_to_rgba_bt709(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);
void uyvy_to_rgba_bt601_c(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);
void uyvy_to_rgba_bt709_c(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);

// BGRX and RGBX: the A conversions under their own names.
void uyvy_to_bgrx(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height, int matrix);
void uyvy_to_bgrx_bt601(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);
void uyvy_to_bgrx_bt709(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);
void uyvy_to_rgbx(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height, int matrix);
void uyvy_to_rgbx_bt601(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);
void uyvy_to_rgbx_bt709(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);

}  // namespace zav::kernels

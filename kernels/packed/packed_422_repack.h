// Single-plane pictures into UYVY and UYVY into 16-bit planes, without colour arithmetic.
// Each conversion has a plain twin (suffix _c) that writes the same bytes without Advanced SIMD.
#pragma once
#include <cstdint>

namespace zav::kernels {

// 10-bit V210 (six pixels in 16 bytes) to UYVY: every byte is the top 8 bits of its sample, truncated.
// Complete pixel pairs only; a row ending inside a six-pixel group reads no word of the group beyond
// its last complete pair.
void v210_to_uyvy(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);
void v210_to_uyvy_c(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);

// Swaps the two bytes of every 16-bit unit: UYVY to YUY2 and YUY2 to UYVY. Works unit by unit, so an odd
// width is converted whole.
void uyvy_yuy2_swap(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);
void uyvy_yuy2_swap_c(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);

// YUY2 input into the encoder's UYVY layout; the same swap.
void yuy2_to_uyvy(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);
void yuy2_to_uyvy_c(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);

// An 8-bit grey plane to UYVY with neutral chroma (128). With video_range the luma 0..255 is mapped to
// 16..235 as 16 + ((x * 220) >> 8); otherwise it is copied. Pixel by pixel, so an odd width is whole.
void grey_to_uyvy(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height,
                  bool video_range);
void grey_to_uyvy_c(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height,
                    bool video_range);

// UYVY to P216: every sample v becomes the little-endian word v << 8, luma into the Y plane, U and V
// pairs into the chroma plane. Complete pixel pairs only.
void uyvy_to_p216(const uint8_t* src, int src_stride, uint8_t* dst_y, int y_stride, uint8_t* dst_uv, int uv_stride,
                  int width, int height);
void uyvy_to_p216_c(const uint8_t* src, int src_stride, uint8_t* dst_y, int y_stride, uint8_t* dst_uv, int uv_stride,
                    int width, int height);

}  // namespace zav::kernels

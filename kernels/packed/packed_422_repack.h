// Single-plane pictures into UYVY and UYVY into 16-bit planes, without colour arithmetic.
// Each conversion has a plain twin (suffix _c) that writes the same bytes without Advanced SIMD.
#pragma once
#include <cstdint>

namespace zav::kernels {

// Swaps the two bytes of every 16-bit unit: UYVY to YUY2 and YUY2 to UYVY. Works unit by unit, so an odd
// width is converted whole.
void uyvy_yuy2_swap(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);
void uyvy_yuy2_swap_c(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);

// YUY2 input into the encoder's UYVY layout; the same swap.
void yuy2_to_uyvy(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);
void yuy2_to_uyvy_c(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);

}  // namespace zav::kernels

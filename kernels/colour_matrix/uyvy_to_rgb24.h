// UYVY to 3-byte pixels B, G, R (the "RGB " layout), with BT.601 or BT.709 weights in an 8-bit fixed
// point of its own: each channel is (weights . (Y, U, V) + offset) >> 8 on the raw bytes, clamped to
// 0..255, so black (Y 16) comes out as 1, 1, 0 or 1, 0, 1 rather than 0, 0, 0.
//
// Plain scalar code, one pair per step. Both pixels of a pair take its U and V; an odd width leaves the
// last pixel of every row unwritten. One run when the height is 1, or when the width is even and the
// strides are 2 x width and 3 x width; otherwise row by row. Selector: 601 selects BT.601, every other
// value BT.709.
#pragma once
#include <cstdint>

namespace zav::kernels {

void uyvy_to_rgb24(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height, int matrix);
void uyvy_to_rgb24_bt601(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);
void uyvy_to_rgb24_bt709(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);

}  // namespace zav::kernels

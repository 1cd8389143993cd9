// UYVY to three 8-bit planes R, G and B sharing one stride, with the 6-bit YUV-to-RGB arithmetic
// (BT.601 or BT.709). Both pixels of a pair take its U and V; an odd width leaves the last pixel of
// every row unwritten in all three planes. One run when the height is 1, or when the width is even,
// src_stride is 2 x width and rgb_stride is width; otherwise row by row. The destination counts as
// aligned only when all three plane pointers and rgb_stride are multiples of 16.
#pragma once
#include <cstdint>

namespace zav::kernels {

void uyvy_to_planar_rgb(const uint8_t* src, int src_stride, uint8_t* dst_r, uint8_t* dst_g, uint8_t* dst_b,
                        int rgb_stride, int width, int height, int matrix);
void uyvy_to_planar_rgb_bt601(const uint8_t* src, int src_stride, uint8_t* dst_r, uint8_t* dst_g, uint8_t* dst_b,
                              int rgb_stride, int width, int height);
void uyvy_to_planar_rgb_bt709(const uint8_t* src, int src_stride, uint8_t* dst_r, uint8_t* dst_g, uint8_t* dst_b,
                              int rgb_stride, int width, int height);
void uyvy_to_planar_rgb_bt601_c(const uint8_t* src, int src_stride, uint8_t* dst_r, uint8_t* dst_g, uint8_t* dst_b,
                                int rgb_stride, int width, int height);
void uyvy_to_planar_rgb_bt709_c(const uint8_t* src, int src_stride, uint8_t* dst_r, uint8_t* dst_g, uint8_t* dst_b,
                                int rgb_stride, int width, int height);

}  // namespace zav::kernels

// 3-byte B, G, R pixels to UYVY with BT.709 weights in 256ths, plain scalar code, one pair per step:
//   Y  = ((16 * B + 157 * G + 47 * R) >> 8) + 16
//   Cb = ((112 * B - 87 * G - 26 * R) >> 8) + 128, from the even pixel
//   Cr = ((112 * R - 102 * G - 10 * B) >> 8) + 128, from the odd pixel
// Only whole pairs are converted: an odd width leaves the last pixel of every row unread and its UYVY
// bytes unwritten. One run when the height is 1, or when the width is even and the strides are
// 3 x width and 2 x width; otherwise row by row.
#pragma once
#include <cstdint>

namespace zav::kernels {

void rgb24_to_uyvy_bt709(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);

// The codec framework's name for 3-byte "BGR " input: the same conversion.
void bgr_to_uyvy_bt709(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);

}  // namespace zav::kernels

// UYVA (a UYVY plane and an 8-bit alpha plane, each with its own stride) to 4-byte pixels B, G, R, A or
// R, G, B, A, with the 6-bit YUV-to-RGB arithmetic (BT.601 or BT.709). The fourth byte of each pixel is
// its alpha byte, copied unchanged; the colour is neither premultiplied nor divided by it.
//
// An odd width leaves the last pixel of every row unwritten. One run when the height is 1, or when the
// width is even and the strides are the packed ones (2 x width, width, 4 x width); otherwise row by row.
// Selectors: 601 selects BT.601, every other value BT.709. The _c functions are the plain twins.
#pragma once
#include <cstdint>

namespace zav::kernels {

void uyva_to_bgra(const uint8_t* src, int src_stride, const uint8_t* alpha, int alpha_stride, uint8_t* dst,
                  int dst_stride, int width, int height, int matrix);
void uyva_to_bgra_bt601(const uint8_t* src, int src_stride, const uint8_t* alpha, int alpha_stride, uint8_t* dst,
                        int dst_stride, int width, int height);
void uyva_to_bgra_bt709(const uint8_t* src, int src_stride, const uint8_t* alpha, int alpha_stride, uint8_t* dst,
                        int dst_stride, int width, int height);
void uyva_to_bgra_bt601_c(const uint8_t* src, int src_stride, const uint8_t* alpha, int alpha_stride, uint8_t* dst,
                          int dst_stride, int width, int height);
void uyva_to_bgra_bt709_c(const uint8_t* src, int src_stride, const uint8_t* alpha, int alpha_stride, uint8_t* dst,
                          int dst_stride, int width, int height);

void uyva_to_rgba(const uint8_t* src, int src_stride, const uint8_t* alpha, int alpha_stride, uint8_t* dst,
                  int dst_stride, int width, int height, int matrix);
void uyva_to_rgba_bt601(const uint8_t* src, int src_stride, const uint8_t* alpha, int alpha_stride, uint8_t* dst,
                        int dst_stride, int width, int height);
void uyva_to_rgba_bt709(const uint8_t* src, int src_stride, const uint8_t* alpha, int alpha_stride, uint8_t* dst,
                        int dst_stride, int width, int height);
void uyva_to_rgba_bt601_c(const uint8_t* src, int src_stride, const uint8_t* alpha, int alpha_stride, uint8_t* dst,
                          int dst_stride, int width, int height);
void uyva_to_rgba_bt709_c(const uint8_t* src, int src_stride, const uint8_t* alpha, int alpha_stride, uint8_t* dst,
                          int dst_stride, int width, int height);

}  // namespace zav::kernels

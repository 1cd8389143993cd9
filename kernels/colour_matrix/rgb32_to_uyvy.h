// 4-byte RGB pixels to UYVY, with or without an 8-bit alpha plane (UYVA), with the 7/8-bit RGB-to-YUV
// arithmetic (BT.601 or BT.709). Chroma is subsampled by taking Cb from the even and Cr from the odd
// pixel of each pair, without averaging. An X byte is never read.
//
//  - bgra/rgba_to_uyva_*: UYVY plus the alpha plane (each source pixel's fourth byte, unchanged); when
//    `all_opaque` is not null it receives whether every alpha byte converted was 255 (true when none).
//  - bgrx/rgbx_to_uyvy_*: UYVY only.
//  - bgra/rgba_to_uyvy_premultiplied_bt709: the picture composited onto black, without an alpha plane.
//
// An odd width leaves the last pixel of every row unwritten (UYVY and alpha) and out of the flag. One run
// when the height is 1, or when the width is even and every stride is the packed one (4 x width source,
// 2 x width UYVY, width alpha); otherwise row by row. The _c functions are the plain twins.
#pragma once
#include <cstdint>

namespace zav::kernels {

void bgra_to_uyva_bt601(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, uint8_t* alpha,
                        int alpha_stride, int width, int height, bool* all_opaque);
void bgra_to_uyva_bt709(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, uint8_t* alpha,
                        int alpha_stride, int width, int height, bool* all_opaque);
void rgba_to_uyva_bt601(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, uint8_t* alpha,
                        int alpha_stride, int width, int height, bool* all_opaque);
void rgba_to_uyva_bt709(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, uint8_t* alpha,
                        int alpha_stride, int width, int height, bool* all_opaque);
void bgra_to_uyva_bt601_c(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, uint8_t* alpha,
                          int alpha_stride, int width, int height, bool* all_opaque);
void bgra_to_uyva_bt709_c(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, uint8_t* alpha,
                          int alpha_stride, int width, int height, bool* all_opaque);
void rgba_to_uyva_bt601_c(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, uint8_t* alpha,
                          int alpha_stride, int width, int height, bool* all_opaque);
void rgba_to_uyva_bt709_c(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, uint8_t* alpha,
                          int alpha_stride, int width, int height, bool* all_opaque);

void bgrx_to_uyvy_bt601(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);
void bgrx_to_uyvy_bt709(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);
void rgbx_to_uyvy_bt601(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);
void rgbx_to_uyvy_bt709(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);
void bgrx_to_uyvy_bt601_c(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);
void bgrx_to_uyvy_bt709_c(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);
void rgbx_to_uyvy_bt601_c(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);
void rgbx_to_uyvy_bt709_c(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);

void bgra_to_uyvy_premultiplied_bt709(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width,
                                      int height);
void rgba_to_uyvy_premultiplied_bt709(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width,
                                      int height);
void bgra_to_uyvy_premultiplied_bt709_c(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width,
                                        int height);
void rgba_to_uyvy_premultiplied_bt709_c(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width,
                                        int height);

}  // namespace zav::kernels

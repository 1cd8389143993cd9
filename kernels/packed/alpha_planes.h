// Alpha from luma, and UYVA split into a (Y,A) pair plane and a (U,V) pair plane. Complete pixel pairs
// only. Plain twins carry the suffix _c.
#pragma once
#include <cstdint>

namespace zav::kernels {

// An 8-bit alpha plane from the luma of a UYVY picture: A = Y, or with `threshold` A = 0 for Y <= 17 and
// 255 above (clamp((Y - 17) * 301, 0, 255)). dst may be src itself when the alpha stride is at most half
// the source stride: every step reads its source before writing over it, rows top to bottom.
void uyvy_to_alpha(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height,
                   bool threshold);
void uyvy_to_alpha_c(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height,
                     bool threshold);

// UYVY plus an 8-bit alpha plane to (Y,A) pairs (Y0, a0, Y1, a1) and (U,V) pairs.
void uyva_to_ya_uv(const uint8_t* src, int src_stride, const uint8_t* alpha, int alpha_stride, uint8_t* dst_ya,
                   int ya_stride, uint8_t* dst_uv, int uv_stride, int width, int height);
void uyva_to_ya_uv_c(const uint8_t* src, int src_stride, const uint8_t* alpha, int alpha_stride, uint8_t* dst_ya,
                     int ya_stride, uint8_t* dst_uv, int uv_stride, int width, int height);

// The same with the alpha carried as the luma L of a second UYVY picture. With `expand` video-range luma
// becomes full-range alpha: A = clamp(((L - 17) * 301) >> 8, 0, 255).
void uyvy_with_alpha_picture_to_ya_uv(const uint8_t* src, int src_stride, const uint8_t* alpha_picture,
                                      int alpha_picture_stride, uint8_t* dst_ya, int ya_stride, uint8_t* dst_uv,
                                      int uv_stride, int width, int height, bool expand);
void uyvy_with_alpha_picture_to_ya_uv_c(const uint8_t* src, int src_stride, const uint8_t* alpha_picture,
                                        int alpha_picture_stride, uint8_t* dst_ya, int ya_stride, uint8_t* dst_uv,
                                        int uv_stride, int width, int height, bool expand);

}  // namespace zav::kernels

// NV12 (8-bit luma plane, half-height plane of U, V byte pairs) to 4-byte RGB pixels with an opaque fourth
// byte, in BT.709 or BT.601. Each chroma pair serves its 2x2 block of pixels unchanged. An odd width leaves
// the last pixel of every row unwritten; an odd height converts its last row with chroma row (h - 1) / 2,
// the chroma plane holding ceil(h / 2) rows. The _c functions are the plain twins (same bytes).
#pragma once

#include <cstdint>

namespace zav::kernels {

void nv12_to_bgra_bt709(const uint8_t* src_y, int y_stride, const uint8_t* src_uv, int uv_stride, uint8_t* dst,
                        int dst_stride, int width, int height);
void nv12_to_bgra_bt601(const uint8_t* src_y, int y_stride, const uint8_t* src_uv, int uv_stride, uint8_t* dst,
                        int dst_stride, int width, int height);
void nv12_to_rgba_bt709(const uint8_t* src_y, int y_stride, const uint8_t* src_uv, int uv_stride, uint8_t* dst,
                        int dst_stride, int width, int height);
void nv12_to_rgba_bt601(const uint8_t* src_y, int y_stride, const uint8_t* src_uv, int uv_stride, uint8_t* dst,
                        int dst_stride, int width, int height);

// 601 selects BT.601, every other value BT.709.
void nv12_to_bgra(const uint8_t* src_y, int y_stride, const uint8_t* src_uv, int uv_stride, uint8_t* dst,
                  int dst_stride, int width, int height, int matrix);
void nv12_to_rgba(const uint8_t* src_y, int y_stride, const uint8_t* src_uv, int uv_stride, uint8_t* dst,
                  int dst_stride, int width, int height, int matrix);

void nv12_to_bgra_bt709_c(const uint8_t* src_y, int y_stride, const uint8_t* src_uv, int uv_stride, uint8_t* dst,
                          int dst_stride, int width, int height);
void nv12_to_bgra_bt601_c(const uint8_t* src_y, int y_stride, const uint8_t* src_uv, int uv_stride, uint8_t* dst,
                          int dst_stride, int width, int height);
void nv12_to_rgba_bt709_c(const uint8_t* src_y, int y_stride, const uint8_t* src_uv, int uv_stride, uint8_t* dst,
                          int dst_stride, int width, int height);
void nv12_to_rgba_bt601_c(const uint8_t* src_y, int y_stride, const uint8_t* src_uv, int uv_stride, uint8_t* dst,
                          int dst_stride, int width, int height);

}  // namespace zav::kernels

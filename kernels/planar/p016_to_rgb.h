// P016 (16-bit little-endian luma words, half-height plane of Cb, Cr word pairs) to 4-byte RGB pixels with
// alpha 255, in the BT.2020 or the deep-colour BT.709 weight set. Only the high byte of each word counts.
// Each chroma pair serves its 2x2 block unchanged. An odd width leaves the last pixel of every row
// unwritten and reads floor(width / 2) chroma pairs a row; an odd height converts its last row with chroma
// row (h - 1) / 2. Planes may lie at any byte address. The _c functions are the plain twins (same bytes).
#pragma once

#include <cstdint>

namespace zav::kernels {

void p016_to_bgra_bt2020(const uint16_t* src_y, int y_stride, const uint16_t* src_uv, int uv_stride, uint8_t* dst,
                         int dst_stride, int width, int height);
void p016_to_rgba_bt2020(const uint16_t* src_y, int y_stride, const uint16_t* src_uv, int uv_stride, uint8_t* dst,
                         int dst_stride, int width, int height);
void p016_to_bgra_bt709(const uint16_t* src_y, int y_stride, const uint16_t* src_uv, int uv_stride, uint8_t* dst,
                        int dst_stride, int width, int height);
void p016_to_rgba_bt709(const uint16_t* src_y, int y_stride, const uint16_t* src_uv, int uv_stride, uint8_t* dst,
                        int dst_stride, int width, int height);

void p016_to_bgra_bt2020_c(const uint16_t* src_y, int y_stride, const uint16_t* src_uv, int uv_stride, uint8_t* dst,
                           int dst_stride, int width, int height);
void p016_to_rgba_bt2020_c(const uint16_t* src_y, int y_stride, const uint16_t* src_uv, int uv_stride, uint8_t* dst,
                           int dst_stride, int width, int height);
void p016_to_bgra_bt709_c(const uint16_t* src_y, int y_stride, const uint16_t* src_uv, int uv_stride, uint8_t* dst,
                          int dst_stride, int width, int height);
void p016_to_rgba_bt709_c(const uint16_t* src_y, int y_stride, const uint16_t* src_uv, int uv_stride, uint8_t* dst,
                          int dst_stride, int width, int height);

}  // namespace zav::kernels

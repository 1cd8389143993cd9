// Planar 4:2:0 with 10-bit samples in the low bits of 16-bit little-endian words to 4-byte RGB pixels with
// alpha 255, in the BT.2020 or the deep-colour BT.709 weight set. Samples are reduced by X >> 2 of the
// whole word, neither masked nor clamped, so a word above 1023 enters the arithmetic as a value above 255
// (Y 1088 with neutral chroma gives white). Each chroma sample serves its 2x2 block unchanged. An odd width
// leaves the last pixel of every row unwritten; an odd height converts its last row with chroma row
// (h - 1) / 2. Planes may lie at any byte address. The _c functions are the plain twins (same bytes).
#pragma once

#include <cstdint>

namespace zav::kernels {

void yuv420p10_to_bgra_bt2020(const uint16_t* src_y, int y_stride, const uint16_t* src_u, int u_stride,
                              const uint16_t* src_v, int v_stride, uint8_t* dst, int dst_stride, int width, int height);
void yuv420p10_to_rgba_bt2020(const uint16_t* src_y, int y_stride, const uint16_t* src_u, int u_stride,
                              const uint16_t* src_v, int v_stride, uint8_t* dst, int dst_stride, int width, int height);
void yuv420p10_to_bgra_bt709(const uint16_t* src_y, int y_stride, const uint16_t* src_u, int u_stride,
                             const uint16_t* src_v, int v_stride, uint8_t* dst, int dst_stride, int width, int height);
void yuv420p10_to_rgba_bt709(const uint16_t* src_y, int y_stride, const uint16_t* src_u, int u_stride,
                             const uint16_t* src_v, int v_stride, uint8_t* dst, int dst_stride, int width, int height);

void yuv420p10_to_bgra_bt2020_c(const uint16_t* src_y, int y_stride, const uint16_t* src_u, int u_stride,
                                const uint16_t* src_v, int v_stride, uint8_t* dst, int dst_stride, int width,
                                int height);
void yuv420p10_to_rgba_bt2020_c(const uint16_t* src_y, int y_stride, const uint16_t* src_u, int u_stride,
                                const uint16_t* src_v, int v_stride, uint8_t* dst, int dst_stride, int width,
                                int height);
void yuv420p10_to_bgra_bt709_c(const uint16_t* src_y, int y_stride, const uint16_t* src_u, int u_stride,
                               const uint16_t* src_v, int v_stride, uint8_t* dst, int dst_stride, int width,
                               int height);
void yuv420p10_to_rgba_bt709_c(const uint16_t* src_y, int y_stride, const uint16_t* src_u, int u_stride,
                               const uint16_t* src_v, int v_stride, uint8_t* dst, int dst_stride, int width,
                               int height);

}  // namespace zav::kernels

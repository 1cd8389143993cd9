// Planar 4:2:2 with a full-resolution alpha plane (Y, U, V, A, 8-bit) to 4-byte RGB pixels whose fourth
// byte is the pixel's alpha sample (straight alpha: the colour does not depend on it), in BT.709 or BT.601.
// Pixels 2i and 2i + 1 of row r take chroma sample i of chroma row r. A picture whose five planes are
// packed (luma and alpha strides the width, chroma strides width / 2, destination 4 x width) and whose
// width is even is converted as one run; otherwise row by row. An odd width leaves the last pixel of every
// row unwritten; a luma stride of 0 converts nothing. The _c functions are the plain twins (same bytes).
#pragma once

#include <cstdint>

namespace zav::kernels {

void i422a_to_bgra_bt709(const uint8_t* src_y, int y_stride, const uint8_t* src_u, int u_stride, const uint8_t* src_v,
                         int v_stride, const uint8_t* src_a, int a_stride, uint8_t* dst, int dst_stride, int width,
                         int height);
void i422a_to_bgra_bt601(const uint8_t* src_y, int y_stride, const uint8_t* src_u, int u_stride, const uint8_t* src_v,
                         int v_stride, const uint8_t* src_a, int a_stride, uint8_t* dst, int dst_stride, int width,
                         int height);
void i422a_to_rgba_bt709(const uint8_t* src_y, int y_stride, const uint8_t* src_u, int u_stride, const uint8_t* src_v,
                         int v_stride, const uint8_t* src_a, int a_stride, uint8_t* dst, int dst_stride, int width,
                         int height);
void i422a_to_rgba_bt601(const uint8_t* src_y, int y_stride, const uint8_t* src_u, int u_stride, const uint8_t* src_v,
                         int v_stride, const uint8_t* src_a, int a_stride, uint8_t* dst, int dst_stride, int width,
                         int height);

// 601 selects BT.601, every other value BT.709.
void i422a_to_bgra(const uint8_t* src_y, int y_stride, const uint8_t* src_u, int u_stride, const uint8_t* src_v,
                   int v_stride, const uint8_t* src_a, int a_stride, uint8_t* dst, int dst_stride, int width,
                   int height, int matrix);
void i422a_to_rgba(const uint8_t* src_y, int y_stride, const uint8_t* src_u, int u_stride, const uint8_t* src_v,
                   int v_stride, const uint8_t* src_a, int a_stride, uint8_t* dst, int dst_stride, int width,
                   int height, int matrix);

// The names the codec framework's colour conversion calls: the BT.709 members above.
void yuv422pa_to_bgra_bt709(const uint8_t* src_y, int y_stride, const uint8_t* src_u, int u_stride,
                            const uint8_t* src_v, int v_stride, const uint8_t* src_a, int a_stride, uint8_t* dst,
                            int dst_stride, int width, int height);
void yuv422pa_to_rgba_bt709(const uint8_t* src_y, int y_stride, const uint8_t* src_u, int u_stride,
                            const uint8_t* src_v, int v_stride, const uint8_t* src_a, int a_stride, uint8_t* dst,
                            int dst_stride, int width, int height);

void i422a_to_bgra_bt709_c(const uint8_t* src_y, int y_stride, const uint8_t* src_u, int u_stride, const uint8_t* src_v,
                           int v_stride, const uint8_t* src_a, int a_stride, uint8_t* dst, int dst_stride, int width,
                           int height);
void i422a_to_bgra_bt601_c(const uint8_t* src_y, int y_stride, const uint8_t* src_u, int u_stride, const uint8_t* src_v,
                           int v_stride, const uint8_t* src_a, int a_stride, uint8_t* dst, int dst_stride, int width,
                           int height);
void i422a_to_rgba_bt709_c(const uint8_t* src_y, int y_stride, const uint8_t* src_u, int u_stride, const uint8_t* src_v,
                           int v_stride, const uint8_t* src_a, int a_stride, uint8_t* dst, int dst_stride, int width,
                           int height);
void i422a_to_rgba_bt601_c(const uint8_t* src_y, int y_stride, const uint8_t* src_u, int u_stride, const uint8_t* src_v,
                           int v_stride, const uint8_t* src_a, int a_stride, uint8_t* dst, int dst_stride, int width,
                           int height);

}  // namespace zav::kernels

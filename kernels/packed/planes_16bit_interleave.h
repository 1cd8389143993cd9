// 16-bit samples rearranged between planes and interleaved forms without changing a value. UVYA16
// pixels are four little-endian words U, V, Y, A (8 bytes). Plain twins carry the suffix _c.
#pragma once
#include <cstdint>

namespace zav::kernels {

// PA16 (P216 and a 16-bit alpha plane) to UVYA16: both pixels of a pair carry the pair's chroma. Always
// row by row; width / 2 pairs a row (an odd width's last pixel is left unwritten). Each plane steps by
// stride / 2 words, so an odd stride acts as the even stride below it.
void pa16_to_uvya16(const uint8_t* src_y, int src_y_stride, const uint8_t* src_uv, int src_uv_stride,
                    const uint8_t* src_a, int src_a_stride, uint8_t* dst, int dst_stride, int width, int height);
void pa16_to_uvya16_c(const uint8_t* src_y, int src_y_stride, const uint8_t* src_uv, int src_uv_stride,
                      const uint8_t* src_a, int src_a_stride, uint8_t* dst, int dst_stride, int width, int height);

// UVYA16 to PA16: the even pixel's U and V become the pair's chroma, the odd pixel's are dropped.
void uvya16_to_pa16(const uint8_t* src, int src_stride, uint8_t* dst_y, int dst_y_stride, uint8_t* dst_uv,
                    int dst_uv_stride, uint8_t* dst_a, int dst_a_stride, int width, int height);
void uvya16_to_pa16_c(const uint8_t* src, int src_stride, uint8_t* dst_y, int dst_y_stride, uint8_t* dst_uv,
                      int dst_uv_stride, uint8_t* dst_a, int dst_a_stride, int width, int height);

// Three full-resolution 16-bit planes to a Y plane and a plane of width (U, V) word pairs per row. The
// luma rows' pixels are copied (width x 2 bytes a row), never the bytes between rows.
void planar16_to_semiplanar16(const uint8_t* src_u, int src_u_stride, const uint8_t* src_y, int src_y_stride,
                              const uint8_t* src_v, int src_v_stride, uint8_t* dst_uv, int dst_uv_stride,
                              uint8_t* dst_y, int dst_y_stride, int width, int height);
void planar16_to_semiplanar16_c(const uint8_t* src_u, int src_u_stride, const uint8_t* src_y, int src_y_stride,
                                const uint8_t* src_v, int src_v_stride, uint8_t* dst_uv, int dst_uv_stride,
                                uint8_t* dst_y, int dst_y_stride, int width, int height);

}  // namespace zav::kernels

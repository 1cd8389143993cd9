// Planar 4:2:0 with 10-bit samples in the low bits of 16-bit little-endian words, repacked without colour
// arithmetic: to UYVY and NV12 with (X >> 2) & 0xFF (words of 1024 and more wrap: 1024 gives 0, 1028 gives
// 1) and to P216 with (X & 0x3FF) << 6, each chroma row written for both rows of its pair.
//
// Work goes in pixel pairs: an odd width leaves the last pixel of every row unwritten and writes no chroma
// for it; a width of 1 or less writes nothing. An odd height converts its last row with chroma row
// (h - 1) / 2 (NV12 gets ceil(h / 2) chroma rows, P216 h). A luma stride of 0 converts nothing. Planes may
// lie at any byte address. The _c functions are the plain twins (same bytes).
#pragma once

#include <cstdint>

namespace zav::kernels {

void convert_yuv16p_to_uyvy(const uint16_t* src_y, int y_stride, const uint16_t* src_u, int u_stride,
                            const uint16_t* src_v, int v_stride, uint8_t* dst, int dst_stride, int width, int height);
// One stride serves both NV12 planes.
void convert_yuv16p_to_nv12(const uint16_t* src_y, int y_stride, const uint16_t* src_u, int u_stride,
                            const uint16_t* src_v, int v_stride, uint8_t* dst_y, uint8_t* dst_uv, int dst_stride,
                            int width, int height);
void convert_yuv16p_to_p216(const uint16_t* src_y, int y_stride, const uint16_t* src_u, int u_stride,
                            const uint16_t* src_v, int v_stride, uint16_t* dst_y, int y_dst_stride, uint16_t* dst_uv,
                            int uv_dst_stride, int width, int height);

// The name the codec framework's colour conversion calls: convert_yuv16p_to_p216.
void yuv420p10_to_p216(const uint16_t* src_y, int y_stride, const uint16_t* src_u, int u_stride, const uint16_t* src_v,
                       int v_stride, uint16_t* dst_y, int y_dst_stride, uint16_t* dst_uv, int uv_dst_stride, int width,
                       int height);

void convert_yuv16p_to_uyvy_c(const uint16_t* src_y, int y_stride, const uint16_t* src_u, int u_stride,
                              const uint16_t* src_v, int v_stride, uint8_t* dst, int dst_stride, int width, int height);
void convert_yuv16p_to_nv12_c(const uint16_t* src_y, int y_stride, const uint16_t* src_u, int u_stride,
                              const uint16_t* src_v, int v_stride, uint8_t* dst_y, uint8_t* dst_uv, int dst_stride,
                              int width, int height);
void convert_yuv16p_to_p216_c(const uint16_t* src_y, int y_stride, const uint16_t* src_u, int u_stride,
                              const uint16_t* src_v, int v_stride, uint16_t* dst_y, int y_dst_stride, uint16_t* dst_uv,
                              int uv_dst_stride, int width, int height);

}  // namespace zav::kernels

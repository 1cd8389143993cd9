// Chroma storage changes of 8-bit YUV pictures without touching a sample: I420 to NV12, and 4:2:0 in
// either form to NV16 by using every chroma row for two output rows. The luma plane is copied.
#pragma once
#include <cstdint>

namespace zav::kernels {

// Copies width bytes of each of the height / 2 chroma rows into two NV16 rows. The chroma plane is read
// as height / 2 rows, so with an odd height the last NV16 chroma row is left unwritten.
void nv12_to_nv16(const uint8_t* src_y, int src_y_stride, const uint8_t* src_uv, int src_uv_stride, uint8_t* dst_y,
                  int dst_y_stride, uint8_t* dst_uv, int dst_uv_stride, int width, int height);

// Interleaves width / 2 U, V pairs per chroma row for height / 2 rows (the last chroma row of an odd
// height is left out). Plain twin: i420_to_nv12_c.
void i420_to_nv12(const uint8_t* src_y, int src_y_stride, const uint8_t* src_u, int src_u_stride, const uint8_t* src_v,
                  int src_v_stride, uint8_t* dst_y, int dst_y_stride, uint8_t* dst_uv, int dst_uv_stride, int width,
                  int height);
void i420_to_nv12_c(const uint8_t* src_y, int src_y_stride, const uint8_t* src_u, int src_u_stride,
                    const uint8_t* src_v, int src_v_stride, uint8_t* dst_y, int dst_y_stride, uint8_t* dst_uv,
                    int dst_uv_stride, int width, int height);

// Interleaves width / 2 pairs of each of the height / 2 chroma rows into two NV16 rows; an odd height's
// last NV16 chroma row is left unwritten, as in nv12_to_nv16. Plain twin: i420_to_nv16_c.
void i420_to_nv16(const uint8_t* src_y, int src_y_stride, const uint8_t* src_u, int src_u_stride, const uint8_t* src_v,
                  int src_v_stride, uint8_t* dst_y, int dst_y_stride, uint8_t* dst_uv, int dst_uv_stride, int width,
                  int height);
void i420_to_nv16_c(const uint8_t* src_y, int src_y_stride, const uint8_t* src_u, int src_u_stride,
                    const uint8_t* src_v, int src_v_stride, uint8_t* dst_y, int dst_y_stride, uint8_t* dst_uv,
                    int dst_uv_stride, int width, int height);

}  // namespace zav::kernels

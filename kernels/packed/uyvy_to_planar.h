// UYVY split into planes without changing a sample: NV16 and I422 keep the chroma of every row, NV12 and
// I420 that of the even rows (rows 0, 2, ...; an odd height writes (height + 1) / 2 chroma rows, the last
// from the last row). Complete pixel pairs only. Plain twins carry the suffix _c.
#pragma once
#include <cstdint>

namespace zav::kernels {

void uyvy_to_nv16(const uint8_t* src, int src_stride, uint8_t* dst_y, int y_stride, uint8_t* dst_uv, int uv_stride,
                  int width, int height);
void uyvy_to_nv16_c(const uint8_t* src, int src_stride, uint8_t* dst_y, int y_stride, uint8_t* dst_uv, int uv_stride,
                    int width, int height);

void uyvy_to_nv12(const uint8_t* src, int src_stride, uint8_t* dst_y, int y_stride, uint8_t* dst_uv, int uv_stride,
                  int width, int height);
void uyvy_to_nv12_c(const uint8_t* src, int src_stride, uint8_t* dst_y, int y_stride, uint8_t* dst_uv, int uv_stride,
                    int width, int height);

void uyvy_to_i422(const uint8_t* src, int src_stride, uint8_t* dst_y, int y_stride, uint8_t* dst_u, int u_stride,
                  uint8_t* dst_v, int v_stride, int width, int height);
void uyvy_to_i422_c(const uint8_t* src, int src_stride, uint8_t* dst_y, int y_stride, uint8_t* dst_u, int u_stride,
                    uint8_t* dst_v, int v_stride, int width, int height);

void uyvy_to_i420(const uint8_t* src, int src_stride, uint8_t* dst_y, int y_stride, uint8_t* dst_u, int u_stride,
                  uint8_t* dst_v, int v_stride, int width, int height);
void uyvy_to_i420_c(const uint8_t* src, int src_stride, uint8_t* dst_y, int y_stride, uint8_t* dst_u, int u_stride,
                    uint8_t* dst_v, int v_stride, int width, int height);

}  // namespace zav::kernels

// NV12 repacked without colour arithmetic: to UYVY (the system's working layout) and to 4:4:4 Y, U, V, 255.
// Each chroma pair serves its 2x2 block unchanged; luma passes unchanged. An odd width leaves the last
// pixel of every row unwritten; an odd height converts its last row with chroma row (h - 1) / 2.
// The _c functions are the plain twins (same bytes).
#pragma once

#include <cstdint>

namespace zav::kernels {

void nv12_to_uyvy(const uint8_t* src_y, int y_stride, const uint8_t* src_uv, int uv_stride, uint8_t* dst,
                  int dst_stride, int width, int height);
void nv12_to_ayuv(const uint8_t* src_y, int y_stride, const uint8_t* src_uv, int uv_stride, uint8_t* dst,
                  int dst_stride, int width, int height);

void nv12_to_uyvy_c(const uint8_t* src_y, int y_stride, const uint8_t* src_uv, int uv_stride, uint8_t* dst,
                    int dst_stride, int width, int height);
void nv12_to_ayuv_c(const uint8_t* src_y, int y_stride, const uint8_t* src_uv, int uv_stride, uint8_t* dst,
                    int dst_stride, int width, int height);

}  // namespace zav::kernels

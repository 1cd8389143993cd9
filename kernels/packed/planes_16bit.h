// Sample depth changes between 8-bit and 16-bit planes and the 16-bit semi-planar forms. 16-bit samples
// are little-endian with the significant bits at the top. Nothing is rounded, clamped or dithered:
// 8 to 16 bits is v << 8, 16 to 8 bits the high byte, 10 to 8 bits bits 2..9. Plain twins carry _c.
#pragma once
#include <cstdint>

namespace zav::kernels {

void plane8_to_plane16(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);
void plane8_to_plane16_c(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);

// NV12 widened to P216: destination chroma row d is source chroma row d / 2, width bytes widened.
void nv12_to_p216(const uint8_t* src_y, int src_y_stride, const uint8_t* src_uv, int src_uv_stride, uint8_t* dst_y,
                  int dst_y_stride, uint8_t* dst_uv, int dst_uv_stride, int width, int height);
void nv12_to_p216_c(const uint8_t* src_y, int src_y_stride, const uint8_t* src_uv, int src_uv_stride, uint8_t* dst_y,
                    int dst_y_stride, uint8_t* dst_uv, int dst_uv_stride, int width, int height);

// P216 narrowed to UYVY: destination byte 2i is the high byte of chroma sample i, byte 2i + 1 that of luma
// sample i; an odd width's last pixel carries U and Y only.
void p216_to_uyvy(const uint8_t* src_y, int src_y_stride, const uint8_t* src_uv, int src_uv_stride, uint8_t* dst,
                  int dst_stride, int width, int height);
void p216_to_uyvy_c(const uint8_t* src_y, int src_y_stride, const uint8_t* src_uv, int src_uv_stride, uint8_t* dst,
                    int dst_stride, int width, int height);

// Luma rows copied; destination chroma row r is source chroma row 2r for height / 2 rows.
void p216_to_p016(const uint8_t* src_y, int src_y_stride, const uint8_t* src_uv, int src_uv_stride, uint8_t* dst_y,
                  int dst_y_stride, uint8_t* dst_uv, int dst_uv_stride, int width, int height);

// 10-bit samples in the low bits of 16-bit words: (x >> 2) modulo 256.
void plane10_to_plane8(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);
void plane10_to_plane8_c(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);

void plane16_to_plane8(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);
void plane16_to_plane8_c(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);

}  // namespace zav::kernels

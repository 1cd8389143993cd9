// P016 repacked without colour arithmetic: to UYVY and NV12 (the high byte of every word) and to P216
// (words unchanged, each chroma row serving the two rows of its pair).
//
// Odd heights: the chroma plane holds ceil(h / 2) rows; the last luma row takes chroma row (h - 1) / 2, the
// NV12 output gets ceil(h / 2) chroma rows and the P216 output h chroma rows. Odd widths: UYVY leaves the
// last pixel of a row unwritten; NV12 and P216 convert `width` words of every chroma row (the Cb of the last,
// incomplete pair but not its Cr), so a chroma row holding ceil(width / 2) pairs is never read past.
// A zero luma stride skips the luma rows (all rows for UYVY) and a zero chroma stride the chroma rows.
// Planes may lie at any byte address. The _c functions are the plain twins (same bytes).
#pragma once

#include <cstdint>

namespace zav::kernels {

void p016_to_uyvy(const uint16_t* src_y, int y_stride, const uint16_t* src_uv, int uv_stride, uint8_t* dst,
                  int dst_stride, int width, int height);
// One stride serves both NV12 planes.
void p016_to_nv12(const uint16_t* src_y, int y_stride, const uint16_t* src_uv, int uv_stride, uint8_t* dst_y,
                  uint8_t* dst_uv, int dst_stride, int width, int height);
// Row copies only; there is no vector form to twin.
void p016_to_p216(const uint16_t* src_y, int y_stride, const uint16_t* src_uv, int uv_stride, uint16_t* dst_y,
                  int y_dst_stride, uint16_t* dst_uv, int uv_dst_stride, int width, int height);

void p016_to_uyvy_c(const uint16_t* src_y, int y_stride, const uint16_t* src_uv, int uv_stride, uint8_t* dst,
                    int dst_stride, int width, int height);
void p016_to_nv12_c(const uint16_t* src_y, int y_stride, const uint16_t* src_uv, int uv_stride, uint8_t* dst_y,
                    uint8_t* dst_uv, int dst_stride, int width, int height);

}  // namespace zav::kernels

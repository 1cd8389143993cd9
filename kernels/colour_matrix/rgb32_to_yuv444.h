// 4-byte RGB pixels to 4-byte 4:4:4 YUV pixels, every pixel with its own Y, Cb and Cr from the RGB-to-YUV
// arithmetic of the UYVY conversions (BT.601 or BT.709). Plain scalar code, one pixel per step; an odd
// width needs nothing special. One run when the height is 1 or both strides are 4 x width.
//
//  - *_to_ayuv_*:     Y, Cb, Cr, A      (A sources: the alpha byte unchanged)
//  - *_to_vuya_*:     Cr, Cb, Y, 255    (X sources: the fourth byte is never read)
//  - *_to_yuva444_*:  Y, Cb, Cr, then A for A sources and 255 for X sources
#pragma once
#include <cstdint>

namespace zav::kernels {

void bgra_to_ayuv_bt601(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);
void bgra_to_ayuv_bt709(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);
void rgba_to_ayuv_bt601(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);
void rgba_to_ayuv_bt709(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);
void bgrx_to_vuya_bt601(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);
void bgrx_to_vuya_bt709(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);
void rgbx_to_vuya_bt601(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);
void rgbx_to_vuya_bt709(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);
void bgra_to_yuva444_bt601(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);
void bgra_to_yuva444_bt709(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);
void rgba_to_yuva444_bt601(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);
void rgba_to_yuva444_bt709(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);
void bgrx_to_yuva444_bt601(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);
void bgrx_to_yuva444_bt709(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);
void rgbx_to_yuva444_bt601(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);
void rgbx_to_yuva444_bt709(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);

}  // namespace zav::kernels

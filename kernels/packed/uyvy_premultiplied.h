// UYVY premultiplied by alpha: luma Y' = (((Y - 16) * (a + 1)) >> 8) + 16 and chroma
// X' = (((X - 128) * (a + 1)) >> 8) + 128 (flooring shift). Per pair, U and the even luma take the even
// pixel's alpha, V and the odd luma the odd pixel's. Complete pixel pairs only; plain twins carry _c.
#pragma once
#include <cstdint>

namespace zav::kernels {

void uyva_to_uyvy_premultiplied(const uint8_t* src, int src_stride, const uint8_t* alpha, int alpha_stride,
                                uint8_t* dst, int dst_stride, int width, int height);
void uyva_to_uyvy_premultiplied_c(const uint8_t* src, int src_stride, const uint8_t* alpha, int alpha_stride,
                                  uint8_t* dst, int dst_stride, int width, int height);

// From the 4:4:4 forms: the even pixel's U and V, the odd pixel's U and V dropped.
void ayuv_to_uyvy_premultiplied(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width,
                                int height);
void ayuv_to_uyvy_premultiplied_c(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width,
                                  int height);

void vuya_to_uyvy_premultiplied(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width,
                                int height);
void vuya_to_uyvy_premultiplied_c(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width,
                                  int height);

}  // namespace zav::kernels

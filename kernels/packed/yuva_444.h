// UYVY or UYVA to and from the 4:4:4 forms AYUV (bytes Y, U, V, A) and VUYA (bytes V, U, Y, A). Up, both
// pixels of a pair take the pair's chroma; down, the even pixel's chroma stays and the odd pixel's is
// dropped. Complete pixel pairs only. Plain twins carry the suffix _c.
#pragma once
#include <cstdint>

namespace zav::kernels {

void uyvy_to_ayuv(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);
void uyvy_to_ayuv_c(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);

void uyva_to_ayuv(const uint8_t* src, int src_stride, const uint8_t* alpha, int alpha_stride, uint8_t* dst,
                  int dst_stride, int width, int height);
void uyva_to_ayuv_c(const uint8_t* src, int src_stride, const uint8_t* alpha, int alpha_stride, uint8_t* dst,
                    int dst_stride, int width, int height);

void uyva_to_vuya(const uint8_t* src, int src_stride, const uint8_t* alpha, int alpha_stride, uint8_t* dst,
                  int dst_stride, int width, int height);
void uyva_to_vuya_c(const uint8_t* src, int src_stride, const uint8_t* alpha, int alpha_stride, uint8_t* dst,
                    int dst_stride, int width, int height);

// With all_opaque not null, it receives whether every alpha byte written is 255 (true for an empty picture).
void ayuv_to_uyva(const uint8_t* src, int src_stride, uint8_t* dst_uyvy, int uyvy_stride, uint8_t* dst_alpha,
                  int alpha_stride, int width, int height, bool* all_opaque);
void ayuv_to_uyva_c(const uint8_t* src, int src_stride, uint8_t* dst_uyvy, int uyvy_stride, uint8_t* dst_alpha,
                    int alpha_stride, int width, int height, bool* all_opaque);

void vuya_to_uyva(const uint8_t* src, int src_stride, uint8_t* dst_uyvy, int uyvy_stride, uint8_t* dst_alpha,
                  int alpha_stride, int width, int height, bool* all_opaque);
void vuya_to_uyva_c(const uint8_t* src, int src_stride, uint8_t* dst_uyvy, int uyvy_stride, uint8_t* dst_alpha,
                    int alpha_stride, int width, int height, bool* all_opaque);

// Alpha is dropped.
void ayuv_to_uyvy(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);
void ayuv_to_uyvy_c(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);

void vuya_to_uyvy(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);
void vuya_to_uyvy_c(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);

}  // namespace zav::kernels

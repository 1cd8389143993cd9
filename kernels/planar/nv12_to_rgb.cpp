#include "kernels/planar/nv12_to_rgb.h"

#include "kernels/planar/planar_walk.h"

namespace zav::kernels {
namespace {

using planar::rgb32_order;

template <bool Simd, rgb32_order Order>
void convert(const yuv_rgb_weights& weights, const uint8_t* src_y, int y_stride, const uint8_t* src_uv, int uv_stride,
             uint8_t* dst, int dst_stride, int width, int height) {
    planar::picture_planes p;
    p.y = {src_y, y_stride};
    p.c0 = {src_uv, uv_stride};
    p.d = {dst, dst_stride};
    planar::convert_420<Simd, planar::nv12_samples>(planar::rgb32_writer<Order, false>{weights}, p, width, height);
}

}  // namespace

void nv12_to_bgra_bt709(const uint8_t* src_y, int y_stride, const uint8_t* src_uv, int uv_stride, uint8_t* dst,
                        int dst_stride, int width, int height) {
    convert<true, rgb32_order::bgra>(yuv_rgb_bt709, src_y, y_stride, src_uv, uv_stride, dst, dst_stride, width, height);
}
void nv12_to_bgra_bt601(const uint8_t* src_y, int y_stride, const uint8_t* src_uv, int uv_stride, uint8_t* dst,
                        int dst_stride, int width, int height) {
    convert<true, rgb32_order::bgra>(yuv_rgb_bt601, src_y, y_stride, src_uv, uv_stride, dst, dst_stride, width, height);
}
void nv12_to_rgba_bt709(const uint8_t* src_y, int y_stride, const uint8_t* src_uv, int uv_stride, uint8_t* dst,
                        int dst_stride, int width, int height) {
    convert<true, rgb32_order::rgba>(yuv_rgb_bt709, src_y, y_stride, src_uv, uv_stride, dst, dst_stride, width, height);
}
void nv12_to_rgba_bt601(const uint8_t* src_y, int y_stride, const uint8_t* src_uv, int uv_stride, uint8_t* dst,
                        int dst_stride, int width, int height) {
    convert<true, rgb32_order::rgba>(yuv_rgb_bt601, src_y, y_stride, src_uv, uv_stride, dst, dst_stride, width, height);
}

void nv12_to_bgra(const uint8_t* src_y, int y_stride, const uint8_t* src_uv, int uv_stride, uint8_t* dst,
                  int dst_stride, int width, int height, int matrix) {
    (matrix == 601 ? nv12_to_bgra_bt601 : nv12_to_bgra_bt709)(src_y, y_stride, src_uv, uv_stride, dst, dst_stride,
                                                              width, height);
}
void nv12_to_rgba(const uint8_t* src_y, int y_stride, const uint8_t* src_uv, int uv_stride, uint8_t* dst,
                  int dst_stride, int width, int height, int matrix) {
    (matrix == 601 ? nv12_to_rgba_bt601 : nv12_to_rgba_bt709)(src_y, y_stride, src_uv, uv_stride, dst, dst_stride,
                                                              width, height);
}

void nv12_to_bgra_bt709_c(const uint8_t* src_y, int y_stride, const uint8_t* src_uv, int uv_stride, uint8_t* dst,
                          int dst_stride, int width, int height) {
    convert<false, rgb32_order::bgra>(yuv_rgb_bt709, src_y, y_stride, src_uv, uv_stride, dst, dst_stride, width,
                                      height);
}
void nv12_to_bgra_bt601_c(const uint8_t* src_y, int y_stride, const uint8_t* src_uv, int uv_stride, uint8_t* dst,
                          int dst_stride, int width, int height) {
    convert<false, rgb32_order::bgra>(yuv_rgb_bt601, src_y, y_stride, src_uv, uv_stride, dst, dst_stride, width,
                                      height);
}
void nv12_to_rgba_bt709_c(const uint8_t* src_y, int y_stride, const uint8_t* src_uv, int uv_stride, uint8_t* dst,
                          int dst_stride, int width, int height) {
    convert<false, rgb32_order::rgba>(yuv_rgb_bt709, src_y, y_stride, src_uv, uv_stride, dst, dst_stride, width,
                                      height);
}
void nv12_to_rgba_bt601_c(const uint8_t* src_y, int y_stride, const uint8_t* src_uv, int uv_stride, uint8_t* dst,
                          int dst_stride, int width, int height) {
    convert<false, rgb32_order::rgba>(yuv_rgb_bt601, src_y, y_stride, src_uv, uv_stride, dst, dst_stride, width,
                                      height);
}

}  // namespace zav::kernels

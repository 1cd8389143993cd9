#include "kernels/planar/nv12_repack.h"

#include "kernels/planar/planar_walk.h"

namespace zav::kernels {
namespace {

template <bool Simd, typename Writer>
void convert(const uint8_t* src_y, int y_stride, const uint8_t* src_uv, int uv_stride, uint8_t* dst, int dst_stride,
             int width, int height) {
    planar::picture_planes p;
    p.y = {src_y, y_stride};
    p.c0 = {src_uv, uv_stride};
    p.d = {dst, dst_stride};
    planar::convert_420<Simd, planar::nv12_samples>(Writer{}, p, width, height);
}

}  // namespace

void nv12_to_uyvy(const uint8_t* src_y, int y_stride, const uint8_t* src_uv, int uv_stride, uint8_t* dst,
                  int dst_stride, int width, int height) {
    convert<true, planar::uyvy_writer>(src_y, y_stride, src_uv, uv_stride, dst, dst_stride, width, height);
}
void nv12_to_ayuv(const uint8_t* src_y, int y_stride, const uint8_t* src_uv, int uv_stride, uint8_t* dst,
                  int dst_stride, int width, int height) {
    convert<true, planar::ayuv_writer>(src_y, y_stride, src_uv, uv_stride, dst, dst_stride, width, height);
}
void nv12_to_uyvy_c(const uint8_t* src_y, int y_stride, const uint8_t* src_uv, int uv_stride, uint8_t* dst,
                    int dst_stride, int width, int height) {
    convert<false, planar::uyvy_writer>(src_y, y_stride, src_uv, uv_stride, dst, dst_stride, width, height);
}
void nv12_to_ayuv_c(const uint8_t* src_y, int y_stride, const uint8_t* src_uv, int uv_stride, uint8_t* dst,
                    int dst_stride, int width, int height) {
    convert<false, planar::ayuv_writer>(src_y, y_stride, src_uv, uv_stride, dst, dst_stride, width, height);
}

}  // namespace zav::kernels

/*
 * Repacks planar 8-bit 4:2:0 to UYVY or to 4:4:4 AYUV through the shared 4:2:0 walk. The writer
 * type alone decides the output layout.
 */
#include "kernels/planar/yuv420p_repack.h"

#include "kernels/planar/planar_walk.h"

namespace zav::kernels {
namespace {

template <bool Simd, typename Writer>
void convert(const uint8_t* src_y, int y_stride, const uint8_t* src_u, int u_stride, const uint8_t* src_v, int v_stride,
             uint8_t* dst, int dst_stride, int width, int height) {
    const planar::picture_planes p =
        planar::three_plane_picture(src_y, y_stride, src_u, u_stride, src_v, v_stride, dst, dst_stride);
    // The writer is built fresh and holds no state, so this one template serves both layouts and
    // both values of Simd.
    planar::convert_420<Simd, planar::planar8_samples>(Writer{}, p, width, height);
}

}  // namespace

#define ZAV_I420_ARGS                                                                                           \
    const uint8_t *src_y, int y_stride, const uint8_t *src_u, int u_stride, const uint8_t *src_v, int v_stride, \
        uint8_t *dst, int dst_stride, int width, int height
#define ZAV_I420_PASS src_y, y_stride, src_u, u_stride, src_v, v_stride, dst, dst_stride, width, height

// Each use pairs a public name with convert and the writer type it is instantiated with.
ZAV_KERNEL_AND_TWIN(convert_yuv420p_to_uyvy, ZAV_I420_ARGS, ZAV_I420_PASS, convert, planar::uyvy_writer)
ZAV_KERNEL_AND_TWIN(i420_to_ayuv, ZAV_I420_ARGS, ZAV_I420_PASS, convert, planar::ayuv_writer)

#undef ZAV_I420_ARGS
#undef ZAV_I420_PASS

}  // namespace zav::kernels

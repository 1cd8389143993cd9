/*
 * Repacks NV12 into UYVY or Y, U, V, 255 pixels by handing the luma plane, the interleaved chroma
 * plane and the destination to the shared 4:2:0 walk with a writer that only moves bytes. Simd
 * chooses between the 16-pair vector loop and the pair-by-pair loop.
 */
#include "kernels/planar/nv12_repack.h"

#include "kernels/planar/planar_walk.h"

namespace zav::kernels {
namespace {

// Writer is built by default, so it must hold no state; c1 stays null because nv12_samples reads
// U, V from c[0] only.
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

#define ZAV_NV12_PARAMS                                                                                                \
    const uint8_t *src_y, int y_stride, const uint8_t *src_uv, int uv_stride, uint8_t *dst, int dst_stride, int width, \
        int height
#define ZAV_NV12_ARGS src_y, y_stride, src_uv, uv_stride, dst, dst_stride, width, height

ZAV_KERNEL_AND_TWIN(nv12_to_uyvy, ZAV_NV12_PARAMS, ZAV_NV12_ARGS, convert, planar::uyvy_writer)
ZAV_KERNEL_AND_TWIN(nv12_to_ayuv, ZAV_NV12_PARAMS, ZAV_NV12_ARGS, convert, planar::ayuv_writer)

#undef ZAV_NV12_PARAMS
#undef ZAV_NV12_ARGS

}  // namespace zav::kernels

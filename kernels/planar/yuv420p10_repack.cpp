/*
 * Repacks planar 4:2:0 pictures held in 16-bit words into UYVY, NV12 or P216 without colour
 * arithmetic. Each template gathers the three source planes with sources, adds its own destination
 * planes, and then hands the picture, a stateless writer and a sample reader to the shared 4:2:0
 * walk. That walk visits row pairs that share one chroma row. UYVY and NV12 read through
 * planar10_wrapped_samples, and P216 reads through planar10_word_samples.
 */
#include "kernels/planar/yuv420p10_repack.h"

#include "kernels/planar/planar_walk.h"

namespace zav::kernels {
namespace {

using planar::sample_bytes;

// Fills only the source planes, with U in c0 and V in c1, as byte addresses and with the strides
// passed on as given. Each caller must set its destination plane d, and e where used, before
// walking.
planar::picture_planes sources(const uint16_t* src_y, int y_stride, const uint16_t* src_u, int u_stride,
                               const uint16_t* src_v, int v_stride) {
    planar::picture_planes p;
    p.y = {sample_bytes(src_y), y_stride};
    p.c0 = {sample_bytes(src_u), u_stride};
    p.c1 = {sample_bytes(src_v), v_stride};
    return p;
}

template <bool Simd>
void uyvy(const uint16_t* src_y, int y_stride, const uint16_t* src_u, int u_stride, const uint16_t* src_v, int v_stride,
          uint8_t* dst, int dst_stride, int width, int height) {
    planar::picture_planes p = sources(src_y, y_stride, src_u, u_stride, src_v, v_stride);
    p.d = {dst, dst_stride};
    // UYVY has one interleaved destination plane, and its writer takes no state.
    planar::convert_420<Simd, planar::planar10_wrapped_samples>(planar::uyvy_writer{}, p, width, height);
}

template <bool Simd>
void nv12(const uint16_t* src_y, int y_stride, const uint16_t* src_u, int u_stride, const uint16_t* src_v, int v_stride,
          uint8_t* dst_y, uint8_t* dst_uv, int dst_stride, int width, int height) {
    planar::picture_planes p = sources(src_y, y_stride, src_u, u_stride, src_v, v_stride);
    p.d = {dst_y, dst_stride};
    // Both NV12 planes share dst_stride, so padding on the luma plane forces the same padding on
    // the interleaved chroma plane.
    p.e = {dst_uv, dst_stride};
    planar::convert_420<Simd, planar::planar10_wrapped_samples>(planar::nv12_writer{}, p, width, height);
}

template <bool Simd>
void p216(const uint16_t* src_y, int y_stride, const uint16_t* src_u, int u_stride, const uint16_t* src_v, int v_stride,
          uint16_t* dst_y, int y_dst_stride, uint16_t* dst_uv, int uv_dst_stride, int width, int height) {
    planar::picture_planes p = sources(src_y, y_stride, src_u, u_stride, src_v, v_stride);
    p.d = {sample_bytes(dst_y), y_dst_stride};
    p.e = {sample_bytes(dst_uv), uv_dst_stride};
    // Gives the chroma plane one row per luma row, so each source chroma row is written for both
    // rows of its pair: h chroma rows instead of NV12's ceil(h / 2).
    p.e_luma_rows = true;
    planar::convert_420<Simd, planar::planar10_word_samples>(planar::p216_writer{}, p, width, height);
}

}  // namespace

#define ZAV_P10_SRC_ARGS \
    const uint16_t *src_y, int y_stride, const uint16_t *src_u, int u_stride, const uint16_t *src_v, int v_stride
#define ZAV_P10_SRC src_y, y_stride, src_u, u_stride, src_v, v_stride

#define ZAV_TO_UYVY_PARAMS ZAV_P10_SRC_ARGS, uint8_t *dst, int dst_stride, int width, int height
#define ZAV_TO_UYVY_ARGS ZAV_P10_SRC, dst, dst_stride, width, height
#define ZAV_TO_NV12_PARAMS ZAV_P10_SRC_ARGS, uint8_t *dst_y, uint8_t *dst_uv, int dst_stride, int width, int height
#define ZAV_TO_NV12_ARGS ZAV_P10_SRC, dst_y, dst_uv, dst_stride, width, height
// P216 alone takes a separate stride for each of its two destination planes.
#define ZAV_TO_P216_PARAMS \
    ZAV_P10_SRC_ARGS, uint16_t *dst_y, int y_dst_stride, uint16_t *dst_uv, int uv_dst_stride, int width, int height
#define ZAV_TO_P216_ARGS ZAV_P10_SRC, dst_y, y_dst_stride, dst_uv, uv_dst_stride, width, height

ZAV_KERNEL_AND_TWIN(convert_yuv16p_to_uyvy, ZAV_TO_UYVY_PARAMS, ZAV_TO_UYVY_ARGS, uyvy)
ZAV_KERNEL_AND_TWIN(convert_yuv16p_to_nv12, ZAV_TO_NV12_PARAMS, ZAV_TO_NV12_ARGS, nv12)
ZAV_KERNEL_AND_TWIN(convert_yuv16p_to_p216, ZAV_TO_P216_PARAMS, ZAV_TO_P216_ARGS, p216)
ZAV_KERNEL_ALIAS(yuv420p10_to_p216, convert_yuv16p_to_p216, ZAV_TO_P216_PARAMS, ZAV_TO_P216_ARGS)

#undef ZAV_TO_UYVY_PARAMS
#undef ZAV_TO_UYVY_ARGS
#undef ZAV_TO_NV12_PARAMS
#undef ZAV_TO_NV12_ARGS
#undef ZAV_TO_P216_PARAMS
#undef ZAV_TO_P216_ARGS
#undef ZAV_P10_SRC_ARGS
#undef ZAV_P10_SRC

}  // namespace zav::kernels

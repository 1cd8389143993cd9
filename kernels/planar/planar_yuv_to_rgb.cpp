// Planar 4:2:0 and planar 4:2:2 (three 8-bit planes) to 4-byte RGB: one set of members for each layout,
// differing only in the walk (row pairs sharing a chroma row, or rows with their own).
#include "kernels/planar/planar_walk.h"
#include "kernels/planar/yuv420p_to_rgb.h"
#include "kernels/planar/yuv422p_to_rgb.h"

namespace zav::kernels {
namespace {

using planar::rgb32_order;

template <bool Simd, bool ChromaEveryRow, const yuv_rgb_weights& W, rgb32_order Order>
void convert(const uint8_t* src_y, int y_stride, const uint8_t* src_u, int u_stride, const uint8_t* src_v, int v_stride,
             uint8_t* dst, int dst_stride, int width, int height) {
    const planar::picture_planes p =
        planar::three_plane_picture(src_y, y_stride, src_u, u_stride, src_v, v_stride, dst, dst_stride);
    const planar::rgb32_writer<Order, false> writer{W};
    if constexpr (ChromaEveryRow) {
        const bool packed = planar::packed_422(y_stride, u_stride, v_stride, dst_stride, width, 4);
        planar::convert_422<Simd, planar::planar8_samples>(writer, p, width, height, packed);
    } else {
        planar::convert_420<Simd, planar::planar8_samples>(writer, p, width, height);
    }
}

}  // namespace

#define ZAV_ARGS                                                                                                \
    const uint8_t *src_y, int y_stride, const uint8_t *src_u, int u_stride, const uint8_t *src_v, int v_stride, \
        uint8_t *dst, int dst_stride, int width, int height
#define ZAV_PASS src_y, y_stride, src_u, u_stride, src_v, v_stride, dst, dst_stride, width, height

// The four members, their plain twins and the two selectors of one layout.
#define ZAV_PLANAR_TO_RGB(prefix, every_row)                                                                           \
    ZAV_KERNEL_AND_TWIN(prefix##_bgra_bt709, ZAV_ARGS, ZAV_PASS, convert, every_row, yuv_rgb_bt709, rgb32_order::bgra) \
    ZAV_KERNEL_AND_TWIN(prefix##_bgra_bt601, ZAV_ARGS, ZAV_PASS, convert, every_row, yuv_rgb_bt601, rgb32_order::bgra) \
    ZAV_KERNEL_AND_TWIN(prefix##_rgba_bt709, ZAV_ARGS, ZAV_PASS, convert, every_row, yuv_rgb_bt709, rgb32_order::rgba) \
    ZAV_KERNEL_AND_TWIN(prefix##_rgba_bt601, ZAV_ARGS, ZAV_PASS, convert, every_row, yuv_rgb_bt601, rgb32_order::rgba) \
    ZAV_MATRIX_SELECTOR(prefix##_bgra, ZAV_ARGS, ZAV_PASS)                                                             \
    ZAV_MATRIX_SELECTOR(prefix##_rgba, ZAV_ARGS, ZAV_PASS)

ZAV_PLANAR_TO_RGB(convert_yuv420p_to, false)
ZAV_PLANAR_TO_RGB(convert_yuv422p_to, true)

#undef ZAV_PLANAR_TO_RGB
#undef ZAV_ARGS
#undef ZAV_PASS

}  // namespace zav::kernels

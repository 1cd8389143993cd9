/*
 * Converts UYVY pictures to 4-byte RGB pixels for two byte orders and two matrices. A sink writes
 * the converted pixels of each UYVY pair at byte 8 × pair of the destination, with a fourth byte
 * of 255. The kernel family hands that sink to uyvy_rgb_walk, in plain or vector form, and
 * uyvy_to_pixels_picture runs that family over the picture. The macros below turn each weights and
 * order choice into public names.
 */
#include "kernels/colour_matrix/uyvy_to_rgb32.h"

#include "kernels/colour_matrix/uyvy_rgb_walk.h"

namespace zav::kernels {
namespace {

using namespace colour_matrix_detail;

template <rgb_order Order>
struct rgb32_sink {
    // Start of pair 0. Pair n begins 8 × n bytes on, two pixels of four bytes each, so pair 3
    // starts at byte 24.
    uint8_t* dst;
    void store16(int64_t pair, const rgb8_x16& even, const rgb8_x16& odd) {
        // Every pixel's fourth byte is 255, which is why the A and X layouts share these bytes.
        const uint8x16_t opaque = vdupq_n_u8(255);
        store_rgb_pixels_x32<Order>(dst + 8 * pair, even, odd, opaque, opaque);
    }
#if ZAV_X86_SHUFFLES
    void store32_in_order(int64_t pair, const rgb8_x16 px[2]) {
        const uint8x16_t opaque[2] = {vdupq_n_u8(255), vdupq_n_u8(255)};
        store_rgb_pixels_in_order_x32<Order>(dst + 8 * pair, px, opaque);
    }
#endif
    void store1(int64_t pair, const rgb8& even, const rgb8& odd) {
        // The odd pixel of the pair follows the even one 4 bytes later.
        store_rgb_pixel<Order>(dst + 8 * pair, even, 255);
        store_rgb_pixel<Order>(dst + 8 * pair + 4, odd, 255);
    }
};

template <const yuv_rgb_weights& W, rgb_order Order>
struct uyvy_to_rgb32_kernel {
    static constexpr int dst_pixel_bytes = 4;
    static void plain(const uint8_t* src, uint8_t* dst, int64_t count) {
        rgb32_sink<Order> sink{dst};
        uyvy_rgb_walk<W, false>(src, count, sink);
    }
    template <bool SA, bool DA>
    static void simd(const uint8_t* src, uint8_t* dst, int64_t count) {
        // assume_aligned16 adds the 16-byte hint only in the instances where the dispatcher's side
        // test passed; otherwise the pointer is passed on unchanged.
        rgb32_sink<Order> sink{assume_aligned16<DA>(dst)};
        uyvy_rgb_walk<W, true>(assume_aligned16<SA>(src), count, sink);
    }
};

template <bool Simd, const yuv_rgb_weights& W, rgb_order Order>
void uyvy_to_rgb32_impl(ZAV_PLANE_TO_PLANE_PARAMS) {
    uyvy_to_pixels_picture<Simd, uyvy_to_rgb32_kernel<W, Order>>(ZAV_PLANE_TO_PLANE_ARGS);
}

}  // namespace

#define ZAV_UYVY_TO_RGB32(name, weights, order)                                                                \
    ZAV_KERNEL_AND_TWIN(name, ZAV_PLANE_TO_PLANE_PARAMS, ZAV_PLANE_TO_PLANE_ARGS, uyvy_to_rgb32_impl, weights, \
                        rgb_order::order)
// Each line defines the dispatcher, such as uyvy_to_bgra_bt601, and its plain twin with the _c
// suffix.
ZAV_UYVY_TO_RGB32(uyvy_to_bgra_bt601, yuv_rgb_bt601, bgr)
ZAV_UYVY_TO_RGB32(uyvy_to_bgra_bt709, yuv_rgb_bt709, bgr)
ZAV_UYVY_TO_RGB32(uyvy_to_rgba_bt601, yuv_rgb_bt601, rgb)
ZAV_UYVY_TO_RGB32(uyvy_to_rgba_bt709, yuv_rgb_bt709, rgb)
#undef ZAV_UYVY_TO_RGB32

ZAV_MATRIX_SELECTOR(uyvy_to_bgra, ZAV_PLANE_TO_PLANE_PARAMS, ZAV_PLANE_TO_PLANE_ARGS)
ZAV_MATRIX_SELECTOR(uyvy_to_rgba, ZAV_PLANE_TO_PLANE_PARAMS, ZAV_PLANE_TO_PLANE_ARGS)

// The X formats get the bytes of the A formats.
ZAV_KERNEL_ALIAS(uyvy_to_bgrx_bt601, uyvy_to_bgra_bt601, ZAV_PLANE_TO_PLANE_PARAMS, ZAV_PLANE_TO_PLANE_ARGS)
ZAV_KERNEL_ALIAS(uyvy_to_bgrx_bt709, uyvy_to_bgra_bt709, ZAV_PLANE_TO_PLANE_PARAMS, ZAV_PLANE_TO_PLANE_ARGS)
ZAV_KERNEL_ALIAS(uyvy_to_rgbx_bt601, uyvy_to_rgba_bt601, ZAV_PLANE_TO_PLANE_PARAMS, ZAV_PLANE_TO_PLANE_ARGS)
ZAV_KERNEL_ALIAS(uyvy_to_rgbx_bt709, uyvy_to_rgba_bt709, ZAV_PLANE_TO_PLANE_PARAMS, ZAV_PLANE_TO_PLANE_ARGS)
ZAV_MATRIX_SELECTOR(uyvy_to_bgrx, ZAV_PLANE_TO_PLANE_PARAMS, ZAV_PLANE_TO_PLANE_ARGS)
ZAV_MATRIX_SELECTOR(uyvy_to_rgbx, ZAV_PLANE_TO_PLANE_PARAMS, ZAV_PLANE_TO_PLANE_ARGS)

}  // namespace zav::kernels

/*
 * Converts a UYVY plane plus a separate 8-bit alpha plane into 4-byte RGB pixels whose fourth byte
 * is that pixel's alpha. uyva_to_rgb32_impl decides whether the picture is one packed run, and
 * dispatch_picture then calls the kernel once per run with the UYVY, alpha and destination
 * pointers. The kernel wraps the alpha and destination pointers in a sink and passes it to
 * uyvy_rgb_walk. The walk converts pairs and calls store16, store32_in_order or store1 with a pair
 * index. The sink turns that index into byte offsets in both of its planes.
 */
#include "kernels/colour_matrix/uyva_to_rgb32.h"

#include "kernels/colour_matrix/uyvy_rgb_walk.h"

namespace zav::kernels {
namespace {

using namespace colour_matrix_detail;

// Pair i covers pixels 2i and 2i+1. It maps to UYVY bytes 4i, alpha bytes 2i and destination bytes
// 8i.
template <rgb_order Order>
struct rgba_with_alpha_sink {
    const uint8_t* alpha;
    uint8_t* dst;
    void store16(int64_t pair, const rgb8_x16& even, const rgb8_x16& odd) {
        // For pair 16 the alpha bytes are 32..63. They are loaded as two vectors that line up with
        // the pixel order produced by zipping the even and odd pixels.
        const uint8_t* a = alpha + 2 * pair;  // 32 alpha bytes, already in pixel order
        store_rgb_pixels_x32<Order>(dst + 8 * pair, even, odd, vld1q_u8(a), vld1q_u8(a + 16));
    }
#if ZAV_X86_SHUFFLES
    void store32_in_order(int64_t pair, const rgb8_x16 px[2]) {
        const uint8_t* a = alpha + 2 * pair;
        const uint8x16_t fourth[2] = {vld1q_u8(a), vld1q_u8(a + 16)};
        store_rgb_pixels_in_order_x32<Order>(dst + 8 * pair, px, fourth);
    }
#endif
    void store1(int64_t pair, const rgb8& even, const rgb8& odd) {
        // The even pixel of pair i takes alpha[2i]. The odd pixel is stored 4 bytes later and
        // takes alpha[2i+1].
        store_rgb_pixel<Order>(dst + 8 * pair, even, alpha[2 * pair]);
        store_rgb_pixel<Order>(dst + 8 * pair + 4, odd, alpha[2 * pair + 1]);
    }
};

// The UYVY plane and the alpha plane are both sources.
template <const yuv_rgb_weights& W, rgb_order Order>
struct uyva_to_rgb32_kernel {
    static void plain(const uint8_t* src, const uint8_t* alpha, uint8_t* dst, int64_t count) {
        rgba_with_alpha_sink<Order> sink{alpha, dst};
        uyvy_rgb_walk<W, false>(src, count, sink);
    }
    template <bool SA, bool DA>
    static void simd(const uint8_t* src, const uint8_t* alpha, uint8_t* dst, int64_t count) {
        // The alpha pointer takes the source flag SA, as the UYVY pointer does.
        rgba_with_alpha_sink<Order> sink{assume_aligned16<SA>(alpha), assume_aligned16<DA>(dst)};
        uyvy_rgb_walk<W, true>(assume_aligned16<SA>(src), count, sink);
    }
};

template <bool Simd, const yuv_rgb_weights& W, rgb_order Order>
void uyva_to_rgb32_impl(const uint8_t* src, int src_stride, const uint8_t* alpha, int alpha_stride, uint8_t* dst,
                        int dst_stride, int width, int height) {
    // The picture is packed only for an even width with every stride at its packed value: 2 x
    // width for UYVY, width for alpha and 4 x width for the destination. For width 8 these are 16,
    // 8 and 32.
    const bool packed = uyvy_run_is_packed(
        width, stride_is(alpha_stride, width) && stride_is(dst_stride, 4 * static_cast<int64_t>(width)), src_stride);
    dispatch_picture(std::array{src_plane{src, src_stride}, src_plane{alpha, alpha_stride}},
                     std::array{dst_plane{dst, dst_stride}}, width, height, packed,
                     [](auto sa, auto da, const auto& s, const auto& d, int64_t count) {
                         // s[0] is the UYVY plane and s[1] the alpha plane, in the order of the
                         // source array above.
                         call_kernel<Simd, uyva_to_rgb32_kernel<W, Order>>(sa, da, s[0], s[1], d[0], count);
                     });
}

}  // namespace

#define ZAV_UYVA_PARAMS                                                                                       \
    const uint8_t *src, int src_stride, const uint8_t *alpha, int alpha_stride, uint8_t *dst, int dst_stride, \
        int width, int height
#define ZAV_UYVA_ARGS src, src_stride, alpha, alpha_stride, dst, dst_stride, width, height

#define ZAV_UYVA_TO_RGB32(name, weights, order) \
    ZAV_KERNEL_AND_TWIN(name, ZAV_UYVA_PARAMS, ZAV_UYVA_ARGS, uyva_to_rgb32_impl, weights, rgb_order::order)

ZAV_UYVA_TO_RGB32(uyva_to_bgra_bt601, yuv_rgb_bt601, bgr)
ZAV_UYVA_TO_RGB32(uyva_to_bgra_bt709, yuv_rgb_bt709, bgr)
ZAV_UYVA_TO_RGB32(uyva_to_rgba_bt601, yuv_rgb_bt601, rgb)
ZAV_UYVA_TO_RGB32(uyva_to_rgba_bt709, yuv_rgb_bt709, rgb)
ZAV_MATRIX_SELECTOR(uyva_to_bgra, ZAV_UYVA_PARAMS, ZAV_UYVA_ARGS)
ZAV_MATRIX_SELECTOR(uyva_to_rgba, ZAV_UYVA_PARAMS, ZAV_UYVA_ARGS)

#undef ZAV_UYVA_TO_RGB32
#undef ZAV_UYVA_PARAMS
#undef ZAV_UYVA_ARGS

}  // namespace zav::kernels

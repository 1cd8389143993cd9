#include "kernels/colour_matrix/uyva_to_rgb32.h"

#include "kernels/colour_matrix/uyvy_rgb_walk.h"

namespace zav::kernels {
namespace {

using namespace colour_matrix_detail;

template <rgb_order Order>
struct rgba_with_alpha_sink {
    const uint8_t* alpha;
    uint8_t* dst;
    void store16(int64_t pair, const rgb8_x16& even, const rgb8_x16& odd) {
        const uint8_t* a = alpha + 2 * pair;  // 32 alpha bytes, already in pixel order
        store_rgb_pixels_x32<Order>(dst + 8 * pair, even, odd, vld1q_u8(a), vld1q_u8(a + 16));
    }
    void store1(int64_t pair, const rgb8& even, const rgb8& odd) {
        store_rgb_pixel<Order>(dst + 8 * pair, even, alpha[2 * pair]);
        store_rgb_pixel<Order>(dst + 8 * pair + 4, odd, alpha[2 * pair + 1]);
    }
};

template <const yuv_rgb_weights& W, rgb_order Order, bool Vector>
void uyva_to_rgb32_run(const uint8_t* src, const uint8_t* alpha, uint8_t* dst, int64_t count) {
    rgba_with_alpha_sink<Order> sink{alpha, dst};
    uyvy_rgb_walk<W, Vector>(src, count, sink);
}

template <bool SrcAligned, bool DstAligned>
void uyva_to_bgra_bt601_kernel(const uint8_t* src, const uint8_t* alpha, uint8_t* dst, int64_t count) {
    uyva_to_rgb32_run<yuv_rgb_bt601, rgb_order::bgr, true>(assume_aligned16<SrcAligned>(src),
                                                           assume_aligned16<SrcAligned>(alpha),
                                                           assume_aligned16<DstAligned>(dst), count);
}
template <bool SrcAligned, bool DstAligned>
void uyva_to_bgra_bt709_kernel(const uint8_t* src, const uint8_t* alpha, uint8_t* dst, int64_t count) {
    uyva_to_rgb32_run<yuv_rgb_bt709, rgb_order::bgr, true>(assume_aligned16<SrcAligned>(src),
                                                           assume_aligned16<SrcAligned>(alpha),
                                                           assume_aligned16<DstAligned>(dst), count);
}
template <bool SrcAligned, bool DstAligned>
void uyva_to_rgba_bt601_kernel(const uint8_t* src, const uint8_t* alpha, uint8_t* dst, int64_t count) {
    uyva_to_rgb32_run<yuv_rgb_bt601, rgb_order::rgb, true>(assume_aligned16<SrcAligned>(src),
                                                           assume_aligned16<SrcAligned>(alpha),
                                                           assume_aligned16<DstAligned>(dst), count);
}
template <bool SrcAligned, bool DstAligned>
void uyva_to_rgba_bt709_kernel(const uint8_t* src, const uint8_t* alpha, uint8_t* dst, int64_t count) {
    uyva_to_rgb32_run<yuv_rgb_bt709, rgb_order::rgb, true>(assume_aligned16<SrcAligned>(src),
                                                           assume_aligned16<SrcAligned>(alpha),
                                                           assume_aligned16<DstAligned>(dst), count);
}

template <typename Kernel>
void uyva_to_rgb32_picture(const uint8_t* src, int src_stride, const uint8_t* alpha, int alpha_stride, uint8_t* dst,
                           int dst_stride, int width, int height, Kernel kernel) {
    const bool packed = uyvy_run_is_packed(
        width, stride_is(alpha_stride, width) && stride_is(dst_stride, 4 * static_cast<int64_t>(width)), src_stride);
    dispatch_picture(std::array{src_plane{src, src_stride}, src_plane{alpha, alpha_stride}},
                     std::array{dst_plane{dst, dst_stride}}, width, height, packed,
                     [&](auto sa, auto da, const auto& s, const auto& d, int64_t count) {
                         kernel(sa, da, s[0], s[1], d[0], count);
                     });
}

}  // namespace

#define ZAV_UYVA_DISPATCHER(name, kernel_call)                                                           \
    void name(const uint8_t* src, int src_stride, const uint8_t* alpha, int alpha_stride, uint8_t* dst,  \
              int dst_stride, int width, int height) {                                                   \
        uyva_to_rgb32_picture(src, src_stride, alpha, alpha_stride, dst, dst_stride, width, height,      \
                              [](auto sa, auto da, auto s, auto a, auto d, int64_t n) { kernel_call; }); \
    }

ZAV_UYVA_DISPATCHER(uyva_to_bgra_bt601,
                    (uyva_to_bgra_bt601_kernel<decltype(sa)::value, decltype(da)::value>(s, a, d, n)))
ZAV_UYVA_DISPATCHER(uyva_to_bgra_bt709,
                    (uyva_to_bgra_bt709_kernel<decltype(sa)::value, decltype(da)::value>(s, a, d, n)))
ZAV_UYVA_DISPATCHER(uyva_to_rgba_bt601,
                    (uyva_to_rgba_bt601_kernel<decltype(sa)::value, decltype(da)::value>(s, a, d, n)))
ZAV_UYVA_DISPATCHER(uyva_to_rgba_bt709,
                    (uyva_to_rgba_bt709_kernel<decltype(sa)::value, decltype(da)::value>(s, a, d, n)))
ZAV_UYVA_DISPATCHER(uyva_to_bgra_bt601_c,
                    ((void)sa, (void)da, uyva_to_rgb32_run<yuv_rgb_bt601, rgb_order::bgr, false>(s, a, d, n)))
ZAV_UYVA_DISPATCHER(uyva_to_bgra_bt709_c,
                    ((void)sa, (void)da, uyva_to_rgb32_run<yuv_rgb_bt709, rgb_order::bgr, false>(s, a, d, n)))
ZAV_UYVA_DISPATCHER(uyva_to_rgba_bt601_c,
                    ((void)sa, (void)da, uyva_to_rgb32_run<yuv_rgb_bt601, rgb_order::rgb, false>(s, a, d, n)))
ZAV_UYVA_DISPATCHER(uyva_to_rgba_bt709_c,
                    ((void)sa, (void)da, uyva_to_rgb32_run<yuv_rgb_bt709, rgb_order::rgb, false>(s, a, d, n)))
#undef ZAV_UYVA_DISPATCHER

void uyva_to_bgra(const uint8_t* src, int src_stride, const uint8_t* alpha, int alpha_stride, uint8_t* dst,
                  int dst_stride, int width, int height, int matrix) {
    if (matrix == 601) {
        uyva_to_bgra_bt601(src, src_stride, alpha, alpha_stride, dst, dst_stride, width, height);
    } else {
        uyva_to_bgra_bt709(src, src_stride, alpha, alpha_stride, dst, dst_stride, width, height);
    }
}
void uyva_to_rgba(const uint8_t* src, int src_stride, const uint8_t* alpha, int alpha_stride, uint8_t* dst,
                  int dst_stride, int width, int height, int matrix) {
    if (matrix == 601) {
        uyva_to_rgba_bt601(src, src_stride, alpha, alpha_stride, dst, dst_stride, width, height);
    } else {
        uyva_to_rgba_bt709(src, src_stride, alpha, alpha_stride, dst, dst_stride, width, height);
    }
}

}  // namespace zav::kernels

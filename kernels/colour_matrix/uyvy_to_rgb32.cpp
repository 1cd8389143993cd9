#include "kernels/colour_matrix/uyvy_to_rgb32.h"

#include "kernels/colour_matrix/uyvy_rgb_walk.h"

namespace zav::kernels {
namespace {

using namespace colour_matrix_detail;

template <rgb_order Order>
struct rgb32_sink {
    uint8_t* dst;
    void store16(int64_t pair, const rgb8_x16& even, const rgb8_x16& odd) {
        const uint8x16_t opaque = vdupq_n_u8(255);
        store_rgb_pixels_x32<Order>(dst + 8 * pair, even, odd, opaque, opaque);
    }
    void store1(int64_t pair, const rgb8& even, const rgb8& odd) {
        store_rgb_pixel<Order>(dst + 8 * pair, even, 255);
        store_rgb_pixel<Order>(dst + 8 * pair + 4, odd, 255);
    }
};

template <const yuv_rgb_weights& W, rgb_order Order, bool Vector>
void uyvy_to_rgb32_run(const uint8_t* src, uint8_t* dst, int64_t count) {
    rgb32_sink<Order> sink{dst};
    uyvy_rgb_walk<W, Vector>(src, count, sink);
}

// The row kernels, each in four alignment instances that share one body.
template <bool SrcAligned, bool DstAligned>
void uyvy_to_bgra_bt601_kernel(const uint8_t* src, uint8_t* dst, int64_t count) {
    uyvy_to_rgb32_run<yuv_rgb_bt601, rgb_order::bgr, true>(assume_aligned16<SrcAligned>(src),
                                                           assume_aligned16<DstAligned>(dst), count);
}
template <bool SrcAligned, bool DstAligned>
void uyvy_to_bgra_bt709_kernel(const uint8_t* src, uint8_t* dst, int64_t count) {
    uyvy_to_rgb32_run<yuv_rgb_bt709, rgb_order::bgr, true>(assume_aligned16<SrcAligned>(src),
                                                           assume_aligned16<DstAligned>(dst), count);
}
template <bool SrcAligned, bool DstAligned>
void uyvy_to_rgba_bt601_kernel(const uint8_t* src, uint8_t* dst, int64_t count) {
    uyvy_to_rgb32_run<yuv_rgb_bt601, rgb_order::rgb, true>(assume_aligned16<SrcAligned>(src),
                                                           assume_aligned16<DstAligned>(dst), count);
}
template <bool SrcAligned, bool DstAligned>
void uyvy_to_rgba_bt709_kernel(const uint8_t* src, uint8_t* dst, int64_t count) {
    uyvy_to_rgb32_run<yuv_rgb_bt709, rgb_order::rgb, true>(assume_aligned16<SrcAligned>(src),
                                                           assume_aligned16<DstAligned>(dst), count);
}

// Kernel is a callable template taking the two alignment constants, then (src, dst, count).

}  // namespace

void uyvy_to_bgra_bt601(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height) {
    uyvy_to_pixels_picture(src, src_stride, dst, dst_stride, width, height, 4,
                           [](auto sa, auto da, auto s, auto d, int64_t n) {
                               uyvy_to_bgra_bt601_kernel<decltype(sa)::value, decltype(da)::value>(s, d, n);
                           });
}
void uyvy_to_bgra_bt709(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height) {
    uyvy_to_pixels_picture(src, src_stride, dst, dst_stride, width, height, 4,
                           [](auto sa, auto da, auto s, auto d, int64_t n) {
                               uyvy_to_bgra_bt709_kernel<decltype(sa)::value, decltype(da)::value>(s, d, n);
                           });
}
void uyvy_to_rgba_bt601(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height) {
    uyvy_to_pixels_picture(src, src_stride, dst, dst_stride, width, height, 4,
                           [](auto sa, auto da, auto s, auto d, int64_t n) {
                               uyvy_to_rgba_bt601_kernel<decltype(sa)::value, decltype(da)::value>(s, d, n);
                           });
}
void uyvy_to_rgba_bt709(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height) {
    uyvy_to_pixels_picture(src, src_stride, dst, dst_stride, width, height, 4,
                           [](auto sa, auto da, auto s, auto d, int64_t n) {
                               uyvy_to_rgba_bt709_kernel<decltype(sa)::value, decltype(da)::value>(s, d, n);
                           });
}

void uyvy_to_bgra_bt601_c(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height) {
    uyvy_to_pixels_picture(src, src_stride, dst, dst_stride, width, height, 4,
                           [](auto, auto, auto s, auto d, int64_t n) {
                               uyvy_to_rgb32_run<yuv_rgb_bt601, rgb_order::bgr, false>(s, d, n);
                           });
}
void uyvy_to_bgra_bt709_c(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height) {
    uyvy_to_pixels_picture(src, src_stride, dst, dst_stride, width, height, 4,
                           [](auto, auto, auto s, auto d, int64_t n) {
                               uyvy_to_rgb32_run<yuv_rgb_bt709, rgb_order::bgr, false>(s, d, n);
                           });
}
void uyvy_to_rgba_bt601_c(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height) {
    uyvy_to_pixels_picture(src, src_stride, dst, dst_stride, width, height, 4,
                           [](auto, auto, auto s, auto d, int64_t n) {
                               uyvy_to_rgb32_run<yuv_rgb_bt601, rgb_order::rgb, false>(s, d, n);
                           });
}
void uyvy_to_rgba_bt709_c(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height) {
    uyvy_to_pixels_picture(src, src_stride, dst, dst_stride, width, height, 4,
                           [](auto, auto, auto s, auto d, int64_t n) {
                               uyvy_to_rgb32_run<yuv_rgb_bt709, rgb_order::rgb, false>(s, d, n);
                           });
}

void uyvy_to_bgra(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height, int matrix) {
    if (matrix == 601) {
        uyvy_to_bgra_bt601(src, src_stride, dst, dst_stride, width, height);
    } else {
        uyvy_to_bgra_bt709(src, src_stride, dst, dst_stride, width, height);
    }
}
void uyvy_to_rgba(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height, int matrix) {
    if (matrix == 601) {
        uyvy_to_rgba_bt601(src, src_stride, dst, dst_stride, width, height);
    } else {
        uyvy_to_rgba_bt709(src, src_stride, dst, dst_stride, width, height);
    }
}

void uyvy_to_bgrx(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height, int matrix) {
    uyvy_to_bgra(src, src_stride, dst, dst_stride, width, height, matrix);
}
void uyvy_to_bgrx_bt601(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height) {
    uyvy_to_bgra_bt601(src, src_stride, dst, dst_stride, width, height);
}
void uyvy_to_bgrx_bt709(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height) {
    uyvy_to_bgra_bt709(src, src_stride, dst, dst_stride, width, height);
}
void uyvy_to_rgbx(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height, int matrix) {
    uyvy_to_rgba(src, src_stride, dst, dst_stride, width, height, matrix);
}
void uyvy_to_rgbx_bt601(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height) {
    uyvy_to_rgba_bt601(src, src_stride, dst, dst_stride, width, height);
}
void uyvy_to_rgbx_bt709(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height) {
    uyvy_to_rgba_bt709(src, src_stride, dst, dst_stride, width, height);
}

}  // namespace zav::kernels

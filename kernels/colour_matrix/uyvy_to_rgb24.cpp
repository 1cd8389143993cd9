#include "kernels/colour_matrix/uyvy_to_rgb24.h"

#include "kernels/colour_matrix/uyvy_rgb_walk.h"
#include "kernels/kernel_conventions.h"

namespace zav::kernels {
namespace {

using colour_matrix_detail::uyvy_to_pixels_picture;

// Channel = (y * Y + u * U + v * V + offset) >> 8, the 16 and 128 offsets of the inputs folded into
// `offset`.
struct rgb24_channel {
    int32_t y, u, v, offset;
};
struct rgb24_weights {
    rgb24_channel b, g, r;
};

// BT.709 weighs luma with 299 in blue, 298 elsewhere.
constexpr rgb24_weights rgb24_bt601{{298, 517, 0, -70635}, {298, -99, -207, 34680}, {298, 0, 409, -56865}};
constexpr rgb24_weights rgb24_bt709{{299, 541, 0, -73695}, {298, -54, -136, 19635}, {298, 0, 459, -63240}};

constexpr uint8_t channel(const rgb24_channel& c, int32_t y, int32_t u, int32_t v) {
    const int32_t x = (c.y * y + c.u * u + c.v * v + c.offset) >> 8;
    return x < 0 ? uint8_t{0} : x > 255 ? uint8_t{255} : static_cast<uint8_t>(x);
}

// Scalar only: the four alignment instances are the plain body with the alignment hints.
template <const rgb24_weights& W>
struct uyvy_to_rgb24_kernel {
    static constexpr int dst_pixel_bytes = 3;
    static void plain(const uint8_t* src, uint8_t* dst, int64_t count) {
        if (count <= 0) return;
        // Whole pairs only: an odd count leaves its last pixel unwritten, as the 6-bit conversions do.
        for (int64_t i = 0, pairs = count / 2; i < pairs; ++i) {
            const uint8_t* s = src + 4 * i;
            uint8_t* d = dst + 6 * i;
            const int32_t u = s[0], y0 = s[1], v = s[2], y1 = s[3];
            d[0] = channel(W.b, y0, u, v);
            d[1] = channel(W.g, y0, u, v);
            d[2] = channel(W.r, y0, u, v);
            d[3] = channel(W.b, y1, u, v);
            d[4] = channel(W.g, y1, u, v);
            d[5] = channel(W.r, y1, u, v);
        }
    }
    template <bool SA, bool DA>
    static void simd(const uint8_t* src, uint8_t* dst, int64_t count) {
        plain(assume_aligned16<SA>(src), assume_aligned16<DA>(dst), count);
    }
};

template <bool Simd, const rgb24_weights& W>
void uyvy_to_rgb24_impl(ZAV_PLANE_TO_PLANE_PARAMS) {
    uyvy_to_pixels_picture<Simd, uyvy_to_rgb24_kernel<W>>(ZAV_PLANE_TO_PLANE_ARGS);
}

}  // namespace

ZAV_KERNEL(uyvy_to_rgb24_bt601, ZAV_PLANE_TO_PLANE_PARAMS, ZAV_PLANE_TO_PLANE_ARGS, uyvy_to_rgb24_impl, rgb24_bt601)
ZAV_KERNEL(uyvy_to_rgb24_bt709, ZAV_PLANE_TO_PLANE_PARAMS, ZAV_PLANE_TO_PLANE_ARGS, uyvy_to_rgb24_impl, rgb24_bt709)
ZAV_MATRIX_SELECTOR(uyvy_to_rgb24, ZAV_PLANE_TO_PLANE_PARAMS, ZAV_PLANE_TO_PLANE_ARGS)

}  // namespace zav::kernels

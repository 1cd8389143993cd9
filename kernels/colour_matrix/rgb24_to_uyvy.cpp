/*
 * Converts 3-byte pixels to UYVY two at a time: the picture helper picks one run or row-by-row
 * runs, and each run goes to the scalar body, reached through the alignment-hinted instances when
 * Simd is set.
 */
#include "kernels/colour_matrix/rgb24_to_uyvy.h"

#include <array>

#include "kernels/kernel_conventions.h"

namespace zav::kernels {
namespace {

// Scalar only: the four alignment instances are the plain body with the alignment hints.
struct rgb24_to_uyvy_kernel {
    static void plain(const uint8_t* src, uint8_t* dst, int64_t count) {
        // count / 2 pairs: a count of 5 gives 2 pairs, leaving the fifth pixel unread and its
        // bytes unwritten.
        for (int64_t i = 0, pairs = count / 2; i < pairs; ++i) {
            const uint8_t* p = src + 6 * i;
            uint8_t* d = dst + 4 * i;
            const int32_t b0 = p[0], g0 = p[1], r0 = p[2], b1 = p[3], g1 = p[4], r1 = p[5];
            // The shift floors negative sums: B=0, G=255, R=0 gives (-22185 >> 8) + 128 = -87 +
            // 128 = 41.
            d[0] = static_cast<uint8_t>(((112 * b0 - 87 * g0 - 26 * r0) >> 8) + 128);
            d[1] = static_cast<uint8_t>(((16 * b0 + 157 * g0 + 47 * r0) >> 8) + 16);
            d[2] = static_cast<uint8_t>(((112 * r1 - 102 * g1 - 10 * b1) >> 8) + 128);
            d[3] = static_cast<uint8_t>(((16 * b1 + 157 * g1 + 47 * r1) >> 8) + 16);
        }
    }
    template <bool SA, bool DA>
    static void simd(const uint8_t* src, uint8_t* dst, int64_t count) {
        plain(assume_aligned16<SA>(src), assume_aligned16<DA>(dst), count);
    }
};

template <bool Simd>
void rgb24_to_uyvy_impl(ZAV_PLANE_TO_PLANE_PARAMS) {
    // An even width is needed for one run, since otherwise a pair would straddle two rows.
    const bool packed = width % 2 == 0 && stride_is(src_stride, 3 * static_cast<int64_t>(width)) &&
                        stride_is(dst_stride, 2 * static_cast<int64_t>(width));
    dispatch_picture(std::array{src_plane{src, src_stride}}, std::array{dst_plane{dst, dst_stride}}, width, height,
                     packed, [](auto sa, auto da, const auto& s, const auto& d, int64_t count) {
                         call_kernel<Simd, rgb24_to_uyvy_kernel>(sa, da, s[0], d[0], count);
                     });
}

}  // namespace

ZAV_KERNEL(rgb24_to_uyvy_bt709, ZAV_PLANE_TO_PLANE_PARAMS, ZAV_PLANE_TO_PLANE_ARGS, rgb24_to_uyvy_impl)
ZAV_KERNEL_ALIAS(bgr_to_uyvy_bt709, rgb24_to_uyvy_bt709, ZAV_PLANE_TO_PLANE_PARAMS, ZAV_PLANE_TO_PLANE_ARGS)

}  // namespace zav::kernels

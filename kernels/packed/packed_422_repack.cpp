#include "kernels/packed/packed_422_repack.h"

#include "kernels/neon.h"
#include "kernels/packed/byte_swap16.h"
#include "kernels/packed/kernel_conventions.h"

namespace zav::kernels {
namespace {

// The byte swap needs no alignment hint: all four instances share one body.
template <typename Swap>
void swap_picture(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height, Swap swap) {
    const int64_t row = 2 * static_cast<int64_t>(width);
    dispatch_picture(std::array{src_plane{src, src_stride}}, std::array{dst_plane{dst, dst_stride}}, width, height,
                     stride_is(src_stride, row) && stride_is(dst_stride, row),
                     [&](auto, auto, const auto& s, const auto& d, int64_t count) {
                         swap(s[0], d[0], static_cast<size_t>(count));
                     });
}

}  // namespace

void uyvy_yuy2_swap(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height) {
    swap_picture(src, src_stride, dst, dst_stride, width, height, swap_bytes16);
}
void uyvy_yuy2_swap_c(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height) {
    swap_picture(src, src_stride, dst, dst_stride, width, height, swap_bytes16_c);
}

void yuy2_to_uyvy(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height) {
    uyvy_yuy2_swap(src, src_stride, dst, dst_stride, width, height);
}
void yuy2_to_uyvy_c(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height) {
    uyvy_yuy2_swap_c(src, src_stride, dst, dst_stride, width, height);
}

}  // namespace zav::kernels

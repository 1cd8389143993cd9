// The run walk shared by the UYVY-to-RGB kernel families (4-byte, planar and with an alpha plane), and the
// dispatch of their pictures.
//
// A run of `count` pixels holds count / 2 UYVY pairs; with an odd count the last pixel is neither read
// nor written. With Vector set, pairs go 16 at a time (32 pixels, 64 source bytes) through Advanced SIMD
// while 16 remain, then one at a time; without it every pair takes the one-at-a-time path, which makes
// the plain twin of a conversion. Both paths write the same bytes, so where the vector part ends never
// shows in the output.
#pragma once

#include <array>
#include <cstdint>

#include "kernels/colour_matrix/yuv_rgb_arithmetic.h"
#include "kernels/kernel_conventions.h"
#include "kernels/neon.h"

namespace zav::kernels::colour_matrix_detail {

// A sink stores converted pairs: store16(pair, even pixels, odd pixels) for 16 pairs from `pair` on,
// store1(pair, even pixel, odd pixel) for one. On x86 a sink may also take the 32 pixels in pixel order,
// store32_in_order(pair, pixels 0..15 and 16..31), which spares the split into even and odd pixels.
template <const yuv_rgb_weights& W, bool Vector, typename Sink>
inline void uyvy_rgb_walk(const uint8_t* src, int64_t count, Sink& sink) {
    if (count < 2) return;
    const int64_t pairs = count / 2;
    int64_t i = 0;
#if ZAV_X86_SHUFFLES
    if constexpr (Vector && requires(rgb8_x16 px[2]) { sink.store32_in_order(int64_t{0}, px); }) {
        for (; pairs - i >= 16; i += 16) {
            rgb8_x16 px[2];
            yuv_rgb_uyvy_pixels_x32(W, src + 4 * i, px);
            sink.store32_in_order(i, px);
        }
    }
#endif
    if constexpr (Vector) {
        for (; pairs - i >= 16; i += 16) {
            const uint8x16x4_t s = zav_vld4q_u8(src + 4 * i);  // U, Y0, V, Y1 of 16 pairs
            const yuv_rgb_chroma_x16 c = yuv_rgb_chroma_terms_x16(W, s.val[0], s.val[2]);
            sink.store16(i, yuv_rgb_pixels_x16(c, s.val[1]), yuv_rgb_pixels_x16(c, s.val[3]));
        }
    }
    for (; i < pairs; ++i) {
        const uint8_t* p = src + 4 * i;
        const yuv_rgb_chroma c = yuv_rgb_chroma_terms(W, p[0], p[2]);
        sink.store1(i, yuv_rgb_pixel(c, p[1]), yuv_rgb_pixel(c, p[3]));
    }
}

// Byte order of a 4-byte RGB pixel.
enum class rgb_order { bgr, rgb };

template <rgb_order Order>
inline void store_rgb_pixel(uint8_t* d, const rgb8& p, uint8_t fourth) {
    d[0] = Order == rgb_order::bgr ? p.b : p.r;
    d[1] = p.g;
    d[2] = Order == rgb_order::bgr ? p.r : p.b;
    d[3] = fourth;
}

// Stores 32 pixels (16 even, 16 odd) as 128 bytes; `fourth` holds the fourth byte of each pixel in
// pixel order.
template <rgb_order Order>
inline void store_rgb_pixels_x32(uint8_t* d, const rgb8_x16& even, const rgb8_x16& odd, uint8x16_t fourth_lo,
                                 uint8x16_t fourth_hi) {
    const uint8x16x2_t r = vzipq_u8(even.r, odd.r);
    const uint8x16x2_t g = vzipq_u8(even.g, odd.g);
    const uint8x16x2_t b = vzipq_u8(even.b, odd.b);
    const uint8x16x2_t first = Order == rgb_order::bgr ? b : r;
    const uint8x16x2_t third = Order == rgb_order::bgr ? r : b;
    const uint8x16x4_t lo = {{first.val[0], g.val[0], third.val[0], fourth_lo}};
    const uint8x16x4_t hi = {{first.val[1], g.val[1], third.val[1], fourth_hi}};
    zav_vst4q_u8(d, lo);
    zav_vst4q_u8(d + 64, hi);
}

#if ZAV_X86_SHUFFLES
// Stores 32 pixels given in pixel order (px[0] pixels 0..15) as 128 bytes; fourth[h] holds the fourth
// byte of each pixel of px[h].
template <rgb_order Order>
inline void store_rgb_pixels_in_order_x32(uint8_t* d, const rgb8_x16 px[2], const uint8x16_t fourth[2]) {
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
        const uint8x16x4_t v = {{Order == rgb_order::bgr ? px[h].b : px[h].r, px[h].g,
                                 Order == rgb_order::bgr ? px[h].r : px[h].b, fourth[h]}};
        zav_vst4q_u8(d + 64 * h, v);
    }
}
#endif

// The frame's choice between one kernel call and one per row for a conversion whose source is UYVY:
// one call when the rows are packed, but only for an even width, so no row starts in the middle of a
// UYVY pair.
inline bool uyvy_run_is_packed(int width, bool other_strides_packed, int uyvy_stride) {
    return width % 2 == 0 && other_strides_packed && stride_is(uyvy_stride, 2 * static_cast<int64_t>(width));
}

// A UYVY picture into one plane of Family::dst_pixel_bytes-byte pixels, through the family's
// plain(src, dst, count) or simd<SA, DA>(src, dst, count).
template <bool Simd, typename Family>
inline void uyvy_to_pixels_picture(ZAV_PLANE_TO_PLANE_PARAMS) {
    const bool packed =
        uyvy_run_is_packed(width, stride_is(dst_stride, int64_t{Family::dst_pixel_bytes} * width), src_stride);
    dispatch_picture(std::array{src_plane{src, src_stride}}, std::array{dst_plane{dst, dst_stride}}, width, height,
                     packed, [](auto sa, auto da, const auto& s, const auto& d, int64_t count) {
                         call_kernel<Simd, Family>(sa, da, s[0], d[0], count);
                     });
}

}  // namespace zav::kernels::colour_matrix_detail

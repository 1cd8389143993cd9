/*
 * Converts UYVY into three separate R, G and B byte planes that share one stride.
 * uyvy_to_planar_rgb_impl chooses between one packed run and one run per row, and passes the three
 * destination planes to dispatch_picture. Each run goes through the kernel into uyvy_rgb_walk, and
 * planar_rgb_sink stores the converted pairs. The sink writes each channel of pair i at offset 2i
 * in its own plane.
 */
#include "kernels/colour_matrix/uyvy_to_planar_rgb.h"

#include "kernels/colour_matrix/uyvy_rgb_walk.h"

namespace zav::kernels {
namespace {

using namespace colour_matrix_detail;

// The sink has no store32_in_order member, so the walk uses only store16 and store1 with it, even
// on x86.
struct planar_rgb_sink {
    uint8_t *r, *g, *b;
    static void store_x32(uint8_t* d, uint8x16_t even, uint8x16_t odd) {
        // Zipping 16 even and 16 odd values gives 32 values in pixel order: even[0], odd[0],
        // even[1] and so on.
        const uint8x16x2_t z = vzipq_u8(even, odd);
        zav_vst1q_u8_x2(d, z.val[0], z.val[1]);
    }
    void store16(int64_t pair, const rgb8_x16& even, const rgb8_x16& odd) {
        store_x32(r + 2 * pair, even.r, odd.r);
        store_x32(g + 2 * pair, even.g, odd.g);
        store_x32(b + 2 * pair, even.b, odd.b);
    }
    void store1(int64_t pair, const rgb8& even, const rgb8& odd) {
        r[2 * pair] = even.r;
        r[2 * pair + 1] = odd.r;
        g[2 * pair] = even.g;
        g[2 * pair + 1] = odd.g;
        b[2 * pair] = even.b;
        b[2 * pair + 1] = odd.b;
    }
};

// The three colour planes form the destination side.
template <const yuv_rgb_weights& W>
struct uyvy_to_planar_rgb_kernel {
    static void plain(const uint8_t* src, uint8_t* dst_r, uint8_t* dst_g, uint8_t* dst_b, int64_t count) {
        planar_rgb_sink sink{dst_r, dst_g, dst_b};
        uyvy_rgb_walk<W, false>(src, count, sink);
    }
    template <bool SA, bool DA>
    static void simd(const uint8_t* src, uint8_t* dst_r, uint8_t* dst_g, uint8_t* dst_b, int64_t count) {
        // All three colour planes take the same destination flag DA.
        planar_rgb_sink sink{assume_aligned16<DA>(dst_r), assume_aligned16<DA>(dst_g), assume_aligned16<DA>(dst_b)};
        uyvy_rgb_walk<W, true>(assume_aligned16<SA>(src), count, sink);
    }
};

template <bool Simd, const yuv_rgb_weights& W>
void uyvy_to_planar_rgb_impl(const uint8_t* src, int src_stride, uint8_t* dst_r, uint8_t* dst_g, uint8_t* dst_b,
                             int rgb_stride, int width, int height) {
    // rgb_stride is compared with width because each plane holds one byte per pixel. For example,
    // width 6 is packed only with src_stride 12 and rgb_stride 6.
    const bool packed = uyvy_run_is_packed(width, stride_is(rgb_stride, width), src_stride);
    dispatch_picture(
        std::array{src_plane{src, src_stride}},
        std::array{dst_plane{dst_r, rgb_stride}, dst_plane{dst_g, rgb_stride}, dst_plane{dst_b, rgb_stride}}, width,
        height, packed, [](auto sa, auto da, const auto& s, const auto& d, int64_t count) {
            // d[0], d[1] and d[2] are the R, G and B planes, in the order the destination array
            // lists them.
            call_kernel<Simd, uyvy_to_planar_rgb_kernel<W>>(sa, da, s[0], d[0], d[1], d[2], count);
        });
}

}  // namespace

#define ZAV_PLANAR_RGB_PARAMS                                                                                      \
    const uint8_t *src, int src_stride, uint8_t *dst_r, uint8_t *dst_g, uint8_t *dst_b, int rgb_stride, int width, \
        int height
#define ZAV_PLANAR_RGB_ARGS src, src_stride, dst_r, dst_g, dst_b, rgb_stride, width, height
#define ZAV_PLANAR_RGB(name, weights) \
    ZAV_KERNEL_AND_TWIN(name, ZAV_PLANAR_RGB_PARAMS, ZAV_PLANAR_RGB_ARGS, uyvy_to_planar_rgb_impl, weights)

ZAV_PLANAR_RGB(uyvy_to_planar_rgb_bt601, yuv_rgb_bt601)
ZAV_PLANAR_RGB(uyvy_to_planar_rgb_bt709, yuv_rgb_bt709)
ZAV_MATRIX_SELECTOR(uyvy_to_planar_rgb, ZAV_PLANAR_RGB_PARAMS, ZAV_PLANAR_RGB_ARGS)

#undef ZAV_PLANAR_RGB
#undef ZAV_PLANAR_RGB_PARAMS
#undef ZAV_PLANAR_RGB_ARGS

}  // namespace zav::kernels

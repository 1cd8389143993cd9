/*
 * Converts between 8-bit and 16-bit sample planes and between the P216, NV12 and UYVY layouts.
 * Each kernel struct pairs a plain loop with an Advanced SIMD version. The byte-size constants of
 * the one-plane kernels let the shared one_plane template build its contiguity test for any of
 * them. Single-plane conversions and p216_to_uyvy go through dispatch_picture, nv12_to_p216 walks
 * destination chroma rows itself because source rows repeat, and p216_to_p016 copies rows with
 * memcpy. ZAV_KERNEL_AND_TWIN builds each entry and its _c twin, passing the kernel type where the
 * template takes one.
 */
#include "kernels/packed/planes_16bit.h"

#include <cstring>

#include "kernels/kernel_conventions.h"
#include "kernels/neon.h"
#include "kernels/packed/sample_widening.h"

namespace zav::kernels {
namespace {

struct widen_kernel {
    // Bytes per sample on each side; one_plane reads them to turn width into row lengths for the
    // stride tests.
    static constexpr int64_t src_bytes = 1, dst_bytes = 2;  // per sample
    // The plain side calls the _c routine and the SIMD side calls the vector routine, so the twin
    // never runs vector code.
    static void plain(const uint8_t* src, uint8_t* dst, int64_t count) { widen_samples_c(src, dst, count); }
    template <bool SA, bool DA>
    static void simd(const uint8_t* src, uint8_t* dst, int64_t count) {
        widen_samples(assume_aligned16<SA>(src), assume_aligned16<DA>(dst), count);
    }
};

struct high_byte_kernel {
    static constexpr int64_t src_bytes = 2, dst_bytes = 1;
    static void plain(const uint8_t* src, uint8_t* dst, int64_t count) { high_bytes_c(src, dst, count); }
    template <bool SA, bool DA>
    static void simd(const uint8_t* src, uint8_t* dst, int64_t count) {
        high_bytes(assume_aligned16<SA>(src), assume_aligned16<DA>(dst), count);
    }
};

struct ten_bit_kernel {
    static constexpr int64_t src_bytes = 2, dst_bytes = 1;
    static void plain(const uint8_t* src, uint8_t* dst, int64_t count) {
        for (int64_t i = 0; i < count; ++i) {
            // The 16-bit sample is assembled little-endian, and its two low bits are dropped: 1023
            // gives 255 and 4 gives 1. The cast keeps only the low byte of any larger result.
            const unsigned x = src[2 * i] | unsigned{src[2 * i + 1]} << 8;
            dst[i] = static_cast<uint8_t>(x >> 2);
        }
    }
    // 16 samples a step: shift right by 2 and keep the low byte.
    template <bool SA, bool DA>
    static void simd(const uint8_t* src, uint8_t* dst, int64_t count) {
        src = assume_aligned16<SA>(src);
        dst = assume_aligned16<DA>(dst);
        int64_t i = 0;
        for (; count - i >= 16; i += 16) {
            // Two 16-byte loads hold 16 samples, each viewed as eight 16-bit lanes.
            const uint16x8_t a = vreinterpretq_u16_u8(vld1q_u8(src + 2 * i));
            const uint16x8_t b = vreinterpretq_u16_u8(vld1q_u8(src + 2 * i + 16));
            // The narrowing shift keeps the low byte of x >> 2 in each lane, as the plain cast
            // does.
            vst1q_u8(dst + i, vcombine_u8(vshrn_n_u16(a, 2), vshrn_n_u16(b, 2)));
        }
        plain(src + 2 * i, dst + i, count - i);
    }
};

// Destination byte 2i: high byte of chroma sample i; byte 2i + 1: high byte of luma sample i.
struct p216_to_uyvy_kernel {
    static void plain(const uint8_t* y, const uint8_t* uv, uint8_t* dst, int64_t count) {
        for (int64_t i = 0; i < count; ++i) {
            // Index 2i + 1 is the high byte of little-endian word i. P216 chroma alternates U and
            // V, so consecutive pixels come out as U, Y0, V, Y1.
            dst[2 * i] = uv[2 * i + 1];
            dst[2 * i + 1] = y[2 * i + 1];
        }
    }
    // 16 luma and 16 chroma samples a step, one interleaving store.
    template <bool SA, bool DA>
    static void simd(const uint8_t* y, const uint8_t* uv, uint8_t* dst, int64_t count) {
        y = assume_aligned16<SA>(y);
        uv = assume_aligned16<SA>(uv);
        dst = assume_aligned16<DA>(dst);
        int64_t i = 0;
        for (; count - i >= 16; i += 16) {
            uint8x16x2_t out;
            // Each step reads 32 bytes of each plane for 16 samples and keeps their high bytes.
            // The interleaving store then alternates chroma and luma.
            out.val[0] = load_high_bytes16(uv + 2 * i);
            out.val[1] = load_high_bytes16(y + 2 * i);
            zav_vst2q_u8(dst + 2 * i, out);
        }
        plain(y + 2 * i, uv + 2 * i, dst + 2 * i, count - i);
    }
};

// One plane in, one plane out, by the dispatch rule.
template <bool Simd, typename K>
void one_plane(ZAV_PLANE_TO_PLANE_PARAMS) {
    // K::src_bytes is int64_t, so the row lengths are computed in 64 bits before the stride
    // comparisons.
    dispatch_picture(
        std::array{src_plane{src, src_stride}}, std::array{dst_plane{dst, dst_stride}}, width, height,
        stride_is(src_stride, K::src_bytes * width) && stride_is(dst_stride, K::dst_bytes * width),
        [](auto sa, auto da, const auto& s, const auto& d, int64_t n) { call_kernel<Simd, K>(sa, da, s[0], d[0], n); });
}

template <bool Simd>
void nv12_to_p216_impl(const uint8_t* src_y, int src_y_stride, const uint8_t* src_uv, int src_uv_stride, uint8_t* dst_y,
                       int dst_y_stride, uint8_t* dst_uv, int dst_uv_stride, int width, int height) {
    if (width <= 0 || height <= 0) return;
    const int64_t w = width;
    // Luma widens as an ordinary plane; only chroma needs the row mapping below.
    one_plane<Simd, widen_kernel>(src_y, src_y_stride, dst_y, dst_y_stride, width, height);
    // Destination chroma row d from source row d / 2: an odd height reads rows up to (height - 1) / 2.
    with_alignment_instance(is_aligned16(src_uv, src_uv_stride), is_aligned16(dst_uv, dst_uv_stride),
                            [&](auto sa, auto da) {
                                // Alignment is decided once, and then every destination row is
                                // widened on its own. Each row turns w bytes, the whole
                                // interleaved NV12 chroma row, into w words. Example: height 5
                                // writes destination rows 0 to 4 from source rows 0, 0, 1, 1, 2.
                                for (int d = 0; d < height; ++d) {
                                    call_kernel<Simd, widen_kernel>(sa, da, advance_rows(src_uv, src_uv_stride, d / 2),
                                                                    advance_rows(dst_uv, dst_uv_stride, d), w);
                                }
                            });
}

template <bool Simd>
void p216_to_uyvy_impl(const uint8_t* src_y, int src_y_stride, const uint8_t* src_uv, int src_uv_stride, uint8_t* dst,
                       int dst_stride, int width, int height) {
    // All three planes hold 2 * width bytes per row: width luma words, width chroma words and
    // width UYVY byte pairs.
    const int64_t row = 2 * static_cast<int64_t>(width);
    dispatch_picture(std::array{src_plane{src_y, src_y_stride}, src_plane{src_uv, src_uv_stride}},
                     std::array{dst_plane{dst, dst_stride}}, width, height,
                     stride_is(src_y_stride, row) && stride_is(src_uv_stride, row) && stride_is(dst_stride, row),
                     [](auto sa, auto da, const auto& s, const auto& d, int64_t n) {
                         // The kernel's count is the number of luma samples, which in P216 equals
                         // the number of chroma samples.
                         call_kernel<Simd, p216_to_uyvy_kernel>(sa, da, s[0], s[1], d[0], n);
                     });
}

}  // namespace

// Parameter and argument lists for the two-plane entry points, undefined once both are expanded.
#define ZAV_NV12_TO_P216_PARAMS                                                                       \
    const uint8_t *src_y, int src_y_stride, const uint8_t *src_uv, int src_uv_stride, uint8_t *dst_y, \
        int dst_y_stride, uint8_t *dst_uv, int dst_uv_stride, int width, int height
#define ZAV_NV12_TO_P216_ARGS \
    src_y, src_y_stride, src_uv, src_uv_stride, dst_y, dst_y_stride, dst_uv, dst_uv_stride, width, height
#define ZAV_P216_TO_UYVY_PARAMS                                                                                     \
    const uint8_t *src_y, int src_y_stride, const uint8_t *src_uv, int src_uv_stride, uint8_t *dst, int dst_stride, \
        int width, int height
#define ZAV_P216_TO_UYVY_ARGS src_y, src_y_stride, src_uv, src_uv_stride, dst, dst_stride, width, height

// The extra macro argument is the kernel type that one_plane is instantiated with, so three entry
// points share one template.
ZAV_KERNEL_AND_TWIN(plane8_to_plane16, ZAV_PLANE_TO_PLANE_PARAMS, ZAV_PLANE_TO_PLANE_ARGS, one_plane, widen_kernel)
ZAV_KERNEL_AND_TWIN(plane10_to_plane8, ZAV_PLANE_TO_PLANE_PARAMS, ZAV_PLANE_TO_PLANE_ARGS, one_plane, ten_bit_kernel)
ZAV_KERNEL_AND_TWIN(plane16_to_plane8, ZAV_PLANE_TO_PLANE_PARAMS, ZAV_PLANE_TO_PLANE_ARGS, one_plane, high_byte_kernel)
ZAV_KERNEL_AND_TWIN(nv12_to_p216, ZAV_NV12_TO_P216_PARAMS, ZAV_NV12_TO_P216_ARGS, nv12_to_p216_impl)
ZAV_KERNEL_AND_TWIN(p216_to_uyvy, ZAV_P216_TO_UYVY_PARAMS, ZAV_P216_TO_UYVY_ARGS, p216_to_uyvy_impl)

#undef ZAV_NV12_TO_P216_PARAMS
#undef ZAV_NV12_TO_P216_ARGS
#undef ZAV_P216_TO_UYVY_PARAMS
#undef ZAV_P216_TO_UYVY_ARGS

void p216_to_p016(const uint8_t* src_y, int src_y_stride, const uint8_t* src_uv, int src_uv_stride, uint8_t* dst_y,
                  int dst_y_stride, uint8_t* dst_uv, int dst_uv_stride, int width, int height) {
    if (width <= 0 || height <= 0) return;
    // size_t so that 2 * width cannot overflow int.
    const size_t row = 2 * static_cast<size_t>(width);
    for (int r = 0; r < height; ++r) {
        // The 16-bit luma words pass through unchanged; only the chroma row count changes.
        std::memcpy(advance_rows(dst_y, dst_y_stride, r), advance_rows(src_y, src_y_stride, r), row);
    }
    // The chroma of the even rows; the odd rows' chroma is dropped, not averaged.
    for (int r = 0; r < height / 2; ++r) {
        // The source row 2r is computed in 64 bits. Example: height 5 writes chroma rows 0 and 1
        // from source rows 0 and 2, and source rows 1, 3 and 4 are not read.
        std::memcpy(advance_rows(dst_uv, dst_uv_stride, r), advance_rows(src_uv, src_uv_stride, 2 * int64_t{r}), row);
    }
}

}  // namespace zav::kernels

/*
 * Splits 8-bit UYVY rows into luma and chroma planes. It produces the 4:2:2 forms NV16
 * (interleaved chroma) and I422 (separate U and V), and the 4:2:0 forms NV12 and I420. Three
 * kernel structs each convert one row: luma only, luma plus interleaved chroma, and luma plus
 * separate U and V. Each has a plain loop over complete pixel pairs and a NEON loop of 32 pixels a
 * step that hands the rest to plain. The 4:2:2 drivers go through dispatch_picture; the 4:2:0
 * drivers walk the rows themselves, sending even rows to a chroma-writing kernel and odd rows to
 * the luma kernel.
 */
#include "kernels/packed/uyvy_to_planar.h"

#include "kernels/kernel_conventions.h"
#include "kernels/neon.h"

namespace zav::kernels {
namespace {

// Luma only: the odd rows of the 4:2:0 conversions.
struct uyvy_luma_kernel {
    static void plain(const uint8_t* src, uint8_t* y, int64_t count) {
        // Luma is every odd byte; a trailing odd pixel is skipped, as in every kernel here.
        for (int64_t i = 0; i + 2 <= count; i += 2) {
            y[i] = src[2 * i + 1];
            y[i + 1] = src[2 * i + 3];
        }
    }
    template <bool SA, bool DA>
    static void simd(const uint8_t* src, uint8_t* y, int64_t count) {
        src = assume_aligned16<SA>(src);
        y = assume_aligned16<DA>(y);
        int64_t i = 0;
        for (; count - i >= 32; i += 32) {
            // Each 32-byte de-interleaving load yields 16 luma bytes in val[1]; the chroma in
            // val[0] is discarded.
            vst1q_u8(y + i, zav_vld2q_u8(src + 2 * i).val[1]);
            vst1q_u8(y + i + 16, zav_vld2q_u8(src + 2 * i + 32).val[1]);
        }
        plain(src + 2 * i, y + i, count - i);
    }
};

// Luma and interleaved U, V pairs.
struct uyvy_to_semiplanar_kernel {
    static void plain(const uint8_t* src, uint8_t* y, uint8_t* uv, int64_t count) {
        // Chroma bytes keep their UYVY order, so uv receives U0 V0 U1 V1 and so on, one byte per
        // pixel.
        for (int64_t i = 0; i + 2 <= count; i += 2) {
            uv[i] = src[2 * i];
            y[i] = src[2 * i + 1];
            uv[i + 1] = src[2 * i + 2];
            y[i + 1] = src[2 * i + 3];
        }
    }
    // 32 pixels a step: each 16-bit unit of UYVY is one chroma and one luma byte.
    template <bool SA, bool DA>
    static void simd(const uint8_t* src, uint8_t* y, uint8_t* uv, int64_t count) {
        src = assume_aligned16<SA>(src);
        y = assume_aligned16<DA>(y);
        uv = assume_aligned16<DA>(uv);
        int64_t i = 0;
        for (; count - i >= 32; i += 32) {
            // Two 32-byte loads cover 32 pixels; in each, val[0] is the chroma stream and val[1]
            // the luma stream, both in source order.
            const uint8x16x2_t a = zav_vld2q_u8(src + 2 * i);
            const uint8x16x2_t b = zav_vld2q_u8(src + 2 * i + 32);
            vst1q_u8(y + i, a.val[1]);
            vst1q_u8(y + i + 16, b.val[1]);
            vst1q_u8(uv + i, a.val[0]);
            vst1q_u8(uv + i + 16, b.val[0]);
        }
        plain(src + 2 * i, y + i, uv + i, count - i);
    }
};

// Luma, U and V planes.
struct uyvy_to_planar_kernel {
    static void plain(const uint8_t* src, uint8_t* y, uint8_t* u, uint8_t* v, int64_t count) {
        for (int64_t i = 0; i + 2 <= count; i += 2) {
            // The pair index i / 2 selects the U and V column; for example pixels 4 and 5 give
            // u[2] and v[2].
            u[i / 2] = src[2 * i];
            y[i] = src[2 * i + 1];
            v[i / 2] = src[2 * i + 2];
            y[i + 1] = src[2 * i + 3];
        }
    }
    template <bool SA, bool DA>
    static void simd(const uint8_t* src, uint8_t* y, uint8_t* u, uint8_t* v, int64_t count) {
        src = assume_aligned16<SA>(src);
        y = assume_aligned16<DA>(y);
        u = assume_aligned16<DA>(u);
        v = assume_aligned16<DA>(v);
        int64_t i = 0;
        for (; count - i >= 32; i += 32) {
            const uint8x16x4_t p = zav_vld4q_u8(src + 2 * i);  // U, Y0, V, Y1 of 16 pairs
            uint8x16x2_t luma;
            luma.val[0] = p.val[1];
            luma.val[1] = p.val[3];
            // Storing Y0 and Y1 interleaved restores the luma order 0, 1, 2, and so on, for all 32
            // pixels.
            zav_vst2q_u8(y + i, luma);
            // 16 U bytes and 16 V bytes, one of each per pair, land at column i / 2.
            vst1q_u8(u + i / 2, p.val[0]);
            vst1q_u8(v + i / 2, p.val[2]);
        }
        plain(src + 2 * i, y + i, u + i / 2, v + i / 2, count - i);
    }
};

template <bool Simd>
void uyvy_to_nv16_impl(const uint8_t* src, int src_stride, uint8_t* dst_y, int y_stride, uint8_t* dst_uv, int uv_stride,
                       int width, int height) {
    const int64_t w = width;
    // The chroma plane has w bytes per row, one chroma byte per pixel. An odd width clears packed
    // because a pair would straddle two rows.
    const bool packed = w % 2 == 0 && stride_is(src_stride, 2 * w) && stride_is(y_stride, w) && stride_is(uv_stride, w);
    dispatch_picture(std::array{src_plane{src, src_stride}},
                     std::array{dst_plane{dst_y, y_stride}, dst_plane{dst_uv, uv_stride}}, width, height, packed,
                     [](auto sa, auto da, const auto& s, const auto& d, int64_t n) {
                         call_kernel<Simd, uyvy_to_semiplanar_kernel>(sa, da, s[0], d[0], d[1], n);
                     });
}

template <bool Simd>
void uyvy_to_i422_impl(const uint8_t* src, int src_stride, uint8_t* dst_y, int y_stride, uint8_t* dst_u, int u_stride,
                       uint8_t* dst_v, int v_stride, int width, int height) {
    const int64_t w = width;
    // The separate U and V rows are w / 2 bytes each, one byte per pair.
    const bool packed = w % 2 == 0 && stride_is(src_stride, 2 * w) && stride_is(y_stride, w) &&
                        stride_is(v_stride, w / 2) && stride_is(u_stride, w / 2);
    dispatch_picture(std::array{src_plane{src, src_stride}},
                     std::array{dst_plane{dst_y, y_stride}, dst_plane{dst_u, u_stride}, dst_plane{dst_v, v_stride}},
                     width, height, packed, [](auto sa, auto da, const auto& s, const auto& d, int64_t n) {
                         call_kernel<Simd, uyvy_to_planar_kernel>(sa, da, s[0], d[0], d[1], d[2], n);
                     });
}

// The 4:2:0 conversions go row by row: even rows carry chroma, odd rows only luma.
template <bool Simd>
void uyvy_to_nv12_impl(const uint8_t* src, int src_stride, uint8_t* dst_y, int y_stride, uint8_t* dst_uv, int uv_stride,
                       int width, int height) {
    // Empty pictures return before any alignment check or row access.
    if (width <= 0 || height <= 0) return;
    const bool src_aligned = is_aligned16(src, src_stride);
    // Both destination planes are judged together, and that result and the source's select the
    // instance.
    const bool dst_aligned = all_aligned16(dst_y, y_stride, dst_uv, uv_stride);
    with_alignment_instance(src_aligned, dst_aligned, [&](auto sa, auto da) {
        for (int row = 0; row < height; ++row) {
            const uint8_t* s = advance_rows(src, src_stride, row);
            uint8_t* y = advance_rows(dst_y, y_stride, row);
            // Even row r writes chroma row r / 2 from its own chroma; an odd row's chroma is
            // dropped, not averaged. With height 5, chroma rows 0, 1 and 2 come from source rows
            // 0, 2 and 4.
            if (row % 2 == 0) {
                call_kernel<Simd, uyvy_to_semiplanar_kernel>(sa, da, s, y, advance_rows(dst_uv, uv_stride, row / 2),
                                                             int64_t{width});
            } else {
                // Odd rows write luma only and leave the chroma plane untouched.
                call_kernel<Simd, uyvy_luma_kernel>(sa, da, s, y, int64_t{width});
            }
        }
    });
}

template <bool Simd>
void uyvy_to_i420_impl(const uint8_t* src, int src_stride, uint8_t* dst_y, int y_stride, uint8_t* dst_u, int u_stride,
                       uint8_t* dst_v, int v_stride, int width, int height) {
    if (width <= 0 || height <= 0) return;
    const bool src_aligned = is_aligned16(src, src_stride);
    // The three destination planes are judged as a set through side_aligned16.
    const bool dst_aligned =
        side_aligned16(std::array{dst_plane{dst_y, y_stride}, dst_plane{dst_u, u_stride}, dst_plane{dst_v, v_stride}});
    with_alignment_instance(src_aligned, dst_aligned, [&](auto sa, auto da) {
        for (int row = 0; row < height; ++row) {
            const uint8_t* s = advance_rows(src, src_stride, row);
            uint8_t* y = advance_rows(dst_y, y_stride, row);
            if (row % 2 == 0) {
                // The U and V rows are both taken at row / 2, so each holds one byte per pair of
                // the even source row.
                call_kernel<Simd, uyvy_to_planar_kernel>(sa, da, s, y, advance_rows(dst_u, u_stride, row / 2),
                                                         advance_rows(dst_v, v_stride, row / 2), int64_t{width});
            } else {
                call_kernel<Simd, uyvy_luma_kernel>(sa, da, s, y, int64_t{width});
            }
        }
    });
}

}  // namespace

// Parameter and argument lists shared by the four ZAV_KERNEL_AND_TWIN lines, undefined again
// afterwards.
#define ZAV_SEMIPLANAR_PARAMS                                                                                    \
    const uint8_t *src, int src_stride, uint8_t *dst_y, int y_stride, uint8_t *dst_uv, int uv_stride, int width, \
        int height
#define ZAV_SEMIPLANAR_ARGS src, src_stride, dst_y, y_stride, dst_uv, uv_stride, width, height
#define ZAV_PLANAR_PARAMS                                                                                           \
    const uint8_t *src, int src_stride, uint8_t *dst_y, int y_stride, uint8_t *dst_u, int u_stride, uint8_t *dst_v, \
        int v_stride, int width, int height
#define ZAV_PLANAR_ARGS src, src_stride, dst_y, y_stride, dst_u, u_stride, dst_v, v_stride, width, height

ZAV_KERNEL_AND_TWIN(uyvy_to_nv16, ZAV_SEMIPLANAR_PARAMS, ZAV_SEMIPLANAR_ARGS, uyvy_to_nv16_impl)
ZAV_KERNEL_AND_TWIN(uyvy_to_nv12, ZAV_SEMIPLANAR_PARAMS, ZAV_SEMIPLANAR_ARGS, uyvy_to_nv12_impl)
ZAV_KERNEL_AND_TWIN(uyvy_to_i422, ZAV_PLANAR_PARAMS, ZAV_PLANAR_ARGS, uyvy_to_i422_impl)
ZAV_KERNEL_AND_TWIN(uyvy_to_i420, ZAV_PLANAR_PARAMS, ZAV_PLANAR_ARGS, uyvy_to_i420_impl)

#undef ZAV_SEMIPLANAR_PARAMS
#undef ZAV_SEMIPLANAR_ARGS
#undef ZAV_PLANAR_PARAMS
#undef ZAV_PLANAR_ARGS

}  // namespace zav::kernels

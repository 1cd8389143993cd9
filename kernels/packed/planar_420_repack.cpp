/*
 * Reorganises the chroma of 8-bit YUV pictures and copies luma through copy_plane unchanged.
 * interleave_uv_kernel merges one U run and one V run into U, V byte pairs. i420_to_nv12 applies
 * it once per chroma row through dispatch_picture. The NV16 paths instead walk destination rows
 * with chroma_420_to_422_rows, so every source chroma row is written twice, and nv12_to_nv16
 * copies whole UV rows with memcpy. ZAV_KERNEL_AND_TWIN builds each public kernel and its _c twin
 * from the templated implementations, and Simd chooses which member of the kernel runs.
 */
#include "kernels/packed/planar_420_repack.h"

#include <cstring>

#include "kernels/kernel_conventions.h"
#include "kernels/neon.h"
#include "kernels/packed/plane_copy.h"

namespace zav::kernels {
namespace {

// `pairs` U, V byte pairs from a U and a V run.
struct interleave_uv_kernel {
    // Reference loop. It also finishes the SIMD path's remaining pairs, so both paths write the
    // same bytes.
    static void plain(const uint8_t* u, const uint8_t* v, uint8_t* uv, int64_t pairs) {
        for (int64_t k = 0; k < pairs; ++k) {
            uv[2 * k] = u[k];
            uv[2 * k + 1] = v[k];
        }
    }
    // 16 pairs a step: one load from each plane, one interleaving store.
    template <bool SA, bool DA>
    static void simd(const uint8_t* u, const uint8_t* v, uint8_t* uv, int64_t pairs) {
        // The template flags let the aligned instance assume 16-byte alignment, and one SA flag
        // covers both source runs.
        u = assume_aligned16<SA>(u);
        v = assume_aligned16<SA>(v);
        uv = assume_aligned16<DA>(uv);
        int64_t k = 0;
        // Example: 37 pairs take two vector steps (32 pairs, 64 output bytes), and the last 5 go
        // through plain.
        for (; pairs - k >= 16; k += 16) {
            uint8x16x2_t out;
            out.val[0] = vld1q_u8(u + k);
            out.val[1] = vld1q_u8(v + k);
            // The two-vector interleaving store writes u0 v0 u1 v1 ..., 32 bytes from the 16 + 16
            // loaded.
            zav_vst2q_u8(uv + 2 * k, out);
        }
        plain(u + k, v + k, uv + 2 * k, pairs - k);
    }
};

template <bool Simd>
void i420_to_nv12_impl(const uint8_t* src_y, int src_y_stride, const uint8_t* src_u, int src_u_stride,
                       const uint8_t* src_v, int src_v_stride, uint8_t* dst_y, int dst_y_stride, uint8_t* dst_uv,
                       int dst_uv_stride, int width, int height) {
    // Checked before copy_plane so that nothing at all is written for an empty picture.
    if (width <= 0 || height <= 0) return;
    copy_plane(src_y, src_y_stride, dst_y, dst_y_stride, width, height);
    // Both divisions round down: width 7 and height 5 give 3 pairs per row over 2 chroma rows, so
    // the last luma column and luma row get no chroma of their own.
    const int rows = height / 2;
    const int pairs = width / 2;
    const int64_t w = width;
    // Contiguous handling needs a single chroma row, or an even width with every chroma stride
    // equal to its row length. Example: width 6 needs U and V strides of 3 and a UV stride of 6.
    // With an odd width the pairs fill only width - 1 bytes of each UV row, so consecutive rows
    // would not meet.
    const bool packed = rows == 1 || (w % 2 == 0 && stride_is(src_u_stride, w / 2) && stride_is(src_v_stride, w / 2) &&
                                      stride_is(dst_uv_stride, w));
    // The dispatcher's pixel count is the number of pairs here.
    dispatch_picture(std::array{src_plane{src_u, src_u_stride}, src_plane{src_v, src_v_stride}},
                     std::array{dst_plane{dst_uv, dst_uv_stride}}, pairs, rows, packed,
                     [](auto sa, auto da, const auto& s, const auto& d, int64_t n) {
                         // s[0] and s[1] are the U and V planes in source-array order, and d[0] is
                         // the UV plane.
                         call_kernel<Simd, interleave_uv_kernel>(sa, da, s[0], s[1], d[0], n);
                     });
}

// Writes each of the height / 2 source chroma rows into NV16 rows 2r and 2r + 1, through
// row(sa, da, source row, destination row). A 4:2:0 chroma plane is taken as height / 2 rows, so the
// last NV16 row of an odd height has no source row and is left as it was.
template <typename Row>
void chroma_420_to_422_rows(int height, bool src_aligned, bool dst_aligned, Row row) {
    // Example: height 5 gives 4 destination rows; rows 0 and 1 come from source row 0, and rows 2
    // and 3 from source row 1.
    const int written = height / 2 * 2;
    // The alignment instance is chosen once for the whole picture, so the flags must hold for
    // every row the strides reach.
    with_alignment_instance(src_aligned, dst_aligned, [&](auto sa, auto da) {
        for (int d = 0; d < written; ++d) row(sa, da, d / 2, d);
    });
}

template <bool Simd>
void i420_to_nv16_impl(const uint8_t* src_y, int src_y_stride, const uint8_t* src_u, int src_u_stride,
                       const uint8_t* src_v, int src_v_stride, uint8_t* dst_y, int dst_y_stride, uint8_t* dst_uv,
                       int dst_uv_stride, int width, int height) {
    if (width <= 0 || height <= 0) return;
    copy_plane(src_y, src_y_stride, dst_y, dst_y_stride, width, height);
    // Alignment is judged on base pointers and strides together, so every row start shares it.
    const bool src_aligned = all_aligned16(src_u, src_u_stride, src_v, src_v_stride);
    const bool dst_aligned = is_aligned16(dst_uv, dst_uv_stride);
    chroma_420_to_422_rows(height, src_aligned, dst_aligned, [&](auto sa, auto da, int s, int d) {
        // Each destination row gets width / 2 pairs from source row d / 2, so every chroma row is
        // interleaved twice rather than interleaved once and copied.
        call_kernel<Simd, interleave_uv_kernel>(sa, da, advance_rows(src_u, src_u_stride, s),
                                                advance_rows(src_v, src_v_stride, s),
                                                advance_rows(dst_uv, dst_uv_stride, d), int64_t{width / 2});
    });
}

}  // namespace

void nv12_to_nv16(const uint8_t* src_y, int src_y_stride, const uint8_t* src_uv, int src_uv_stride, uint8_t* dst_y,
                  int dst_y_stride, uint8_t* dst_uv, int dst_uv_stride, int width, int height) {
    if (width <= 0 || height <= 0) return;
    copy_plane(src_y, src_y_stride, dst_y, dst_y_stride, width, height);
    // Plain byte copies: the alignment instances would not differ.
    chroma_420_to_422_rows(height, false, false, [&](auto, auto, int s, int d) {
        // For an even width, width bytes are the whole interleaved UV row.
        std::memcpy(advance_rows(dst_uv, dst_uv_stride, d), advance_rows(src_uv, src_uv_stride, s),
                    static_cast<size_t>(width));
    });
}

// Shared parameter and argument lists keep the two i420 expansions identical; they are undefined
// right after use.
#define ZAV_I420_TO_SEMIPLANAR_PARAMS                                                                     \
    const uint8_t *src_y, int src_y_stride, const uint8_t *src_u, int src_u_stride, const uint8_t *src_v, \
        int src_v_stride, uint8_t *dst_y, int dst_y_stride, uint8_t *dst_uv, int dst_uv_stride, int width, int height
#define ZAV_I420_TO_SEMIPLANAR_ARGS                                                                                   \
    src_y, src_y_stride, src_u, src_u_stride, src_v, src_v_stride, dst_y, dst_y_stride, dst_uv, dst_uv_stride, width, \
        height

ZAV_KERNEL_AND_TWIN(i420_to_nv12, ZAV_I420_TO_SEMIPLANAR_PARAMS, ZAV_I420_TO_SEMIPLANAR_ARGS, i420_to_nv12_impl)
ZAV_KERNEL_AND_TWIN(i420_to_nv16, ZAV_I420_TO_SEMIPLANAR_PARAMS, ZAV_I420_TO_SEMIPLANAR_ARGS, i420_to_nv16_impl)

#undef ZAV_I420_TO_SEMIPLANAR_PARAMS
#undef ZAV_I420_TO_SEMIPLANAR_ARGS

}  // namespace zav::kernels

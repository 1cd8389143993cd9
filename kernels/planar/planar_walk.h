// The walks shared by the planar conversions: a run of pixel pairs (16 pairs a vector step, then pair by
// pair), the 4:2:0 walk over row pairs and the 4:2:2 walk over rows or one packed run.
//
// 4:2:0 pictures are walked by a row counter, never by a row pointer meeting its end, so any height
// terminates. A picture of height h has ceil(h / 2) chroma rows: pass j takes luma rows 2j and 2j + 1 with
// chroma row j, and with an odd height the last pass takes the single last luma row with chroma row
// (h - 1) / 2. A height of 0 or less, a width below 2 or a luma stride of 0 converts nothing. Every row
// pointer is computed from its plane base in 64 bits, so no pointer ever moves past the last row.
#pragma once

#include <array>
#include <cstdint>
#include <type_traits>

#include "kernels/kernel_conventions.h"
#include "kernels/planar/planar_writers.h"

namespace zav::kernels::planar {

// 16-bit samples as the bytes the walkers step through.
inline const uint8_t* sample_bytes(const uint16_t* p) { return reinterpret_cast<const uint8_t*>(p); }
inline uint8_t* sample_bytes(uint16_t* p) { return reinterpret_cast<uint8_t*>(p); }

// Writers that only move bytes (unroll_rows set) get both rows of a pass unrolled in the vector loop; the
// RGB writers keep a loop over the rows, which leaves their many vector registers to one row at a time.
template <typename Writer>
constexpr bool writer_unrolls_rows = requires {
    requires Writer::unroll_rows;
};

// Converts `pairs` pixel pairs of every row of the pass. Simd selects the vector form for whole steps of
// 16 pairs; the remaining pairs, and every pair of the plain form, go one at a time.
template <bool Simd, typename Reader, typename Writer>
inline void convert_pairs(const Writer& w, const pass_rows& rows, int64_t pairs) {
    int64_t i = 0;
    if constexpr (Simd && writer_unrolls_rows<Writer>) {
        // The vector loop works on a copy of the row pointers, which no store through them can change, with
        // the rows of a pass written out one by one, so nothing is reloaded or counted per step.
        const pass_rows local = rows;
        auto vector_run = [&](auto two_rows) {
            for (; i + 16 <= pairs; i += 16) {
                const auto chroma = Reader::chroma_x16_at(local.c, i);
                w.store_chroma_x16(local, i, chroma);
                const auto prepared = w.prepare_x16(chroma);
                w.store_x32(local, 0, i, prepared, Reader::luma_x32_at(local.y[0], i));
                if constexpr (decltype(two_rows)::value) {
                    w.store_x32(local, 1, i, prepared, Reader::luma_x32_at(local.y[1], i));
                }
            }
        };
        if (rows.count == 2) {
            vector_run(std::true_type{});
        } else {
            vector_run(std::false_type{});
        }
    } else if constexpr (Simd) {
#if ZAV_X86_SHUFFLES
        // x86 forms the writer's weights into broadcast vectors; from a copy that no store can reach they
        // are formed once, not again after every store.
        const Writer local_writer = w;
        const Writer& vw = local_writer;
#else
        const Writer& vw = w;
#endif
        for (; i + 16 <= pairs; i += 16) {
            const auto chroma = Reader::chroma_x16_at(rows.c, i);
            vw.store_chroma_x16(rows, i, chroma);
            const auto prepared = vw.prepare_x16(chroma);
            for (int r = 0; r < rows.count; ++r) {
                vw.store_x32(rows, r, i, prepared, Reader::luma_x32_at(rows.y[r], i));
            }
        }
    }
    for (; i < pairs; ++i) {
        const auto c = Reader::chroma(rows.c, i);
        w.store_chroma(rows, i, c.u, c.v);
        const auto prepared = w.prepare(c.u, c.v);
        for (int r = 0; r < rows.count; ++r) {
            w.store_pair(rows, r, i, prepared, Reader::luma(rows.y[r], 2 * i), Reader::luma(rows.y[r], 2 * i + 1));
        }
    }
}

// The planes of a picture: luma y, optional alpha a (luma resolution), chroma c0 and c1, destination d
// (luma resolution) and optional second destination e. Unused planes have a null pointer and stride 0.
struct picture_planes {
    src_plane y{}, a{}, c0{}, c1{};
    dst_plane d{}, e{};
    bool e_luma_rows = false;  // e has a row per luma row (P216 chroma), not one per pass (NV12 chroma)
};

// Three separate source planes (luma, Cb, Cr) and one destination plane.
inline picture_planes three_plane_picture(const uint8_t* src_y, int y_stride, const uint8_t* src_u, int u_stride,
                                          const uint8_t* src_v, int v_stride, uint8_t* dst, int dst_stride) {
    picture_planes p;
    p.y = {src_y, y_stride};
    p.c0 = {src_u, u_stride};
    p.c1 = {src_v, v_stride};
    p.d = {dst, dst_stride};
    return p;
}

// The packed test of the planar 4:2:2 conversions: luma stride the width, chroma strides half of it, and
// the destination stride the luma stride times the destination's bytes per pixel.
inline bool packed_422(int y_stride, int u_stride, int v_stride, int dst_stride, int width, int dst_pixel_bytes) {
    return stride_is(y_stride, width) && stride_is(u_stride, y_stride / 2) && stride_is(v_stride, y_stride / 2) &&
           stride_is(dst_stride, static_cast<int64_t>(dst_pixel_bytes) * y_stride);
}

// The alignment tests: every plane of a side and its stride multiples of 16.
inline bool sources_aligned16(const picture_planes& p) { return side_aligned16(std::array{p.y, p.a, p.c0, p.c1}); }
inline bool destinations_aligned16(const picture_planes& p) { return side_aligned16(std::array{p.d, p.e}); }

template <bool Aligned>
inline const uint8_t* row_at(const src_plane& p, int64_t row) {
    return p.data == nullptr ? nullptr : assume_aligned16<Aligned>(advance_rows(p.data, p.stride, row));
}
template <bool Aligned>
inline uint8_t* row_at(const dst_plane& p, int64_t row) {
    return p.data == nullptr ? nullptr : assume_aligned16<Aligned>(advance_rows(p.data, p.stride, row));
}

// The 4:2:0 walk; the alignment instance is chosen once from the two sides' tests.
template <bool Simd, typename Reader, typename Writer>
inline void convert_420(const Writer& w, const picture_planes& p, int width, int height) {
    if (width < 2 || height <= 0 || p.y.stride == 0) return;
    const int64_t pairs = width / 2;
    const int64_t passes = (static_cast<int64_t>(height) + 1) / 2;
    with_alignment_instance(sources_aligned16(p), destinations_aligned16(p), [&](auto sa, auto da) {
        constexpr bool src_aligned = decltype(sa)::value, dst_aligned = decltype(da)::value;
        for (int64_t j = 0; j < passes; ++j) {
            pass_rows rows;
            rows.count = 2 * j + 1 < height ? 2 : 1;
            for (int r = 0; r < rows.count; ++r) {
                rows.y[r] = row_at<src_aligned>(p.y, 2 * j + r);
                rows.a[r] = row_at<src_aligned>(p.a, 2 * j + r);
                rows.d[r] = row_at<dst_aligned>(p.d, 2 * j + r);
            }
            rows.c[0] = row_at<src_aligned>(p.c0, j);
            rows.c[1] = row_at<src_aligned>(p.c1, j);
            rows.e_count = p.e.data == nullptr ? 0 : p.e_luma_rows ? rows.count : 1;
            for (int r = 0; r < rows.e_count; ++r) rows.e[r] = row_at<dst_aligned>(p.e, p.e_luma_rows ? 2 * j + r : j);
            convert_pairs<Simd, Reader>(w, rows, pairs);
        }
    });
}

// The 4:2:2 walk: one run of width x height pixels when `packed` holds (every plane's stride its packed row
// size, and an even width so that no pair spans two rows), otherwise one run per row.
template <bool Simd, typename Reader, typename Writer>
inline void convert_422(const Writer& w, const picture_planes& p, int width, int height, bool packed) {
    if (p.y.stride == 0) return;
    dispatch_picture(std::array{p.y, p.a, p.c0, p.c1}, std::array{p.d}, width, height, packed && width % 2 == 0,
                     [&](auto, auto, const auto& s, const auto& d, int64_t count) {
                         pass_rows rows;
                         rows.count = 1;
                         rows.y[0] = s[0];
                         rows.a[0] = s[1];
                         rows.c[0] = s[2];
                         rows.c[1] = s[3];
                         rows.d[0] = d[0];
                         convert_pairs<Simd, Reader>(w, rows, count / 2);
                     });
}

}  // namespace zav::kernels::planar

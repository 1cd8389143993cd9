// The individual fetchers behind the selectors of tvk_fetch.h, and the line rules they share. Every
// member takes (block buffer, picture, column, line) of the macroblock's top-left pixel.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/tervik/tvk_fetch.h"

constexpr int16_t tvk_fetch_grey = 1024;

// The source line (0..15) for macroblock line l when n lines of the macroblock lie inside the picture,
// or -1 when line l is mid-grey: each 8-line half repeats its last line, a half without lines is grey.
inline int tvk_fetch_source_line(int l, int n) {
    if (n <= (l & 8)) return -1;
    return l < n ? l : n - 1;
}

inline const uint8_t* tvk_fetch_row(const uint8_t* plane, uint32_t stride, uint32_t line, size_t byte_offset) {
    return plane + static_cast<size_t>(line) * stride + byte_offset;
}

// Rows of the four blocks starting at `first` for macroblock line l (0..15).
inline int16_t* tvk_fetch_left_row(int16_t (*first)[64], int l) { return first[(l >> 3) * 2] + (l & 7) * 8; }
inline int16_t* tvk_fetch_right_row(int16_t (*first)[64], int l) { return first[(l >> 3) * 2 + 1] + (l & 7) * 8; }
// Row of chroma component block `base` (tvk_block_cb or tvk_block_cr) for 4:2:2 macroblock line l.
inline int16_t* tvk_fetch_chroma_row(int16_t (*blocks)[64], int base, int l) {
    return blocks[base + (l >> 3)] + (l & 7) * 8;
}
// Sample (column, line) of one plane, `bytes` per sample.
inline const uint8_t* tvk_fetch_plane_at(const tvk_encoder_picture* p, int plane, uint32_t column, uint32_t line,
                                         int bytes) {
    return tvk_fetch_row(p->planes[plane], p->strides[plane], line, size_t{column} * static_cast<size_t>(bytes));
}

// Lines of the macroblock inside the picture (1..16) and columns (2..16).
inline int tvk_fetch_lines(const tvk_encoder_picture* p, uint32_t line) {
    const int64_t n = static_cast<int64_t>(p->height) - line;
    return n > 16 ? 16 : static_cast<int>(n);
}
inline int tvk_fetch_columns(const tvk_encoder_picture* p, uint32_t column) {
    const int64_t c = static_cast<int64_t>(p->width) - column;
    return c > 16 ? 16 : static_cast<int>(c);
}

// The two-plane view of NV12 in one buffer: U/V plane after the luma plane, same stride.
inline tvk_encoder_picture tvk_nv12_two_plane_view(const tvk_encoder_picture* p) {
    tvk_encoder_picture view = *p;
    view.planes[1] = p->planes[0] + static_cast<size_t>(p->strides[0]) * static_cast<uint32_t>(p->height);
    view.strides[1] = p->strides[0];
    return view;
}

#define TVK_DECLARE_FETCH(name) \
    void name(int16_t(*blocks)[64], const tvk_encoder_picture* picture, uint32_t column, uint32_t line)

// Plain forms.
TVK_DECLARE_FETCH(tvk_fetch_uyvy_full);
TVK_DECLARE_FETCH(tvk_fetch_uyvy_last_rows);
TVK_DECLARE_FETCH(tvk_fetch_uyvy_right_edge);
TVK_DECLARE_FETCH(tvk_fetch_uyva_full);
TVK_DECLARE_FETCH(tvk_fetch_uyva_last_rows);
TVK_DECLARE_FETCH(tvk_fetch_uyva_right_edge);
TVK_DECLARE_FETCH(tvk_fetch_yuy2_full);
TVK_DECLARE_FETCH(tvk_fetch_yuy2_last_rows);
TVK_DECLARE_FETCH(tvk_fetch_yuy2_right_edge);
TVK_DECLARE_FETCH(tvk_fetch_p216_full);
TVK_DECLARE_FETCH(tvk_fetch_p216_last_rows);
TVK_DECLARE_FETCH(tvk_fetch_p216_right_edge);
TVK_DECLARE_FETCH(tvk_fetch_pa16_full);
TVK_DECLARE_FETCH(tvk_fetch_pa16_last_rows);
TVK_DECLARE_FETCH(tvk_fetch_pa16_right_edge);
TVK_DECLARE_FETCH(tvk_fetch_nv12_full);
TVK_DECLARE_FETCH(tvk_fetch_nv12_last_rows);
TVK_DECLARE_FETCH(tvk_fetch_nv12_right_edge);
TVK_DECLARE_FETCH(tvk_fetch_nv12_packed_full);
TVK_DECLARE_FETCH(tvk_fetch_nv12_packed_last_rows);
TVK_DECLARE_FETCH(tvk_fetch_nv12_packed_right_edge);
TVK_DECLARE_FETCH(tvk_fetch_yuv422p_full);
TVK_DECLARE_FETCH(tvk_fetch_yuv422p_last_rows);
TVK_DECLARE_FETCH(tvk_fetch_yuv422p_right_edge);

// Advanced SIMD forms (right-edge and planar 4:2:2 fetchers have none).
TVK_DECLARE_FETCH(tvk_fetch_uyvy_full_simd);
TVK_DECLARE_FETCH(tvk_fetch_uyvy_last_rows_simd);
TVK_DECLARE_FETCH(tvk_fetch_uyva_full_simd);
TVK_DECLARE_FETCH(tvk_fetch_uyva_last_rows_simd);
TVK_DECLARE_FETCH(tvk_fetch_yuy2_full_simd);
TVK_DECLARE_FETCH(tvk_fetch_yuy2_last_rows_simd);
TVK_DECLARE_FETCH(tvk_fetch_p216_full_simd);
TVK_DECLARE_FETCH(tvk_fetch_p216_last_rows_simd);
TVK_DECLARE_FETCH(tvk_fetch_pa16_full_simd);
TVK_DECLARE_FETCH(tvk_fetch_pa16_last_rows_simd);
TVK_DECLARE_FETCH(tvk_fetch_nv12_full_simd);
TVK_DECLARE_FETCH(tvk_fetch_nv12_last_rows_simd);
TVK_DECLARE_FETCH(tvk_fetch_nv12_packed_full_simd);
TVK_DECLARE_FETCH(tvk_fetch_nv12_packed_last_rows_simd);

#undef TVK_DECLARE_FETCH

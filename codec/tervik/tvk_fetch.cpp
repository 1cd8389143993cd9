// Plain fetchers, the 4:2:0 step and the selectors.
#include <cstring>
#include <initializer_list>

#include "codec/tervik/tvk_fetch.h"
#include "codec/tervik/tvk_fetch_members.h"
#include "codec/tervik/tvk_picture.h"

namespace {

constexpr int16_t grey = tvk_fetch_grey;

// Scales an 8-bit sample by 8 onto the 0..2040 range. For example, 255 becomes 2040.
inline int16_t from8(uint8_t v) { return static_cast<int16_t>(v << 3); }
// Reads a 16-bit sample in host byte order through memcpy, so the pointer need not be aligned. The
// shift by 5 gives 0..2047, so 65535 becomes 2047, close to from8's range.
inline int16_t from16(const uint8_t* p) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    return static_cast<int16_t>(w >> 5);
}

// One plane of 8-bit or 16-bit samples. With grey_below, lines at or past n are grey (padded
// fetchers); otherwise they follow the last-rows rule. Columns at or past c are grey.
template <bool Sixteen>
void fetch_plane(int16_t (*first)[64], const uint8_t* src, uint32_t stride, int n, int c, bool grey_below) {
    // Bytes per sample, used to step the column offset.
    constexpr int bytes = Sixteen ? 2 : 1;
    // Each picture line l fills row l of the left block (columns 0..7) and of the right block
    // (columns 8..15) through tvk_fetch_left_row and tvk_fetch_right_row.
    for (int l = 0; l < 16; ++l) {
        int16_t* left = tvk_fetch_left_row(first, l);
        int16_t* right = tvk_fetch_right_row(first, l);
        const int s = grey_below ? (l < n ? l : -1) : tvk_fetch_source_line(l, n);
        for (int x = 0; x < 16; ++x) {
            int16_t v = grey;
            // Memory is read only for source lines that exist and for columns below c, so a padded
            // fetch never reads past its n lines or c columns.
            if (s >= 0 && x < c) {
                const uint8_t* p = src + static_cast<size_t>(s) * stride + static_cast<size_t>(x) * bytes;
                v = Sixteen ? from16(p) : from8(*p);
            }
            (x < 8 ? left[x] : right[x - 8]) = v;
        }
    }
}

// Packed 4:2:2 (UYVY or YUY2), n lines and c columns inside the picture; Repeat selects the UYVY
// right-edge rule (repeat the last pixel pair), otherwise columns outside are grey.
template <int YOffset, int UOffset, int VOffset, bool Repeat>
void fetch_packed(int16_t (*blocks)[64], const tvk_encoder_picture* pic, uint32_t column, uint32_t line, int n, int c) {
    // Each line fills one row of both luma blocks and one row of the Cb and Cr blocks, so chroma
    // stays at full vertical resolution (4:2:2).
    for (int l = 0; l < 16; ++l) {
        int16_t* left = tvk_fetch_left_row(blocks, l);
        int16_t* right = tvk_fetch_right_row(blocks, l);
        int16_t* cb = tvk_fetch_chroma_row(blocks, tvk_block_cb, l);
        int16_t* cr = tvk_fetch_chroma_row(blocks, tvk_block_cr, l);
        const int s = tvk_fetch_source_line(l, n);
        // A line below the picture is grey in luma and in chroma, and its row is never read.
        if (s < 0) {
            for (int x = 0; x < 8; ++x) left[x] = right[x] = cb[x] = cr[x] = grey;
            continue;
        }
        // Packed 4:2:2 uses 2 bytes per pixel, so the row starts 2 * column bytes in.
        const uint8_t* p = tvk_fetch_row(pic->planes[0], pic->strides[0], line + s, 2 * size_t{column});
        for (int x = 0; x < 16; ++x) {
            int16_t v = grey;
            if (x < c) {
                v = from8(p[2 * x + YOffset]);
            } else if (Repeat && (x & 8) < c) {
                v = from8(p[2 * (c - 2 + (x & 1)) + YOffset]);
            }
            (x < 8 ? left[x] : right[x - 8]) = v;
        }
        for (int j = 0; j < 8; ++j) {
            int k = j;
            // Chroma pair j covers pixels 2j and 2j + 1. A pair outside c is grey for YUY2, while
            // UYVY repeats the last inside pair k = c / 2 - 1. With c = 10, j = 5..7 all use k =
            // 4.
            if (2 * j >= c) {
                if (!Repeat) {
                    cb[j] = cr[j] = grey;
                    continue;
                }
                k = c / 2 - 1;
            }
            // Each 4-byte group holds one pixel pair's U and V at the layout's offsets.
            cb[j] = from8(p[4 * k + UOffset]);
            cr[j] = from8(p[4 * k + VOffset]);
        }
    }
}

// UYVY stores U, Y0, V, Y1 in each group, with Y at byte 2x + 1, U at 4k and V at 4k + 2.
// Right-edge columns repeat the last pixel pair.
constexpr auto fetch_uyvy = fetch_packed<1, 0, 2, true>;
// YUY2 stores Y0, U, Y1, V in each group. Its columns outside the picture are grey.
constexpr auto fetch_yuy2 = fetch_packed<0, 1, 3, false>;

// Chroma of P216 (interleaved 16-bit U, V words) or planar 4:2:2 (separate 8-bit U and V planes):
// last-rows rule below the picture, grey columns outside it.
template <bool P216>
void fetch_chroma_422(int16_t (*blocks)[64], const tvk_encoder_picture* pic, uint32_t column, uint32_t line, int n,
                      int c) {
    for (int l = 0; l < 16; ++l) {
        int16_t* cb = tvk_fetch_chroma_row(blocks, tvk_block_cb, l);
        int16_t* cr = tvk_fetch_chroma_row(blocks, tvk_block_cr, l);
        const int s = tvk_fetch_source_line(l, n);
        for (int j = 0; j < 8; ++j) {
            // A row below the picture, or a chroma pair outside c, is grey. There is no repeat
            // rule for columns here.
            if (s < 0 || 2 * j >= c) {
                cb[j] = cr[j] = grey;
            } else if (P216) {
                // P216 chroma interleaves 16-bit U and V words, 4 bytes per pixel pair, so the row
                // starts 2 * column bytes in and pair j sits at 4j.
                const uint8_t* p = tvk_fetch_row(pic->planes[1], pic->strides[1], line + s, 2 * size_t{column});
                cb[j] = from16(p + 4 * j);
                cr[j] = from16(p + 4 * j + 2);
            } else {
                // The planar U and V planes hold one 8-bit sample per pixel pair, so pair j is at
                // column / 2 + j.
                const size_t offset = column / 2 + static_cast<size_t>(j);
                cb[j] = from8(*tvk_fetch_row(pic->planes[1], pic->strides[1], line + s, offset));
                cr[j] = from8(*tvk_fetch_row(pic->planes[2], pic->strides[2], line + s, offset));
            }
        }
    }
}

// NV12 chroma (4:2:0, interleaved U, V bytes) into Cb 0 and Cr 0 from n / 2 chroma lines: the last
// rows repeat the last one, or are grey with grey_below (right edge).
void fetch_chroma_nv12(int16_t (*blocks)[64], const tvk_encoder_picture* pic, uint32_t column, uint32_t line, int n,
                       int c, bool grey_below) {
    // 4:2:0 chroma has half the luma lines, so n luma lines give n / 2 chroma lines, rounded down.
    const int lines = n / 2;
    for (int i = 0; i < 8; ++i) {
        // The 8 chroma rows go straight into a single Cb and a single Cr block, with no 4:2:2 step
        // to follow.
        int16_t* cb = blocks[tvk_block_cb] + 8 * i;
        int16_t* cr = blocks[tvk_block_cr] + 8 * i;
        const int s = i < lines ? i : (grey_below || lines == 0 ? -1 : lines - 1);
        for (int j = 0; j < 8; ++j) {
            if (s < 0 || 2 * j >= c) {
                cb[j] = cr[j] = grey;
                continue;
            }
            // Interleaved U, V bytes take 2 bytes per pixel pair, so the byte offset equals the
            // luma column plus 2j. The chroma line is line / 2 + s.
            const uint8_t* p = tvk_fetch_row(pic->planes[1], pic->strides[1], line / 2 + s, column + 2 * size_t(j));
            cb[j] = from8(p[0]);
            cr[j] = from8(p[1]);
        }
    }
}

}  // namespace

// One-plane fetchers.
void tvk_fetch_macroblock_8bit(int16_t (*first)[64], const uint8_t* src, uint32_t stride) {
    // A full macroblock reads all 16 lines and 16 columns.
    fetch_plane<false>(first, src, stride, 16, 16, false);
}
void tvk_fetch_macroblock_8bit_clipped(int16_t (*first)[64], const uint8_t* src, uint32_t stride, uint32_t lines) {
    // Lines past `lines` follow the last-rows rule of tvk_fetch_source_line, and every column is
    // read.
    fetch_plane<false>(first, src, stride, static_cast<int>(lines), 16, false);
}
void tvk_fetch_macroblock_8bit_padded(int16_t (*first)[64], const uint8_t* src, uint32_t stride, uint32_t lines,
                                      uint32_t columns) {
    // Lines at or past `lines` and columns at or past `columns` are grey.
    fetch_plane<false>(first, src, stride, static_cast<int>(lines), static_cast<int>(columns), true);
}
void tvk_fetch_macroblock_16bit(int16_t (*first)[64], const uint8_t* src, uint32_t stride) {
    fetch_plane<true>(first, src, stride, 16, 16, false);
}
void tvk_fetch_macroblock_16bit_clipped(int16_t (*first)[64], const uint8_t* src, uint32_t stride, uint32_t lines) {
    fetch_plane<true>(first, src, stride, static_cast<int>(lines), 16, false);
}
void tvk_fetch_macroblock_16bit_padded(int16_t (*first)[64], const uint8_t* src, uint32_t stride, uint32_t lines,
                                       uint32_t columns) {
    fetch_plane<true>(first, src, stride, static_cast<int>(lines), static_cast<int>(columns), true);
}

// Averages each vertical pair of 4:2:2 chroma rows into one 4:2:0 row, for Cb and then Cr. The 16
// chroma lines lie in blocks[base] (rows 0..7) and blocks[base + 1] (rows 8..15), so output row k
// reads rows 2k and 2k + 1: k = 0..3 from the first block and k = 4..7 from the second. The result
// replaces blocks[base], and blocks[base + 1] is left unchanged. The slice coder runs this step
// right after each fetch when tvk_select_fetch_extra returns it.
void tvk_chroma_422_to_420(int16_t (*blocks)[64]) {
    for (int base : {static_cast<int>(tvk_block_cb), static_cast<int>(tvk_block_cr)}) {
        int16_t out[64];
        for (int k = 0; k < 8; ++k) {
            const int16_t* a = blocks[base + (k >> 2)] + 16 * (k & 3);
            const int16_t* b = a + 8;
            for (int x = 0; x < 8; ++x) out[8 * k + x] = static_cast<int16_t>((a[x] + b[x] + 1) >> 1);
        }
        std::memcpy(blocks[base], out, sizeof(out));
    }
}

// UYVY and UYVA.
void tvk_fetch_uyvy_full(int16_t (*b)[64], const tvk_encoder_picture* p, uint32_t column, uint32_t line) {
    fetch_uyvy(b, p, column, line, 16, 16);
}
void tvk_fetch_uyvy_last_rows(int16_t (*b)[64], const tvk_encoder_picture* p, uint32_t column, uint32_t line) {
    fetch_uyvy(b, p, column, line, tvk_fetch_lines(p, line), 16);
}
void tvk_fetch_uyvy_right_edge(int16_t (*b)[64], const tvk_encoder_picture* p, uint32_t column, uint32_t line) {
    fetch_uyvy(b, p, column, line, tvk_fetch_lines(p, line), tvk_fetch_columns(p, column));
}
void tvk_fetch_uyva_full(int16_t (*b)[64], const tvk_encoder_picture* p, uint32_t column, uint32_t line) {
    // UYVA is UYVY plus an 8-bit alpha plane (plane 1), fetched as one plane into the blocks from
    // tvk_block_alpha on.
    tvk_fetch_uyvy_full(b, p, column, line);
    tvk_fetch_macroblock_8bit(b + tvk_block_alpha, tvk_fetch_plane_at(p, 1, column, line, 1), p->strides[1]);
}
void tvk_fetch_uyva_last_rows(int16_t (*b)[64], const tvk_encoder_picture* p, uint32_t column, uint32_t line) {
    tvk_fetch_uyvy_last_rows(b, p, column, line);
    // The alpha rows get the same line count as the colour rows, so alpha and colour stop at the
    // same picture line.
    tvk_fetch_macroblock_8bit_clipped(b + tvk_block_alpha, tvk_fetch_plane_at(p, 1, column, line, 1), p->strides[1],
                                      tvk_fetch_lines(p, line));
}
void tvk_fetch_uyva_right_edge(int16_t (*b)[64], const tvk_encoder_picture* p, uint32_t column, uint32_t line) {
    tvk_fetch_uyvy_right_edge(b, p, column, line);
    tvk_fetch_macroblock_8bit_padded(b + tvk_block_alpha, tvk_fetch_plane_at(p, 1, column, line, 1), p->strides[1],
                                     tvk_fetch_lines(p, line), tvk_fetch_columns(p, column));
}

// YUY2.
void tvk_fetch_yuy2_full(int16_t (*b)[64], const tvk_encoder_picture* p, uint32_t column, uint32_t line) {
    fetch_yuy2(b, p, column, line, 16, 16);
}
void tvk_fetch_yuy2_last_rows(int16_t (*b)[64], const tvk_encoder_picture* p, uint32_t column, uint32_t line) {
    fetch_yuy2(b, p, column, line, tvk_fetch_lines(p, line), 16);
}
void tvk_fetch_yuy2_right_edge(int16_t (*b)[64], const tvk_encoder_picture* p, uint32_t column, uint32_t line) {
    fetch_yuy2(b, p, column, line, tvk_fetch_lines(p, line), tvk_fetch_columns(p, column));
}

// P216 and PA16.
void tvk_fetch_p216_full(int16_t (*b)[64], const tvk_encoder_picture* p, uint32_t column, uint32_t line) {
    // P216 luma is a 16-bit plane 0 filling the four luma blocks, and its chroma comes from plane
    // 1.
    tvk_fetch_macroblock_16bit(b, tvk_fetch_plane_at(p, 0, column, line, 2), p->strides[0]);
    fetch_chroma_422<true>(b, p, column, line, 16, 16);
}
void tvk_fetch_p216_last_rows(int16_t (*b)[64], const tvk_encoder_picture* p, uint32_t column, uint32_t line) {
    const int n = tvk_fetch_lines(p, line);
    tvk_fetch_macroblock_16bit_clipped(b, tvk_fetch_plane_at(p, 0, column, line, 2), p->strides[0], n);
    fetch_chroma_422<true>(b, p, column, line, n, 16);
}
void tvk_fetch_p216_right_edge(int16_t (*b)[64], const tvk_encoder_picture* p, uint32_t column, uint32_t line) {
    const int n = tvk_fetch_lines(p, line), c = tvk_fetch_columns(p, column);
    tvk_fetch_macroblock_16bit_padded(b, tvk_fetch_plane_at(p, 0, column, line, 2), p->strides[0], n, c);
    fetch_chroma_422<true>(b, p, column, line, n, c);
}
void tvk_fetch_pa16_full(int16_t (*b)[64], const tvk_encoder_picture* p, uint32_t column, uint32_t line) {
    tvk_fetch_p216_full(b, p, column, line);
    // PA16 is P216 plus a 16-bit alpha plane (plane 2).
    tvk_fetch_macroblock_16bit(b + tvk_block_alpha, tvk_fetch_plane_at(p, 2, column, line, 2), p->strides[2]);
}
void tvk_fetch_pa16_last_rows(int16_t (*b)[64], const tvk_encoder_picture* p, uint32_t column, uint32_t line) {
    tvk_fetch_p216_last_rows(b, p, column, line);
    tvk_fetch_macroblock_16bit_clipped(b + tvk_block_alpha, tvk_fetch_plane_at(p, 2, column, line, 2), p->strides[2],
                                       tvk_fetch_lines(p, line));
}
void tvk_fetch_pa16_right_edge(int16_t (*b)[64], const tvk_encoder_picture* p, uint32_t column, uint32_t line) {
    tvk_fetch_p216_right_edge(b, p, column, line);
    tvk_fetch_macroblock_16bit_padded(b + tvk_block_alpha, tvk_fetch_plane_at(p, 2, column, line, 2), p->strides[2],
                                      tvk_fetch_lines(p, line), tvk_fetch_columns(p, column));
}

// NV12, two planes and one buffer.
void tvk_fetch_nv12_full(int16_t (*b)[64], const tvk_encoder_picture* p, uint32_t column, uint32_t line) {
    tvk_fetch_macroblock_8bit(b, tvk_fetch_plane_at(p, 0, column, line, 1), p->strides[0]);
    fetch_chroma_nv12(b, p, column, line, 16, 16, false);
}
void tvk_fetch_nv12_last_rows(int16_t (*b)[64], const tvk_encoder_picture* p, uint32_t column, uint32_t line) {
    const int n = tvk_fetch_lines(p, line);
    tvk_fetch_macroblock_8bit_clipped(b, tvk_fetch_plane_at(p, 0, column, line, 1), p->strides[0], n);
    fetch_chroma_nv12(b, p, column, line, n, 16, false);
}
void tvk_fetch_nv12_right_edge(int16_t (*b)[64], const tvk_encoder_picture* p, uint32_t column, uint32_t line) {
    const int n = tvk_fetch_lines(p, line), c = tvk_fetch_columns(p, column);
    tvk_fetch_macroblock_8bit_padded(b, tvk_fetch_plane_at(p, 0, column, line, 1), p->strides[0], n, c);
    fetch_chroma_nv12(b, p, column, line, n, c, true);
}
void tvk_fetch_nv12_packed_full(int16_t (*b)[64], const tvk_encoder_picture* p, uint32_t column, uint32_t line) {
    // The packed NV12 source is viewed as two planes, built anew on each call, so that the
    // two-plane fetchers do the reading.
    const tvk_encoder_picture view = tvk_nv12_two_plane_view(p);
    tvk_fetch_nv12_full(b, &view, column, line);
}
void tvk_fetch_nv12_packed_last_rows(int16_t (*b)[64], const tvk_encoder_picture* p, uint32_t column, uint32_t line) {
    const tvk_encoder_picture view = tvk_nv12_two_plane_view(p);
    tvk_fetch_nv12_last_rows(b, &view, column, line);
}
void tvk_fetch_nv12_packed_right_edge(int16_t (*b)[64], const tvk_encoder_picture* p, uint32_t column, uint32_t line) {
    const tvk_encoder_picture view = tvk_nv12_two_plane_view(p);
    tvk_fetch_nv12_right_edge(b, &view, column, line);
}

// Planar 4:2:2.
void tvk_fetch_yuv422p_full(int16_t (*b)[64], const tvk_encoder_picture* p, uint32_t column, uint32_t line) {
    tvk_fetch_macroblock_8bit(b, tvk_fetch_plane_at(p, 0, column, line, 1), p->strides[0]);
    fetch_chroma_422<false>(b, p, column, line, 16, 16);
}
void tvk_fetch_yuv422p_last_rows(int16_t (*b)[64], const tvk_encoder_picture* p, uint32_t column, uint32_t line) {
    const int n = tvk_fetch_lines(p, line);
    tvk_fetch_macroblock_8bit_clipped(b, tvk_fetch_plane_at(p, 0, column, line, 1), p->strides[0], n);
    fetch_chroma_422<false>(b, p, column, line, n, 16);
}
void tvk_fetch_yuv422p_right_edge(int16_t (*b)[64], const tvk_encoder_picture* p, uint32_t column, uint32_t line) {
    const int n = tvk_fetch_lines(p, line), c = tvk_fetch_columns(p, column);
    tvk_fetch_macroblock_8bit_padded(b, tvk_fetch_plane_at(p, 0, column, line, 1), p->strides[0], n, c);
    fetch_chroma_422<false>(b, p, column, line, n, c);
}

namespace {

// The layouts a (class, type) pair is fetched as.
enum class layout { none, uyvy, uyva, yuy2, p216, pa16, nv12, nv12_packed, yuv422p };

// Maps a source class and coded type to the layout it is read as, or none when unsupported. For
// 4:2:0 the 4:2:2 sources (UYVY, UYVA, YUY2, P216) are read at 4:2:2 and reduced afterwards by
// tvk_select_fetch_extra's step. UYVA's alpha is ignored for types without alpha. Types not listed
// here, such as 4:4:4, map to none.
layout layout_for(uint32_t source_class, uint32_t type) {
    switch (type) {
        case tvk_type_420:
            switch (source_class) {
                case tvk_source_uyvy:
                case tvk_source_uyva: return layout::uyvy;
                case tvk_source_yuy2: return layout::yuy2;
                case tvk_source_p216: return layout::p216;
                case tvk_source_nv12_packed: return layout::nv12_packed;
                case tvk_source_nv12: return layout::nv12;
                default: return layout::none;
            }
        case tvk_type_422:
            switch (source_class) {
                case tvk_source_uyvy:
                case tvk_source_uyva: return layout::uyvy;
                case tvk_source_yuy2: return layout::yuy2;
                case tvk_source_p216: return layout::p216;
                case tvk_source_yuv422p: return layout::yuv422p;
                default: return layout::none;
            }
        case tvk_type_422_alpha:
            if (source_class == tvk_source_uyva) return layout::uyva;
            // With the alpha type, a P216 source is read as PA16, taking its alpha from plane 2.
            if (source_class == tvk_source_p216) return layout::pa16;
            return layout::none;
        default: return layout::none;
    }
}

// The fetchers of one layout: plain versions for full, last-rows and right-edge macroblocks, and
// SIMD versions for the first two.
struct fetch_set {
    tvk_fetch_function full, last_rows, right_edge, full_simd, last_rows_simd;
};

fetch_set fetchers_for(layout l) {
    switch (l) {
        case layout::uyvy:
            return {tvk_fetch_uyvy_full, tvk_fetch_uyvy_last_rows, tvk_fetch_uyvy_right_edge, tvk_fetch_uyvy_full_simd,
                    tvk_fetch_uyvy_last_rows_simd};
        case layout::uyva:
            return {tvk_fetch_uyva_full, tvk_fetch_uyva_last_rows, tvk_fetch_uyva_right_edge, tvk_fetch_uyva_full_simd,
                    tvk_fetch_uyva_last_rows_simd};
        case layout::yuy2:
            return {tvk_fetch_yuy2_full, tvk_fetch_yuy2_last_rows, tvk_fetch_yuy2_right_edge, tvk_fetch_yuy2_full_simd,
                    tvk_fetch_yuy2_last_rows_simd};
        case layout::p216:
            return {tvk_fetch_p216_full, tvk_fetch_p216_last_rows, tvk_fetch_p216_right_edge, tvk_fetch_p216_full_simd,
                    tvk_fetch_p216_last_rows_simd};
        case layout::pa16:
            return {tvk_fetch_pa16_full, tvk_fetch_pa16_last_rows, tvk_fetch_pa16_right_edge, tvk_fetch_pa16_full_simd,
                    tvk_fetch_pa16_last_rows_simd};
        case layout::nv12:
            return {tvk_fetch_nv12_full, tvk_fetch_nv12_last_rows, tvk_fetch_nv12_right_edge, tvk_fetch_nv12_full_simd,
                    tvk_fetch_nv12_last_rows_simd};
        case layout::nv12_packed:
            return {tvk_fetch_nv12_packed_full, tvk_fetch_nv12_packed_last_rows, tvk_fetch_nv12_packed_right_edge,
                    tvk_fetch_nv12_packed_full_simd, tvk_fetch_nv12_packed_last_rows_simd};
        case layout::yuv422p:
            // Planar 4:2:2 has no SIMD fetchers, so its plain ones fill the SIMD slots and the
            // flag makes no difference.
            return {tvk_fetch_yuv422p_full, tvk_fetch_yuv422p_last_rows, tvk_fetch_yuv422p_right_edge,
                    tvk_fetch_yuv422p_full, tvk_fetch_yuv422p_last_rows};
        case layout::none: break;
    }
    // A layout of none gives an all-null set, so every selector returns null for an unsupported
    // pair.
    return {};
}

}  // namespace

tvk_fetch_function tvk_select_fetch_full(uint32_t source_class, uint32_t type, uint32_t flags) {
    const fetch_set set = fetchers_for(layout_for(source_class, type));
    // tvk_flag_simd picks the SIMD fetcher, the same flag that picks the SIMD transform in
    // tvk_encoder_slice_reset.
    return (flags & tvk_flag_simd) ? set.full_simd : set.full;
}

tvk_fetch_function tvk_select_fetch_partial_height(uint32_t source_class, uint32_t type, uint32_t flags) {
    const fetch_set set = fetchers_for(layout_for(source_class, type));
    return (flags & tvk_flag_simd) ? set.last_rows_simd : set.last_rows;
}

tvk_fetch_function tvk_select_fetch_partial_width(uint32_t source_class, uint32_t type, uint32_t flags) {
    // Right-edge macroblocks always use the plain fetcher, and the flags are not consulted.
    return fetchers_for(layout_for(source_class, type)).right_edge;
}

tvk_fetch_extra_function tvk_select_fetch_extra(uint32_t source_class, uint32_t type, uint32_t flags) {
    // Only 4:2:0 output from a source with 4:2:2 chroma needs the halving step. NV12 is already
    // 4:2:0, and null tells the slice coder to skip the step.
    if (type != tvk_type_420) return nullptr;
    switch (source_class) {
        case tvk_source_uyvy:
        case tvk_source_yuy2:
        case tvk_source_p216:
        case tvk_source_uyva: return (flags & tvk_flag_simd) ? tvk_chroma_422_to_420_simd : tvk_chroma_422_to_420;
        default: return nullptr;
    }
}

bool tvk_fetch_supported(uint32_t source_class, uint32_t type, int32_t width, int32_t height) {
    if (layout_for(source_class, type) == layout::none) return false;
    // Width must be positive and even, because each 4:2:2 pixel pair carries one chroma sample.
    // For example, a width of 1921 is refused.
    if (width <= 0 || height <= 0 || (width & 1) != 0) return false;
    const bool nv12 = source_class == tvk_source_nv12 || source_class == tvk_source_nv12_packed;
    // NV12 also halves chroma vertically, so its height must be even too.
    return !nv12 || (height & 1) == 0;
}

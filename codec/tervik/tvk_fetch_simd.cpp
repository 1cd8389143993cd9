// Advanced SIMD fetchers: 16 bytes (or 8 16-bit words) per load, lanes split with de-interleaving loads.
// Same line rules and the same samples as the plain forms in tvk_fetch.cpp.
#include <initializer_list>

#include "codec/tervik/tvk_fetch.h"
#include "codec/tervik/tvk_fetch_members.h"
#include "kernels/neon.h"

namespace {

// 8-bit samples to 11 bits: the low and the high eight bytes of v.
inline void store8_low(int16_t* dst, uint8x16_t v) { vst1q_s16(dst, vreinterpretq_s16_u16(zav_vshll_low_n_u8<3>(v))); }
// The high eight bytes of v go to the next block's row, so one 16-byte load fills a left row and a
// right row; each byte is multiplied by 8, so 255 becomes 2040.
inline void store8_high(int16_t* dst, uint8x16_t v) {
    vst1q_s16(dst, vreinterpretq_s16_u16(zav_vshll_high_n_u8<3>(v)));
}
// A 16-bit sample shifted right by 5 keeps its top 11 bits, for example 65535 becomes 2047.
inline void store16(int16_t* dst, uint16x8_t v) { vst1q_s16(dst, vreinterpretq_s16_u16(vshrq_n_u16(v, 5))); }
// Grey rows are written straight as 1024, with no load, so lines outside the picture are never
// read.
inline void store_grey(int16_t* dst) { vst1q_s16(dst, vdupq_n_s16(tvk_fetch_grey)); }

// Sixteen selects 16 samples of 16 bits (32 bytes, two loads) per line instead of 16 bytes; n is
// the number of lines inside the picture, and 16 reads all of them.
template <bool Sixteen>
[[gnu::always_inline]] inline void plane_rows(int16_t (*first)[64], const uint8_t* src, uint32_t stride, int n) {
#pragma GCC unroll 16
    for (int l = 0; l < 16; ++l) {
        int16_t* left = tvk_fetch_left_row(first, l);
        int16_t* right = tvk_fetch_right_row(first, l);
        const int s = tvk_fetch_source_line(l, n);
        if (s < 0) {
            store_grey(left);
            store_grey(right);
            continue;
        }
        // Rows are addressed from the macroblock's first line, so s counts lines relative to src
        // and never reaches past line n - 1.
        const uint8_t* p = src + static_cast<size_t>(s) * stride;
        if (Sixteen) {
            const uint16_t* w = reinterpret_cast<const uint16_t*>(p);
            store16(left, vld1q_u16(w));
            store16(right, vld1q_u16(w + 8));
        } else {
            const uint8x16_t v = vld1q_u8(p);
            store8_low(left, v);
            store8_high(right, v);
        }
    }
}

// Packed 4:2:2: vld2q splits luma from the chroma pairs. Lines go in pairs: one unzip of the two lines'
// chroma pairs gives both lines' U (and one V), and each block's two rows are adjacent, one paired store.
// A grey line is a line of 8-bit 128s (1024 once widened).
// The row loops are unrolled, so block rows are fixed offsets, and read the picture's plane and stride
// once (the block stores could otherwise alias the picture record).
template <bool Uyvy>
[[gnu::always_inline]] inline void packed_rows(int16_t (*b)[64], const tvk_encoder_picture* pic, uint32_t column,
                                               uint32_t line, int n) {
    // Packed 4:2:2 holds two bytes per pixel, so the macroblock's first pixel is 2 * column bytes
    // into the line; each line covers 32 bytes.
    const uint8_t* src = tvk_fetch_row(pic->planes[0], pic->strides[0], line, 2 * size_t{column});
    const size_t stride = pic->strides[0];
    // Each call yields one line as 16 luma bytes in val[0] and 16 chroma bytes in val[1],
    // alternating U and V, one pair per pixel pair.
    auto load = [&](int l) {
        const int s = tvk_fetch_source_line(l, n);
        if (s < 0) {
            // 128 widened by the same multiply by 8 gives 1024, so grey lines can go through the
            // shared store path.
            const uint8x16_t grey = vdupq_n_u8(tvk_fetch_grey >> 3);
            return uint8x16x2_t{{grey, grey}};
        }
        const uint8x16x2_t v = zav_vld2q_u8(src + static_cast<size_t>(s) * stride);
        // vld2q puts even bytes in val[0] and odd bytes in val[1]; UYVY has its chroma at even
        // bytes and YUY2 its luma, so only UYVY swaps them.
        return Uyvy ? uint8x16x2_t{{v.val[1], v.val[0]}} : v;  // luma, chroma
    };
    auto widen_low = [](uint8x16_t v) { return vreinterpretq_s16_u16(zav_vshll_low_n_u8<3>(v)); };
    auto widen_high = [](uint8x16_t v) { return vreinterpretq_s16_u16(zav_vshll_high_n_u8<3>(v)); };
#pragma GCC unroll 8
    // l is even, so lines l and l + 1 share a block, and row l + 1 is the next 8 samples after row
    // l, at offset + 8.
    for (int l = 0; l < 16; l += 2) {
        const uint8x16x2_t first = load(l), second = load(l + 1);
        int16_t* left = tvk_fetch_left_row(b, l);
        int16_t* right = tvk_fetch_right_row(b, l);
        int16_t* cb = tvk_fetch_chroma_row(b, tvk_block_cb, l);
        int16_t* cr = tvk_fetch_chroma_row(b, tvk_block_cr, l);
        vst1q_s16(left, widen_low(first.val[0]));
        vst1q_s16(left + 8, widen_low(second.val[0]));
        vst1q_s16(right, widen_high(first.val[0]));
        vst1q_s16(right + 8, widen_high(second.val[0]));
        // With first.val[1] = U0 V0 U1 V1 … for line l and second.val[1] the same for line l + 1,
        // the low half of u holds line l's eight U and the high half holds line l + 1's.
        const uint8x16_t u = vuzp1q_u8(first.val[1], second.val[1]), v = vuzp2q_u8(first.val[1], second.val[1]);
        vst1q_s16(cb, widen_low(u));
        vst1q_s16(cb + 8, widen_high(u));
        vst1q_s16(cr, widen_low(v));
        vst1q_s16(cr + 8, widen_high(v));
    }
}

[[gnu::always_inline]] inline void p216_chroma_rows(int16_t (*b)[64], const tvk_encoder_picture* pic, uint32_t column,
                                                    uint32_t line, int n) {
    // The U/V plane has a 16-bit U and a 16-bit V per pixel pair, four bytes, so pixel column
    // starts 2 * column bytes in.
    const uint8_t* src = tvk_fetch_row(pic->planes[1], pic->strides[1], line, 2 * size_t{column});
    const size_t stride = pic->strides[1];
#pragma GCC unroll 16
    for (int l = 0; l < 16; ++l) {
        int16_t* cb = tvk_fetch_chroma_row(b, tvk_block_cb, l);
        int16_t* cr = tvk_fetch_chroma_row(b, tvk_block_cr, l);
        const int s = tvk_fetch_source_line(l, n);
        if (s < 0) {
            store_grey(cb);
            store_grey(cr);
            continue;
        }
        const uint8_t* p = src + static_cast<size_t>(s) * stride;
        // Sixteen words are loaded, and de-interleaving gives the macroblock line's 8 U in val[0]
        // and 8 V in val[1].
        const uint16x8x2_t uv = vld2q_u16(reinterpret_cast<const uint16_t*>(p));
        store16(cb, uv.val[0]);
        store16(cr, uv.val[1]);
    }
}

// Fills only Cb 0 and Cr 0, eight chroma lines for the 16 luma lines, using the same samples the
// 4:2:0 step would otherwise produce.
inline void nv12_chroma_rows(int16_t (*b)[64], const tvk_encoder_picture* pic, uint32_t column, uint32_t line, int n) {
    const int lines = n / 2;
    for (int i = 0; i < 8; ++i) {
        const int s = i < lines ? i : lines - 1;
        // Chroma line line / 2 + s is read; one U/V byte pair per pixel pair makes the byte offset
        // equal to column.
        const uint8x16_t uv = vld1q_u8(tvk_fetch_row(pic->planes[1], pic->strides[1], line / 2 + s, column));
        // Unzipping uv with itself puts its 8 even bytes (U) in the low half, which is the only
        // half store8_low writes; vuzp2q gives the odd bytes (V).
        store8_low(b[tvk_block_cb] + 8 * i, vuzp1q_u8(uv, uv));
        store8_low(b[tvk_block_cr] + 8 * i, vuzp2q_u8(uv, uv));
    }
}

}  // namespace

void tvk_fetch_macroblock_8bit_simd(int16_t (*first)[64], const uint8_t* src, uint32_t stride) {
    plane_rows<false>(first, src, stride, 16);
}
// lines must be below 16 (per tvk_fetch.h); lower-half rows are grey when lines is at most 8.
void tvk_fetch_macroblock_8bit_clipped_simd(int16_t (*first)[64], const uint8_t* src, uint32_t stride, uint32_t lines) {
    plane_rows<false>(first, src, stride, static_cast<int>(lines));
}
void tvk_fetch_macroblock_16bit_simd(int16_t (*first)[64], const uint8_t* src, uint32_t stride) {
    plane_rows<true>(first, src, stride, 16);
}
void tvk_fetch_macroblock_16bit_clipped_simd(int16_t (*first)[64], const uint8_t* src, uint32_t stride,
                                             uint32_t lines) {
    plane_rows<true>(first, src, stride, static_cast<int>(lines));
}

void tvk_chroma_422_to_420_simd(int16_t (*blocks)[64]) {
    for (int base : {static_cast<int>(tvk_block_cb), static_cast<int>(tvk_block_cr)}) {
        int16x8_t out[8];
        for (int k = 0; k < 8; ++k) {
            const int16_t* a = blocks[base + (k >> 2)] + 16 * (k & 3);
            out[k] = vrhaddq_s16(vld1q_s16(a), vld1q_s16(a + 8));
        }
        // The eight results are kept in registers until all are computed, then they overwrite rows
        // 0-7 of Cb 0 or Cr 0.
        for (int k = 0; k < 8; ++k) vst1q_s16(blocks[base] + 8 * k, out[k]);
    }
}

void tvk_fetch_uyvy_full_simd(int16_t (*b)[64], const tvk_encoder_picture* p, uint32_t column, uint32_t line) {
    packed_rows<true>(b, p, column, line, 16);
}
void tvk_fetch_uyvy_last_rows_simd(int16_t (*b)[64], const tvk_encoder_picture* p, uint32_t column, uint32_t line) {
    packed_rows<true>(b, p, column, line, tvk_fetch_lines(p, line));
}
void tvk_fetch_uyva_full_simd(int16_t (*b)[64], const tvk_encoder_picture* p, uint32_t column, uint32_t line) {
    packed_rows<true>(b, p, column, line, 16);
    // The alpha plane holds one byte per pixel, so it goes through the 8-bit plane path into
    // blocks 12-15.
    plane_rows<false>(b + tvk_block_alpha, tvk_fetch_plane_at(p, 1, column, line, 1), p->strides[1], 16);
}
void tvk_fetch_uyva_last_rows_simd(int16_t (*b)[64], const tvk_encoder_picture* p, uint32_t column, uint32_t line) {
    const int n = tvk_fetch_lines(p, line);
    packed_rows<true>(b, p, column, line, n);
    plane_rows<false>(b + tvk_block_alpha, tvk_fetch_plane_at(p, 1, column, line, 1), p->strides[1], n);
}
void tvk_fetch_yuy2_full_simd(int16_t (*b)[64], const tvk_encoder_picture* p, uint32_t column, uint32_t line) {
    packed_rows<false>(b, p, column, line, 16);
}
void tvk_fetch_yuy2_last_rows_simd(int16_t (*b)[64], const tvk_encoder_picture* p, uint32_t column, uint32_t line) {
    packed_rows<false>(b, p, column, line, tvk_fetch_lines(p, line));
}
void tvk_fetch_p216_full_simd(int16_t (*b)[64], const tvk_encoder_picture* p, uint32_t column, uint32_t line) {
    // P216 luma is read as a plane of 16-bit samples, two bytes per pixel, so the offset is 2 *
    // column.
    plane_rows<true>(b, tvk_fetch_plane_at(p, 0, column, line, 2), p->strides[0], 16);
    p216_chroma_rows(b, p, column, line, 16);
}
void tvk_fetch_p216_last_rows_simd(int16_t (*b)[64], const tvk_encoder_picture* p, uint32_t column, uint32_t line) {
    const int n = tvk_fetch_lines(p, line);
    plane_rows<true>(b, tvk_fetch_plane_at(p, 0, column, line, 2), p->strides[0], n);
    p216_chroma_rows(b, p, column, line, n);
}
void tvk_fetch_pa16_full_simd(int16_t (*b)[64], const tvk_encoder_picture* p, uint32_t column, uint32_t line) {
    // PA16 is P216 plus a third plane of 16-bit alpha, which fills blocks 12-15 with the same line
    // count.
    tvk_fetch_p216_full_simd(b, p, column, line);
    plane_rows<true>(b + tvk_block_alpha, tvk_fetch_plane_at(p, 2, column, line, 2), p->strides[2], 16);
}
void tvk_fetch_pa16_last_rows_simd(int16_t (*b)[64], const tvk_encoder_picture* p, uint32_t column, uint32_t line) {
    tvk_fetch_p216_last_rows_simd(b, p, column, line);
    plane_rows<true>(b + tvk_block_alpha, tvk_fetch_plane_at(p, 2, column, line, 2), p->strides[2],
                     tvk_fetch_lines(p, line));
}
// Luma fills blocks 0-3 and chroma fills only Cb 0 and Cr 0; Cb 1 and Cr 1 are not written.
void tvk_fetch_nv12_full_simd(int16_t (*b)[64], const tvk_encoder_picture* p, uint32_t column, uint32_t line) {
    plane_rows<false>(b, tvk_fetch_plane_at(p, 0, column, line, 1), p->strides[0], 16);
    nv12_chroma_rows(b, p, column, line, 16);
}
void tvk_fetch_nv12_last_rows_simd(int16_t (*b)[64], const tvk_encoder_picture* p, uint32_t column, uint32_t line) {
    const int n = tvk_fetch_lines(p, line);
    plane_rows<false>(b, tvk_fetch_plane_at(p, 0, column, line, 1), p->strides[0], n);
    nv12_chroma_rows(b, p, column, line, n);
}
void tvk_fetch_nv12_packed_full_simd(int16_t (*b)[64], const tvk_encoder_picture* p, uint32_t column, uint32_t line) {
    // The copy differs from *p only in plane 1 and its stride, so the two-plane fetcher reads the
    // chroma that follows the luma plane in the same buffer.
    const tvk_encoder_picture view = tvk_nv12_two_plane_view(p);
    tvk_fetch_nv12_full_simd(b, &view, column, line);
}
void tvk_fetch_nv12_packed_last_rows_simd(int16_t (*b)[64], const tvk_encoder_picture* p, uint32_t column,
                                          uint32_t line) {
    const tvk_encoder_picture view = tvk_nv12_two_plane_view(p);
    tvk_fetch_nv12_last_rows_simd(b, &view, column, line);
}

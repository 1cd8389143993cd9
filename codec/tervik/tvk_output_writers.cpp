/*
 * Turns a decoded macroblock's transformed blocks into output pixels: packed UYVY lines from the
 * 8-bit transform layout, or a 16-bit luma plane plus an interleaved Cb/Cr plane built from 11-bit
 * samples scaled by 32, and an alpha plane either written from alpha blocks or filled opaque. Each
 * writer reads mb->blocks by placement index, writes mb->lines lines and then moves its plane
 * pointers on by one macroblock width, so repeated calls fill a macroblock row from left to right.
 * Partial writers build each line in a stack buffer and copy only the bytes that cover
 * mb->columns. For 4:4:4 input, the chroma step folds each pair of chroma blocks into the left
 * block of the pair, in place; the 4:2:2 colour writers read from those left blocks.
 * tvk_select_output_writers picks one matching set by output class, SIMD form and picture type.
 */
#include "codec/tervik/tvk_output_writers.h"

#include <algorithm>
#include <cstring>

#include "codec/tervik/tvk_picture.h"
#include "kernels/neon.h"

namespace {

// Start of the 8 samples of row r in the 8-bit transform layout, where rows pair up in 16-byte
// groups; e.g. r = 3 starts at byte 32 + 8 = 40.
inline const uint8_t* row8(const int16_t* block, uint32_t r) {
    return reinterpret_cast<const uint8_t*>(block) + tvk_idct_8bit_row_offset(static_cast<int>(r));
}
// Row r of the 16-bit layout, which is plain raster order.
inline const int16_t* row16(const int16_t* block, uint32_t r) { return block + 8 * r; }

// The blocks that feed line i of a macroblock.
struct line_blocks {
    const int16_t* y_left;
    const int16_t* y_right;
    const int16_t* cb;
    const int16_t* cr;
    uint32_t row;         // row of the luma (and alpha) blocks
    uint32_t chroma_row;  // row of the chroma blocks
};

template <bool Chroma420>
inline line_blocks blocks_of_line(int16_t (*b)[64], uint32_t i) {
    const bool lower = i >= 8;
    line_blocks l;
    l.y_left = b[lower ? tvk_place_y_bottom_left : tvk_place_y_top_left];
    l.y_right = b[lower ? tvk_place_y_bottom_right : tvk_place_y_top_right];
    l.row = i & 7;
    if (Chroma420) {
        l.cb = b[tvk_place_cb_left_upper];
        l.cr = b[tvk_place_cr_left_upper];
        l.chroma_row = i / 2;
    } else {
        l.cb = b[lower ? tvk_place_cb_left_lower : tvk_place_cb_left_upper];
        l.cr = b[lower ? tvk_place_cr_left_lower : tvk_place_cr_left_upper];
        l.chroma_row = i & 7;
    }
    return l;
}

// Plain twin of to_16bit_simd. The bits are read as unsigned, so a negative sample becomes a large
// value and clamps to 65535, as the saturating shift does; 2047 maps to 65504.
inline uint16_t to_16bit_c(int16_t v) {
    return static_cast<uint16_t>(std::min<uint32_t>(static_cast<uint32_t>(static_cast<uint16_t>(v)) << 5, 65535));
}
// A byte copy, so the store needs no 2-byte alignment; the byte order is the host's.
inline void store16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

// 16-bit planes step by an even stride: the low bit is cleared, so 3841 becomes 3840.
inline int32_t stride16(int32_t stride) { return stride & ~1; }

// Bytes a partial writer puts on a line of 2-byte-per-pixel planes: whole pixel pairs.
inline uint32_t pair_bytes(uint32_t columns) { return (columns + 1) / 2 * 4; }

// ---- one line, plain ----

inline void uyvy_line_c(uint8_t* dst, const line_blocks& l, uint32_t bytes) {
    // Builds the 32-byte U Y V Y line for 16 pixels in a buffer, so that a partial line can copy
    // just `bytes` of it.
    uint8_t line[32];
    const uint8_t* yl = row8(l.y_left, l.row);
    const uint8_t* yr = row8(l.y_right, l.row);
    const uint8_t* u = row8(l.cb, l.chroma_row);
    const uint8_t* v = row8(l.cr, l.chroma_row);
    for (int j = 0; j < 8; ++j) {
        // Pixel pairs 0..3 take their luma from the left block, and pairs 4..7 from the right
        // block.
        const uint8_t* y = j < 4 ? yl + 2 * j : yr + 2 * (j - 4);
        line[4 * j] = u[j];
        line[4 * j + 1] = y[0];
        line[4 * j + 2] = v[j];
        line[4 * j + 3] = y[1];
    }
    std::memcpy(dst, line, bytes);
}

inline void p216_line_c(uint8_t* y_dst, uint8_t* uv_dst, const line_blocks& l, uint32_t bytes) {
    // Y words go to y_line in pixel order (left block, then right block), and chroma goes to
    // uv_line as U, V word pairs. Both lines are 32 bytes, so one byte count clips both planes.
    uint8_t y_line[32], uv_line[32];
    const int16_t* yl = row16(l.y_left, l.row);
    const int16_t* yr = row16(l.y_right, l.row);
    const int16_t* u = row16(l.cb, l.chroma_row);
    const int16_t* v = row16(l.cr, l.chroma_row);
    for (int j = 0; j < 8; ++j) {
        store16(y_line + 2 * j, to_16bit_c(yl[j]));
        store16(y_line + 16 + 2 * j, to_16bit_c(yr[j]));
        store16(uv_line + 4 * j, to_16bit_c(u[j]));
        store16(uv_line + 4 * j + 2, to_16bit_c(v[j]));
    }
    std::memcpy(y_dst, y_line, bytes);
    std::memcpy(uv_dst, uv_line, bytes);
}

// ---- one line, Advanced SIMD ----

inline uint8x16x2_t uyvy_line_simd(const line_blocks& l) {
    // 16 luma bytes (the left block row, then the right block row), with Cb and Cr zipped into U0
    // V0 U1 V1 and so on.
    const uint8x16_t y = vcombine_u8(vld1_u8(row8(l.y_left, l.row)), vld1_u8(row8(l.y_right, l.row)));
    const uint8x8x2_t uv = vzip_u8(vld1_u8(row8(l.cb, l.chroma_row)), vld1_u8(row8(l.cr, l.chroma_row)));
    uint8x16x2_t out;
    // With the two-register interleaving store, val[0] (the U/V bytes) and val[1] (the luma)
    // alternate into U Y V Y order, the same bytes uyvy_line_c builds.
    out.val[0] = vcombine_u8(uv.val[0], uv.val[1]);
    out.val[1] = y;
    return out;
}

// Shift left 5, saturating: only values above 2047 saturate (the transforms never produce them).
inline uint16x8_t to_16bit_simd(int16x8_t v) { return zav_vqshlq_n_u16<5>(vreinterpretq_u16_s16(v)); }

inline void p216_line_simd(uint8_t* y_dst, uint8_t* uv_dst, const line_blocks& l) {
    vst1q_u16(reinterpret_cast<uint16_t*>(y_dst), to_16bit_simd(vld1q_s16(row16(l.y_left, l.row))));
    vst1q_u16(reinterpret_cast<uint16_t*>(y_dst + 16), to_16bit_simd(vld1q_s16(row16(l.y_right, l.row))));
    uint16x8x2_t uv;
    uv.val[0] = to_16bit_simd(vld1q_s16(row16(l.cb, l.chroma_row)));
    uv.val[1] = to_16bit_simd(vld1q_s16(row16(l.cr, l.chroma_row)));
    // vst2q_u16 alternates the Cb and Cr words, which matches uv_line in p216_line_c.
    vst2q_u16(reinterpret_cast<uint16_t*>(uv_dst), uv);
}

// Lines i and i + 1 (i even) of a 4:2:2 macroblock: the two rows of each block lie in one 16-byte
// group of the 8-bit layout, so four loads serve both lines.
inline void uyvy_line_pair_simd(uint8_t* dst, int32_t stride, int16_t (*b)[64], uint32_t i) {
    // Valid only for even i and 4:2:2 chroma. The block row i & 7 is then even, so a 16-byte load
    // at it holds that row in its low 8 bytes and the next row in its high 8 bytes. 4:2:0 cannot
    // use this, because both of its lines share one chroma row.
    const line_blocks l = blocks_of_line<false>(b, i);
    const uint8x16_t y_left = vld1q_u8(row8(l.y_left, l.row)), y_right = vld1q_u8(row8(l.y_right, l.row));
    const uint8x16_t u = vld1q_u8(row8(l.cb, l.chroma_row)), v = vld1q_u8(row8(l.cr, l.chroma_row));
    uint8x16x2_t line;
    // The low halves give line i: the chroma row interleaved as U/V, and the luma row from the
    // left and right blocks. The high halves below give line i + 1.
    line.val[0] = vzip1q_u8(u, v);
    line.val[1] = vreinterpretq_u8_u64(vzip1q_u64(vreinterpretq_u64_u8(y_left), vreinterpretq_u64_u8(y_right)));
    zav_vst2q_u8(dst, line);
    line.val[0] = vzip2q_u8(u, v);
    line.val[1] = vreinterpretq_u8_u64(vzip2q_u64(vreinterpretq_u64_u8(y_left), vreinterpretq_u64_u8(y_right)));
    zav_vst2q_u8(dst + stride, line);
}

// ---- colour writers ----

template <bool Simd, bool Chroma420, bool Partial>
void write_uyvy(tvk_output_macroblock* mb) {
    uint8_t* dst = mb->planes[0];
    // Partial lines keep whole pixel pairs, because UYVY cannot split a pair: 5 columns write 12
    // bytes, which is 6 pixels.
    const uint32_t bytes = Partial ? pair_bytes(mb->columns) : 32;
    uint32_t i = 0;
    if (Simd && !Partial && !Chroma420 && mb->lines == 16) {
        // Whole macroblocks (nearly all of a picture) unrolled: every block row at a constant offset.
        const int32_t stride = mb->strides[0];
#pragma GCC unroll 8
        for (uint32_t pair = 0; pair < 16; pair += 2, dst += 2 * stride) {
            uyvy_line_pair_simd(dst, stride, mb->blocks, pair);
        }
        // The next macroblock starts 16 pixels (32 bytes) to the right.
        mb->planes[0] += 32;
        return;
    }
    if (Simd && !Partial && !Chroma420) {
        for (; i + 2 <= mb->lines; i += 2, dst += 2 * mb->strides[0]) {
            uyvy_line_pair_simd(dst, mb->strides[0], mb->blocks, i);
        }
    }
    // Plain forms, 4:2:0 and partial macroblocks all go one line at a time.
    for (; i < mb->lines; ++i, dst += mb->strides[0]) {
        const line_blocks l = blocks_of_line<Chroma420>(mb->blocks, i);
        if (!Simd) {
            uyvy_line_c(dst, l, bytes);
        } else if (!Partial) {
            zav_vst2q_u8(dst, uyvy_line_simd(l));
        } else {
            // A SIMD partial line goes through a stack buffer, so no bytes past the last pixel
            // pair reach the plane.
            uint8_t line[32];
            zav_vst2q_u8(line, uyvy_line_simd(l));
            std::memcpy(dst, line, bytes);
        }
    }
    mb->planes[0] += 32;
}

template <bool Simd, bool Chroma420, bool Partial>
void write_p216(tvk_output_macroblock* mb) {
    uint8_t* y_dst = mb->planes[0];
    uint8_t* uv_dst = mb->planes[1];
    // The Cb/Cr plane advances with the luma stride, since both planes take 32 bytes per
    // macroblock line.
    const int32_t stride = stride16(mb->strides[0]);
    const uint32_t bytes = Partial ? pair_bytes(mb->columns) : 32;
    if (Simd && !Partial && mb->lines == 16) {
        // Whole macroblocks unrolled, as for UYVY.
#pragma GCC unroll 16
        for (uint32_t i = 0; i < 16; ++i, y_dst += stride, uv_dst += stride) {
            p216_line_simd(y_dst, uv_dst, blocks_of_line<Chroma420>(mb->blocks, i));
        }
        mb->planes[0] += 32;
        mb->planes[1] += 32;
        return;
    }
    for (uint32_t i = 0; i < mb->lines; ++i, y_dst += stride, uv_dst += stride) {
        const line_blocks l = blocks_of_line<Chroma420>(mb->blocks, i);
        if (!Simd) {
            p216_line_c(y_dst, uv_dst, l, bytes);
        } else if (!Partial) {
            p216_line_simd(y_dst, uv_dst, l);
        } else {
            uint8_t y_line[32], uv_line[32];
            p216_line_simd(y_line, uv_line, l);
            std::memcpy(y_dst, y_line, bytes);
            std::memcpy(uv_dst, uv_line, bytes);
        }
    }
    mb->planes[0] += 32;
    mb->planes[1] += 32;
}

// ---- alpha writers ----

template <bool Simd, bool Partial>
void write_alpha_8bit(tvk_output_macroblock* mb) {
    uint8_t* dst = mb->planes[2];
    // 8-bit alpha has one byte per sample. Partial lines round the column count up to even, so 5
    // columns become 6 bytes.
    const uint32_t bytes = Partial ? (mb->columns + 1) & ~1u : 16;
    for (uint32_t i = 0; i < mb->lines; ++i, dst += mb->strides[2]) {
        const bool lower = i >= 8;
        const uint8_t* left = row8(mb->blocks[lower ? tvk_place_alpha_bottom_left : tvk_place_alpha_top_left], i & 7);
        const uint8_t* right =
            row8(mb->blocks[lower ? tvk_place_alpha_bottom_right : tvk_place_alpha_top_right], i & 7);
        uint8_t line[16];
        // Partial lines are assembled in `line` and clipped by the copy below; full lines go
        // straight to the plane.
        uint8_t* out = Partial ? line : dst;
        if (Simd) {
            vst1q_u8(out, vcombine_u8(vld1_u8(left), vld1_u8(right)));
        } else {
            std::memcpy(out, left, 8);
            std::memcpy(out + 8, right, 8);
        }
        if (Partial) std::memcpy(dst, line, bytes);
    }
    mb->planes[2] += 16;
}

template <bool Simd, bool Partial>
void write_alpha_16bit(tvk_output_macroblock* mb) {
    uint8_t* dst = mb->planes[2];
    const int32_t stride = stride16(mb->strides[2]);
    // Two bytes per sample, in whole pairs: 5 columns give 12 bytes.
    const uint32_t bytes = Partial ? pair_bytes(mb->columns) : 32;
    for (uint32_t i = 0; i < mb->lines; ++i, dst += stride) {
        const bool lower = i >= 8;
        const int16_t* left = row16(mb->blocks[lower ? tvk_place_alpha_bottom_left : tvk_place_alpha_top_left], i & 7);
        const int16_t* right =
            row16(mb->blocks[lower ? tvk_place_alpha_bottom_right : tvk_place_alpha_top_right], i & 7);
        uint8_t line[32];
        uint8_t* out = Partial ? line : dst;
        if (Simd) {
            vst1q_u16(reinterpret_cast<uint16_t*>(out), to_16bit_simd(vld1q_s16(left)));
            vst1q_u16(reinterpret_cast<uint16_t*>(out + 16), to_16bit_simd(vld1q_s16(right)));
        } else {
            for (int j = 0; j < 8; ++j) {
                store16(out + 2 * j, to_16bit_c(left[j]));
                store16(out + 16 + 2 * j, to_16bit_c(right[j]));
            }
        }
        if (Partial) std::memcpy(dst, line, bytes);
    }
    mb->planes[2] += 32;
}

// Opaque alpha: 0xFF bytes or 0xFFFF words, `columns` of them on a partial macroblock.
template <bool Simd, int BytesPerSample, bool Partial>
void fill_alpha(tvk_output_macroblock* mb) {
    uint8_t* dst = mb->planes[2];
    const int32_t stride = BytesPerSample == 2 ? stride16(mb->strides[2]) : mb->strides[2];
    // Unlike the writers, the fill is not rounded up to a pixel pair: 5 columns of 16-bit alpha
    // give 10 bytes.
    const uint32_t bytes = (Partial ? mb->columns : 16) * BytesPerSample;
    for (uint32_t i = 0; i < mb->lines; ++i, dst += stride) {
        if (Simd && !Partial) {
            // Full lines are 16 or 32 bytes, so this takes one or two 16-byte stores.
            for (uint32_t b = 0; b < bytes; b += 16) vst1q_u8(dst + b, vdupq_n_u8(0xFF));
        } else {
            std::memset(dst, 0xFF, bytes);
        }
    }
    // Moves on by 16 samples per macroblock, which is 16 or 32 bytes.
    mb->planes[2] += 16 * BytesPerSample;
}

// ---- 4:4:4 chroma to 4:2:2 ----

constexpr int chroma_pairs[4][2] = {{tvk_place_cb_left_upper, tvk_place_cb_right_upper},
                                    {tvk_place_cb_left_lower, tvk_place_cb_right_lower},
                                    {tvk_place_cr_left_upper, tvk_place_cr_right_upper},
                                    {tvk_place_cr_left_lower, tvk_place_cr_right_lower}};

// Averages each horizontal pair of chroma samples taken across the left and right block of each
// entry in chroma_pairs. The eight results of a row are written back into that row of the left
// block; the right blocks are only read. Halves round up: 100 and 103 give 102.
template <bool Simd>
void chroma_444_8bit(tvk_output_macroblock* mb) {
    for (const auto& pair : chroma_pairs) {
        int16_t* left = mb->blocks[pair[0]];
        const int16_t* right = mb->blocks[pair[1]];
        for (uint32_t r = 0; r < 8; ++r) {
            // out and a point at the same bytes. Both forms read the whole row before storing (the
            // SIMD form through its loads, the plain form through the copy into c), so no sample
            // is overwritten before it is used.
            uint8_t* out = const_cast<uint8_t*>(row8(left, r));
            const uint8_t* a = row8(left, r);
            const uint8_t* b = row8(right, r);
            if (Simd) {
                // vuzp splits the 16 samples (left row, then right row) into even and odd
                // positions; the rounding halving add then gives (even + odd + 1) >> 1.
                const uint8x8x2_t even_odd = vuzp_u8(vld1_u8(a), vld1_u8(b));
                vst1_u8(out, vrhadd_u8(even_odd.val[0], even_odd.val[1]));
            } else {
                uint8_t c[16];
                std::memcpy(c, a, 8);
                std::memcpy(c + 8, b, 8);
                for (int j = 0; j < 8; ++j) out[j] = static_cast<uint8_t>((c[2 * j] + c[2 * j + 1] + 1) >> 1);
            }
        }
    }
}

// The same pairing on the 16-bit raster layout. For samples in 0..2047, the int sum in the plain
// form and the halving add agree.
template <bool Simd>
void chroma_444_16bit(tvk_output_macroblock* mb) {
    for (const auto& pair : chroma_pairs) {
        int16_t* left = mb->blocks[pair[0]];
        const int16_t* right = mb->blocks[pair[1]];
        for (uint32_t r = 0; r < 8; ++r) {
            int16_t* out = left + 8 * r;
            if (Simd) {
                const int16x8x2_t even_odd = vuzpq_s16(vld1q_s16(left + 8 * r), vld1q_s16(right + 8 * r));
                vst1q_s16(out, vrhaddq_s16(even_odd.val[0], even_odd.val[1]));
            } else {
                int16_t c[16];
                std::memcpy(c, left + 8 * r, 16);
                std::memcpy(c + 8, right + 8 * r, 16);
                for (int j = 0; j < 8; ++j) out[j] = static_cast<int16_t>((c[2 * j] + c[2 * j + 1] + 1) >> 1);
            }
        }
    }
}

}  // namespace

// Each exported writer fixes the template arguments: Advanced SIMD or plain (_c), 4:2:0 or 4:2:2
// chroma, and full or partial macroblock.
void tvk_write_422_uyvy_full(tvk_output_macroblock* mb) { write_uyvy<true, false, false>(mb); }
void tvk_write_422_uyvy_full_c(tvk_output_macroblock* mb) { write_uyvy<false, false, false>(mb); }
void tvk_write_422_uyvy_partial(tvk_output_macroblock* mb) { write_uyvy<true, false, true>(mb); }
void tvk_write_422_uyvy_partial_c(tvk_output_macroblock* mb) { write_uyvy<false, false, true>(mb); }
void tvk_write_420_uyvy_full(tvk_output_macroblock* mb) { write_uyvy<true, true, false>(mb); }
void tvk_write_420_uyvy_full_c(tvk_output_macroblock* mb) { write_uyvy<false, true, false>(mb); }
void tvk_write_420_uyvy_partial(tvk_output_macroblock* mb) { write_uyvy<true, true, true>(mb); }
void tvk_write_420_uyvy_partial_c(tvk_output_macroblock* mb) { write_uyvy<false, true, true>(mb); }
void tvk_write_422_p216_full(tvk_output_macroblock* mb) { write_p216<true, false, false>(mb); }
void tvk_write_422_p216_full_c(tvk_output_macroblock* mb) { write_p216<false, false, false>(mb); }
void tvk_write_422_p216_partial(tvk_output_macroblock* mb) { write_p216<true, false, true>(mb); }
void tvk_write_422_p216_partial_c(tvk_output_macroblock* mb) { write_p216<false, false, true>(mb); }
void tvk_write_420_p216_full(tvk_output_macroblock* mb) { write_p216<true, true, false>(mb); }
void tvk_write_420_p216_full_c(tvk_output_macroblock* mb) { write_p216<false, true, false>(mb); }
void tvk_write_420_p216_partial(tvk_output_macroblock* mb) { write_p216<true, true, true>(mb); }
void tvk_write_420_p216_partial_c(tvk_output_macroblock* mb) { write_p216<false, true, true>(mb); }
void tvk_write_alpha_8bit_full(tvk_output_macroblock* mb) { write_alpha_8bit<true, false>(mb); }
void tvk_write_alpha_8bit_full_c(tvk_output_macroblock* mb) { write_alpha_8bit<false, false>(mb); }
void tvk_write_alpha_8bit_partial(tvk_output_macroblock* mb) { write_alpha_8bit<true, true>(mb); }
void tvk_write_alpha_8bit_partial_c(tvk_output_macroblock* mb) { write_alpha_8bit<false, true>(mb); }
void tvk_write_alpha_16bit_full(tvk_output_macroblock* mb) { write_alpha_16bit<true, false>(mb); }
void tvk_write_alpha_16bit_full_c(tvk_output_macroblock* mb) { write_alpha_16bit<false, false>(mb); }
void tvk_write_alpha_16bit_partial(tvk_output_macroblock* mb) { write_alpha_16bit<true, true>(mb); }
void tvk_write_alpha_16bit_partial_c(tvk_output_macroblock* mb) { write_alpha_16bit<false, true>(mb); }
void tvk_fill_alpha_8bit_full(tvk_output_macroblock* mb) { fill_alpha<true, 1, false>(mb); }
void tvk_fill_alpha_8bit_full_c(tvk_output_macroblock* mb) { fill_alpha<false, 1, false>(mb); }
void tvk_fill_alpha_8bit_partial(tvk_output_macroblock* mb) { fill_alpha<true, 1, true>(mb); }
void tvk_fill_alpha_8bit_partial_c(tvk_output_macroblock* mb) { fill_alpha<false, 1, true>(mb); }
void tvk_fill_alpha_16bit_full(tvk_output_macroblock* mb) { fill_alpha<true, 2, false>(mb); }
void tvk_fill_alpha_16bit_full_c(tvk_output_macroblock* mb) { fill_alpha<false, 2, false>(mb); }
void tvk_fill_alpha_16bit_partial(tvk_output_macroblock* mb) { fill_alpha<true, 2, true>(mb); }
void tvk_fill_alpha_16bit_partial_c(tvk_output_macroblock* mb) { fill_alpha<false, 2, true>(mb); }
void tvk_chroma_444_to_422_8bit(tvk_output_macroblock* mb) { chroma_444_8bit<true>(mb); }
void tvk_chroma_444_to_422_8bit_c(tvk_output_macroblock* mb) { chroma_444_8bit<false>(mb); }
void tvk_chroma_444_to_422_16bit(tvk_output_macroblock* mb) { chroma_444_16bit<true>(mb); }
void tvk_chroma_444_to_422_16bit_c(tvk_output_macroblock* mb) { chroma_444_16bit<false>(mb); }

namespace {

// [output class: 8-bit, 16-bit][plain, Advanced SIMD]; 4:2:2 colour writers, 4:4:4 chroma step.
const tvk_output_functions function_sets[2][2] = {
    {{tvk_idct_8bit_list_c, tvk_idct_dc_only_8bit_c, tvk_write_422_uyvy_full_c, tvk_write_422_uyvy_partial_c,
      tvk_write_alpha_8bit_full_c, tvk_write_alpha_8bit_partial_c, tvk_fill_alpha_8bit_full_c,
      tvk_fill_alpha_8bit_partial_c, tvk_chroma_444_to_422_8bit_c},
     {tvk_idct_8bit_list, tvk_idct_dc_only_8bit, tvk_write_422_uyvy_full, tvk_write_422_uyvy_partial,
      tvk_write_alpha_8bit_full, tvk_write_alpha_8bit_partial, tvk_fill_alpha_8bit_full, tvk_fill_alpha_8bit_partial,
      tvk_chroma_444_to_422_8bit}},
    {{tvk_idct_16bit_list_c, tvk_idct_dc_only_16bit_c, tvk_write_422_p216_full_c, tvk_write_422_p216_partial_c,
      tvk_write_alpha_16bit_full_c, tvk_write_alpha_16bit_partial_c, tvk_fill_alpha_16bit_full_c,
      tvk_fill_alpha_16bit_partial_c, tvk_chroma_444_to_422_16bit_c},
     {tvk_idct_16bit_list, tvk_idct_dc_only_16bit, tvk_write_422_p216_full, tvk_write_422_p216_partial,
      tvk_write_alpha_16bit_full, tvk_write_alpha_16bit_partial, tvk_fill_alpha_16bit_full,
      tvk_fill_alpha_16bit_partial, tvk_chroma_444_to_422_16bit}}};
// 4:2:0 colour writers, [class][form][full, partial].
const tvk_output_writer colour_420[2][2][2] = {
    {{tvk_write_420_uyvy_full_c, tvk_write_420_uyvy_partial_c}, {tvk_write_420_uyvy_full, tvk_write_420_uyvy_partial}},
    {{tvk_write_420_p216_full_c, tvk_write_420_p216_partial_c}, {tvk_write_420_p216_full, tvk_write_420_p216_partial}}};

}  // namespace

// Returns false, leaving *out untouched, when out is null, the type is not valid, or the class is
// neither UYVY nor P216.
bool tvk_select_output_writers(uint32_t type, int output_class, bool simd, tvk_output_functions* out) {
    if (out == nullptr || !tvk_type_is_valid(type) ||
        (output_class != tvk_output_uyvy && output_class != tvk_output_p216)) {
        return false;
    }
    // UYVY uses the 8-bit transform and writers; P216 uses the 16-bit ones.
    const int c = output_class == tvk_output_p216 ? 1 : 0, form = simd ? 1 : 0;
    *out = function_sets[c][form];
    // For 4:2:0, the table's 4:2:2 colour writers are replaced by the ones that read one chroma
    // row per two lines.
    if (type == tvk_type_420) {
        out->colour_full = colour_420[c][form][0];
        out->colour_partial = colour_420[c][form][1];
    }
    // Only the 4:4:4 types, with or without alpha, keep the chroma step; for every other type it
    // is null. The alpha writers and fills stay in every set.
    if (type != tvk_type_444 && type != tvk_type_444_alpha) out->chroma_444_to_422 = nullptr;
    return true;
}

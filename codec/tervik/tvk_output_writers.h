// Output writers of the Tervik decoder: copy one decoded macroblock (its blocks already through the
// inverse transform or the DC-only fill, tvk_idct.h) into the caller's planes, then advance the plane
// pointers to the next macroblock.
//
// Output class 0: packed 8-bit UYVY in plane 0, optional 8-bit alpha plane (plane 2). Blocks hold the
// 8-bit result layout.
// Output class 16: 16-bit P216, Y words in plane 0 and interleaved U, V words in plane 1 (same stride),
// optional 16-bit alpha plane (plane 2). Blocks hold 11-bit samples; each is written shifted left 5
// (saturating at 65535). Lines of 16-bit planes advance by their stride rounded down to even.
//
// Block places (tvk_block_place): a 16-sample line takes 8 samples from a left block and 8 from a
// right one; lines 0..7 come from the upper blocks, 8..15 from the lower ones. 4:2:2 chroma line i is
// line i of the upper (i < 8) or lower chroma pair; 4:2:0 chroma line i is line i / 2 of the upper pair.
//
// Full writers write 16 columns; partial writers write `columns` (1..15) rounded up to a pixel pair
// (alpha fills: exactly `columns`), staging the line so nothing right of it is touched. Every writer
// writes `lines` (1..16) lines and advances its planes by one macroblock (32 bytes for UYVY and 16-bit
// planes, 16 for 8-bit alpha), partial ones too.
//
// Each writer has an Advanced SIMD form and a plain twin writing identical bytes.
#pragma once

#include <cstdint>

#include "codec/tervik/tvk_idct.h"

// Where the blocks of a macroblock live in the decoder's work record.
enum tvk_block_place : int {
    tvk_place_y_top_left = 0,
    tvk_place_y_bottom_left = 1,
    tvk_place_y_top_right = 2,
    tvk_place_y_bottom_right = 3,
    tvk_place_cb_left_upper = 4,
    tvk_place_cb_left_lower = 5,
    tvk_place_cr_left_upper = 6,
    tvk_place_cr_left_lower = 7,
    tvk_place_cb_right_upper = 8,
    tvk_place_cb_right_lower = 9,
    tvk_place_cr_right_upper = 10,
    tvk_place_cr_right_lower = 11,
    tvk_place_alpha_top_left = 12,
    tvk_place_alpha_bottom_left = 13,
    tvk_place_alpha_top_right = 14,
    tvk_place_alpha_bottom_right = 15,
};

struct tvk_output_macroblock {
    int16_t (*blocks)[64];  // 16 blocks at their places
    uint8_t* planes[3];     // next macroblock of plane 0, plane 1 (class 16), plane 2 (alpha)
    int32_t strides[3];
    uint32_t columns;  // columns to write for partial writers (1..15)
    uint32_t lines;    // 1..16
};

using tvk_output_writer = void (*)(tvk_output_macroblock* mb);

enum tvk_output_class : int { tvk_output_uyvy = 0, tvk_output_p216 = 16 };

// The transforms and writers of one stream type and output class.
struct tvk_output_functions {
    tvk_idct_list_function idct_list;
    tvk_dc_fill_function dc_fill;
    tvk_output_writer colour_full, colour_partial;
    tvk_output_writer alpha_full, alpha_partial;  // decoded alpha
    tvk_output_writer fill_full, fill_partial;    // opaque alpha
    tvk_output_writer chroma_444_to_422;          // 4:4:4 types only, else null
};

// False for an unknown type or class. simd false picks the plain twins.
bool tvk_select_output_writers(uint32_t type, int output_class, bool simd, tvk_output_functions* out);

// The members, Advanced SIMD form then plain twin.
void tvk_write_422_uyvy_full(tvk_output_macroblock* mb);
void tvk_write_422_uyvy_full_c(tvk_output_macroblock* mb);
void tvk_write_422_uyvy_partial(tvk_output_macroblock* mb);
void tvk_write_422_uyvy_partial_c(tvk_output_macroblock* mb);
void tvk_write_420_uyvy_full(tvk_output_macroblock* mb);
void tvk_write_420_uyvy_full_c(tvk_output_macroblock* mb);
void tvk_write_420_uyvy_partial(tvk_output_macroblock* mb);
void tvk_write_420_uyvy_partial_c(tvk_output_macroblock* mb);
void tvk_write_422_p216_full(tvk_output_macroblock* mb);
void tvk_write_422_p216_full_c(tvk_output_macroblock* mb);
void tvk_write_422_p216_partial(tvk_output_macroblock* mb);
void tvk_write_422_p216_partial_c(tvk_output_macroblock* mb);
void tvk_write_420_p216_full(tvk_output_macroblock* mb);
void tvk_write_420_p216_full_c(tvk_output_macroblock* mb);
void tvk_write_420_p216_partial(tvk_output_macroblock* mb);
void tvk_write_420_p216_partial_c(tvk_output_macroblock* mb);
void tvk_write_alpha_8bit_full(tvk_output_macroblock* mb);
void tvk_write_alpha_8bit_full_c(tvk_output_macroblock* mb);
void tvk_write_alpha_8bit_partial(tvk_output_macroblock* mb);
void tvk_write_alpha_8bit_partial_c(tvk_output_macroblock* mb);
void tvk_write_alpha_16bit_full(tvk_output_macroblock* mb);
void tvk_write_alpha_16bit_full_c(tvk_output_macroblock* mb);
void tvk_write_alpha_16bit_partial(tvk_output_macroblock* mb);
void tvk_write_alpha_16bit_partial_c(tvk_output_macroblock* mb);
void tvk_fill_alpha_8bit_full(tvk_output_macroblock* mb);
void tvk_fill_alpha_8bit_full_c(tvk_output_macroblock* mb);
void tvk_fill_alpha_8bit_partial(tvk_output_macroblock* mb);
void tvk_fill_alpha_8bit_partial_c(tvk_output_macroblock* mb);
void tvk_fill_alpha_16bit_full(tvk_output_macroblock* mb);
void tvk_fill_alpha_16bit_full_c(tvk_output_macroblock* mb);
void tvk_fill_alpha_16bit_partial(tvk_output_macroblock* mb);
void tvk_fill_alpha_16bit_partial_c(tvk_output_macroblock* mb);

// 4:4:4 chroma to the 4:2:2 places: each horizontal pair of the 16 decoded chroma columns is averaged,
// (a + b + 1) >> 1, into the left Cb and Cr blocks (upper and lower). 8-bit and 16-bit result layouts.
void tvk_chroma_444_to_422_8bit(tvk_output_macroblock* mb);
void tvk_chroma_444_to_422_8bit_c(tvk_output_macroblock* mb);
void tvk_chroma_444_to_422_16bit(tvk_output_macroblock* mb);
void tvk_chroma_444_to_422_16bit_c(tvk_output_macroblock* mb);

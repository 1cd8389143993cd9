// Inverse 8x8 DCT of the Tervik decoder: a fixed-point transform with a row pass in 32-bit arithmetic
// (per-row constant tables and rounders) and a column pass in 16-bit arithmetic (tangent constants in
// Q15), plus the flat fills for blocks that carry only a DC.
//
// Input, in place: 64 int16 coefficients in raster order, as decoded (not yet dequantised). Each
// coefficient c at raster position k enters as (c * dequant[k]) >> 4 in 16-bit arithmetic (product
// modulo 2^16, arithmetic shift). Rows whose bit in the row mask is clear hold no coefficient and are
// not computed: row 0 then carries the DC alone, rows 1..7 are zero. The AC decoder sets bit r when it
// stored a coefficient in raster row r (bit 0 speaks of positions 1..7 only).
//
// Results, in place in the block's 128 bytes:
//  - 8-bit: samples 0..255 (the 11-bit value / 8, rounded); row r at byte offset 32 * (r / 2) + 8 * (r % 2),
//    so each 16-byte group at offsets 0, 32, 64 and 96 holds two consecutive rows.
//  - 16-bit: 11-bit samples 0..2047 in raster order (row r at element 8r). The rounding term of the
//    8-bit output is kept, which biases this form by +4 (a flat DC of 1024 gives 1027..1028).
// DC-only fills write the same layouts for a flat block: clamp(dc, 0, 2047) >> 3, or clamp(dc, 0, 2047).
//
// Every function has an Advanced SIMD form and a plain twin (suffix _c) with identical results for all
// inputs.
#pragma once

#include <cstdint>

// Row r of an 8-bit result.
constexpr int tvk_idct_8bit_row_offset(int r) { return 32 * (r / 2) + 8 * (r % 2); }

void tvk_idct_8bit(int16_t* block, uint16_t row_mask, const int16_t* dequant);
void tvk_idct_8bit_c(int16_t* block, uint16_t row_mask, const int16_t* dequant);
void tvk_idct_16bit(int16_t* block, uint16_t row_mask, const int16_t* dequant);
void tvk_idct_16bit_c(int16_t* block, uint16_t row_mask, const int16_t* dequant);

// The transform over a macroblock's list of blocks, in list order.
using tvk_idct_list_function = void (*)(int count, int16_t* const* blocks, const uint16_t* row_masks,
                                        const int16_t* dequant);
void tvk_idct_8bit_list(int count, int16_t* const* blocks, const uint16_t* row_masks, const int16_t* dequant);
void tvk_idct_8bit_list_c(int count, int16_t* const* blocks, const uint16_t* row_masks, const int16_t* dequant);
void tvk_idct_16bit_list(int count, int16_t* const* blocks, const uint16_t* row_masks, const int16_t* dequant);
void tvk_idct_16bit_list_c(int count, int16_t* const* blocks, const uint16_t* row_masks, const int16_t* dequant);

using tvk_dc_fill_function = void (*)(int16_t* block, int dc);
void tvk_idct_dc_only_8bit(int16_t* block, int dc);
void tvk_idct_dc_only_8bit_c(int16_t* block, int dc);
void tvk_idct_dc_only_16bit(int16_t* block, int dc);
void tvk_idct_dc_only_16bit_c(int16_t* block, int dc);

// The transform before its output stage: the column pass results z (raster order, 64 x int16) from
// which the 8-bit output is z >> 6 and the 16-bit output z >> 3, each clamped. For accuracy
// measurements; the block is not modified.
void tvk_idct_columns(const int16_t* block, uint16_t row_mask, const int16_t* dequant, int16_t* z);
void tvk_idct_columns_c(const int16_t* block, uint16_t row_mask, const int16_t* dequant, int16_t* z);

// Forward 8x8 DCT and quantisation of the Tervik encoder (an AP-922 style fast transform).
//
// Input: an 8x8 block of 11-bit samples (0..2047) in raster order. Output, in place: the quantised
// coefficients in raster order, c = (coefficient * reciprocal[i] + 16384) >> 15. A flat block of value
// x has coefficient DC x and no AC, so reciprocal 32767 keeps the DC and 4096 divides it by 8.
//
// 1. Vertical pass per column, 16-bit arithmetic (see the .cpp for the butterflies).
// 2. Horizontal pass per row r: out_j = (bias_r[j] + (sum_k M_r[j][k] * y_k) >> 16) >> 4 with the sum
//    exact in 32 bits; the biases are the rounding of the final shift by 4.
// Both forms give identical results for samples 0..2047.
//
// The slice coder uses the list forms: transform, quantisation and the zig-zag mask of each listed block
// of a macroblock buffer (tvk_fetch.h's block indices), in place. A block ends with its quantised
// coefficients column-major (tvk_zigzag.h: row r, column c at 8c + r; the DC stays at 0) and
// masks[block index] with its nonzero AC positions: bit tvk_ac_mask_bit(p) set when the coefficient at
// scan position p (1..63) is nonzero, no other bit. The reciprocals are given column-major too.
#pragma once

#include <cstdint>

// Which end of the mask the block coder walks from, position 1 up. AArch64 counts leading zeros in one
// instruction: position p at bit 64 - p, as tvk_zigzag.h has it. x86-64-v2 has no leading-zero count
// (its bit scan is slow) but counts trailing zeros quickly: position p at bit p.
#if defined(__aarch64__)
inline constexpr bool tvk_ac_mask_from_top = true;
#else
inline constexpr bool tvk_ac_mask_from_top = false;
#endif
constexpr int tvk_ac_mask_bit(int p) { return tvk_ac_mask_from_top ? 64 - p : p; }

using tvk_block_transform = void (*)(int16_t* block, const uint16_t* reciprocals);

// Plain form.
void tvk_forward_dct_scalar(int16_t* block, const uint16_t* reciprocals);
// Advanced SIMD form.
void tvk_encoder_forward_dct(int16_t* block, const uint16_t* reciprocals);

using tvk_block_list_transform = void (*)(int16_t (*blocks)[64], const uint8_t* list, int count,
                                          const uint16_t* reciprocals_column_major, uint64_t* masks);
// Plain form.
void tvk_forward_dct_blocks_scalar(int16_t (*blocks)[64], const uint8_t* list, int count,
                                   const uint16_t* reciprocals_column_major, uint64_t* masks);
// Advanced SIMD form.
void tvk_forward_dct_blocks(int16_t (*blocks)[64], const uint8_t* list, int count,
                            const uint16_t* reciprocals_column_major, uint64_t* masks);

// The Tervik code tables: the constant tables of the format, and the writer-order lookup tables that
// the encoders code with (built once per process).
//
// Code notation. A variable-length code is listed here as `code` (its first stream bit is the most
// significant of `length` bits: the string "110" is code 0b110, length 3). The bitstream is LSB-first,
// so the value handed to tvk_bit_writer::put_bits is the code bit-reversed (tvk_reverse_code); a reader
// that shifts an LSB-first word right sees the first bit of a code in bit 0.
//
// Block coding (every block, both forms):
//   DC: size code s (luma/alpha or chroma table below), then s bits of the difference d = predictor - DC
//       as an LSB-first integer: d when d > 0, d + 2^s - 1 when d < 0 (nothing for s = 0). A reader
//       takes v as d when bit s-1 of v is set, else v - (2^s - 1). Differences are wrapped modulo 4096
//       into -2048..2047, and -2048 is coded as -2047.
//   AC: for each nonzero coefficient in zig-zag order, a run/level code from tvk_run_level_codes then a
//       sign bit (1 = negative), or the escape: 000001, run (6 bits LSB-first), level + 2048 (12 bits
//       LSB-first). The block ends with the end-of-block code 0110.
// Skip-block form extras: skip runs (00000 per 31 macroblocks, then order-0 Exp-Golomb of the rest:
// z zeros, a one, z suffix bits LSB-first), the prefix-mode bit (1 = no block prefixes), block prefixes
// (0 full block, 10 empty block, 11 DC only) and the alpha bit (1 = alpha blocks flat, left out).
#pragma once

#include <cstdint>

struct tvk_code {
    uint16_t code;  // first stream bit in the most significant of `length` bits
    uint8_t length;
};

struct tvk_run_level_code {
    uint16_t code;  // as tvk_code: the sign bit that follows is not included
    uint8_t length;
    uint8_t run;
    uint8_t level;
};

// Default zig-zag scan of ISO/IEC 13818-2 (MPEG-2): scan index -> raster position in the 8x8 block.
inline constexpr uint8_t tvk_zigzag_scan[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                                12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                                35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                                58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Default intra quantiser matrix of ISO/IEC 13818-2 (MPEG-2), raster order.
inline constexpr uint8_t tvk_intra_quant_matrix[64] = {8,  16, 19, 22, 26, 27, 29, 34,  //
                                                       16, 16, 22, 24, 27, 29, 34, 37,  //
                                                       19, 22, 26, 27, 29, 34, 34, 38,  //
                                                       22, 22, 26, 27, 29, 34, 37, 40,  //
                                                       22, 26, 27, 29, 32, 35, 40, 48,  //
                                                       26, 27, 29, 32, 35, 40, 48, 58,  //
                                                       26, 27, 29, 34, 38, 46, 56, 69,  //
                                                       27, 29, 35, 38, 46, 56, 69, 83};

// Non-linear quantiser scale of ISO/IEC 13818-2 (MPEG-2); used by quality snapping.
inline constexpr uint8_t tvk_nonlinear_quant_scale[31] = {1,  2,  3,  4,  5,  6,  7,  8,   10, 12, 14,
                                                          16, 18, 20, 22, 24, 28, 32, 36,  40, 44, 48,
                                                          52, 56, 64, 72, 80, 88, 96, 104, 112};

// DC size codes by size 0..11: luma and alpha (ISO/IEC 13818-2 Table B-12), chroma (Table B-13).
inline constexpr tvk_code tvk_dc_size_codes_luma[12] = {
    {0b100, 3},   {0b00, 2},     {0b01, 2},      {0b101, 3},      {0b110, 3},       {0b1110, 4},
    {0b11110, 5}, {0b111110, 6}, {0b1111110, 7}, {0b11111110, 8}, {0b111111110, 9}, {0b111111111, 9}};
inline constexpr tvk_code tvk_dc_size_codes_chroma[12] = {
    {0b00, 2},     {0b01, 2},      {0b10, 2},       {0b110, 3},       {0b1110, 4},        {0b11110, 5},
    {0b111110, 6}, {0b1111110, 7}, {0b11111110, 8}, {0b111111110, 9}, {0b1111111110, 10}, {0b1111111111, 10}};

inline constexpr tvk_code tvk_end_of_block_code = {0b0110, 4};
inline constexpr tvk_code tvk_escape_code = {0b000001, 6};
constexpr int tvk_escape_run_bits = 6;
constexpr int tvk_escape_level_bits = 12;
constexpr int tvk_escape_total_bits = 24;
constexpr int tvk_max_skip_run_chunk = 31;  // each 00000 stands for 31 skipped macroblocks

constexpr int tvk_run_level_code_count = 121;
// The complete run/level code table (codes without their sign bit). Together with the end of block
// and the escape prefix it is prefix-free and covers every bit string except those that begin with
// twelve zero bits.
extern const tvk_run_level_code tvk_run_level_codes[tvk_run_level_code_count];

// `code` of `length` bits with its bit order reversed: the value put_bits takes for a code.
constexpr uint32_t tvk_reverse_code(uint32_t code, int length) {
    uint32_t out = 0;
    for (int i = 0; i < length; ++i) out |= ((code >> (length - 1 - i)) & 1u) << i;
    return out;
}
// The end of block as the bit reader sees it (first bit in bit 0), and as put_bits takes it.
constexpr uint32_t tvk_end_of_block_bits = tvk_reverse_code(tvk_end_of_block_code.code, tvk_end_of_block_code.length);

// Writer-order lookup tables. Every entry packs code bits (writer order) << 8 | length in bits.
struct tvk_code_tables {
    // DC differences -4096..4095 at index d + 4096; an entry covers the whole code (size code and size
    // bits) of d wrapped into -2048..2047, -2048 being coded as -2047.
    uint32_t dc_luma[8192];
    uint32_t dc_chroma[8192];
    // [run 0..63][level + 2048]: run/level code plus sign bit, or the 24-bit escape. Each row has 16
    // unused entries (one cache line) at its end: rows 16 KiB apart would put the often used middle of
    // every row (small levels) into the same few cache sets, which cannot hold them all.
    uint32_t ac[64][4096 + 16];
};

inline uint32_t tvk_entry_bits(uint32_t entry) { return entry >> 8; }
inline int tvk_entry_length(uint32_t entry) { return static_cast<int>(entry & 0xFF); }

// The process-wide tables, built on the first call (any thread) and read-only afterwards.
const tvk_code_tables* tvk_init_tables_once();

// Fills a table set (tvk_init_tables_once does this once for the process).
void tvk_build_vlc_tables(tvk_code_tables* tables);

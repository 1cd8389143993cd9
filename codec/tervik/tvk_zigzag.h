// Zig-zag reordering of a quantised 8x8 block, with the mask of its nonzero AC coefficients.
//
// The block is reordered in place from raster order into the default zig-zag scan. The returned mask
// has bit 64 - p set when the coefficient at scan position p (1..63) is nonzero: bit 63 stands for
// position 1, bit 1 for position 63, and bit 0 is always clear. Counting leading zeros therefore gives
// the run of zeros before the next nonzero coefficient.
#pragma once

#include <array>
#include <cstdint>

#include "codec/tervik/tvk_code_tables.h"

using tvk_zigzag_function = uint64_t (*)(int16_t* block);

// Plain form.
uint64_t tvk_zigzag_mask(int16_t* block);
// Advanced SIMD form (table look-ups for the reorder, lane masks for the bits).
uint64_t tvk_zigzag_mask_simd(int16_t* block);

// The encoder's block coder keeps coefficients column-major (row r, column c at 8c + r): the layout its
// transform leaves them in. Raster position -> column-major position (its own inverse).
constexpr int tvk_column_major_index(int raster) { return (raster & 7) * 8 + (raster >> 3); }

// Scan index -> column-major position of the coefficient.
inline constexpr std::array<uint8_t, 64> tvk_zigzag_scan_column_major = [] {
    std::array<uint8_t, 64> scan{};
    for (int p = 0; p < 64; ++p) scan[p] = static_cast<uint8_t>(tvk_column_major_index(tvk_zigzag_scan[p]));
    return scan;
}();

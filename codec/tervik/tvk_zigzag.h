// Zig-zag reordering of a quantised 8x8 block, with the mask of its nonzero AC coefficients.
//
// The block is reordered in place from raster order into the default zig-zag scan. The returned mask
// has bit 64 - p set when the coefficient at scan position p (1..63) is nonzero: bit 63 stands for
// position 1, bit 1 for position 63, and bit 0 is always clear. Counting leading zeros therefore gives
// the run of zeros before the next nonzero coefficient.
#pragma once

#include <cstdint>

using tvk_zigzag_function = uint64_t (*)(int16_t* block);

// Plain form.
uint64_t tvk_zigzag_mask(int16_t* block);
// Advanced SIMD form (table look-ups for the reorder, lane masks for the bits).
uint64_t tvk_zigzag_mask_simd(int16_t* block);

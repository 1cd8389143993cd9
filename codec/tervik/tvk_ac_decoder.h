// The Tervik AC coefficient decoder: reads one block's run/level codes up to the end of block from the
// decoder's bit cache, stores each level (as decoded, not dequantised) at its raster position and
// returns the row mask, bit r set when a coefficient was stored in raster row r.
//
// A 12-bit look-ahead window selects the code in one table lookup: every code of up to 10 bits with
// its sign bit, the end of block and the escape prefix are resolved there; the longer codes (7 to 11
// leading zero bits) go through a second lookup by their leading-zero count and the 4 bits after the
// first one.
//
// Damaged data (twelve zero bits, or a run that takes the zig-zag index past 63) ends the block with
// the coefficients stored so far and marks the cache damaged; nothing is ever stored outside the block.
#pragma once

#include <array>
#include <cstdint>

#include "codec/tervik/tvk_bit_cache.h"

// The block (64 int16, raster order) must be zero apart from the DC on entry.
uint16_t tvk_decode_ac_coefficients(int16_t* block, tvk_bit_cache* cache);

// DC size codes: the entry for the next 10 stream bits (first bit in bit 0) gives the size (0..11) in
// bits 0-3 and the size code's length in bits 4-7. Luma and alpha use the luma table.
extern const std::array<uint8_t, 1024> tvk_dc_size_lookup_luma;
extern const std::array<uint8_t, 1024> tvk_dc_size_lookup_chroma;

// Reads a DC difference (size code and size bits) from the cache; the caller has ensured 24 bits.
inline int tvk_decode_dc_difference(tvk_bit_cache* cache, const uint8_t* lookup) {
    const uint8_t entry = lookup[cache->peek(10)];
    cache->consume(entry >> 4);
    const int size = entry & 15;
    if (size == 0) return 0;
    const int v = static_cast<int>(cache->read(size));
    return (v >> (size - 1)) & 1 ? v : v - ((1 << size) - 1);
}

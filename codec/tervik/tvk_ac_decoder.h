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
#include <bit>
#include <cstdint>

#include "codec/tervik/tvk_bit_cache.h"
#include "codec/tervik/tvk_code_tables.h"

// The block (64 int16, raster order) must be zero apart from the DC on entry.
uint16_t tvk_decode_ac_coefficients(int16_t* block, tvk_bit_cache* cache);

// The lookup tables, built once at start-up.
struct tvk_ac_decoder_tables {
    static constexpr int window_bits = 12;
    static constexpr int first_long_zeros = 7;  // codes of 12 to 16 bits: 7 to 11 zeros, a one, 4 bits
    static constexpr int last_long_zeros = 11;
    static constexpr uint8_t marker_end_of_block = 64;
    static constexpr uint8_t marker_escape = 65;
    static constexpr uint8_t marker_long = 66;  // seven or more zero bits: a long code, or invalid from twelve on

    // Window entries: a run/level with its sign applied (length includes the sign bit), or a marker.
    struct short_entry {
        int16_t level;
        uint8_t run;  // 0..31, or one of the markers
        uint8_t length;
    };
    struct long_entry {
        int16_t level;
        uint8_t run;
    };

    short_entry window[1 << window_bits];
    long_entry tails[last_long_zeros - first_long_zeros + 1][16];
};
extern const tvk_ac_decoder_tables tvk_ac_tables;

// tvk_decode_ac_coefficients for callers that keep the cache in a local variable (in registers): the
// decoder's slice loop inlines it.
[[gnu::always_inline]] inline uint16_t tvk_decode_ac_block(int16_t* block, tvk_bit_cache& cache) {
    using t = tvk_ac_decoder_tables;
    uint32_t index = 1;  // next zig-zag index
    uint32_t mask = 0;
    for (;;) {
        cache.ensure();
        const uint64_t bits = cache.bits;
        const t::short_entry e = tvk_ac_tables.window[bits & ((1u << t::window_bits) - 1)];
        uint32_t run;
        int level;
        if (e.run < t::marker_end_of_block) {
            run = e.run;
            level = e.level;
            cache.consume(e.length);
        } else if (e.run == t::marker_end_of_block) {
            cache.consume(e.length);
            break;
        } else if (e.run == t::marker_escape) {
            run = static_cast<uint32_t>(bits >> 6) & 63;
            level = static_cast<int>((bits >> 12) & 4095) - 2048;
            cache.consume(e.length);
        } else {
            const int zeros = std::countr_zero(bits);
            if (zeros > t::last_long_zeros) {
                cache.damaged = 1;  // not a code
                break;
            }
            const t::long_entry& l = tvk_ac_tables.tails[zeros - t::first_long_zeros][(bits >> (zeros + 1)) & 15];
            run = l.run;
            level = (bits >> (zeros + 5)) & 1 ? -l.level : l.level;
            cache.consume(zeros + 6);
        }
        index += run;
        if (index > 63) {
            cache.damaged = 1;  // no place in the block
            break;
        }
        const uint32_t position = tvk_zigzag_scan[index];
        block[position] = static_cast<int16_t>(level);
        mask |= 1u << (position >> 3);
        ++index;
    }
    return static_cast<uint16_t>(mask);
}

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

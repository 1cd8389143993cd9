// The Tervik AC coefficient decoder: reads one block's run/level codes up to the end of block from the
// decoder's bit cache, stores each level (as decoded, not dequantised) at its raster position and
// returns the row mask, bit r set when a coefficient was stored in raster row r.
//
// An 11-bit look-ahead window (16 KiB of 8-byte entries) selects the code in one table lookup: every
// code of up to 10 bits with its sign bit, the end of block and the escape prefix are resolved there;
// the longer codes (7 to 11 leading zero bits) go through a second lookup by their leading-zero count
// and the 4 bits after the first one. The row mask collects from a scan table whose entries carry the
// coefficient's byte offset and its row bit, so a coefficient costs one comparison and no shifts.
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
    static constexpr int window_bits = 11;
    static constexpr int first_long_zeros = 7;  // codes of 12 to 16 bits: 7 to 11 zeros, a one, 4 bits
    static constexpr int last_long_zeros = 11;
    // Advances of the markers: each takes any scan index past 63, so one comparison in the loop sends
    // every marker and every run that leaves the block to the slow path.
    static constexpr uint32_t marker_end_of_block = 128;
    static constexpr uint32_t marker_escape = 129;
    static constexpr uint32_t marker_long = 130;  // seven or more zero bits: a long code, or invalid from twelve on

    // A window entry packs what the loop needs with one load and no masking:
    //   bits 0-7   bits to consume (code and sign bit; 0 for the markers, whose codes the slow path
    //              consumes: it reads their fields from the bits as they were),
    //   bits 8-15  advance of the scan index (run + 1) or a marker, bits 16-31 zero,
    //   bits 32-63 the level with its sign applied.
    static constexpr uint64_t entry(int level, uint32_t advance, uint32_t length) {
        return static_cast<uint64_t>(static_cast<int64_t>(level) << 32) | advance << 8 | length;
    }
    struct long_entry {
        int16_t level;
        uint8_t run;
    };

    uint64_t window[1 << window_bits];
    long_entry tails[last_long_zeros - first_long_zeros + 1][16];
};
extern const tvk_ac_decoder_tables tvk_ac_tables;
// Scan index -> byte offset of its raster position in the block (bits 0-31) | bit 32 + raster row:
// OR-ing entries collects the row mask above bit 32. (Apart from the tables so that its own base
// register indexes it.)
extern const std::array<uint64_t, 64> tvk_ac_scan_places;

// tvk_decode_ac_coefficients for callers that keep the cache in a local variable (in registers): the
// decoder's slice loop inlines it.
[[gnu::always_inline]] inline uint16_t tvk_decode_ac_block(int16_t* block, tvk_bit_cache& cache) {
    using t = tvk_ac_decoder_tables;
    uint32_t index = 0;  // scan index of the last stored coefficient (0: the DC)
    uint64_t rows = 0;
    // Both table addresses in registers for the whole block (the compiler re-forms a global's address
    // before each use otherwise).
    const uint64_t* window = tvk_ac_tables.window;
    const uint64_t* places = tvk_ac_scan_places.data();
    asm("" : "+r"(window), "+r"(places));
    const auto row_mask = [&rows] { return static_cast<uint16_t>(rows >> 32); };
    cache.ensure();
    // The refill test closes the inner loop, so a coefficient costs one taken branch.
    for (;;) {
        do {
            uint64_t look = cache.bits & ((1u << t::window_bits) - 1);
            asm("" : "+r"(look));  // an AND and a scaled load, not a shifted field extract and an add
            const uint64_t e = window[look];
            cache.bits >>= e & 63;
            index += static_cast<uint32_t>(e) >> 8;
            int level = static_cast<int>(static_cast<int64_t>(e) >> 32);
            if (index > 63) [[unlikely]] {
                uint64_t marked = e;
                asm("" : "+r"(marked));  // keeps the fast path's advance a shifted operand of its add
                const uint32_t advance = (static_cast<uint32_t>(marked) >> 8) & 0xFF;
                index -= advance;
                const uint64_t bits = cache.bits;  // a marker consumed nothing
                uint32_t run;
                if (advance == t::marker_end_of_block) {
                    cache.consume(tvk_end_of_block_code.length);
                    return row_mask();
                }
                if (advance == t::marker_escape) {
                    run = static_cast<uint32_t>(bits >> 6) & 63;
                    level = static_cast<int>((bits >> 12) & 4095) - 2048;
                    cache.consume(tvk_escape_total_bits);
                } else if (advance == t::marker_long) {
                    const int zeros = std::countr_zero(bits);
                    if (zeros > t::last_long_zeros) {
                        cache.damaged = 1;  // not a code
                        return row_mask();
                    }
                    const t::long_entry& l =
                        tvk_ac_tables.tails[zeros - t::first_long_zeros][(bits >> (zeros + 1)) & 15];
                    run = l.run;
                    level = (bits >> (zeros + 5)) & 1 ? -l.level : l.level;
                    cache.consume(zeros + 6);
                } else {
                    cache.damaged = 1;  // a run past the end of the block
                    return row_mask();
                }
                index += run + 1;
                if (index > 63) {
                    cache.damaged = 1;  // no place in the block
                    return row_mask();
                }
            }
            const uint64_t place = places[index];
            rows |= place;
            *reinterpret_cast<int16_t*>(reinterpret_cast<uint8_t*>(block) + static_cast<uint32_t>(place)) =
                static_cast<int16_t>(level);
        } while (cache.holds_24());
        cache.refill();
    }
}

// DC size codes: the entry for the next 10 stream bits (first bit in bit 0) gives the size code's
// length in bits 0-7, the size s (0..11) in bits 8-15 and 2^s - 1 in bits 16-31. Luma and alpha use
// the luma table.
extern const std::array<uint32_t, 1024> tvk_dc_size_lookup_luma;
extern const std::array<uint32_t, 1024> tvk_dc_size_lookup_chroma;

// Reads a DC difference (size code and size bits) from the cache; the caller has ensured 24 bits.
// Branch-free: v = the s bits; bit s - 1 of v clear (a negative difference) gives v - (2^s - 1).
[[gnu::always_inline]] inline int tvk_decode_dc_difference(tvk_bit_cache* cache, const uint32_t* lookup) {
    uint64_t look = cache->bits & 1023;
    asm("" : "+r"(look));  // an AND and a scaled load
    const uint32_t e = lookup[look];
    cache->bits >>= e & 63;
    const uint32_t size = (e >> 8) & 0xFF;
    const uint32_t all_ones = e >> 16;
    const uint64_t bits = cache->bits;
    const uint32_t v = static_cast<uint32_t>(bits) & all_ones;
    // Bit s - 1 moved to the top: all ones when set. (For s = 0 the shift is 0 and all_ones is 0.)
    const uint32_t positive = static_cast<uint32_t>(static_cast<int64_t>(bits << ((64 - size) & 63)) >> 63);
    cache->bits = bits >> size;
    return static_cast<int>(v - (all_ones & ~positive));
}

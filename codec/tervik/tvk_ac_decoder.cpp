/*
 * Builds, once at start-up, the tables that the inline AC and DC decoders in the header read, and
 * provides the out-of-line AC decoder. Every window slot starts as the long-code marker. Each
 * run/level code that fits with its sign bit is then copied over all slots sharing its low bits,
 * and longer codes go to the tails table. The end of block and the escape are filled last, so they
 * replace any entry already at their slots.
 */
#include "codec/tervik/tvk_ac_decoder.h"

#include <bit>

#include "codec/tervik/tvk_code_tables.h"

namespace {

using t = tvk_ac_decoder_tables;

tvk_ac_decoder_tables build_ac_tables() {
    tvk_ac_decoder_tables tables{};
    for (uint64_t& e : tables.window) e = t::entry(0, t::marker_long, 0);
    auto fill = [&tables](uint32_t bits, int length, uint64_t entry) {
        // Copies an entry over every value of the window bits above the code. A length of 5,
        // meaning a 4-bit code plus its sign, fills 2^6 = 64 slots.
        for (uint32_t high = 0; high < (1u << (t::window_bits - length)); ++high) {
            tables.window[bits | high << length] = entry;
        }
    };
    for (const tvk_run_level_code& c : tvk_run_level_codes) {
        const uint32_t bits = tvk_reverse_code(c.code, c.length);
        if (c.length + 1 <= t::window_bits) {
            const uint32_t length = static_cast<uint32_t>(c.length + 1);
            fill(bits, static_cast<int>(length), t::entry(c.level, c.run + 1u, length));
            fill(bits | 1u << c.length, static_cast<int>(length), t::entry(-c.level, c.run + 1u, length));
        } else {
            // Codes too long for the window are a run of zeros, a one and 4 bits. A 12-bit code
            // therefore has 7 zeros and lands in row 0 of tails.
            const int zeros = c.length - 5;
            const uint32_t tail = tvk_reverse_code(c.code & 15u, 4);
            tables.tails[zeros - t::first_long_zeros][tail] = {static_cast<int16_t>(c.level), c.run};
        }
    }
    fill(tvk_reverse_code(tvk_end_of_block_code.code, tvk_end_of_block_code.length), tvk_end_of_block_code.length,
         t::entry(0, t::marker_end_of_block, 0));
    fill(tvk_reverse_code(tvk_escape_code.code, tvk_escape_code.length), tvk_escape_code.length,
         t::entry(0, t::marker_escape, 0));
    return tables;
}

constexpr std::array<uint64_t, 64> build_scan_places() {
    std::array<uint64_t, 64> places{};
    for (int i = 0; i < 64; ++i) {
        const uint64_t raster = tvk_zigzag_scan[i];
        // The low bits hold the byte offset 2 * raster of the int16, and bit 32 + raster / 8 marks
        // the row. Raster 10 gives offset 20 and bit 33.
        places[i] = uint64_t{1} << (32 + raster / 8) | 2 * raster;
    }
    return places;
}

constexpr std::array<uint32_t, 1024> build_dc_lookup(const tvk_code (&codes)[12]) {
    std::array<uint32_t, 1024> t{};
    for (int size = 0; size < 12; ++size) {
        const tvk_code c = codes[size];
        const uint32_t bits = tvk_reverse_code(c.code, c.length);
        for (uint32_t high = 0; high < (1u << (10 - c.length)); ++high) {
            // The entry is packed as length | size << 8 | (2^size - 1) << 16. Size 3 with a 3-bit
            // code gives 3 | 0x300 | 0x70000.
            t[bits | high << c.length] = c.length | static_cast<uint32_t>(size) << 8 | ((1u << size) - 1) << 16;
        }
    }
    return t;
}

}  // namespace

alignas(64) const std::array<uint32_t, 1024> tvk_dc_size_lookup_luma = build_dc_lookup(tvk_dc_size_codes_luma);
alignas(64) const std::array<uint32_t, 1024> tvk_dc_size_lookup_chroma = build_dc_lookup(tvk_dc_size_codes_chroma);

alignas(64) const tvk_ac_decoder_tables tvk_ac_tables = build_ac_tables();

alignas(64) constinit const std::array<uint64_t, 64> tvk_ac_scan_places = build_scan_places();

uint16_t tvk_decode_ac_coefficients(int16_t* block, tvk_bit_cache* cache) {
    // A local copy keeps the cache in registers: the coefficient stores could otherwise alias it.
    tvk_bit_cache c = *cache;
    const uint16_t mask = tvk_decode_ac_block(block, c);
    *cache = c;
    return mask;
}

#include "codec/tervik/tvk_ac_decoder.h"

#include <bit>

#include "codec/tervik/tvk_code_tables.h"

namespace {

// Window entries: a run/level with its sign applied (length includes the sign bit), or a marker.
struct short_entry {
    int16_t level;
    uint8_t run;  // 0..31, or one of the markers below
    uint8_t length;
};
constexpr uint8_t marker_end_of_block = 64;
constexpr uint8_t marker_escape = 65;
constexpr uint8_t marker_long = 66;  // seven or more zero bits: a long code, or invalid from twelve on

constexpr int window_bits = 12;
constexpr int first_long_zeros = 7;   // codes of 12 to 16 bits: 7 to 11 zeros, a one, 4 bits
constexpr int last_long_zeros = 11;

struct long_entry {
    int16_t level;
    uint8_t run;
};

struct ac_tables {
    short_entry window[1 << window_bits];
    long_entry tails[last_long_zeros - first_long_zeros + 1][16];
};

ac_tables build_ac_tables() {
    ac_tables t{};
    for (short_entry& e : t.window) e = {0, marker_long, 0};
    auto fill = [&t](uint32_t bits, int length, short_entry entry) {
        for (uint32_t high = 0; high < (1u << (window_bits - length)); ++high) t.window[bits | high << length] = entry;
    };
    for (const tvk_run_level_code& c : tvk_run_level_codes) {
        const uint32_t bits = tvk_reverse_code(c.code, c.length);
        if (c.length + 1 <= window_bits - 1) {
            const uint8_t length = static_cast<uint8_t>(c.length + 1);
            fill(bits, length, {static_cast<int16_t>(c.level), c.run, length});
            fill(bits | 1u << c.length, length, {static_cast<int16_t>(-c.level), c.run, length});
        } else {
            const int zeros = c.length - 5;
            const uint32_t tail = tvk_reverse_code(c.code & 15u, 4);
            t.tails[zeros - first_long_zeros][tail] = {static_cast<int16_t>(c.level), c.run};
        }
    }
    fill(tvk_reverse_code(tvk_end_of_block_code.code, tvk_end_of_block_code.length), tvk_end_of_block_code.length,
         {0, marker_end_of_block, static_cast<uint8_t>(tvk_end_of_block_code.length)});
    fill(tvk_reverse_code(tvk_escape_code.code, tvk_escape_code.length), tvk_escape_code.length,
         {0, marker_escape, static_cast<uint8_t>(tvk_escape_total_bits)});
    return t;
}

const ac_tables tables = build_ac_tables();

constexpr std::array<uint8_t, 1024> build_dc_lookup(const tvk_code (&codes)[12]) {
    std::array<uint8_t, 1024> t{};
    for (int size = 0; size < 12; ++size) {
        const tvk_code c = codes[size];
        const uint32_t bits = tvk_reverse_code(c.code, c.length);
        for (uint32_t high = 0; high < (1u << (10 - c.length)); ++high) {
            t[bits | high << c.length] = static_cast<uint8_t>(size | c.length << 4);
        }
    }
    return t;
}

}  // namespace

alignas(64) const std::array<uint8_t, 1024> tvk_dc_size_lookup_luma = build_dc_lookup(tvk_dc_size_codes_luma);
alignas(64) const std::array<uint8_t, 1024> tvk_dc_size_lookup_chroma = build_dc_lookup(tvk_dc_size_codes_chroma);

uint16_t tvk_decode_ac_coefficients(int16_t* block, tvk_bit_cache* cache) {
    uint32_t index = 1;  // next zig-zag index
    uint32_t mask = 0;
    for (;;) {
        cache->ensure();
        const uint64_t bits = cache->bits;
        const short_entry e = tables.window[bits & ((1u << window_bits) - 1)];
        uint32_t run;
        int level;
        if (e.run < marker_end_of_block) {
            run = e.run;
            level = e.level;
            cache->consume(e.length);
        } else if (e.run == marker_end_of_block) {
            cache->consume(e.length);
            return static_cast<uint16_t>(mask);
        } else if (e.run == marker_escape) {
            run = static_cast<uint32_t>(bits >> 6) & 63;
            level = static_cast<int>((bits >> 12) & 4095) - 2048;
            cache->consume(e.length);
        } else {
            const int zeros = std::countr_zero(bits);
            if (zeros > last_long_zeros) {
                cache->damaged = 1;  // not a code
                return static_cast<uint16_t>(mask);
            }
            const long_entry& l = tables.tails[zeros - first_long_zeros][(bits >> (zeros + 1)) & 15];
            run = l.run;
            level = (bits >> (zeros + 5)) & 1 ? -l.level : l.level;
            cache->consume(zeros + 6);
        }
        index += run;
        if (index > 63) {
            cache->damaged = 1;  // no place in the block
            return static_cast<uint16_t>(mask);
        }
        const uint32_t position = tvk_zigzag_scan[index];
        block[position] = static_cast<int16_t>(level);
        mask |= 1u << (position >> 3);
        ++index;
    }
}

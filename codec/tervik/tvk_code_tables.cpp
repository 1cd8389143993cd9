/*
 * Builds the writer-order lookup tables from the constant code tables of the header.
 * tvk_run_level_codes lists each run/level code in stream order. tvk_build_vlc_tables turns every
 * DC difference and every run/level pair into one packed entry: the code bits in writer order
 * above an 8-bit length. An encoder can then emit a DC or AC symbol with one table read and one
 * put_bits. tvk_init_tables_once builds a single process-wide set on first use.
 */
#include "codec/tervik/tvk_code_tables.h"

#include <mutex>

// In stream order, shortest codes first. Codes up to 10 bits, the end of block and the escape are
// those of ISO/IEC 13818-2 (MPEG-2) Table B-15; the longer codes complete the table.
const tvk_run_level_code tvk_run_level_codes[tvk_run_level_code_count] = {
    {0b10, 2, 0, 1},
    {0b010, 3, 1, 1},
    {0b110, 3, 0, 2},
    {0b0111, 4, 0, 3},
    {0b00101, 5, 2, 1},
    {0b00110, 5, 1, 2},
    {0b00111, 5, 3, 1},
    {0b11100, 5, 0, 4},
    {0b11101, 5, 0, 5},
    {0b000100, 6, 0, 7},
    {0b000101, 6, 0, 6},
    {0b000110, 6, 4, 1},
    {0b000111, 6, 5, 1},
    {0b0000100, 7, 7, 1},
    {0b0000101, 7, 8, 1},
    {0b0000110, 7, 6, 1},
    {0b0000111, 7, 2, 2},
    {0b1111000, 7, 9, 1},
    {0b1111001, 7, 1, 3},
    {0b1111010, 7, 10, 1},
    {0b1111011, 7, 0, 8},
    {0b1111100, 7, 0, 9},
    {0b00100000, 8, 1, 5},
    {0b00100001, 8, 11, 1},
    {0b00100010, 8, 0, 11},
    {0b00100011, 8, 0, 10},
    {0b00100100, 8, 13, 1},
    {0b00100101, 8, 12, 1},
    {0b00100110, 8, 3, 2},
    {0b00100111, 8, 1, 4},
    {0b11111010, 8, 0, 12},
    {0b11111011, 8, 0, 13},
    {0b11111100, 8, 2, 3},
    {0b11111101, 8, 4, 2},
    {0b11111110, 8, 0, 14},
    {0b11111111, 8, 0, 15},
    {0b000000100, 9, 5, 2},
    {0b000000101, 9, 14, 1},
    {0b000000111, 9, 15, 1},
    {0b0000001100, 10, 2, 4},
    {0b0000001101, 10, 16, 1},
    {0b000000010000, 12, 2, 9},
    {0b000000010001, 12, 8, 2},
    {0b000000010010, 12, 4, 3},
    {0b000000010011, 12, 2, 8},
    {0b000000010100, 12, 2, 7},
    {0b000000010101, 12, 7, 2},
    {0b000000010110, 12, 21, 1},
    {0b000000010111, 12, 20, 1},
    {0b000000011000, 12, 2, 6},
    {0b000000011001, 12, 19, 1},
    {0b000000011010, 12, 18, 1},
    {0b000000011011, 12, 3, 5},
    {0b000000011100, 12, 3, 3},
    {0b000000011101, 12, 4, 4},
    {0b000000011110, 12, 6, 2},
    {0b000000011111, 12, 17, 1},
    {0b0000000010000, 13, 10, 2},
    {0b0000000010001, 13, 9, 2},
    {0b0000000010010, 13, 5, 3},
    {0b0000000010011, 13, 3, 4},
    {0b0000000010100, 13, 2, 5},
    {0b0000000010101, 13, 1, 7},
    {0b0000000010110, 13, 1, 6},
    {0b0000000010111, 13, 1, 20},
    {0b0000000011000, 13, 1, 19},
    {0b0000000011001, 13, 2, 11},
    {0b0000000011010, 13, 2, 10},
    {0b0000000011011, 13, 26, 1},
    {0b0000000011100, 13, 25, 1},
    {0b0000000011101, 13, 24, 1},
    {0b0000000011110, 13, 23, 1},
    {0b0000000011111, 13, 22, 1},
    {0b00000000010000, 14, 0, 31},
    {0b00000000010001, 14, 0, 30},
    {0b00000000010010, 14, 0, 29},
    {0b00000000010011, 14, 0, 28},
    {0b00000000010100, 14, 0, 27},
    {0b00000000010101, 14, 0, 26},
    {0b00000000010110, 14, 0, 25},
    {0b00000000010111, 14, 0, 24},
    {0b00000000011000, 14, 0, 23},
    {0b00000000011001, 14, 0, 22},
    {0b00000000011010, 14, 0, 21},
    {0b00000000011011, 14, 0, 20},
    {0b00000000011100, 14, 0, 19},
    {0b00000000011101, 14, 0, 18},
    {0b00000000011110, 14, 0, 17},
    {0b00000000011111, 14, 0, 16},
    {0b000000000010000, 15, 0, 40},
    {0b000000000010001, 15, 0, 39},
    {0b000000000010010, 15, 0, 38},
    {0b000000000010011, 15, 0, 37},
    {0b000000000010100, 15, 0, 36},
    {0b000000000010101, 15, 0, 35},
    {0b000000000010110, 15, 0, 34},
    {0b000000000010111, 15, 0, 33},
    {0b000000000011000, 15, 0, 32},
    {0b000000000011001, 15, 1, 14},
    {0b000000000011010, 15, 1, 13},
    {0b000000000011011, 15, 1, 12},
    {0b000000000011100, 15, 1, 11},
    {0b000000000011101, 15, 1, 10},
    {0b000000000011110, 15, 1, 9},
    {0b000000000011111, 15, 1, 8},
    {0b0000000000010000, 16, 1, 18},
    {0b0000000000010001, 16, 1, 17},
    {0b0000000000010010, 16, 1, 16},
    {0b0000000000010011, 16, 1, 15},
    {0b0000000000010100, 16, 6, 3},
    {0b0000000000010101, 16, 16, 2},
    {0b0000000000010110, 16, 15, 2},
    {0b0000000000010111, 16, 14, 2},
    {0b0000000000011000, 16, 13, 2},
    {0b0000000000011001, 16, 12, 2},
    {0b0000000000011010, 16, 11, 2},
    {0b0000000000011011, 16, 31, 1},
    {0b0000000000011100, 16, 30, 1},
    {0b0000000000011101, 16, 29, 1},
    {0b0000000000011110, 16, 28, 1},
    {0b0000000000011111, 16, 27, 1},
};

namespace {

// The longest entry is the 24-bit escape, so the bits shifted up by 8 still fit in 32 bits.
uint32_t pack(uint32_t bits, int length) { return bits << 8 | static_cast<uint32_t>(length); }

// The whole DC code of a difference already wrapped into -2047..2047.
uint32_t dc_entry(int d, const tvk_code* size_codes) {
    const int magnitude = d < 0 ? -d : d;
    // size is the bit count of |d|: d = 5 gives 3 and d = -2047 gives 11, so it stays within the
    // 12-entry size tables. d = 0 gives size 0 and no extra bits.
    int size = 0;
    while ((magnitude >> size) != 0) ++size;
    const tvk_code size_code = size_codes[size];
    // Negative differences are moved into the lower half of the s-bit range, so a reader can tell
    // the sign from bit s-1. With s = 2, d = -3 gives 0 and d = 3 gives 3.
    const uint32_t extra = static_cast<uint32_t>(d >= 0 ? d : d + (1 << size) - 1);
    // The size code comes first in the stream, so it takes the low bits, reversed, with the size
    // bits just above it. For luma d = 5: size code 101 (3 bits), extra 5 << 3, entry bits 45,
    // length 6.
    const uint32_t bits = tvk_reverse_code(size_code.code, size_code.length) | extra << size_code.length;
    return pack(bits, size_code.length + size);
}

uint32_t escape_entry(int run, int level) {
    // From bit 0 the layout is: the 6-bit escape prefix, the run (0..63) in 6 bits, then level +
    // 2048 (0..4095) in 12 bits, 24 bits in all.
    const uint32_t bits = tvk_reverse_code(tvk_escape_code.code, tvk_escape_code.length) |
                          static_cast<uint32_t>(run) << tvk_escape_code.length |
                          static_cast<uint32_t>(level + 2048) << (tvk_escape_code.length + tvk_escape_run_bits);
    return pack(bits, tvk_escape_total_bits);
}

}  // namespace

void tvk_build_vlc_tables(tvk_code_tables* tables) {
    // d = index - 4096 runs over -4096..4095. The wrap maps d = -4096 to 0 and d = 3000 to -1096.
    for (int index = 0; index < 8192; ++index) {
        int d = index - 4096;
        d = ((d + 2048) & 4095) - 2048;  // modulo 4096 into -2048..2047
        // A magnitude of 2048 would need size 12, one past the end of the size tables, so -2048
        // takes the code of -2047.
        if (d == -2048) d = -2047;
        tables->dc_luma[index] = dc_entry(d, tvk_dc_size_codes_luma);
        tables->dc_chroma[index] = dc_entry(d, tvk_dc_size_codes_chroma);
    }
    // Every run/level pair starts as an escape, and the loop below overwrites the pairs that have
    // a shorter code, so these two loops must run in this order. Level 0 keeps its escape entry.
    for (int run = 0; run < 64; ++run) {
        for (int level = -2048; level < 2048; ++level) tables->ac[run][level + 2048] = escape_entry(run, level);
    }
    for (const tvk_run_level_code& c : tvk_run_level_codes) {
        const uint32_t bits = tvk_reverse_code(c.code, c.length);
        // Positive level: the code is followed by sign bit 0, which sets no bits. The length
        // counts the sign bit.
        tables->ac[c.run][2048 + c.level] = pack(bits, c.length + 1);
        // Negative level, at the mirrored index: sign bit 1 sits just past the code, at bit
        // c.length.
        tables->ac[c.run][2048 - c.level] = pack(bits | 1u << c.length, c.length + 1);
    }
}

const tvk_code_tables* tvk_init_tables_once() {
    // Function-local static, so the table set of roughly 1.1 MB lives in static storage and not on
    // a caller's stack.
    static tvk_code_tables tables;
    static std::once_flag built;
    // call_once runs the build once even when several threads make the first call together. The
    // other threads block until the build finishes, so every returned pointer sees complete
    // tables.
    std::call_once(built, [] { tvk_build_vlc_tables(&tables); });
    return &tables;
}

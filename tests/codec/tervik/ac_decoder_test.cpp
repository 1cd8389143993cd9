#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/tervik/tvk_ac_decoder.h"
#include "codec/tervik/tvk_bit_writer.h"
#include "codec/tervik/tvk_code_tables.h"
#include "codec/tervik/tvk_encoder_slice.h"
#include "tests/support/emulation.h"

namespace {

// A stream written bit by bit from a string of '0'/'1' in stream order, with 8 readable bytes after it.
struct stream {
    std::vector<uint8_t> bytes;
    uint32_t size = 0;
    explicit stream(const std::string& bits) {
        bytes.assign(bits.size() / 8 + 1 + 8, 0);
        for (size_t i = 0; i < bits.size(); ++i) {
            if (bits[i] == '1') bytes[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
        }
        size = static_cast<uint32_t>((bits.size() + 7) / 8);
    }
};

std::string lsb_bits(uint32_t value, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (value >> i) & 1 ? '1' : '0';
    return s;
}

struct decoded {
    int16_t block[64] = {};
    uint16_t mask = 0;
    uint64_t consumed = 0;
    bool damaged = false;
};

decoded decode(const std::string& bits, uint64_t start = 0) {
    stream s(std::string(start, '0') + bits);
    tvk_bit_cache cache;
    cache.start(s.bytes.data(), s.size, start);
    decoded d;
    d.mask = tvk_decode_ac_coefficients(d.block, &cache);
    d.consumed = cache.position() - start;
    d.damaged = cache.damaged != 0;
    return d;
}

const std::string eob = "0110";
const std::string escape_prefix = "000001";

TEST(TvkAcDecoder, EndOfBlockAlone) {
    const decoded d = decode(eob);
    EXPECT_EQ(0, d.mask);
    EXPECT_EQ(4u, d.consumed);
    for (int16_t v : d.block) EXPECT_EQ(0, v);
}

TEST(TvkAcDecoder, FourShortCodes) {
    const decoded d = decode("100100100100" + eob);
    EXPECT_EQ(0b111, d.mask);
    EXPECT_EQ(16u, d.consumed);
    for (int k = 0; k < 64; ++k) EXPECT_EQ(k == 1 || k == 8 || k == 16 || k == 9 ? 1 : 0, d.block[k]) << k;
}

TEST(TvkAcDecoder, Escapes) {
    struct case_t {
        uint32_t run;
        int level;
        int raster;
        uint16_t mask;
    };
    for (const case_t& c : {case_t{0, -1, 1, 1}, case_t{5, 300, 3, 1}, case_t{62, 7, 63, 0x80}, case_t{0, -2048, 1, 1},
                            case_t{0, 2047, 1, 1}}) {
        const decoded d =
            decode(escape_prefix + lsb_bits(c.run, 6) + lsb_bits(static_cast<uint32_t>(c.level + 2048), 12) + eob);
        EXPECT_FALSE(d.damaged);
        EXPECT_EQ(28u, d.consumed);
        EXPECT_EQ(c.mask, d.mask);
        EXPECT_EQ(c.level, d.block[c.raster]) << c.run;
    }
}

// Codes that could not be placed in the block, or are no code at all, end the block as damaged; only
// the coefficients before them are stored.
TEST(TvkAcDecoder, DamagedCodesStopInsideTheBlock) {
    // Index 63 filled, then a further code.
    decoded d = decode(escape_prefix + lsb_bits(62, 6) + lsb_bits(2049, 12) + "100" + eob);
    EXPECT_TRUE(d.damaged);
    EXPECT_EQ(1, d.block[63]);
    // An escape run that jumps past the end.
    d = decode("100" + escape_prefix + lsb_bits(63, 6) + lsb_bits(2049, 12) + eob);
    EXPECT_TRUE(d.damaged);
    EXPECT_EQ(1, d.block[1]);
    // Twelve zero bits.
    d = decode("100" + std::string(12, '0') + "1" + eob);
    EXPECT_TRUE(d.damaged);
    // A stream that ends without an end of block reads zeros and stops.
    stream s("100100");
    tvk_bit_cache cache;
    cache.start(s.bytes.data(), s.size, 0);
    int16_t block[64] = {};
    tvk_decode_ac_coefficients(block, &cache);
    EXPECT_TRUE(cache.overrun());
}

// Every run/level pair the encoder can write (table codes with both signs, and escapes), at every
// start offset within a word: the decoder stores what the writer's tables coded, consuming exactly
// the bits written. Long codes straddle refill boundaries on the way.
TEST(TvkAcDecoder, ReadsWhatTheEncoderWrites) {
    const tvk_code_tables* tables = tvk_init_tables_once();
    std::mt19937 rng(1);
    const int rounds = zav::testing::under_emulation() ? 300 : 3000;
    for (int n = 0; n < rounds; ++n) {
        // A block in zig-zag order with a DC of 0 and random runs and levels, biased towards table codes.
        int16_t zigzag[64] = {};
        for (int k = 1; k < 64; ++k) {
            const uint32_t r = rng() % 100;
            if (static_cast<int>(r) < 70 - n % 60) continue;
            int level = r % 3 == 0 ? static_cast<int>(rng() % 4095) - 2047 : static_cast<int>(rng() % 81) - 40;
            if (level == 0) level = 1;
            zigzag[k] = static_cast<int16_t>(level);
        }
        uint64_t mask = 0;
        for (int k = 1; k < 64; ++k) {
            if (zigzag[k] != 0) mask |= uint64_t{1} << (64 - k);
        }
        std::vector<uint8_t> buffer(4096, 0);
        tvk_bit_writer w;
        w.init(buffer.data(), buffer.size());
        const uint32_t start = static_cast<uint32_t>(rng() % 64);
        for (uint32_t i = 0; i < start; ++i) w.put_bits(1, 1);
        const uint32_t dc_bits = tvk_entry_length(tvk_encoder_dc_code(tables, 0, true));
        tvk_encoder_write_block(tables, zigzag, &w, mask, true);
        const uint32_t end = w.get_bit_count();
        tvk_bit_cache cache;
        cache.start(buffer.data(), static_cast<uint32_t>(w.byte_count()), start + dc_bits);
        int16_t block[64] = {};
        const uint16_t got_mask = tvk_decode_ac_coefficients(block, &cache);
        ASSERT_FALSE(cache.overrun()) << n;
        ASSERT_EQ(end, cache.position()) << n;
        uint16_t expected_mask = 0;
        for (int k = 1; k < 64; ++k) {
            const int raster = tvk_zigzag_scan[k];
            ASSERT_EQ(zigzag[k], block[raster]) << n << " index " << k;
            if (zigzag[k] != 0) expected_mask |= static_cast<uint16_t>(1u << (raster / 8));
        }
        EXPECT_EQ(expected_mask, got_mask);
    }
}

TEST(TvkAcDecoder, DcDifferences) {
    const tvk_code_tables* tables = tvk_init_tables_once();
    for (bool luma : {true, false}) {
        for (int d = -2048; d <= 2047; ++d) {
            std::vector<uint8_t> buffer(16, 0);
            tvk_bit_writer w;
            w.init(buffer.data(), buffer.size());
            const uint32_t code = tvk_encoder_dc_code(tables, d, luma);
            w.put_bits(tvk_entry_bits(code), tvk_entry_length(code));
            tvk_bit_cache cache;
            cache.start(buffer.data(), 8, 0);
            const int got = tvk_decode_dc_difference(
                &cache, luma ? tvk_dc_size_lookup_luma.data() : tvk_dc_size_lookup_chroma.data());
            ASSERT_EQ(d == -2048 ? -2047 : d, got) << d;
            ASSERT_EQ(static_cast<uint64_t>(tvk_entry_length(code)), cache.position()) << d;
        }
    }
}

}  // namespace

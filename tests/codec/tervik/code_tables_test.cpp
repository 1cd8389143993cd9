#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "codec/tervik/tvk_code_tables.h"

namespace {

// Every 16-bit string must begin with exactly one code (run/level, end of block, escape prefix),
// except the strings that begin with twelve zero bits, which begin with none. Equivalent to a prefix-free
// table whose Kraft sum is 4095/4096.
TEST(TvkCodeTables, RunLevelCodesArePrefixFreeAndComplete) {
    std::vector<int> hits(1 << 16, 0);
    auto cover = [&](uint32_t code, int length) {
        ASSERT_GE(length, 1);
        ASSERT_LE(length, 16);
        const uint32_t first = code << (16 - length), count = 1u << (16 - length);
        for (uint32_t s = first; s < first + count; ++s) ++hits[s];
    };
    uint64_t kraft = 0;  // in units of 2^-16
    for (const tvk_run_level_code& c : tvk_run_level_codes) {
        cover(c.code, c.length);
        kraft += 1u << (16 - c.length);
    }
    cover(tvk_end_of_block_code.code, tvk_end_of_block_code.length);
    cover(tvk_escape_code.code, tvk_escape_code.length);
    kraft += (1u << 12) + (1u << 10);
    EXPECT_EQ(65536u * 4095 / 4096, kraft);
    for (uint32_t s = 0; s < hits.size(); ++s) {
        ASSERT_EQ(s < 16 ? 0 : 1, hits[s]) << "bit string " << s;
    }
}

TEST(TvkCodeTables, RunLevelPairsAreTheDocumentedSet) {
    std::set<std::pair<int, int>> pairs;
    for (const tvk_run_level_code& c : tvk_run_level_codes) EXPECT_TRUE(pairs.insert({c.run, c.level}).second);
    auto max_level = [](int run) {
        if (run == 0) return 40;
        if (run == 1) return 20;
        if (run == 2) return 11;
        if (run == 3) return 5;
        if (run == 4) return 4;
        if (run <= 6) return 3;
        if (run <= 16) return 2;
        return run <= 31 ? 1 : 0;
    };
    size_t expected = 0;
    for (int run = 0; run < 64; ++run) {
        for (int level = 1; level <= max_level(run); ++level, ++expected) EXPECT_TRUE(pairs.count({run, level}));
    }
    EXPECT_EQ(expected, pairs.size());
}

uint32_t escape(int run, int level) { return (0x20u + run * 64u + (level + 2048u) * 4096u) << 8 | 24; }

TEST(TvkCodeTables, AcEntries) {
    const tvk_code_tables* t = tvk_init_tables_once();
    auto ac = [&](int run, int level) { return t->ac[run][level + 2048]; };
    // Run 0 level 1 is "10"; with the sign bit the stream reads 1 0 s.
    EXPECT_EQ((0b001u << 8) | 3, ac(0, 1));
    EXPECT_EQ((0b101u << 8) | 3, ac(0, -1));
    // "1111011" (0/8) reversed is 1101111, then sign 0.
    EXPECT_EQ((0b1101111u << 8) | 8, ac(0, 8));
    for (auto [run, level] :
         {std::pair{0, 41}, {0, -41}, {3, 6}, {7, 3}, {20, 2}, {32, 1}, {63, 1}, {0, 2047}, {5, 0}}) {
        EXPECT_EQ(escape(run, level), ac(run, level)) << run << "/" << level;
    }
    EXPECT_EQ(escape(0, -2048), ac(0, -2048));
    EXPECT_EQ(0x20u << 8 | 24, ac(0, -2048));  // level field 0
    int coded = 0;
    for (int run = 0; run < 64; ++run) {
        for (int level = -2048; level < 2048; ++level) coded += tvk_entry_length(ac(run, level)) != 24;
    }
    EXPECT_EQ(2 * tvk_run_level_code_count, coded);
}

TEST(TvkCodeTables, DcEntries) {
    const tvk_code_tables* t = tvk_init_tables_once();
    auto luma = [&](int d) { return t->dc_luma[d + 4096]; };
    auto chroma = [&](int d) { return t->dc_chroma[d + 4096]; };
    EXPECT_EQ((0b001u << 8) | 3, luma(0));   // "100"
    EXPECT_EQ((0b00u << 8) | 2, chroma(0));  // "00"
    // d = -1: size 1 ("00"), extra bit 0; d = 1: "00" then 1.
    EXPECT_EQ((0b000u << 8) | 3, luma(-1));
    EXPECT_EQ((0b100u << 8) | 3, luma(1));
    // d = -8: size 4 ("110"), extra -8 + 15 = 7 over four bits.
    EXPECT_EQ(((0b011u | 7u << 3) << 8) | 7, luma(-8));
    // Size 11 codes are nine bits (luma) and ten bits (chroma) of ones.
    EXPECT_EQ(20, tvk_entry_length(luma(2047)));
    EXPECT_EQ(21, tvk_entry_length(chroma(-2047)));
    EXPECT_EQ(luma(-2047), luma(-2048));
    EXPECT_EQ(chroma(-2047), chroma(-2048));
    // Differences wrap modulo 4096.
    for (int d : {-4096, -3000, -2049, 2048, 3000, 4095}) {
        const int wrapped = ((d + 2048) & 4095) - 2048;
        EXPECT_EQ(luma(wrapped == -2048 ? -2047 : wrapped), luma(d)) << d;
    }
}

TEST(TvkCodeTables, ConcurrentFirstUseBuildsOnce) {
    std::vector<const tvk_code_tables*> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = tvk_init_tables_once(); });
    for (auto& th : threads) th.join();
    for (const tvk_code_tables* t : seen) {
        EXPECT_EQ(seen[0], t);
        EXPECT_EQ((0b101u << 8) | 3, t->ac[0][2047]);
    }
}

}  // namespace

/*
 * Tests the macroblock fetchers, which fill sixteen 8x8 int16 blocks from a source picture at a
 * given column and line. Each selector returns a fetcher for a source class and type pair: a full
 * one, one for a short last row, one for a narrow right edge, and an optional extra pass run
 * afterwards on the same blocks. Flag 0 gives the plain fetcher and tvk_flag_simd the SIMD one.
 * The tests compare the two, expect null for unsupported pairs, and check the padding at the
 * edges. Padding either repeats edge samples or uses the grey value 1024, with 8-bit samples
 * scaled by 8 and 16-bit ones shifted right by 5.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "codec/tervik/tvk_fetch.h"
#include "tests/codec/tervik/tvk_test_pictures.h"

namespace {

using tvk_test::make_picture;

// One source class and coding type to exercise; alpha is passed to make_picture so that the
// picture is built with its alpha plane.
struct class_type {
    uint32_t source_class;
    uint32_t type;
    bool alpha;  // the class's alpha plane is present
};

// Types 0, 2 and 7 appear; type 7 appears only with the two classes that carry alpha, and only
// then are blocks 12 to 15 compared.
const class_type pairs[] = {
    {tvk_source_uyvy, 0, false}, {tvk_source_uyva, 0, false},        {tvk_source_yuy2, 0, false},
    {tvk_source_p216, 0, false}, {tvk_source_nv12_packed, 0, false}, {tvk_source_nv12, 0, false},
    {tvk_source_uyvy, 2, false}, {tvk_source_uyva, 2, false},        {tvk_source_yuy2, 2, false},
    {tvk_source_p216, 2, false}, {tvk_source_yuv422p, 2, false},     {tvk_source_uyva, 7, true},
    {tvk_source_p216, 7, true},
};

using blocks_t = int16_t[16][64];

// Builds the failure context, for example "class 4 type 2 38x45 at 32,32".
std::string describe(const class_type& p, int w, int h, uint32_t col, uint32_t line) {
    return "class " + std::to_string(p.source_class) + " type " + std::to_string(p.type) + " " + std::to_string(w) +
           "x" + std::to_string(h) + " at " + std::to_string(col) + "," + std::to_string(line);
}

// Runs the fetchers the slice coder would use at every macroblock position; the SIMD and plain
// selections must fill identical blocks (the block buffers start from different garbage so that a
// block left unwritten shows).
TEST(TvkFetch, SimdMatchesPlainForEveryEdgeGeometry) {
    for (const class_type& p : pairs) {
        // Widths 34, 38 and 46 leave 2, 6 and 14 columns in the last macroblock column; 32 leaves
        // none.
        for (int w : {32, 34, 38, 46}) {
            // 45 and 37: an odd number of lines in the last macroblock row (packed lines go in pairs).
            for (int h : {32, 40, 44, 45, 37}) {
                // Skips geometries the pair rejects, such as an odd width for 4:2:2 or an odd
                // height for 4:2:0.
                if (!tvk_fetch_supported(p.source_class, p.type, w, h)) continue;
                // The seed differs per geometry, for example 38x45 gives 3845.
                const auto src = make_picture(p.source_class, w, h, p.alpha, static_cast<uint32_t>(w * 100 + h));
                const tvk_fetch_function full[2] = {tvk_select_fetch_full(p.source_class, p.type, 0),
                                                    tvk_select_fetch_full(p.source_class, p.type, tvk_flag_simd)};
                const tvk_fetch_function last[2] = {
                    tvk_select_fetch_partial_height(p.source_class, p.type, 0),
                    tvk_select_fetch_partial_height(p.source_class, p.type, tvk_flag_simd)};
                // Only the SIMD partial-width fetcher is selected, and both passes use it for the
                // right column, so there the two outputs differ only through the extra pass.
                const tvk_fetch_function edge = tvk_select_fetch_partial_width(p.source_class, p.type, tvk_flag_simd);
                const tvk_fetch_extra_function extra[2] = {
                    tvk_select_fetch_extra(p.source_class, p.type, 0),
                    tvk_select_fetch_extra(p.source_class, p.type, tvk_flag_simd)};
                ASSERT_TRUE(full[0] && full[1] && last[0] && last[1] && edge);
                // A pair either has an extra pass in both selections or in neither.
                ASSERT_EQ(extra[0] == nullptr, extra[1] == nullptr);
                for (uint32_t line = 0; line < static_cast<uint32_t>(h); line += 16) {
                    for (uint32_t col = 0; col < static_cast<uint32_t>(w); col += 16) {
                        alignas(16) blocks_t out[2];
                        std::memset(out[0], 0x11, sizeof(out[0]));
                        std::memset(out[1], 0x77, sizeof(out[1]));
                        for (int f = 0; f < 2; ++f) {
                            // The width test comes first, so the bottom-right macroblock also uses
                            // edge. For example, w=38 and col=32 leave 6 columns, which gives
                            // edge; h=45 and line=32 leave 13 lines, which gives last.
                            tvk_fetch_function fn = w - col < 16 ? edge : (h - line >= 16 ? full[f] : last[f]);
                            fn(out[f], &src.picture, col, line);
                            if (extra[f]) extra[f](out[f]);
                        }
                        // Type 7 fills blocks 12 to 15 as well; the other types use the first 12.
                        const int used = p.type == 7 ? 16 : 12;
                        for (int b = 0; b < used; ++b) {
                            // Together with the next check, type 0 compares only chroma blocks 4
                            // and 8.
                            if (p.type == 0 && (b == 5 || b == 6 || b == 7 || b == 9 || b == 10 || b == 11)) continue;
                            if (b >= 4 && b < 12 && (b & 3) >= 2) continue;  // Cb 2/3, Cr 2/3 are 4:4:4 only
                            ASSERT_EQ(0, std::memcmp(out[0][b], out[1][b], sizeof(out[0][b])))
                                << describe(p, w, h, col, line) << " block " << b;
                            for (int i = 0; i < 64; ++i) {
                                // Every compared sample must lie in the 11-bit range 0..2047.
                                ASSERT_TRUE(out[0][b][i] >= 0 && out[0][b][i] <= 2047) << describe(p, w, h, col, line);
                            }
                        }
                    }
                }
            }
        }
    }
}

TEST(TvkFetch, UnsupportedPairsHaveNoFetcher) {
    for (auto [c, t] : {std::pair<uint32_t, uint32_t>{0, 4},
                        {0, 9},
                        {17, 9},
                        {3, 2},
                        {258, 0},
                        {258, 7},
                        {0, 7},
                        {8, 2},
                        {257, 2},
                        {2, 7}}) {
        // Every selector must return null for these pairs, and support must be refused even at an
        // even 64x64 size.
        EXPECT_EQ(nullptr, tvk_select_fetch_full(c, t, tvk_flag_simd)) << c << "/" << t;
        EXPECT_EQ(nullptr, tvk_select_fetch_partial_height(c, t, 0)) << c << "/" << t;
        EXPECT_EQ(nullptr, tvk_select_fetch_partial_width(c, t, 0)) << c << "/" << t;
        EXPECT_FALSE(tvk_fetch_supported(c, t, 64, 64));
    }
    // These pairs have a fetcher but no extra pass.
    EXPECT_EQ(nullptr, tvk_select_fetch_extra(tvk_source_nv12, 0, 0));
    EXPECT_EQ(nullptr, tvk_select_fetch_extra(tvk_source_uyvy, 2, 0));
    EXPECT_FALSE(tvk_fetch_supported(tvk_source_uyvy, 2, 33, 16));  // odd width
    EXPECT_FALSE(tvk_fetch_supported(tvk_source_nv12, 0, 32, 17));  // odd 4:2:0 height
    // UYVY type 2 accepts an odd height where NV12 type 0 does not.
    EXPECT_TRUE(tvk_fetch_supported(tvk_source_uyvy, 2, 32, 17));
}

// UYVY right edge with 6 columns (as a 1366-wide picture has): luma columns 6 and 7 repeat 4 and 5, the
// top-right luma block is grey, chroma columns 3 to 7 repeat chroma column 2.
TEST(TvkFetch, UyvyRightEdgeRepeatsTheLastPixelPair) {
    // Width 38 leaves 6 columns in the macroblock at column 32.
    auto src = make_picture(tvk_source_uyvy, 38, 16, false, 1);
    uint8_t* row = src.planes[0].data();
    alignas(16) blocks_t b;
    tvk_select_fetch_partial_width(tvk_source_uyvy, 2, 0)(b, &src.picture, 32, 0);
    for (int l = 0; l < 16; ++l) {
        // UYVY stores U Y V Y, two bytes per pixel, so luma x is at byte 2x+1, U of pair k at byte
        // 4k and V at byte 4k+2.
        const uint8_t* p = row + l * src.picture.strides[0] + 64;  // column 32
        // Line l falls in the top or bottom left luma block, at row l & 7; for example l=10 gives
        // block 2, row 2.
        const int16_t* left = b[(l >> 3) * 2] + (l & 7) * 8;
        const int16_t* right = b[(l >> 3) * 2 + 1] + (l & 7) * 8;
        // An 8-bit sample times 8 gives the 11-bit scale.
        for (int x = 0; x < 6; ++x) EXPECT_EQ(p[2 * x + 1] * 8, left[x]);
        EXPECT_EQ(left[4], left[6]);
        EXPECT_EQ(left[5], left[7]);
        // The right luma block lies wholly beyond the picture.
        for (int x = 0; x < 8; ++x) EXPECT_EQ(1024, right[x]);
        // Cb uses blocks 4 and 5 and Cr uses 8 and 9, for the top and bottom halves.
        const int16_t* cb = b[4 + (l >> 3)] + (l & 7) * 8;
        const int16_t* cr = b[8 + (l >> 3)] + (l & 7) * 8;
        for (int j = 0; j < 8; ++j) {
            // Six luma columns carry chroma pairs 0 to 2, so every later chroma column reads pair
            // 2.
            const int k = j < 3 ? j : 2;
            EXPECT_EQ(p[4 * k] * 8, cb[j]);
            EXPECT_EQ(p[4 * k + 2] * 8, cr[j]);
        }
    }
}

TEST(TvkFetch, P216RightEdgePadsWithGrey) {
    auto src = make_picture(tvk_source_p216, 38, 16, false, 2);
    alignas(16) blocks_t b;
    tvk_select_fetch_partial_width(tvk_source_p216, 2, 0)(b, &src.picture, 32, 0);
    for (int l = 0; l < 16; ++l) {
        const int16_t* left = b[(l >> 3) * 2] + (l & 7) * 8;
        const int16_t* right = b[(l >> 3) * 2 + 1] + (l & 7) * 8;
        for (int x = 0; x < 6; ++x) {
            uint16_t w;
            // Samples are 16-bit, at byte 2 * (32 + x); memcpy reads them without an unaligned
            // access.
            std::memcpy(&w, src.planes[0].data() + l * src.picture.strides[0] + 2 * (32 + x), 2);
            // Shifting right by 5 maps 16 bits to 11, for example 0xFFFF gives 2047.
            EXPECT_EQ(w >> 5, left[x]);
        }
        EXPECT_EQ(1024, left[6]);
        EXPECT_EQ(1024, left[7]);
        for (int x = 0; x < 8; ++x) EXPECT_EQ(1024, right[x]);
        const int16_t* cb = b[4 + (l >> 3)] + (l & 7) * 8;
        // Chroma columns past the 3 real pairs are grey, not repeated.
        for (int j = 3; j < 8; ++j) EXPECT_EQ(1024, cb[j]);
    }
}

// Last macroblock row of 8 lines (height 1080 mod 16): bottom luma blocks and the lower chroma blocks
// are grey; of 12 lines (1084): lines 12 to 15 repeat line 11.
TEST(TvkFetch, LastRowsRepeatOrGrey) {
    for (uint32_t flags : {0u, tvk_flag_simd}) {
        auto src = make_picture(tvk_source_uyvy, 32, 40, false, 3);
        alignas(16) blocks_t b;
        tvk_select_fetch_partial_height(tvk_source_uyvy, 2, flags)(b, &src.picture, 0, 32);
        // Blocks 2 and 3 are the bottom luma blocks; 5 and 9 are the lower Cb and Cr blocks.
        for (int blk : {2, 3, 5, 9}) {
            for (int i = 0; i < 64; ++i) ASSERT_EQ(1024, b[blk][i]) << blk;
        }
        auto tall = make_picture(tvk_source_uyvy, 32, 44, false, 4);
        tvk_select_fetch_partial_height(tvk_source_uyvy, 2, flags)(b, &tall.picture, 0, 32);
        for (int blk : {2, 3, 5, 9}) {
            for (int row = 4; row < 8; ++row) {
                // 16 bytes is one row of 8 samples.
                EXPECT_EQ(0, std::memcmp(b[blk] + 3 * 8, b[blk] + row * 8, 16)) << blk << " row " << row;
            }
        }
        const uint8_t* line11 = tall.planes[0].data() + (32 + 11) * tall.picture.strides[0];
        EXPECT_EQ(line11[1] * 8, b[2][7 * 8]);
    }
}

TEST(TvkFetch, ChromaToFourTwoZeroAveragesLinePairs) {
    for (uint32_t flags : {0u, tvk_flag_simd}) {
        auto src = make_picture(tvk_source_uyvy, 16, 16, false, 5);
        // Byte 0 of each line is U of column 0; it alternates 100 and 101 down the 16 lines.
        for (int l = 0; l < 16; ++l) src.planes[0][l * src.picture.strides[0]] = l % 2 ? 101 : 100;  // U of column 0
        alignas(16) blocks_t b;
        tvk_select_fetch_full(tvk_source_uyvy, 0, flags)(b, &src.picture, 0, 0);
        // The extra pass runs after the fetcher, on the same blocks.
        tvk_select_fetch_extra(tvk_source_uyvy, 0, flags)(b);
        // Each line pair averages 800 and 808, which gives 804 in each of the 8 rows of block 4.
        for (int k = 0; k < 8; ++k) EXPECT_EQ(804, b[4][8 * k]) << k;
    }
}

}  // namespace

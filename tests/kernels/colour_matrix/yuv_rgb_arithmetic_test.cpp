/*
 * Checks the YUV-to-RGB arithmetic against a table of worked values in four forms. These are the
 * scalar yuv_to_rgb, the 16-lane yuv_to_rgb_x16 with each input broadcast to every lane, the x86
 * form that decodes 64 UYVY bytes into 32 pixels, and the split chroma terms reused across lumas.
 * lane() unpacks one pixel from a vector result, and same() compares it with the expected colour,
 * printing both on a mismatch. The x86 test takes its expected values from the scalar form, so it
 * checks pixel order and lane placement on top of the table.
 */
#include "kernels/colour_matrix/yuv_rgb_arithmetic.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace {

using namespace zav::kernels;

// One Y, U, V triple and the colour it must give under each matrix.
struct worked_value {
    uint8_t y, u, v;
    rgb8 bt601, bt709;
};

// Luma 16 is black and 235 gives 253, not 255: the luma offset is 74 * 16 + 8.
constexpr worked_value worked_values[] = {
    {16, 128, 128, {0, 0, 0}, {0, 0, 0}},
    {17, 128, 128, {1, 1, 1}, {1, 1, 1}},
    {235, 128, 128, {253, 253, 253}, {253, 253, 253}},
    {255, 128, 128, {255, 255, 255}, {255, 255, 255}},
    {81, 90, 240, {253, 0, 0}, {255, 23, 0}},
    {145, 54, 34, {0, 254, 1}, {0, 215, 1}},
    {41, 240, 110, {0, 0, 252}, {0, 13, 252}},
    {0, 0, 0, {0, 135, 0}, {0, 77, 0}},
    {61, 102, 239, {228, 0, 0}, {251, 0, 0}},
    {145, 90, 240, {255, 72, 73}, {255, 97, 73}},
};

::testing::AssertionResult same(const rgb8& a, const rgb8& b) {
    // Compares channel by channel. The failure message prints the channels as int because uint8_t
    // would stream as a character.
    if (a.r == b.r && a.g == b.g && a.b == b.b) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "(" << int(a.r) << ", " << int(a.g) << ", " << int(a.b) << ") vs ("
                                         << int(b.r) << ", " << int(b.g) << ", " << int(b.b) << ")";
}

// Stores the three 16-byte registers to arrays and returns index i, which must be 0 to 15.
rgb8 lane(const rgb8_x16& v, int i) {
    std::array<uint8_t, 16> r, g, b;
    vst1q_u8(r.data(), v.r);
    vst1q_u8(g.data(), v.g);
    vst1q_u8(b.data(), v.b);
    return {r[i], g[i], b[i]};
}

// Every worked value in every lane of the vector form, and through the plain form.
TEST(YuvRgbArithmetic, WorkedValues) {
    for (const auto& wv : worked_values) {
        SCOPED_TRACE(::testing::Message() << "Y " << int(wv.y) << " U " << int(wv.u) << " V " << int(wv.v));
        EXPECT_TRUE(same(yuv_to_rgb(yuv_rgb_bt601, wv.y, wv.u, wv.v), wv.bt601));
        EXPECT_TRUE(same(yuv_to_rgb(yuv_rgb_bt709, wv.y, wv.u, wv.v), wv.bt709));
        // vdupq_n_u8 puts the same value in all 16 lanes, so every lane must equal the table row.
        const rgb8_x16 v601 = yuv_to_rgb_x16(yuv_rgb_bt601, vdupq_n_u8(wv.y), vdupq_n_u8(wv.u), vdupq_n_u8(wv.v));
        const rgb8_x16 v709 = yuv_to_rgb_x16(yuv_rgb_bt709, vdupq_n_u8(wv.y), vdupq_n_u8(wv.u), vdupq_n_u8(wv.v));
        for (int i = 0; i < 16; ++i) {
            EXPECT_TRUE(same(lane(v601, i), wv.bt601)) << "lane " << i;
            EXPECT_TRUE(same(lane(v709, i), wv.bt709)) << "lane " << i;
        }
    }
}

#if ZAV_X86_SHUFFLES
// The x86 pixel-order form for UYVY: every worked value in every lane, the pairs in each position of the
// 64 source bytes (the other pairs a different colour, so a misplaced lane shows).
TEST(YuvRgbArithmetic, UyvyPixelOrderFormOnX86) {
    for (const auto& wv : worked_values) {
        SCOPED_TRACE(::testing::Message() << "Y " << int(wv.y) << " U " << int(wv.u) << " V " << int(wv.v));
        // The worked pair sits at position pair, 0 to 15, and the other fifteen pairs hold
        // different values. A pixel read from the wrong pair therefore changes the result.
        for (int pair = 0; pair < 16; ++pair) {
            std::array<uint8_t, 64> src;
            for (int k = 0; k < 16; ++k) {
                const bool here = k == pair;
                src[4 * k] = here ? wv.u : static_cast<uint8_t>(255 - wv.u);
                // Neighbour lumas k * 16 and 255 - k * 16 differ from pair to pair and between the
                // two pixels of a pair.
                src[4 * k + 1] = here ? wv.y : static_cast<uint8_t>(k * 16);
                src[4 * k + 2] = here ? wv.v : static_cast<uint8_t>(255 - wv.v);
                src[4 * k + 3] = here ? wv.y : static_cast<uint8_t>(255 - k * 16);
            }
            for (const auto* w : {&yuv_rgb_bt601, &yuv_rgb_bt709}) {
                rgb8_x16 px[2];
                // Fills two 16-lane results: pixel p lands in px[p / 16], lane p % 16.
                yuv_rgb_uyvy_pixels_x32(*w, src.data(), px);
                for (int p = 0; p < 32; ++p) {
                    const uint8_t* s = &src[4 * (p / 2)];
                    // Pixel p belongs to pair p / 2. Its luma is byte 1 for an even p and byte 3
                    // for an odd p, and it shares the pair's U at byte 0 and V at byte 2. For
                    // example, p = 5 reads luma src[11] with U src[8] and V src[10].
                    const rgb8 expected = yuv_to_rgb(*w, s[1 + 2 * (p % 2)], s[0], s[2]);
                    EXPECT_TRUE(same(lane(px[p / 16], p % 16), expected)) << "pair " << pair << " pixel " << p;
                }
                // The worked pair's first pixel is pixel 2 * pair. For example, pair 9 is pixel
                // 18, which is px[1], lane 2.
                EXPECT_TRUE(same(lane(px[pair / 8], 2 * pair % 16), w == &yuv_rgb_bt601 ? wv.bt601 : wv.bt709));
            }
        }
    }
}
#endif

// The chroma terms of one sample serve several lumas unchanged (4:2:2 pairs, 4:2:0 blocks).
TEST(YuvRgbArithmetic, ChromaTermsAreReusable) {
    // Terms are computed once from U 90 and V 240, then combined with two lumas. The results match
    // the table's BT.709 rows for lumas 81 and 145, so the terms do not depend on luma.
    const yuv_rgb_chroma c = yuv_rgb_chroma_terms(yuv_rgb_bt709, 90, 240);
    EXPECT_TRUE(same(yuv_rgb_pixel(c, 81), rgb8{255, 23, 0}));
    EXPECT_TRUE(same(yuv_rgb_pixel(c, 145), rgb8{255, 97, 73}));
}

}  // namespace

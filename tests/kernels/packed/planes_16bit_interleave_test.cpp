/*
 * Tests the 16-bit interleaving kernels. pa16_to_uvya16 packs a Y plane, an interleaved UV plane
 * and an A plane of 16-bit samples into 8-byte U, V, Y, A pixels, and uvya16_to_pa16 unpacks them.
 * planar16_to_semiplanar16 copies luma and interleaves full-width U and V into one plane. Worked
 * tests pin chroma sharing within a pair, the unpaired last pixel and stride mixes, and the table
 * runs compare each kernel with its _c twin.
 */
#include "kernels/packed/planes_16bit_interleave.h"

#include <gtest/gtest.h>

#include "tests/support/conversion_table.h"
#include "tests/support/guarded_picture.h"

namespace {

using namespace zav::kernels;
using namespace zav::testing;

// Whole pairs of 16-bit samples, bytes_per_pixel bytes each; 16-bit planes get even strides.
plane_shape pairs16(int w, int bytes_per_pixel, int rows) {
    // For w = 5 and 2 bytes a pixel this gives {10, 8, rows, 2}: the second value counts only the
    // two whole pairs, so an odd width's last pixel is left out of it.
    return {int64_t{w} * bytes_per_pixel, int64_t{w / 2} * 2 * bytes_per_pixel, rows, 2};
}

TEST(Pa16Uvya16, RoundTripAndEvenChroma) {
    const int w = 36, h = 3;
    std::mt19937 rng(4);
    guarded_plane y(2 * w, h, 2 * w), uv(2 * w, h, 2 * w), a(2 * w, h, 2 * w), px(8 * w, h, 8 * w);
    guarded_plane y2(2 * w, h, 2 * w), uv2(2 * w, h, 2 * w), a2(2 * w, h, 2 * w);
    y.set_pixels(random_bytes(2 * w * h, rng));
    uv.set_pixels(random_bytes(2 * w * h, rng));
    a.set_pixels(random_bytes(2 * w * h, rng));
    pa16_to_uvya16(y.data(), 2 * w, uv.data(), 2 * w, a.data(), 2 * w, px.data(), 8 * w, w, h);
    // Both pixels of pair 1 carry chroma pair 1.
    EXPECT_TRUE(std::equal(uv.row(1) + 4, uv.row(1) + 8, px.row(1) + 16));
    // Chroma pair 1 is bytes 4..7 of the UV row, two 16-bit values; with 8-byte pixels, pixels 2
    // and 3 start at bytes 16 and 24, and each begins with that U and V.
    EXPECT_TRUE(std::equal(uv.row(1) + 4, uv.row(1) + 8, px.row(1) + 24));
    // Unpacking takes a pair's chroma from its first pixel, which holds the value just duplicated,
    // and w = 36 is even, so all three planes must come back unchanged.
    uvya16_to_pa16(px.data(), 8 * w, y2.data(), 2 * w, uv2.data(), 2 * w, a2.data(), 2 * w, w, h);
    EXPECT_EQ(y.pixels(), y2.pixels());
    EXPECT_EQ(uv.pixels(), uv2.pixels());
    EXPECT_EQ(a.pixels(), a2.pixels());
}

TEST(Uvya16ToPa16, KeepsTheFirstPixelsChromaAndSkipsAnUnpairedPixel) {
    guarded_plane px(24, 1, 24, 0, true), y(6, 1, 6), uv(6, 1, 6), a(6, 1, 6);
    // Three 8-byte pixels of U, V, Y, A words: pixel 0 is 1, 2, 3, 4, pixel 1 is 5, 6, 7, 8, and
    // pixel 2, all 9, has no partner.
    px.set_pixels({1, 0, 2, 0, 3, 0, 4, 0, /**/ 5, 0, 6, 0, 7, 0, 8, 0, /**/ 9, 0, 9, 0, 9, 0, 9, 0});
    const auto y0 = y.pixels(), uv0 = uv.pixels(), a0 = a.pixels();
    uvya16_to_pa16(px.data(), 24, y.data(), 6, uv.data(), 6, a.data(), 6, 1, 1);  // width 1: nothing
    EXPECT_EQ(y0, y.pixels());
    EXPECT_EQ(uv0, uv.pixels());
    uvya16_to_pa16(px.data(), 24, y.data(), 6, uv.data(), 6, a.data(), 6, 3, 1);  // width 3: pixels 0 and 1
    const auto yy = y.pixels(), cc = uv.pixels(), aa = a.pixels();
    // Luma and alpha come from both pixels (3, 7 and 4, 8), but chroma is pixel 0's 1, 2; pixel
    // 1's 5 and 6 are dropped.
    EXPECT_EQ((std::vector<uint8_t>{3, 0, 7, 0}), std::vector<uint8_t>(yy.begin(), yy.begin() + 4));
    EXPECT_EQ((std::vector<uint8_t>{1, 0, 2, 0}), std::vector<uint8_t>(cc.begin(), cc.begin() + 4));
    EXPECT_EQ((std::vector<uint8_t>{4, 0, 8, 0}), std::vector<uint8_t>(aa.begin(), aa.begin() + 4));
    // Byte 4 would hold the third pixel's sample; it keeps the snapshot value, so the unpaired
    // pixel is skipped.
    EXPECT_EQ(y0[4], yy[4]);
    EXPECT_EQ(uv0[4], cc[4]);
}

// Equal luma strides copy only the rows' pixels; a larger destination stride leaves the gaps alone, and
// a smaller one is handled row by row.
TEST(Planar16ToSemiplanar16, LumaRowsOnly) {
    const int w = 5, h = 3;
    // {10, 16} reads a tight source into a padded destination; {16, 12} pads both, the destination
    // less; every stride covers the 10-byte row.
    for (auto [src_stride, dst_stride] : {std::pair{16, 16}, {10, 16}, {16, 12}}) {
        guarded_plane u(2 * w, h, 2 * w), v(2 * w, h, 2 * w), y(2 * w, h, src_stride), uv(4 * w, h, 4 * w);
        guarded_plane dy(2 * w, h, dst_stride);
        std::mt19937 rng(src_stride);
        y.set_pixels(random_bytes(2 * w * h, rng));
        u.set_pixels(random_bytes(2 * w * h, rng));
        v.set_pixels(random_bytes(2 * w * h, rng));
        planar16_to_semiplanar16(u.data(), 2 * w, y.data(), src_stride, v.data(), 2 * w, uv.data(), 4 * w, dy.data(),
                                 dst_stride, w, h);
        EXPECT_EQ(y.pixels(), dy.pixels());
        EXPECT_TRUE(dy.outside_unchanged()) << src_stride << " " << dst_stride;
        // U sample 4 is bytes 8..9 of its row and lands in UV pair 4 at bytes 16..17, with V at
        // 18..19: chroma keeps full width, and width 5 still gets its last sample.
        EXPECT_TRUE(std::equal(u.row(2) + 8, u.row(2) + 10, uv.row(2) + 16));
        EXPECT_TRUE(std::equal(v.row(2) + 8, v.row(2) + 10, uv.row(2) + 18));
    }
}

TEST(Planes16Interleave, Tables) {
    run_conversion_table(
        {.name = "pa16_to_uvya16",
         .shape =
             [](int w, int h) {
                 const int r = picture_rows(h);
                 return picture_shape{{pairs16(w, 2, r), pairs16(w, 2, r), pairs16(w, 2, r)}, {pairs16(w, 8, r)}};
             },
         .fast = plane_call<3, 1>(pa16_to_uvya16),
         .plain = plane_call<3, 1>(pa16_to_uvya16_c)});
    run_conversion_table(
        {.name = "uvya16_to_pa16",
         .shape =
             [](int w, int h) {
                 const int r = picture_rows(h);
                 return picture_shape{{pairs16(w, 8, r)}, {pairs16(w, 2, r), pairs16(w, 2, r), pairs16(w, 2, r)}};
             },
         .fast = plane_call<1, 3>(uvya16_to_pa16),
         .plain = plane_call<1, 3>(uvya16_to_pa16_c)});
    run_conversion_table({.name = "planar16_to_semiplanar16",
                          .shape =
                              [](int w, int h) {
                                  const int r = picture_rows(h);
                                  // Unlike pairs16, both values are the full 2w bytes, as the
                                  // odd-width conversion above needs; the UV output is 4w bytes a
                                  // row.
                                  const plane_shape p{2 * int64_t{w}, 2 * int64_t{w}, r, 2};
                                  return picture_shape{{p, p, p}, {{4 * int64_t{w}, 4 * int64_t{w}, r, 2}, p}};
                              },
                          .fast = plane_call<3, 2>(planar16_to_semiplanar16),
                          .plain = plane_call<3, 2>(planar16_to_semiplanar16_c)});
}

}  // namespace

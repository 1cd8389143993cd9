/*
 * Tests splitting packed 8-bit UYVY into planar layouts: NV16 and I422 keep chroma on every row,
 * while NV12 and I420 take it from even rows only, with no averaging. Worked pictures pin where
 * each byte goes, and the table runs compare the vector kernels with their plain versions over
 * shapes from luma_plane and half_plane.
 */
#include "kernels/packed/uyvy_to_planar.h"

#include <gtest/gtest.h>

#include "tests/support/conversion_table.h"
#include "tests/support/guarded_picture.h"

namespace {

using namespace zav::kernels;
using namespace zav::testing;

// For w = 5 this gives {5, 4, rows}: the second value counts only the two whole pairs.
plane_shape luma_plane(int w, int rows) { return {w, 2 * int64_t{w / 2}, rows}; }
// One byte a pixel pair: w = 5 gives 2, leaving the unpaired pixel no chroma.
plane_shape half_plane(int w, int rows) { return {w / 2, w / 2, rows}; }

TEST(UyvyToNv12, WorkedValueTwoByTwo) {
    guarded_plane src(4, 2, 4, 0, true), y(2, 2, 2, 0, true), uv(2, 1, 2, 0, true);
    // Row 0 is U 10, Y 20, V 30, Y 40; row 1 is U 50, Y 60, V 70, Y 80.
    src.set_pixels({10, 20, 30, 40, 50, 60, 70, 80});
    uyvy_to_nv12(src.data(), 4, y.data(), 2, uv.data(), 2, 2, 2);
    EXPECT_EQ((std::vector<uint8_t>{20, 40, 60, 80}), y.pixels());
    EXPECT_EQ((std::vector<uint8_t>{10, 30}), uv.pixels());  // the second row's chroma is not used
}

TEST(UyvyToI420, OddHeightTakesChromaFromRowsZeroAndTwo) {
    guarded_plane src(4, 3, 4, 0, true), y(2, 3, 2, 0, true), u(1, 2, 1, 0, true), v(1, 2, 1, 0, true);
    src.set_pixels({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    uyvy_to_i420(src.data(), 4, y.data(), 2, u.data(), 1, v.data(), 1, 2, 3);
    EXPECT_EQ((std::vector<uint8_t>{2, 4, 6, 8, 10, 12}), y.pixels());
    // Rows 0 and 2 give U 1, 9 and V 3, 11; row 1's 5 and 7 are dropped, and row 2, without a
    // partner, still makes the second chroma row.
    EXPECT_EQ((std::vector<uint8_t>{1, 9}), u.pixels());
    EXPECT_EQ((std::vector<uint8_t>{3, 11}), v.pixels());
    EXPECT_TRUE(u.outside_unchanged() && v.outside_unchanged());
}

TEST(UyvyToNv16, EveryRowCarriesChroma) {
    guarded_plane src(8, 2, 8, 0, true), y(4, 2, 4, 0, true), uv(4, 2, 4, 0, true);
    src.set_pixels({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    uyvy_to_nv16(src.data(), 8, y.data(), 4, uv.data(), 4, 4, 2);
    EXPECT_EQ((std::vector<uint8_t>{2, 4, 6, 8, 10, 12, 14, 16}), y.pixels());
    // Each row's pairs go to the same UV row as U0 V0 U1 V1.
    EXPECT_EQ((std::vector<uint8_t>{1, 3, 5, 7, 9, 11, 13, 15}), uv.pixels());
}

TEST(UyvyToPlanar, Tables) {
    run_conversion_table({.name = "uyvy_to_nv16",
                          .shape =
                              [](int w, int h) {
                                  const int r = picture_rows(h);
                                  // NV16's UV plane has w bytes a row, a U and V byte for each
                                  // pixel pair.
                                  return picture_shape{{uyvy_plane(w, r)}, {luma_plane(w, r), luma_plane(w, r)}};
                              },
                          .fast = plane_call<1, 2>(uyvy_to_nv16),
                          .plain = plane_call<1, 2>(uyvy_to_nv16_c)});
    run_conversion_table(
        {.name = "uyvy_to_nv12",
         .shape =
             [](int w, int h) {
                 const int r = picture_rows(h);
                 return picture_shape{{uyvy_plane(w, r)}, {luma_plane(w, r), luma_plane(w, chroma_rows_420(h))}};
             },
         .fast = plane_call<1, 2>(uyvy_to_nv12),
         .plain = plane_call<1, 2>(uyvy_to_nv12_c)});
    run_conversion_table(
        {.name = "uyvy_to_i422",
         .shape =
             [](int w, int h) {
                 const int r = picture_rows(h);
                 return picture_shape{{uyvy_plane(w, r)}, {luma_plane(w, r), half_plane(w, r), half_plane(w, r)}};
             },
         .fast = plane_call<1, 3>(uyvy_to_i422),
         .plain = plane_call<1, 3>(uyvy_to_i422_c)});
    run_conversion_table(
        {.name = "uyvy_to_i420",
         .shape =
             [](int w, int h) {
                 const int r = picture_rows(h), c = chroma_rows_420(h);
                 return picture_shape{{uyvy_plane(w, r)}, {luma_plane(w, r), half_plane(w, c), half_plane(w, c)}};
             },
         .fast = plane_call<1, 3>(uyvy_to_i420),
         .plain = plane_call<1, 3>(uyvy_to_i420_c)});
}

}  // namespace

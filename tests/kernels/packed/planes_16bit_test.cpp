/*
 * Tests the 16-bit plane kernels: widening 8-bit samples to 16 bits, narrowing 16- and 10-bit
 * samples to 8, and converting NV12 to P216, P216 to UYVY and P216 to P016. Worked values fix each
 * bit mapping and the vertical chroma mapping at odd heights, and the table runs compare the
 * vector kernels with their plain versions over shapes built by the local rows helper.
 */
#include "kernels/packed/planes_16bit.h"

#include <gtest/gtest.h>

#include "tests/support/conversion_table.h"
#include "tests/support/guarded_picture.h"

namespace {

using namespace zav::kernels;
using namespace zav::testing;

TEST(Planes16, DepthWorkedValues) {
    guarded_plane p8(2, 1, 2, 0, true), p16(4, 1, 4, 0, true), out8(3, 1, 3, 0, true), in16(6, 1, 6, 0, true);
    p8.set_pixels({0xFF, 0x01});
    // Each value goes into the high byte with a zero low byte: 0xFF becomes the word 0xFF00,
    // stored as bytes 0x00, 0xFF.
    plane8_to_plane16(p8.data(), 2, p16.data(), 4, 2, 1);
    EXPECT_EQ((std::vector<uint8_t>{0x00, 0xFF, 0x00, 0x01}), p16.pixels());

    in16.set_pixels({0xFF, 0xFF, 0xFF, 0x80, 0x00, 0x00});
    // Narrowing keeps only the high byte, without rounding: 0x80FF gives 0x80, not 0x81.
    plane16_to_plane8(in16.data(), 6, out8.data(), 3, 3, 1);
    EXPECT_EQ((std::vector<uint8_t>{0xFF, 0x80, 0x00}), out8.pixels());

    in16.set_pixels({0xFF, 0x03, 0x03, 0x00, 0x00, 0x04});  // 0x03FF, 0x0003, 0x0400
    // 10-bit narrowing keeps bits 2..9: 0x03FF gives 0xFF, 0x0003 gives 0, and 0x0400 >> 2 is
    // 0x100, whose low byte 0x00 is stored rather than 0xFF.
    plane10_to_plane8(in16.data(), 6, out8.data(), 3, 3, 1);
    EXPECT_EQ((std::vector<uint8_t>{0xFF, 0x00, 0x00}), out8.pixels());
}

TEST(Nv12ToP216, HeightFiveUsesChromaRowsZeroZeroOneOneTwo) {
    const int w = 3, h = 5;
    guarded_plane y(w, h, w), uv(w, 3, w, 0, true), dy(2 * w, h, 2 * w), duv(2 * w, h, 2 * w, 0, true);
    y.set_pixels(std::vector<uint8_t>(w * h, 1));
    uv.set_pixels({10, 11, 12, 20, 21, 22, 30, 31, 32});
    nv12_to_p216(y.data(), w, uv.data(), w, dy.data(), 2 * w, duv.data(), 2 * w, w, h);
    // Output row r reads chroma row r / 2, so the last row, 4, uses source row 2 alone.
    const int source_row[] = {0, 0, 1, 1, 2};
    for (int r = 0; r < h; ++r) {
        for (int i = 0; i < w; ++i) {
            // Each source byte v becomes the word v << 8: zero low byte and v high, here 10 *
            // (source row + 1) + i.
            EXPECT_EQ(0, duv.row(r)[2 * i]);
            EXPECT_EQ(10 * (source_row[r] + 1) + i, duv.row(r)[2 * i + 1]);  // odd widths widen all w bytes
        }
    }
    EXPECT_TRUE(duv.outside_unchanged());
}

TEST(P216ToUyvy, OddWidthLastPixelCarriesUAndY) {
    guarded_plane y(6, 1, 6, 0, true), uv(6, 1, 6, 0, true), dst(6, 1, 6, 0, true);
    // Read little-endian, Y is 0x1000, 0x1100, 0x1200 and UV is 0x8000, 0x8100, 0x8200; UYVY takes
    // each high byte.
    y.set_pixels({0x00, 0x10, 0x00, 0x11, 0x00, 0x12});
    uv.set_pixels({0x00, 0x80, 0x00, 0x81, 0x00, 0x82});
    p216_to_uyvy(y.data(), 6, uv.data(), 6, dst.data(), 6, 3, 1);
    // At width 3 the third pixel still gets U 0x82 from UV word 2 and Y 0x12, filling the 6-byte
    // row exactly.
    EXPECT_EQ((std::vector<uint8_t>{0x80, 0x10, 0x81, 0x11, 0x82, 0x12}), dst.pixels());
}

TEST(P216ToP016, EvenChromaRows) {
    const int w = 2;
    for (int h : {4, 5}) {
        // Both heights give h / 2 = 2 output chroma rows, so at h = 5 source chroma row 4 is
        // dropped.
        guarded_plane y(2 * w, h, 2 * w), uv(2 * w, h, 2 * w), dy(2 * w, h, 2 * w), duv(2 * w, h / 2, 2 * w, 0, true);
        std::mt19937 rng(h);
        y.set_pixels(random_bytes(2 * w * h, rng));
        uv.set_pixels(random_bytes(2 * w * h, rng));
        p216_to_p016(y.data(), 2 * w, uv.data(), 2 * w, dy.data(), 2 * w, duv.data(), 2 * w, w, h);
        EXPECT_EQ(y.pixels(), dy.pixels());
        // Output chroma row r is a straight copy of source row 2r; odd rows are discarded, not
        // averaged.
        for (int r = 0; r < h / 2; ++r) EXPECT_TRUE(std::equal(uv.row(2 * r), uv.row(2 * r) + 2 * w, duv.row(r)));
    }
}

TEST(Planes16, Tables) {
    auto rows = [](int64_t bytes, int h) { return plane_shape{bytes, bytes, picture_rows(h), 2}; };
    run_conversion_table({.name = "plane8_to_plane16",
                          .shape =
                              [&](int w, int h) {
                                  return picture_shape{{full_rows(w, picture_rows(h))}, {rows(2 * w, h)}};
                              },
                          .fast = plane_call<1, 1>(plane8_to_plane16),
                          .plain = plane_call<1, 1>(plane8_to_plane16_c)});
    run_conversion_table({.name = "plane16_to_plane8",
                          .shape =
                              [&](int w, int h) {
                                  return picture_shape{{rows(2 * w, h)}, {full_rows(w, picture_rows(h))}};
                              },
                          .fast = plane_call<1, 1>(plane16_to_plane8),
                          .plain = plane_call<1, 1>(plane16_to_plane8_c)});
    run_conversion_table({.name = "plane10_to_plane8",
                          .shape =
                              [&](int w, int h) {
                                  return picture_shape{{rows(2 * w, h)}, {full_rows(w, picture_rows(h))}};
                              },
                          .fast = plane_call<1, 1>(plane10_to_plane8),
                          .plain = plane_call<1, 1>(plane10_to_plane8_c)});
    run_conversion_table({.name = "nv12_to_p216",
                          .shape =
                              [&](int w, int h) {
                                  return picture_shape{
                                      {full_rows(w, picture_rows(h)), full_rows(w, chroma_rows_420(h))},
                                      {rows(2 * w, h), rows(2 * w, h)}};
                              },
                          .fast = plane_call<2, 2>(nv12_to_p216),
                          .plain = plane_call<2, 2>(nv12_to_p216_c)});
    run_conversion_table(
        {.name = "p216_to_uyvy",
         .shape =
             [&](int w, int h) {
                 return picture_shape{{rows(2 * w, h), rows(2 * w, h)}, {full_rows(2 * w, picture_rows(h))}};
             },
         .fast = plane_call<2, 1>(p216_to_uyvy),
         .plain = plane_call<2, 1>(p216_to_uyvy_c)});
    run_conversion_table({.name = "p216_to_p016",
                          .shape =
                              [&](int w, int h) {
                                  plane_shape chroma_out = rows(2 * w, h);
                                  // The floor count gives the h / 2 rows that EvenChromaRows
                                  // expects.
                                  chroma_out.rows = chroma_rows_420_floor(h);
                                  return picture_shape{{rows(2 * w, h), rows(2 * w, h)}, {rows(2 * w, h), chroma_out}};
                              },
                          .fast = plane_call<2, 2>(p216_to_p016),
                          .plain = plane_call<2, 2>(p216_to_p016)});
}

}  // namespace

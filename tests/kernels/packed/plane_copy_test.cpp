/*
 * Tests plane copies and simple per-plane kernels: strided copy, NV12 copy, 32-bit copies that
 * also report whether every alpha byte is 255, grey to BGRA, and the sum of absolute differences
 * of two planes. Worked-value tests cover strides, odd sizes and empty inputs. Table runs then
 * compare the fast and plain forms. The reporting copies return their flag through a wrapper, so
 * the table compares the flag as well as the pixels.
 */
#include "kernels/packed/plane_copy.h"

#include <gtest/gtest.h>

#include <numeric>

#include "tests/support/conversion_table.h"
#include "tests/support/guarded_picture.h"

namespace {

using namespace zav::kernels;
using namespace zav::testing;

TEST(CopyPlane, StridesAndRowCounts) {
    // Source stride 64, destination stride 32, 32-byte rows: every second 32-byte block of the source.
    guarded_plane src(64, 4, 64, 0, true), dst(32, 4, 32, 0, true);
    std::vector<uint8_t> s(256);
    // The bytes equal their index, so s[64 * r + i] names exactly the source byte expected at row
    // r, column i.
    std::iota(s.begin(), s.end(), 0);
    src.set_pixels(s);
    copy_plane(src.data(), 64, dst.data(), 32, 32, 4);
    const auto d = dst.pixels();
    for (int r = 0; r < 4; ++r) {
        for (int i = 0; i < 32; ++i) ASSERT_EQ(s[64 * r + i], d[32 * r + i]);
    }
    // One row: one copy of the row length whatever the strides; no rows: nothing.
    guarded_plane one(40, 1, 40, 0, true);
    copy_plane(src.data(), -9999, one.data(), 12345, 40, 1);
    EXPECT_TRUE(std::equal(s.begin(), s.begin() + 40, one.pixels().begin()));
    guarded_plane none(0, 0, 0, 0, true);
    // No rows are copied into an empty plane, so any write would land outside it.
    copy_plane(src.data(), 64, none.data(), 32, 32, 0);
}

TEST(CopyNv12, FiveByFive) {
    // The source has 3 chroma rows, rounded up, while the destination takes 2 rows, rounded down,
    // of 4 bytes each: the two whole U-V pairs of the 5-wide plane.
    guarded_plane y(5, 5, 5, 0, true), uv(5, 3, 5, 0, true), dy(5, 5, 5, 0, true), duv(4, 2, 5, 0, true);
    std::mt19937 rng(3);
    y.set_pixels(random_bytes(25, rng));
    uv.set_pixels(random_bytes(15, rng));
    copy_nv12(y.data(), 5, uv.data(), 5, dy.data(), 5, duv.data(), 5, 5, 5);
    EXPECT_EQ(y.pixels(), dy.pixels());
    const auto s = uv.pixels(), d = duv.pixels();
    for (int r = 0; r < 2; ++r) EXPECT_TRUE(std::equal(s.begin() + 5 * r, s.begin() + 5 * r + 4, d.begin() + 4 * r));
    EXPECT_TRUE(duv.outside_unchanged());  // neither the incomplete pair nor the third chroma row
}

TEST(CopyRgbaCheckOpaque, ReportsAndCopies) {
    const int w = 37, h = 3;
    for (auto copy : {copy_rgba_check_opaque, copy_rgba_check_opaque_c, copy_32bpp_check_opaque}) {
        // -1 spoils no pixel; the others hit the first pixel, one in row 0, the last of row 0, one
        // in row 1 (57) and the very last pixel (110).
        for (int spoiled : {-1, 0, 15, 36, 37 + 20, 3 * 37 - 1}) {
            // The source stride is 8 bytes longer than its row, so the copy must step by stride
            // and not by row length.
            guarded_plane src(4 * w, h, 4 * w + 8), dst(4 * w, h, 4 * w);
            std::mt19937 rng(spoiled + 9);
            auto px = random_bytes(4 * w * h, rng);
            for (int i = 0; i < w * h; ++i) px[4 * i + 3] = 255;
            // 254 is the closest value to opaque, so the check must test for exactly 255.
            if (spoiled >= 0) px[4 * spoiled + 3] = 254;
            src.set_pixels(px);
            // The flag starts at neither 0 nor 1, so the test fails unless the copy writes one of
            // them.
            uint8_t flag = 7;
            copy(src.data(), src.stride(), dst.data(), dst.stride(), w, h, &flag);
            EXPECT_EQ(spoiled < 0 ? 1 : 0, flag) << spoiled;
            EXPECT_EQ(px, dst.pixels());
        }
        uint8_t flag = 0;
        guarded_plane empty(0, 0, 0, 0, true);
        // Width 0 with 5 rows copies nothing and still reports 1: an empty picture counts as
        // opaque.
        copy(empty.data(), 0, empty.data(), 0, 0, 5, &flag);
        EXPECT_EQ(1, flag);
    }
}

TEST(GreyToBgra, WorkedValue) {
    guarded_plane src(1, 1, 1, 0, true), dst(4, 1, 4, 0, true);
    src.set_pixels({0x80});
    grey_to_bgra(src.data(), 1, dst.data(), 4, 1, 1);
    // The grey value is repeated into the three colour bytes, and the fourth byte is 0xFF.
    EXPECT_EQ((std::vector<uint8_t>{0x80, 0x80, 0x80, 0xFF}), dst.pixels());
}

TEST(PlaneSad, WorkedValues) {
    const int w = 45, h = 7;
    guarded_plane a(w, h, w + 3), b(w, h, w);
    a.set_pixels(std::vector<uint8_t>(w * h, 255));
    b.set_pixels(std::vector<uint8_t>(w * h, 0));
    // The strides differ, and every byte differs by 255, so the sum is 255 * 45 * 7 = 80325.
    EXPECT_EQ(int64_t{255} * w * h, plane_sad(a.data(), a.stride(), b.data(), b.stride(), w, h));
    EXPECT_EQ(0, plane_sad(a.data(), a.stride(), a.data(), a.stride(), w, h));
    EXPECT_EQ(0, plane_sad(a.data(), a.stride(), b.data(), b.stride(), w, 0));
}

TEST(PlaneCopies, Tables) {
    run_conversion_table(
        {.name = "copy_plane",
         .shape =
             [](int w, int h) {
                 return picture_shape{{full_rows(w, picture_rows(h))}, {full_rows(w, picture_rows(h))}};
             },
         .fast = plane_call<1, 1>(copy_plane),
         .plain = plane_call<1, 1>(copy_plane)});
    run_conversion_table(
        {.name = "copy_uyvy",
         .shape =
             [](int w, int h) {
                 return picture_shape{{full_rows(2 * w, picture_rows(h))}, {full_rows(2 * w, picture_rows(h))}};
             },
         .fast = plane_call<1, 1>(copy_uyvy),
         .plain = plane_call<1, 1>(copy_uyvy)});
    auto shape32 = [](int w, int h) {
        return picture_shape{{full_rows(4 * w, picture_rows(h))}, {full_rows(4 * w, picture_rows(h))}};
    };
    run_conversion_table({.name = "copy_32bpp",
                          .shape = shape32,
                          .fast = plane_call<1, 1>(copy_32bpp),
                          .plain = plane_call<1, 1>(copy_32bpp)});
    run_conversion_table({.name = "copy_nv12",
                          .shape =
                              [](int w, int h) {
                                  // The chroma bytes handled are w rounded down to even, so w = 5
                                  // gives 4. Source rows round h / 2 up and destination rows round
                                  // it down, as in the 5 by 5 test.
                                  const int64_t even = w / 2 * 2;
                                  return picture_shape{
                                      {full_rows(w, picture_rows(h)), {w, even, chroma_rows_420(h)}},
                                      {full_rows(w, picture_rows(h)), {w, even, chroma_rows_420_floor(h)}}};
                              },
                          .fast = plane_call<2, 2>(copy_nv12),
                          .plain = plane_call<2, 2>(copy_nv12)});
    auto reporting = [](auto copy) {
        // The flag starts at 9, and the wrapper returns it, so the table compares the reported
        // result between the forms.
        return [copy](const picture_args& a) -> int64_t {
            uint8_t flag = 9;
            copy(a.src[0], a.src_stride[0], a.dst[0], a.dst_stride[0], a.width, a.height, &flag);
            return flag;
        };
    };
    run_conversion_table({.name = "copy_rgba_check_opaque",
                          .shape = shape32,
                          .fast = reporting(copy_rgba_check_opaque),
                          .plain = reporting(copy_rgba_check_opaque_c),
                          .fill_source = [](size_t, std::vector<uint8_t>& px, std::mt19937& rng) {
                              for (size_t i = 3; i < px.size(); i += 4) px[i] = 255;
                              // About half the runs spoil one random pixel's alpha, so both flag
                              // results are exercised; the empty check avoids a modulo by zero.
                              if (!px.empty() && rng() % 2 == 0) px[4 * (rng() % (px.size() / 4)) + 3] = 0x7F;
                          }});
    run_conversion_table(
        {.name = "grey_to_bgra",
         .shape =
             [](int w, int h) {
                 return picture_shape{{full_rows(w, picture_rows(h))}, {full_rows(4 * w, picture_rows(h))}};
             },
         .fast = plane_call<1, 1>(grey_to_bgra),
         .plain = plane_call<1, 1>(grey_to_bgra_c)});
    run_conversion_table(
        {.name = "plane_sad",
         .shape =
             [](int w, int h) {
                 // Two sources and no destination: only the returned sum is compared.
                 return picture_shape{{full_rows(w, picture_rows(h)), full_rows(w, picture_rows(h))}, {}};
             },
         .fast = plane_call<2, 0>(plane_sad),
         .plain = plane_call<2, 0>(plane_sad_c)});
}

}  // namespace

/*
 * Tests the plane fills: an 8-bit fill, a 16-bit fill and a UYVY black fill. A worked value fixes
 * the UYVY black bytes. A table checks over many layouts that each fill writes only the width
 * samples of every row, and that the vector and plain forms agree. Further cases show that the
 * 16-bit fill keeps only the low 16 bits of its value, and that an alpha plane packed after a UYVY
 * plane can be filled without touching it.
 */
#include "kernels/packed/plane_fill.h"

#include <gtest/gtest.h>

#include "tests/support/conversion_table.h"
#include "tests/support/guarded_picture.h"

namespace {

using namespace zav::kernels;
using zav::testing::guarded_plane;

TEST(PlaneFill, UyvyBlackWorkedValue) {
    guarded_plane p(8, 1, 8, 0, true);
    fill_uyvy_black(p.data(), p.stride(), 4, 1);
    // Black in UYVY is chroma 0x80 with luma 0x10 for every pixel.
    EXPECT_EQ((std::vector<uint8_t>{0x80, 0x10, 0x80, 0x10, 0x80, 0x10, 0x80, 0x10}), p.pixels());
    EXPECT_TRUE(p.outside_unchanged());
}

// The fills write exactly width samples of every row, whatever the layout, and the vector and plain
// forms agree; a fill over nothing writes nothing.
TEST(PlaneFill, TableOfLayouts) {
    using zav::testing::full_rows;
    using zav::testing::picture_args;
    using zav::testing::picture_shape;
    using zav::testing::run_conversion_table;
    // Fills have no source planes, only the destination.
    auto shape8 = [](int w, int h) { return picture_shape{{}, {full_rows(w, h)}}; };
    auto shape16 = [](int w, int h) { return picture_shape{{}, {full_rows(2 * w, h)}}; };
    auto fill8 = [](const picture_args& a) {
        fill_plane(a.dst[0], a.dst_stride[0], a.width, a.height, 0xFF);
        return int64_t{0};
    };
    run_conversion_table({.name = "fill_plane", .shape = shape8, .fast = fill8, .plain = fill8});
    run_conversion_table({.name = "fill_plane16",
                          .shape = shape16,
                          .fast =
                              [](const picture_args& a) {
                                  // The value does not fit in 16 bits; only its low 16 bits are
                                  // stored, as the next test shows.
                                  fill_plane16(a.dst[0], a.dst_stride[0], a.width, a.height, 0x12345);
                                  return int64_t{0};
                              },
                          .plain =
                              [](const picture_args& a) {
                                  fill_plane16_c(a.dst[0], a.dst_stride[0], a.width, a.height, 0x12345);
                                  return int64_t{0};
                              }});
    run_conversion_table({.name = "fill_uyvy_black",
                          .shape = shape16,
                          .fast =
                              [](const picture_args& a) {
                                  fill_uyvy_black(a.dst[0], a.dst_stride[0], a.width, a.height);
                                  return int64_t{0};
                              },
                          .plain =
                              [](const picture_args& a) {
                                  fill_uyvy_black_c(a.dst[0], a.dst_stride[0], a.width, a.height);
                                  return int64_t{0};
                              }});
}

TEST(PlaneFill, Plane16KeepsLowSixteenBits) {
    // A stride of 80 bytes against 74 written leaves 6 bytes per row that must stay untouched.
    guarded_plane p(2 * 37, 3, 2 * 40, 5);
    fill_plane16(p.data(), p.stride(), 37, 3, 0x7ABCD);
    for (int r = 0; r < 3; ++r) {
        for (int i = 0; i < 37; ++i) {
            ASSERT_EQ(0xCD, p.row(r)[2 * i]);
            // 0x7ABCD keeps 0xABCD, stored low byte first as 0xCD then 0xAB.
            ASSERT_EQ(0xAB, p.row(r)[2 * i + 1]);
        }
    }
    EXPECT_TRUE(p.outside_unchanged());
}

// The codec framework makes a UYVA picture opaque by filling the alpha plane that follows the UYVY plane.
TEST(PlaneFill, OpaqueAlphaBehindUyvy) {
    const int w = 6, h = 4, stride = 2 * w;
    // h + h / 2 rows of 12 bytes give 72 bytes: 48 bytes of UYVY, then 24 = w * h alpha bytes.
    guarded_plane frame(stride, h + h / 2, stride, 0, true);  // UYVY rows, then w x h alpha bytes, then the guard
    fill_uyvy_black(frame.data(), stride, w, h);
    uint8_t* alpha = frame.data() + stride * h;
    // An alpha stride of stride / 2 = 6 = w packs the alpha rows tightly into the last 24 bytes.
    fill_plane(alpha, stride / 2, w, h, 255);
    for (int r = 0; r < h; ++r) {
        for (int i = 0; i < 2 * w; ++i) ASSERT_EQ(i % 2 == 0 ? 0x80 : 0x10, frame.row(r)[i]);
    }
    for (int i = 0; i < w * h; ++i) ASSERT_EQ(255, alpha[i]);
}

}  // namespace

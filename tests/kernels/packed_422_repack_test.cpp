/*
 * Tests swapping the two bytes of each pair in packed 4:2:2, which turns YUY2 into UYVY and back.
 * A worked row fixes the swap and its round trip, and a table run compares uyvy_yuy2_swap with
 * uyvy_yuy2_swap_c.
 */
#include "kernels/packed/packed_422_repack.h"

#include <gtest/gtest.h>

#include "tests/support/conversion_table.h"
#include "tests/support/guarded_picture.h"

namespace {

using namespace zav::kernels;
using namespace zav::testing;

TEST(UyvyYuy2Swap, WorkedValuesAndRoundTrip) {
    guarded_plane src(8, 1, 8, 0, true), dst(8, 1, 8, 0, true), back(8, 1, 8, 0, true);
    src.set_pixels({0x10, 0x80, 0x20, 0x81, 0x30, 0x82, 0x40, 0x83});  // Y0 U Y1 V ...
    yuy2_to_uyvy(src.data(), 8, dst.data(), 8, 4, 1);
    EXPECT_EQ((std::vector<uint8_t>{0x80, 0x10, 0x81, 0x20, 0x82, 0x30, 0x83, 0x40}), dst.pixels());
    // The swap is its own inverse, so running it on its output restores the source.
    yuy2_to_uyvy(dst.data(), 8, back.data(), 8, 4, 1);
    EXPECT_EQ(src.pixels(), back.pixels());
}

TEST(UyvyYuy2Swap, Table) {
    // Unit by unit: an odd width is converted whole.
    auto shape = [](int w, int h) { return picture_shape{{full_rows(2 * w, h)}, {full_rows(2 * w, h)}}; };
    run_conversion_table({.name = "uyvy_yuy2_swap",
                          .shape = shape,
                          .fast = [](const picture_args& a) {
                              uyvy_yuy2_swap(a.src[0], a.src_stride[0], a.dst[0], a.dst_stride[0], a.width, a.height);
                              // The kernel reports nothing, so each callback returns 0.
                              return int64_t{0};
                          },
                          .plain = [](const picture_args& a) {
                              uyvy_yuy2_swap_c(a.src[0], a.src_stride[0], a.dst[0], a.dst_stride[0], a.width, a.height);
                              return int64_t{0};
                          }});
}

}  // namespace

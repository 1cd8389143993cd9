// The guarded-picture fixture must catch what it is there for; these cases break a conversion on
// purpose and expect the table runner to report it.
#include "tests/support/guarded_picture.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/conversion_table.h"

namespace {

using namespace zav::testing;

// Strides cover top-down, bottom-up (negative), wide and odd values, and offsets set where data()
// falls within a 16-byte block.
TEST(GuardedPlane, RowsAndCanaries) {
    for (int stride : {24, -24, 40, -37}) {
        for (int offset : {0, 3, 15}) {
            guarded_plane p(20, 5, stride, offset);
            // The low four bits of data() must equal the requested offset.
            EXPECT_EQ(offset, static_cast<int>(reinterpret_cast<uintptr_t>(p.data()) & 15));
            // Row r is filled with r + 1, so pixels() must return rows in picture order without
            // padding. That means 100 bytes, starting with 1 and ending with 5, whatever the
            // stride's sign.
            for (int r = 0; r < 5; ++r) std::memset(p.row(r), r + 1, 20);
            EXPECT_TRUE(p.outside_unchanged()) << stride;
            const auto px = p.pixels();
            ASSERT_EQ(100u, px.size());
            EXPECT_EQ(1, px[0]);
            EXPECT_EQ(5, px[99]);
            p.row(2)[20] ^= 1;  // the first padding byte (or the next row's first byte when bottom-up)
            if (std::abs(stride) > 20) {
                EXPECT_FALSE(p.outside_unchanged()) << stride;
            }
        }
    }
}

TEST(GuardedPlane, BytesBeforeTheFirstRowAreChecked) {
    // The byte just before the first row is guarded too.
    guarded_plane p(16, 2, 16, 0);
    p.data()[-1] ^= 0x40;
    EXPECT_FALSE(p.outside_unchanged());
}

TEST(GuardedPlaneDeathTest, ReadingPastTheEndFaults) {
    // The threadsafe style runs the death statement in a freshly started child process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // With the last argument true, reading the byte right after the last row's 10 pixels is
    // expected to kill the process.
    guarded_plane p(10, 3, 16, 0, true);
    volatile const uint8_t* end = p.row(2) + 10;
    EXPECT_DEATH((void)*end, "");
}

TEST(GuardedPlaneDeathTest, ReadOnlySourcesFaultOnWrite) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    guarded_plane p(10, 1, 10, 0);
    // The write happens only in the death-test child. The parent restores write access afterwards
    // for its own clean-up.
    p.set_read_only(true);
    volatile uint8_t* first = p.data();
    EXPECT_DEATH(*first = 1, "");
    p.set_read_only(false);
}

// A correct copy of w bytes per row, used to build broken variants.
int64_t copy_rows(const picture_args& a, int64_t extra) {
    // Row offsets are formed in 64 bits so negative strides and large products stay correct. The
    // width check skips the copy for empty rows.
    for (int r = 0; r < a.height && a.width > 0; ++r) {
        std::memcpy(a.dst[0] + static_cast<int64_t>(a.dst_stride[0]) * r,
                    a.src[0] + static_cast<int64_t>(a.src_stride[0]) * r, static_cast<size_t>(a.width + extra));
    }
    return 0;
}

conversion_case copy_spec() {
    conversion_case s;
    s.name = "row copy";
    s.shape = [](int w, int h) { return picture_shape{{full_rows(w, h)}, {full_rows(w, h)}}; };
    s.fast = [](const picture_args& a) { return copy_rows(a, 0); };
    // Plain is the same lambda, so fast and plain agree unless a test replaces one of them.
    s.plain = s.fast;
    s.sizes = {{1, 7, 16, 33}, {0, 1, 2, 3}};
    return s;
}

TEST(ConversionTable, CorrectConversionPasses) { run_conversion_table(copy_spec()); }

TEST(ConversionTable, CatchesFastAndPlainDisagreeing) {
    auto s = copy_spec();
    s.fast = [](const picture_args& a) {
        copy_rows(a, 0);
        // Flips one byte of the first row in the fast form only. The width check keeps the flip
        // inside that row.
        if (a.width > 8 && a.height > 0) a.dst[0][8] ^= 1;
        return int64_t{0};
    };
    EXPECT_NONFATAL_FAILURE(run_conversion_table(s), "differs from the plain packed result");
}

TEST(ConversionTable, CatchesWritesIntoRowPadding) {
    auto s = copy_spec();
    // Source rows are w + 1 wide, so the extra byte copied per row is read inside the source and
    // written just past each destination row.
    s.shape = [](int w, int h) { return picture_shape{{full_rows(w + 1, h)}, {plane_shape{w + 1, w, h}}}; };
    s.fast = [](const picture_args& a) { return copy_rows(a, 1); };  // writes one byte too many per row
    s.plain = s.fast;
    EXPECT_NONFATAL_FAILURE(run_conversion_table(s), "outside destination plane");
}

TEST(ConversionTable, CatchesDifferentResults) {
    auto s = copy_spec();
    // The result differs only when the destination stride is negative. The expected failure
    // therefore relies on the table running bottom-up destinations.
    s.fast = [](const picture_args& a) { return copy_rows(a, 0) + (a.dst_stride[0] < 0 ? 1 : 0); };
    EXPECT_NONFATAL_FAILURE(run_conversion_table(s), "result");
}

TEST(ConversionTableDeathTest, ReadingPastTheSourceFaults) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto s = copy_spec();
    s.fast = [](const picture_args& a) {
        volatile uint8_t sink = 0;
        // Reads the byte at offset width in every row, one past the row's pixels. The volatile
        // sink keeps the reads from being removed, and the death is expected from the read past
        // the last row.
        for (int r = 0; r < a.height; ++r) sink = sink + a.src[0][static_cast<int64_t>(a.src_stride[0]) * r + a.width];
        return copy_rows(a, 0);
    };
    EXPECT_DEATH(run_conversion_table(s), "");
}

}  // namespace

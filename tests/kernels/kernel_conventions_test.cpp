/*
 * Tests the 16-byte alignment predicates and the dispatch_picture rule. The table shows that
 * alignment needs both a multiple-of-16 pointer and a multiple-of-16 stride, where 0 and negative
 * multiples count. dispatch() wraps dispatch_picture with one source and two destination planes
 * and records every kernel call it makes: the two compile-time alignment flags, the first plane
 * pointers and the pixel count. The cases pin one call for a packed or one-row picture, row-by-row
 * calls that step each plane by its own stride, no call for empty or negative sizes, and a 64-bit
 * count.
 */
#include "kernels/kernel_conventions.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace zav::kernels;

TEST(AlignmentTests, PointerAndStrideBothCount) {
    alignas(16) static uint8_t buf[64];
    struct row {
        int ptr_offset, stride;
        bool aligned;
    };
    // Offset 0 with stride 8 fails, as does offset 8 with stride 16: pointer and stride are each
    // checked. The yuv_out form must agree with the plain form on every row.
    const row table[] = {
        {0, 16, true},  {0, 0, true},   {0, 1920, true}, {0, -32, true}, {0, 8, false},
        {0, -8, false}, {1, 16, false}, {8, 16, false},  {15, 0, false}, {16, 48, true},
    };
    for (const auto& t : table) {
        EXPECT_EQ(t.aligned, is_aligned16(buf + t.ptr_offset, t.stride)) << t.ptr_offset << " " << t.stride;
        EXPECT_EQ(t.aligned, is_aligned16_yuv_out(buf + t.ptr_offset, t.stride)) << t.ptr_offset << " " << t.stride;
    }
}

TEST(AlignmentTests, AllAlignedNeedsAllFour) {
    alignas(16) static uint8_t buf[64];
    EXPECT_TRUE(all_aligned16(buf, 32, buf + 16, -64));
    EXPECT_TRUE(all_aligned16_yuv_out(buf, 32, buf + 16, -64));
    const struct {
        int p0, s0, p1, s1;
    } one_off[] = {{4, 32, 16, 64}, {0, 33, 16, 64}, {0, 32, 2, 64}, {0, 32, 16, 72}};
    for (const auto& t : one_off) {
        EXPECT_FALSE(all_aligned16(buf + t.p0, t.s0, buf + t.p1, t.s1));
        EXPECT_FALSE(all_aligned16_yuv_out(buf + t.p0, t.s0, buf + t.p1, t.s1));
    }
}

// Records the kernel calls the dispatcher makes.
struct call {
    bool src_aligned, dst_aligned;
    const uint8_t* src;
    uint8_t* dst0;
    uint8_t* dst1;
    int64_t count;
};

// The lambda receives the alignment choice as types whose ::value is the flag. Recording those
// flags shows which of the four instantiations ran.
std::vector<call> dispatch(const uint8_t* s, int ss, uint8_t* d0, int ds0, uint8_t* d1, int ds1, int w, int h,
                           bool packed) {
    std::vector<call> calls;
    dispatch_picture(std::array{src_plane{s, ss}}, std::array{dst_plane{d0, ds0}, dst_plane{d1, ds1}}, w, h, packed,
                     [&](auto sa, auto da, const auto& sp, const auto& dp, int64_t count) {
                         calls.push_back({decltype(sa)::value, decltype(da)::value, sp[0], dp[0], dp[1], count});
                     });
    return calls;
}

TEST(DispatchRule, OneCallWhenPackedOrOneRow) {
    alignas(16) static uint8_t src[4096], a[4096], b[4096];
    // Packed, so the 32 x 8 picture becomes one call of 256 pixels with strides ignored.
    auto calls = dispatch(src, 64, a, 32, b, 32, 32, 8, true);
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(256, calls[0].count);
    EXPECT_TRUE(calls[0].src_aligned && calls[0].dst_aligned);

    // Odd pointer and strides with height 1 still give one call, starting at the given source
    // pointer.
    calls = dispatch(src + 1, 99, a, 7, b, 5, 30, 1, false);  // height 1: strides do not matter
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(30, calls[0].count);
    EXPECT_EQ(src + 1, calls[0].src);
}

TEST(DispatchRule, RowByRowAdvancesEveryPlaneByItsStride) {
    alignas(16) static uint8_t src[4096], a[4096], b[4096];
    // The source starts at its last row with stride -80, so row r is at src + (3 - r) * 80. Only
    // the second destination is misaligned, at b + 1, yet it clears the destination flag for every
    // row.
    auto calls = dispatch(src + 3 * 80, -80, a, 48, b + 1, 40, 20, 4, false);
    ASSERT_EQ(4u, calls.size());
    for (int r = 0; r < 4; ++r) {
        EXPECT_EQ(20, calls[r].count);
        EXPECT_EQ(src + (3 - r) * 80, calls[r].src);
        EXPECT_EQ(a + r * 48, calls[r].dst0);
        EXPECT_EQ(b + 1 + r * 40, calls[r].dst1);
        EXPECT_TRUE(calls[r].src_aligned);
        EXPECT_FALSE(calls[r].dst_aligned);  // b + 1 and stride 40
    }
}

TEST(DispatchRule, EmptyPicturesMakeNoCall) {
    static uint8_t src[64], a[64], b[64];
    // A zero or negative width or height makes no call at all.
    for (auto [w, h] : {std::pair{0, 4}, {4, 0}, {4, -1}, {-2, 3}}) {
        EXPECT_TRUE(dispatch(src, 8, a, 4, b, 4, w, h, true).empty()) << w << "x" << h;
    }
}

TEST(DispatchRule, AllFourInstancesAreReached) {
    alignas(16) static uint8_t src[4096], a[4096], b[4096];
    // Each call misaligns one thing: the second destination, then the source, then nothing, then
    // two strides of 24.
    EXPECT_FALSE(dispatch(src, 16, a, 16, b + 2, 16, 8, 2, false)[0].dst_aligned);
    auto c = dispatch(src + 4, 16, a, 16, b, 16, 8, 2, false)[0];
    EXPECT_FALSE(c.src_aligned);
    EXPECT_TRUE(c.dst_aligned);
    c = dispatch(src, 16, a, 16, b, 16, 8, 2, false)[0];
    EXPECT_TRUE(c.src_aligned && c.dst_aligned);
    c = dispatch(src, 24, a, 16, b, 24, 8, 2, false)[0];
    EXPECT_FALSE(c.src_aligned || c.dst_aligned);
}

TEST(DispatchRule, LargePixelCountsDoNotOverflow) {
    // 50000 x 50000 pixels exceed 32 bits; the count is formed in 64 bits. Nothing is touched here.
    static uint8_t src[1], a[1], b[1];
    // 50000 * 50000 = 2500000000, which is above INT32_MAX. The buffers are never read, since the
    // recorder only stores pointers.
    auto calls = dispatch(src, 50000, a, 50000, b, 50000, 50000, 50000, true);
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(int64_t{2500000000}, calls[0].count);
}

}  // namespace

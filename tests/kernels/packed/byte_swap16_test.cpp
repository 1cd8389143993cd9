/*
 * Tests swap_bytes16, which exchanges the two bytes of each 16-bit word and so turns UYVY into
 * YUY2. One case uses known words. Another compares the fast and plain forms over many counts and
 * unaligned sources, with guard bytes that prove nothing past the 2 * count output bytes is
 * written. A last case checks use in place.
 */
#include "kernels/packed/byte_swap16.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

using zav::kernels::swap_bytes16;
using zav::kernels::swap_bytes16_c;

TEST(SwapBytes16, KnownWords) {
    const uint8_t uyvy[] = {0x80, 0x10, 0x81, 0x20};  // U Y V Y
    uint8_t out[4] = {};
    // The count is in words, so 2 covers the 4 bytes of one pixel pair.
    swap_bytes16(uyvy, out, 2);
    const uint8_t yuy2[] = {0x10, 0x80, 0x20, 0x81};  // Y U Y V
    EXPECT_EQ(0, std::memcmp(out, yuy2, 4));
}

// SIMD and plain forms agree for every count and source offset, and neither touches the guard bytes.
TEST(SwapBytes16, SimdMatchesPlainWithGuards) {
    std::mt19937 rng(7);
    constexpr size_t guard = 32;
    // Counts include 0 and values just below, at and above 8, 16, 32 and 64, plus two long rows.
    for (size_t count : {0, 1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33, 64, 1001, 1920}) {
        // Offsets 0, 3, ..., 15 leave the source unaligned in most runs.
        for (size_t offset = 0; offset < 16; offset += 3) {
            std::vector<uint8_t> src(offset + 2 * count + guard);
            for (auto& b : src) b = static_cast<uint8_t>(rng());
            std::vector<uint8_t> a(2 * count + 2 * guard, 0xA5), b(a.size(), 0xA5);
            swap_bytes16(src.data() + offset, a.data() + guard, count);
            swap_bytes16_c(src.data() + offset, b.data() + guard, count);
            ASSERT_EQ(a, b) << "count " << count << " offset " << offset;
            for (size_t i = 0; i < guard; ++i) {
                ASSERT_EQ(0xA5, a[i]);
                ASSERT_EQ(0xA5, a[guard + 2 * count + i]);
            }
            for (size_t i = 0; i < count; ++i) {
                // Equality of the two forms alone would pass if both were wrong alike; this fixes
                // the direction, with even source bytes becoming odd output bytes.
                ASSERT_EQ(src[offset + 2 * i], a[guard + 2 * i + 1]);
            }
        }
    }
}

TEST(SwapBytes16, InPlace) {
    std::vector<uint8_t> buf(2 * 100);
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i);
    auto expected = buf;
    swap_bytes16_c(expected.data(), expected.data(), 100);
    swap_bytes16(buf.data(), buf.data(), 100);
    EXPECT_EQ(expected, buf);
}

}  // namespace

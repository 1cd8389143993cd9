/*
 * Tests pack_fowt, which packs planar float channels into a payload of one float peak per channel
 * followed by interleaved int16 samples of only the channels whose peak is non-zero. The pack
 * helper lays the channels out back to back, packs them into a buffer one byte longer than
 * fowt_max_payload_bytes allows and checks that the extra byte is untouched. It then reads back
 * the little-endian peaks and samples for the tests to compare. The tests cover a fixed vector,
 * dropping of silent channels, signed zero and non-finite input, agreement with fused rounding,
 * and arguments refused with -1.
 */
#include "send/audio_pack.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

using namespace zav::reference::send;

constexpr float inf = std::numeric_limits<float>::infinity();
const float nan_value = std::numeric_limits<float>::quiet_NaN();

struct packed {
    std::vector<float> peaks;
    std::vector<int16_t> samples;  // interleaved over the loud channels
    int64_t bytes = 0;
};

packed pack(const std::vector<std::vector<float>>& channels) {
    const int32_t count = static_cast<int32_t>(channels.size());
    const int32_t samples = count ? static_cast<int32_t>(channels[0].size()) : 0;
    std::vector<float> planar;
    // Keeps planar.data() non-null when there are no samples, because a null data pointer is
    // refused (see RefusedInput).
    planar.reserve(1);  // a frame of no samples still has data
    for (const auto& c : channels) planar.insert(planar.end(), c.begin(), c.end());
    // The 0xEE byte past the passed capacity is the overrun sentinel checked below.
    std::vector<uint8_t> out(static_cast<size_t>(fowt_max_payload_bytes(samples, count)) + 1, 0xEE);
    packed p;
    // The stride is the byte length of one channel's row, samples * 4, since the channels are
    // stored back to back.
    p.bytes = pack_fowt(planar.data(), int64_t{samples} * 4, samples, count, out.data(), out.size() - 1);
    EXPECT_EQ(0xEE, out.back()) << "wrote past the payload";
    if (p.bytes < 0) return p;
    for (int32_t c = 0; c < count; ++c) {
        uint32_t bits = 0;
        for (int b = 0; b < 4; ++b) bits |= uint32_t{out[size_t(4 * c + b)]} << (8 * b);
        p.peaks.push_back(std::bit_cast<float>(bits));
    }
    // Samples start after the 4 * count peak bytes; the i + 1 bound stops an odd trailing byte
    // from being read.
    for (int64_t i = 4 * count; i + 1 < p.bytes; i += 2) {
        p.samples.push_back(static_cast<int16_t>(out[size_t(i)] | (out[size_t(i + 1)] << 8)));
    }
    return p;
}

TEST(AudioPack, FowtVector) {
    const packed p = pack({{0.5f, -1.0f, 0.25f, 0.0f}, {0.0f, 0.0f, 0.0f, 0.0f}});
    // Two peaks of 4 bytes, then only channel 0's four samples; channel 1 has peak 0 and carries
    // none.
    EXPECT_EQ(8 + 2 * 4, p.bytes);
    EXPECT_EQ((std::vector<float>{1.0f, 0.0f}), p.peaks);
    // Negative full scale gives -32766: fmaf(-1, 32767, 0.5) = -32766.5, truncated toward zero.
    EXPECT_EQ((std::vector<int16_t>{16384, -32766, 8192, 0}), p.samples);
}

TEST(AudioPack, InterleavesOnlyTheLoudChannels) {
    const packed p = pack({{0.25f, 0.5f}, {0.0f, -0.0f}, {-2.0f, 1.0f}});
    // Three peaks (12 bytes) plus 2 loud channels x 2 samples x 2 bytes = 20.
    EXPECT_EQ(12 + 2 * 2 * 2, p.bytes);
    EXPECT_EQ((std::vector<float>{0.5f, 0.0f, 2.0f}), p.peaks);
    // Frames of (channel 0, channel 2).
    EXPECT_EQ((std::vector<int16_t>{16384, -32766, 32767, 16384}), p.samples);
}

TEST(AudioPack, SilenceAndNonFiniteSamples) {
    struct row {
        const char* name;
        std::vector<float> channel;
        float peak;
        std::vector<int16_t> samples;
    };
    const row rows[] = {
        {"negative zero", {-0.0f, -0.0f, -0.0f}, 0.0f, {}},
        {"NaN counts as 0", {nan_value, 0.5f, -0.25f}, 0.5f, {0, 32767, -16383}},
        {"inf is the finite peak", {inf, 0.5f, -inf}, 0.5f, {32767, 32767, -32766}},
        {"only non-finite", {inf, nan_value, -inf}, 0.0f, {}},
        {"no samples", {}, 0.0f, {}},
        {"a peak too small for a float scale", {1e-38f, -1e-38f, 0.0f}, 1e-38f, {32767, -32766, 0}},
    };
    for (const row& r : rows) {
        const packed p = pack({r.channel});
        ASSERT_GE(p.bytes, 0) << r.name;
        EXPECT_EQ(std::vector<float>{r.peak}, p.peaks) << r.name;
        // The peak of an all -0.0 channel must come out as +0.0.
        EXPECT_FALSE(std::signbit(p.peaks[0])) << r.name;
        EXPECT_EQ(r.samples, p.samples) << r.name;
    }
}

// The packing equals fmaf(x, 32767 / peak, 0.5f) truncated, bit for bit, across magnitudes.
TEST(AudioPack, MatchesTheFusedRounding) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_int_distribution<int> exponent(-40, 3);
    int mismatches = 0;
    for (int round = 0; round < 64; ++round) {
        std::vector<float> channel(257);
        // Odd rounds scale by 2^-40 to 2^3, reaching subnormal magnitudes; even rounds stay within
        // [-1, 1).
        for (float& v : channel) v = std::ldexp(unit(rng), round % 2 ? exponent(rng) : 0);
        const packed p = pack({channel});
        ASSERT_EQ(1u, p.peaks.size());
        const float scale = 32767.0f / p.peaks[0];
        for (size_t i = 0; i < channel.size(); ++i) {
            // The int32 cast truncates toward zero, matching the packer, before narrowing to
            // int16.
            const auto expected = static_cast<int16_t>(static_cast<int32_t>(std::fmaf(channel[i], scale, 0.5f)));
            mismatches += p.samples[i] != expected;
        }
    }
    EXPECT_EQ(0, mismatches);
}

TEST(AudioPack, RefusedInput) {
    const std::vector<float> data(8, 0.5f);
    std::vector<uint8_t> out(64);
    struct row {
        const char* name;
        const float* data;
        int64_t stride;
        int32_t samples, channels;
        size_t capacity;
    };
    const row rows[] = {
        {"null data", nullptr, 16, 4, 2, 64},
        {"no channels", data.data(), 16, 4, 0, 64},
        {"negative samples", data.data(), 16, -1, 2, 64},
        {"short stride", data.data(), 12, 4, 2, 64},
        {"short capacity", data.data(), 16, 4, 2, 23},
    };
    for (const row& r : rows) {
        EXPECT_EQ(-1, pack_fowt(r.data, r.stride, r.samples, r.channels, out.data(), r.capacity)) << r.name;
    }
    // 8 peak bytes plus 2 x 4 x 2 sample bytes = 24: the exact size is accepted where 23 was
    // refused.
    EXPECT_EQ(24, pack_fowt(data.data(), 16, 4, 2, out.data(), 24));
    // 64-bit sizes: the largest frame does not wrap.
    EXPECT_EQ(int64_t{4} * INT32_MAX + int64_t{2} * INT32_MAX * INT32_MAX,
              fowt_max_payload_bytes(INT32_MAX, INT32_MAX));
    // Zero channels is refused here just as it is by pack_fowt.
    EXPECT_EQ(-1, fowt_max_payload_bytes(4, 0));
}

}  // namespace

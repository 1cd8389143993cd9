// The zav_* helpers of kernels/neon.h against their lane definitions, on random and extreme lanes. On
// x86 several of them are SSE forms of the Advanced SIMD arithmetic, so these tests pin the two to the
// same results (sums wrap modulo 2^32 in both).
#include "kernels/neon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <iterator>
#include <random>

namespace {

// The x86 build (x86-64-v2) has SSSE3, so its kernels take the x86 forms, which these tests and the
// kernels' equality tests then cover.
#if defined(__x86_64__)
static_assert(ZAV_X86_SHUFFLES, "x86-64 builds use the SSSE3 forms");
#endif

// Both ends of the int16 range, their neighbours, and the values around zero.
constexpr int16_t extremes[] = {-32768, -32767, -1, 0, 1, 32766, 32767};

struct lanes16 {
    int16_t v[8];
};

// Random lanes, one in four an extreme value.
lanes16 random_lanes(std::mt19937& rng) {
    // About one lane in four takes an extreme; the rest truncate a 32-bit draw to 16 bits.
    lanes16 l{};
    for (int16_t& x : l.v) {
        x = (rng() % 4 == 0) ? extremes[rng() % std::size(extremes)] : static_cast<int16_t>(rng());
    }
    return l;
}

// Keeps the low 32 bits as a signed value, so 2^31 becomes INT32_MIN. The expected values
// therefore wrap rather than saturate.
int32_t wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

TEST(NeonHelpers, WideningPairMultiplyAddWrapsLikeSmlal) {
    std::mt19937 rng(1);
    for (int iteration = 0; iteration < 3000; ++iteration) {
        lanes16 a = random_lanes(rng), b = random_lanes(rng), c = random_lanes(rng), d = random_lanes(rng);
        int32_t acc_in[8];
        for (int32_t& x : acc_in) x = static_cast<int32_t>(rng());
        if (iteration == 0) {  // every product at its largest: 2^30 + 2^30 wraps
            for (int i = 0; i < 8; ++i) {
                a.v[i] = b.v[i] = c.v[i] = d.v[i] = -32768;
                // Each lane's products are 2^30 + 2^30 = 2^31, which already wraps. Adding
                // INT32_MAX wraps the sum as well.
                acc_in[i] = INT32_MAX;
            }
        }
        int32x4x2_t acc;
        acc.val[0] = vld1q_s32(acc_in);
        acc.val[1] = vld1q_s32(acc_in + 4);
        // Each of the 8 lanes gets a * b + c * d, split over two 4-lane halves. The accumulating
        // and the plain form are checked against the same expected value.
        acc = zav_vmlal2q_s16(acc, vld1q_s16(a.v), vld1q_s16(b.v), vld1q_s16(c.v), vld1q_s16(d.v));
        const int32x4x2_t products = zav_vmull2q_s16(vld1q_s16(a.v), vld1q_s16(b.v), vld1q_s16(c.v), vld1q_s16(d.v));
        int32_t sum[8], product[8];
        vst1q_s32(sum, acc.val[0]);
        vst1q_s32(sum + 4, acc.val[1]);
        vst1q_s32(product, products.val[0]);
        vst1q_s32(product + 4, products.val[1]);
        for (int i = 0; i < 8; ++i) {
            const int64_t expected = int64_t{a.v[i]} * b.v[i] + int64_t{c.v[i]} * d.v[i];
            ASSERT_EQ(wrap32(expected), product[i]) << "iteration " << iteration << " lane " << i;
            ASSERT_EQ(wrap32(acc_in[i] + expected), sum[i]) << "iteration " << iteration << " lane " << i;
        }
    }
}

// For output lane j, the multipliers are pairs[2j] and pairs[2j + 1], and the multiplicands are
// the lanes LA and LC of x.
template <int LA, int LC>
void check_lane_pair(std::mt19937& rng) {
    for (int iteration = 0; iteration < 500; ++iteration) {
        const lanes16 x = random_lanes(rng), pairs = random_lanes(rng);
        int32_t acc_in[4];
        for (int32_t& v : acc_in) v = static_cast<int32_t>(rng());
        int32_t product[4], sum[4];
        // (Results in variables: SIMDe's macros cannot take a template argument list.)
        const int32x4_t p = zav_vmull_lane_pair_s16<LA, LC>(pairs.v, vld1q_s16(x.v));
        const int32x4_t s = zav_vmlal_lane_pair_s16<LA, LC>(vld1q_s32(acc_in), pairs.v, vld1q_s16(x.v));
        vst1q_s32(product, p);
        vst1q_s32(sum, s);
        for (int j = 0; j < 4; ++j) {
            const int64_t expected = int64_t{pairs.v[2 * j]} * x.v[LA] + int64_t{pairs.v[2 * j + 1]} * x.v[LC];
            ASSERT_EQ(wrap32(expected), product[j]) << LA << " " << LC << " lane " << j;
            ASSERT_EQ(wrap32(acc_in[j] + expected), sum[j]) << LA << " " << LC << " lane " << j;
        }
    }
}

TEST(NeonHelpers, LanePairMultiplyAddTakesBothLanesOfEveryHalf) {
    std::mt19937 rng(2);
    // Lane pairs within the low half, within the high half, across the halves, and in reverse
    // order.
    check_lane_pair<0, 2>(rng);
    check_lane_pair<4, 6>(rng);
    check_lane_pair<1, 3>(rng);
    check_lane_pair<5, 7>(rng);
    check_lane_pair<3, 4>(rng);
    check_lane_pair<7, 0>(rng);
}

TEST(NeonHelpers, NarrowingShiftOfFittingLanesKeepsTheirValues) {
    std::mt19937 rng(3);
    for (int iteration = 0; iteration < 1000; ++iteration) {
        const lanes16 v = random_lanes(rng);
        int32_t wide[8];
        // Any low 16 bits below the shifted value.
        for (int i = 0; i < 8; ++i) {
            // Puts the expected value in the high 16 bits with random low bits. Shifting right by
            // 16 must drop the low bits and return v exactly, for example -1 with low bits 0xFFFF.
            wide[i] = static_cast<int32_t>(static_cast<uint32_t>(v.v[i]) << 16 | (rng() & 0xFFFF));
        }
        int16_t out[8];
        vst1q_s16(out, zav_vshrn_fitting_n_s32<16>(vld1q_s32(wide), vld1q_s32(wide + 4)));
        for (int i = 0; i < 8; ++i) ASSERT_EQ(v.v[i], out[i]) << i;
    }
}

TEST(NeonHelpers, RoundingShiftOfFittingLanes) {
    std::mt19937 rng(5);
    for (int iteration = 0; iteration < 1000; ++iteration) {
        lanes16 v = random_lanes(rng);
        // The clamp keeps x + 8 within int16. (x + 8) >> 4 rounds halves upward, so 24 gives 2 and
        // 23 gives 1.
        for (int16_t& x : v.v) x = static_cast<int16_t>(std::min<int>(x, 32767 - 8));  // x + 8 fits
        int16_t out[8];
        vst1q_s16(out, zav_vrshrq_fitting_n_s16<4>(vld1q_s16(v.v)));
        for (int i = 0; i < 8; ++i) ASSERT_EQ((v.v[i] + 8) >> 4, out[i]) << v.v[i];
    }
}

TEST(NeonHelpers, BitmaskTakesOneBitPerByteInOrder) {
    std::mt19937 rng(4);
    for (int iteration = 0; iteration < 1000; ++iteration) {
        // The first iteration uses all zeros, the second all ones, and the rest random 64-bit
        // masks.
        uint64_t expected = iteration == 0 ? 0 : iteration == 1 ? ~uint64_t{0} : (uint64_t{rng()} << 32 | rng());
        uint8_t bytes[64];
        // Bit i of the mask becomes byte i, so result bit i must come from byte i of the four
        // registers in order.
        for (int i = 0; i < 64; ++i) bytes[i] = (expected >> i) & 1 ? 0xFF : 0x00;
        const uint64_t got =
            zav_bitmask_u8x64(vld1q_u8(bytes), vld1q_u8(bytes + 16), vld1q_u8(bytes + 32), vld1q_u8(bytes + 48));
        ASSERT_EQ(expected, got) << iteration;
    }
}

// Every int16 value, shifted by 6 and by 1: the arithmetic (truncating) shift clamped to 0 .. 255.
TEST(NeonHelpers, SaturatingNarrowingShiftPairClampsEveryValue) {
    auto check = [](auto shift, int n) {
        // Covers every int16 value, 16 at a time. The low eight go in the first register and the
        // next eight in the second, and the outputs come out in that order.
        for (int base = -32768; base < 32768; base += 16) {
            int16_t in[16];
            for (int i = 0; i < 16; ++i) in[i] = static_cast<int16_t>(base + i);
            uint8_t out[16];
            vst1q_u8(out, shift(vld1q_s16(in), vld1q_s16(in + 8)));
            for (int i = 0; i < 16; ++i) {
                // For example, -1 >> 6 is -1 and clamps to 0, while 16384 >> 6 is 256 and clamps
                // to 255.
                ASSERT_EQ(std::clamp(in[i] >> n, 0, 255), out[i]) << in[i] << " >> " << n;
            }
        }
    };
    check([](int16x8_t lo, int16x8_t hi) { return zav_vqshrun_pair_n_s16<6>(lo, hi); }, 6);
    check([](int16x8_t lo, int16x8_t hi) { return zav_vqshrun_pair_n_s16<1>(lo, hi); }, 1);
}

TEST(NeonHelpers, HighHalfMultiplyAccumulateWrapsLikeUmlal2) {
    std::mt19937 rng(6);
    for (int iteration = 0; iteration < 1000; ++iteration) {
        uint16_t acc[8];
        uint8_t a[16], b[16];
        for (uint16_t& x : acc) x = static_cast<uint16_t>(rng());
        for (int i = 0; i < 16; ++i) {
            // 255 * 255 is 65025, so with a random accumulator the first iteration overflows 16
            // bits almost every time.
            a[i] = iteration == 0 ? 255 : static_cast<uint8_t>(rng());
            b[i] = iteration == 0 ? 255 : static_cast<uint8_t>(rng());
        }
        uint16_t out[8];
        vst1q_u16(out, zav_vmlal_high_u8(vld1q_u16(acc), vld1q_u8(a), vld1q_u8(b)));
        // Only bytes 8 to 15 of a and b enter the products.
        for (int i = 0; i < 8; ++i) ASSERT_EQ(static_cast<uint16_t>(acc[i] + a[8 + i] * b[8 + i]), out[i]) << i;
    }
}

// val[k] of an N-way structured load holds bytes k, k + N, ... of the source; the store writes them back
// there.
TEST(NeonHelpers, StructuredBytesLoadAndStoreByPosition) {
    std::mt19937 rng(7);
    for (int iteration = 0; iteration < 100; ++iteration) {
        uint8_t src[64], lanes[4][16], out[64];
        for (uint8_t& x : src) x = static_cast<uint8_t>(rng());

        const uint8x16x2_t two = zav_vld2q_u8(src);
        for (int k = 0; k < 2; ++k) vst1q_u8(lanes[k], two.val[k]);
        // Byte i lands in val[i % 2], lane i / 2, and the store must rebuild the original order.
        for (int i = 0; i < 32; ++i) ASSERT_EQ(src[i], lanes[i % 2][i / 2]) << "two-way byte " << i;
        std::fill(std::begin(out), std::end(out), 0);
        zav_vst2q_u8(out, two);
        ASSERT_TRUE(std::equal(src, src + 32, out));
        // The two-way store writes 32 bytes and leaves the rest of out untouched.
        ASSERT_TRUE(std::all_of(out + 32, out + 64, [](uint8_t x) { return x == 0; }));

        const uint8x16x4_t four = zav_vld4q_u8(src);
        for (int k = 0; k < 4; ++k) vst1q_u8(lanes[k], four.val[k]);
        // Byte i lands in val[i % 4], lane i / 4.
        for (int i = 0; i < 64; ++i) ASSERT_EQ(src[i], lanes[i % 4][i / 4]) << "four-way byte " << i;
        std::fill(std::begin(out), std::end(out), 0);
        zav_vst4q_u8(out, four);
        ASSERT_TRUE(std::equal(src, src + 64, out));
    }
}

TEST(NeonHelpers, TransposeTakesEvenLanesOfBoth) {
    uint8_t a[16], b[16], out[16];
    for (int i = 0; i < 16; ++i) {
        a[i] = static_cast<uint8_t>(i);
        b[i] = static_cast<uint8_t>(0xF0 + i);
    }
    vst1q_u8(out, zav_vtrn1q_u8(vld1q_u8(a), vld1q_u8(b)));
    // Even outputs take a[i] and odd outputs take b[i - 1], for example out[1] = b[0] = 0xF0.
    for (int i = 0; i < 16; ++i) ASSERT_EQ(i % 2 ? b[i - 1] : a[i], out[i]) << i;
}

TEST(NeonHelpers, DoublingHighMultiplyOfFittingLanes) {
    std::mt19937 rng(8);
    for (int iteration = 0; iteration < 3000; ++iteration) {
        lanes16 a = random_lanes(rng), b = random_lanes(rng);
        // Keeping b within ±16383 keeps the doubled product within 32 bits, so the expected value
        // is a plain truncating shift.
        for (int16_t& x : b.v) x = static_cast<int16_t>(std::clamp<int>(x, -16383, 16383));  // 2b fits
        int16_t out[8];
        vst1q_s16(out, zav_vqdmulhq_s16(vld1q_s16(a.v), vld1q_s16(b.v)));
        for (int i = 0; i < 8; ++i) ASSERT_EQ((int32_t{a.v[i]} * 2 * b.v[i]) >> 16, out[i]) << a.v[i] << " " << b.v[i];
    }
}

TEST(NeonHelpers, SaturatingNarrowPairClampsEveryValue) {
    for (int base = -32768; base < 32768; base += 16) {
        int16_t in[16];
        for (int i = 0; i < 16; ++i) in[i] = static_cast<int16_t>(base + i);
        uint8_t out[16];
        vst1q_u8(out, zav_vqmovun_pair_s16(vld1q_s16(in), vld1q_s16(in + 8)));
        // Covers every int16 value, clamped straight to 0 to 255 without a shift.
        for (int i = 0; i < 16; ++i) ASSERT_EQ(std::clamp<int>(in[i], 0, 255), out[i]) << in[i];
    }
}

TEST(NeonHelpers, FourRegisterLoadAndStoreKeepByteOrder) {
    uint8_t src[64], out[64];
    for (int i = 0; i < 64; ++i) src[i] = static_cast<uint8_t>(3 * i + 1);
    // val[k] holds bytes 16k to 16k + 15 unchanged.
    const uint8x16x4_t v = zav_vld1q_u8_x4(src);
    for (int k = 0; k < 4; ++k) {
        uint8_t lane[16];
        vst1q_u8(lane, v.val[k]);
        ASSERT_TRUE(std::equal(lane, lane + 16, src + 16 * k)) << k;
    }
    // The store is tested both with four separate registers and with the structure, and each form
    // must rebuild the source.
    zav_vst1q_u8_x4(out, v.val[0], v.val[1], v.val[2], v.val[3]);
    ASSERT_TRUE(std::equal(src, src + 64, out));
    std::fill(std::begin(out), std::end(out), 0);
    zav_vst1q_u8_x4(out, v);
    ASSERT_TRUE(std::equal(src, src + 64, out));
}

}  // namespace

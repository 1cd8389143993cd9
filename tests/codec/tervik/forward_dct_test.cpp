/*
 * Tests the in-place forward DCT with per-coefficient quantisation reciprocals, comparing the
 * plain tvk_forward_dct_scalar with the SIMD tvk_encoder_forward_dct. Both take a 64-sample block
 * and 64 reciprocals, so the tests loop over both through one table. A double-precision reference
 * checks accuracy, and fixed blocks check the DC value and its rounding. The zigzag tests check
 * that the plain and SIMD forms reorder a block into scan order identically and return the same
 * mask of nonzero AC positions.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>

#include "codec/tervik/tvk_code_tables.h"
#include "codec/tervik/tvk_forward_dct.h"
#include "codec/tervik/tvk_zigzag.h"
#include "tests/support/emulation.h"

namespace {

// Without quantisation (reciprocal 32767 leaves every coefficient below 16384 unchanged).
struct unit_reciprocals {
    // One reciprocal per coefficient.
    uint16_t r[64];
    unit_reciprocals() {
        for (uint16_t& v : r) v = 32767;
    }
};

// Under emulation the transform test runs 4000/16 = 250 blocks and the zigzag test 5000.
constexpr int loop_scale = zav::testing::under_emulation() ? 4 : 1;

struct transform_form {
    const char* name;
    tvk_block_transform fn;
};
const transform_form forms[] = {{"plain", tvk_forward_dct_scalar}, {"simd", tvk_encoder_forward_dct}};

TEST(TvkForwardDct, FlatBlockGivesItsValueAsDcAndNoAc) {
    const unit_reciprocals unit;
    for (const transform_form& form : forms) {
        // Every 11-bit sample value must give a DC equal to the value and zero for all AC.
        for (int x = 0; x <= 2047; ++x) {
            int16_t block[64];
            for (int16_t& v : block) v = static_cast<int16_t>(x);
            form.fn(block, unit.r);
            ASSERT_EQ(x, block[0]) << form.name;
            for (int i = 1; i < 64; ++i) ASSERT_EQ(0, block[i]) << form.name << " x " << x << " coefficient " << i;
        }
    }
}

// Six rows of 101 over two rows of 100: the mean is 100.75, so the horizontal sum of the DC is
// 16 * 100.75 * 2^16. Adding the bias after the shift by 16 rounds the final shift by 4 (DC 101);
// adding it before would truncate (DC 100).
TEST(TvkForwardDct, BiasRoundsTheFinalShift) {
    const unit_reciprocals unit;
    for (const transform_form& form : forms) {
        int16_t block[64];
        // The first 48 samples, six rows, are 101 and the last two rows are 100.
        for (int i = 0; i < 64; ++i) block[i] = i < 48 ? 101 : 100;
        form.fn(block, unit.r);
        EXPECT_EQ(101, block[0]) << form.name;
    }
}

// Orthonormal 2-D DCT divided by 8 (the coefficient scale in which a flat block's DC is its value).
void reference_dct(const int16_t* in, double* out) {
    // Built once on first call: c[u*8+x] = cos((2x+1)u*pi/16).
    static const auto cosines = [] {
        std::array<double, 64> c{};
        for (int u = 0; u < 8; ++u) {
            for (int x = 0; x < 8; ++x) c[u * 8 + x] = std::cos((2 * x + 1) * u * M_PI / 16);
        }
        return c;
    }();
    for (int v = 0; v < 8; ++v) {
        for (int u = 0; u < 8; ++u) {
            double s = 0;
            for (int y = 0; y < 8; ++y) {
                for (int x = 0; x < 8; ++x) {
                    s += in[y * 8 + x] * cosines[u * 8 + x] * cosines[v * 8 + y];
                }
            }
            const double cu = u == 0 ? std::sqrt(0.5) : 1, cv = v == 0 ? std::sqrt(0.5) : 1;
            // Dividing by 4 with cu and cv gives the orthonormal form; dividing by 8 sets the
            // scale. For example, a flat block of x gives s = 64x, times 0.5 and over 32, which is
            // x.
            out[v * 8 + u] = s * cu * cv / 4 / 8;
        }
    }
}

TEST(TvkForwardDct, SimdMatchesPlainAndTracksTheExactTransform) {
    std::mt19937 rng(11);
    uint16_t reciprocals[64];
    int worst = 0;
    for (int iteration = 0; iteration < 4000 / (loop_scale * loop_scale); ++iteration) {
        // Alternate smooth, noisy, extreme and quantised cases.
        int16_t block[64];
        // Kind 0 is uniform noise, 1 black or white, 2 and 3 a ramp with noise, and 3 also gets
        // random reciprocals.
        const int kind = iteration % 4;
        for (int i = 0; i < 64; ++i) {
            switch (kind) {
                case 0: block[i] = static_cast<int16_t>(rng() % 2048); break;
                case 1: block[i] = static_cast<int16_t>((rng() & 1) ? 2047 : 0); break;
                default:
                    // A ramp that rises 60 per column and falls 50 per row, for example 1024 + 420
                    // at i=7 and 1024 - 350 at i=56, plus noise below 64.
                    block[i] =
                        static_cast<int16_t>(std::clamp<int>(1024 + (i % 8) * 60 - (i / 8) * 50 + rng() % 64, 0, 2047));
            }
        }
        for (int i = 0; i < 64; ++i) {
            // Reciprocals 1..32767 for the quantised kind.
            reciprocals[i] = kind == 3 ? static_cast<uint16_t>(1 + rng() % 32767) : uint16_t{32767};
        }
        int16_t plain[64], simd[64];
        std::memcpy(plain, block, sizeof(block));
        std::memcpy(simd, block, sizeof(block));
        tvk_forward_dct_scalar(plain, reciprocals);
        tvk_encoder_forward_dct(simd, reciprocals);
        ASSERT_EQ(0, std::memcmp(plain, simd, sizeof(plain))) << "iteration " << iteration;
        // The reference has no quantisation, so only unquantised blocks are measured against it.
        if (kind != 3) {
            double exact[64];
            reference_dct(block, exact);
            for (int i = 0; i < 64; ++i)
                worst = std::max(worst, static_cast<int>(std::lround(std::abs(plain[i] - exact[i]))));
        }
    }
    // Every coefficient must lie within 2 of the exact value after rounding.
    EXPECT_LE(worst, 2);
}

TEST(TvkForwardDct, QuantisationRoundsWithTheReciprocal) {
    // A flat block of 1000 with the DC reciprocal 4096 (short DC) gives (1000 * 4096 + 16384) >> 15 = 125.
    uint16_t reciprocals[64];
    for (uint16_t& r : reciprocals) r = 32767;
    // Only the DC is quantised.
    reciprocals[0] = 4096;
    for (const transform_form& form : forms) {
        int16_t block[64];
        for (int16_t& v : block) v = 1000;
        form.fn(block, reciprocals);
        EXPECT_EQ(125, block[0]) << form.name;
    }
}

TEST(TvkZigzag, ReordersAndMasksNonzeroAcPositions) {
    int16_t block[64] = {};
    block[0] = 5;                    // DC never enters the mask
    block[tvk_zigzag_scan[1]] = 7;   // scan position 1 -> bit 63
    block[tvk_zigzag_scan[2]] = -3;  // position 2 -> bit 62
    block[63] = 1;                   // position 63 -> bit 1
    // The SIMD form gets its own copy, since both rewrite the block.
    int16_t copy[64];
    std::memcpy(copy, block, sizeof(block));
    const uint64_t expected = uint64_t{1} << 63 | uint64_t{1} << 62 | uint64_t{1} << 1;
    EXPECT_EQ(expected, tvk_zigzag_mask(block));
    EXPECT_EQ(expected, tvk_zigzag_mask_simd(copy));
    EXPECT_EQ(5, block[0]);
    // After the call the block is in scan order, so the value placed at tvk_zigzag_scan[1] now
    // sits at index 1.
    EXPECT_EQ(7, block[1]);
    EXPECT_EQ(-3, block[2]);
    EXPECT_EQ(1, block[63]);
    EXPECT_EQ(0, std::memcmp(block, copy, sizeof(block)));
}

TEST(TvkZigzag, SimdMatchesPlainOnRandomSparseBlocks) {
    std::mt19937 rng(5);
    for (int iteration = 0; iteration < 20000 / loop_scale; ++iteration) {
        int16_t block[64];
        // Each coefficient is drawn with probability density/8; density 0 gives an all-zero block.
        const unsigned density = rng() % 8;  // 0: empty ... 7: dense
        for (int16_t& v : block) v = (rng() % 8) < density ? static_cast<int16_t>(rng()) : 0;
        int16_t a[64], b[64];
        std::memcpy(a, block, sizeof(a));
        std::memcpy(b, block, sizeof(b));
        const uint64_t ma = tvk_zigzag_mask(a);
        const uint64_t mb = tvk_zigzag_mask_simd(b);
        ASSERT_EQ(ma, mb) << iteration;
        ASSERT_EQ(0, std::memcmp(a, b, sizeof(a))) << iteration;
        // Bit 0 is never set, because the DC is excluded and positions 1..63 map to bits 63..1.
        ASSERT_EQ(0u, ma & 1);
    }
}

}  // namespace

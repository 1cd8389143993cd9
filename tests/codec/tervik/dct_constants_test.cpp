/*
 * Checks the fixed-point DCT constants against the trigonometric formulas they come from: the
 * column constants at a scale of 2^15, and every row-basis entry at 2^14, each rounded to the
 * nearest integer.
 */
#include "codec/tervik/tvk_dct_constants.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {

using std::numbers::pi;
constexpr double sqrt2 = std::numbers::sqrt2;

// std::lround rounds halves away from zero, so cos(pi/4) scaled by 32768 (about 23170.48) gives
// 23170.
long rounded(double scale, double x) { return std::lround(scale * x); }

TEST(TvkDctConstants, ColumnConstantsFollowTheirFormulas) {
    EXPECT_EQ(rounded(32768, std::cos(pi / 4)), tvk_dct_cos_pi_4);
    EXPECT_EQ(rounded(32768, std::cos(pi / 4) / 2), tvk_dct_half_cos_pi_4);
    EXPECT_EQ(rounded(32768, std::tan(pi / 16)), tvk_dct_tan_pi_16);
    EXPECT_EQ(rounded(32768, std::tan(2 * pi / 16)), tvk_dct_tan_2pi_16);
    // tan(3pi/16) is about 0.668, so this constant is negative, about -10873.
    EXPECT_EQ(rounded(32768, std::tan(3 * pi / 16) - 1), tvk_dct_tan_3pi_16_minus_1);
}

// Every entry of every row class's basis, signs included, against
// round(2^14 * c_r * a_j * cos((2k + 1) j pi / 16)).
TEST(TvkDctConstants, RowBasisFollowsItsFormula) {
    // Class r scales by sqrt2 * cos(r*pi/16) for r from 1 to 3, so class 2 is about 1.307; class 0
    // is 1.
    const double row_scale[4] = {1, sqrt2 * std::cos(pi / 16), sqrt2 * std::cos(2 * pi / 16),
                                 sqrt2 * std::cos(3 * pi / 16)};
    for (int r = 0; r < 4; ++r) {
        for (int j = 0; j < 8; ++j) {
            for (int k = 0; k < 8; ++k) {
                // For class 0, output 0 has the factor 1 and cos(0) = 1, so each entry for k is
                // 16384.
                const double a_j = j == 0 ? 1 : sqrt2;
                EXPECT_EQ(rounded(16384, row_scale[r] * a_j * std::cos((2 * k + 1) * j * pi / 16)),
                          tvk_dct_basis(r, j, k))
                    << "class " << r << " output " << j << " input " << k;
            }
        }
    }
}

}  // namespace

// The fixed-point constants of the Tervik 8x8 transforms, each held once with the formula it comes from.
// The forward transform (tvk_forward_dct.cpp) and the inverse (tvk_idct.cpp) both read them here, so the
// two cannot drift apart; tests/codec/tervik/dct_constants_test.cpp recomputes every value from its
// formula.
//
// Column-pass constants are Q15 (value = round(2^15 * x)) and enter as (v * k) >> 15, the doubling high
// multiply of the vector forms. Row-pass constants are the entries of the scaled basis
//   M_r[j][k] = round(2^14 * c_r * a_j * cos((2k + 1) * j * pi / 16)),  a_0 = 1, a_j = sqrt(2) otherwise,
// for the four row classes r (rows 0 and 4, 1 and 7, 2 and 6, 3 and 5) with the row scale
//   c_0 = 1, c_1 = sqrt(2) cos(pi/16), c_2 = sqrt(2) cos(2pi/16), c_3 = sqrt(2) cos(3pi/16).
// Up to sign each row class has seven distinct magnitudes (a..g below); tvk_dct_basis gives any entry.
//
// Limits: the values are the ones the coded pictures depend on; changing any of them changes output bytes.
#pragma once

#include <cstdint>

// Both transforms keep every intermediate in 16 bits, modulo 2^16 as the vector lanes do.
inline constexpr int16_t tvk_wrap16(int32_t v) { return static_cast<int16_t>(v); }

// Column pass, Q15.
constexpr int16_t tvk_dct_cos_pi_4 = 23170;             // round(2^15 * cos(pi/4))
constexpr int16_t tvk_dct_half_cos_pi_4 = 11585;        // round(2^15 * cos(pi/4) / 2)
constexpr int16_t tvk_dct_tan_pi_16 = 6518;             // round(2^15 * tan(pi/16))
constexpr int16_t tvk_dct_tan_2pi_16 = 13573;           // round(2^15 * tan(2pi/16))
constexpr int16_t tvk_dct_tan_3pi_16_minus_1 = -10873;  // round(2^15 * (tan(3pi/16) - 1))

// Row pass: the magnitudes of M_r for one row class.
struct tvk_dct_row_magnitudes {
    int32_t a;  // M_r[0][0] = round(2^14 c_r)                        (also |M_r[4][k]|)
    int32_t b;  // M_r[2][0] = round(2^14 c_r sqrt(2) cos(2pi/16))
    int32_t c;  // M_r[2][1] = round(2^14 c_r sqrt(2) cos(6pi/16))
    int32_t d;  // M_r[1][0] = round(2^14 c_r sqrt(2) cos(pi/16))
    int32_t e;  // M_r[1][1] = round(2^14 c_r sqrt(2) cos(3pi/16))
    int32_t f;  // M_r[1][2] = round(2^14 c_r sqrt(2) cos(5pi/16))
    int32_t g;  // M_r[1][3] = round(2^14 c_r sqrt(2) cos(7pi/16))
};

constexpr tvk_dct_row_magnitudes tvk_dct_row_classes[4] = {
    {16384, 21407, 8867, 22725, 19266, 12873, 4520},   // c_0 = 1
    {22725, 29692, 12299, 31521, 26722, 17855, 6270},  // c_1 = sqrt(2) cos(pi/16)
    {21407, 27969, 11585, 29692, 25172, 16819, 5906},  // c_2 = sqrt(2) cos(2pi/16)
    {19266, 25172, 10426, 26722, 22654, 15137, 5315},  // c_3 = sqrt(2) cos(3pi/16)
};

// The row class of each of the eight rows.
constexpr int tvk_dct_row_class[8] = {0, 1, 2, 3, 0, 3, 2, 1};

// M_r[j][k] for row class r, output j and input k (0..7), from the magnitudes and the cosine signs.
constexpr int32_t tvk_dct_basis(int row_class, int j, int k) {
    const tvk_dct_row_magnitudes& m = tvk_dct_row_classes[row_class];
    const int32_t half[8][4] = {{m.a, m.a, m.a, m.a},    {m.d, m.e, m.f, m.g},   {m.b, m.c, -m.c, -m.b},
                                {m.e, -m.g, -m.d, -m.f}, {m.a, -m.a, -m.a, m.a}, {m.f, -m.d, m.g, m.e},
                                {m.c, -m.b, m.b, -m.c},  {m.g, -m.f, m.e, -m.d}};
    // cos((2(7 - k) + 1) j pi / 16) = (-1)^j cos((2k + 1) j pi / 16)
    if (k < 4) return half[j][k];
    return (j & 1) ? -half[j][7 - k] : half[j][7 - k];
}

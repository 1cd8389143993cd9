#include "codec/tervik/tvk_forward_dct.h"

#include <cstring>

#include "codec/tervik/tvk_code_tables.h"
#include "codec/tervik/tvk_dct_constants.h"
#include "codec/tervik/tvk_zigzag.h"
#include "kernels/neon.h"

namespace {

// Rows are scaled by their class's c_r (tvk_dct_constants.h); the vertical pass leaves those factors out
// and the horizontal pass multiplies by M_r. The plain form reads the whole basis of each row from here.
struct row_basis {
    int32_t m[8][8][8];  // [row][output j][input k]
};

constexpr row_basis make_row_basis() {
    row_basis b{};
    for (int row = 0; row < 8; ++row) {
        for (int j = 0; j < 8; ++j) {
            for (int k = 0; k < 8; ++k) b.m[row][j][k] = tvk_dct_basis(tvk_dct_row_class[row], j, k);
        }
    }
    return b;
}

constexpr row_basis basis = make_row_basis();

// Rounding of the final shift by 4, per row and output column.
constexpr int32_t row_bias(int row, int j) {
    if (row == 0 || row == 4) return (j == 0 || j == 4) ? 6 : 8;
    if (row == 1) return j == 0 ? 10 : 8;
    return 8;
}

// (x * k) >> 15 with an arithmetic shift, as the vector forms' doubling high multiply.
inline int16_t mul_q15(int16_t x, int16_t k) { return tvk_wrap16((static_cast<int32_t>(x) * k) >> 15); }

}  // namespace

void tvk_forward_dct_scalar(int16_t* block, const uint16_t* reciprocals) {
    // Vertical pass, column by column; sums and differences wrap to 16 bits.
    for (int col = 0; col < 8; ++col) {
        int16_t* p = block + col;
        const int16_t x0 = p[0], x1 = p[8], x2 = p[16], x3 = p[24], x4 = p[32], x5 = p[40], x6 = p[48], x7 = p[56];
        const int16_t s07 = tvk_wrap16(x0 + x7), d07 = tvk_wrap16(x0 - x7);
        const int16_t s16 = tvk_wrap16(x1 + x6), d16 = tvk_wrap16(x1 - x6);
        const int16_t s25 = tvk_wrap16(x2 + x5), d25 = tvk_wrap16(x2 - x5);
        const int16_t s34 = tvk_wrap16(x3 + x4), d34 = tvk_wrap16(x3 - x4);
        const int16_t a = tvk_wrap16((static_cast<int32_t>(tvk_wrap16(d16 + d25)) * tvk_dct_cos_pi_4 + 16384) >> 15);
        const int16_t b = tvk_wrap16((static_cast<int32_t>(tvk_wrap16(d16 - d25)) * tvk_dct_cos_pi_4 + 16384) >> 15);
        const int16_t pp = tvk_wrap16(d07 + a), q = tvk_wrap16(d07 - a), r = tvk_wrap16(d34 + b),
                      t = tvk_wrap16(d34 - b);
        const int16_t e0 = tvk_wrap16(s07 + s34), e1 = tvk_wrap16(s16 + s25);
        const int16_t e2 = tvk_wrap16(s07 - s34), e3 = tvk_wrap16(s16 - s25);
        p[0] = tvk_wrap16(e0 + e1);
        p[32] = tvk_wrap16(e0 - e1);
        p[16] = tvk_wrap16(tvk_wrap16(e2 + mul_q15(e3, tvk_dct_tan_2pi_16)) | 1);
        p[48] = tvk_wrap16(tvk_wrap16(mul_q15(e2, tvk_dct_tan_2pi_16) - e3) | 1);
        p[8] = tvk_wrap16(pp + mul_q15(r, tvk_dct_tan_pi_16));
        p[56] = tvk_wrap16(mul_q15(pp, tvk_dct_tan_pi_16) - r);
        p[40] = tvk_wrap16(tvk_wrap16(t + q) + mul_q15(q, tvk_dct_tan_3pi_16_minus_1));
        p[24] = tvk_wrap16(tvk_wrap16(q - t) - mul_q15(t, tvk_dct_tan_3pi_16_minus_1));
    }
    // Horizontal pass, row by row: bias + (sum >> 16), then >> 4. Adding bias << 16 before the shift by
    // 16 gives the same value; the sum including it stays below 2^31 for 11-bit samples.
    for (int row = 0; row < 8; ++row) {
        int16_t* y = block + 8 * row;
        int16_t out[8];
        for (int j = 0; j < 8; ++j) {
            int64_t sum = 0;
            for (int k = 0; k < 8; ++k) sum += static_cast<int64_t>(basis.m[row][j][k]) * y[k];
            out[j] = tvk_wrap16(static_cast<int32_t>(((sum >> 16) + row_bias(row, j)) >> 4));
        }
        for (int j = 0; j < 8; ++j) {
            const int32_t c = (static_cast<int32_t>(out[j]) * reciprocals[8 * row + j] + 16384) >> 15;
            y[j] = tvk_wrap16(c);
        }
    }
}

namespace {

// Horizontal pass constants with rows in lanes: matrix[j][k] lane r = M_r[j][k] for k = 0..3 (the even
// or odd inputs of output j). The pass rounds the final shift by 4 with a rounding shift, which adds 8;
// bias_offset[0] and [1] lane r hold bias_r[j] - 8 for outputs 0 and 4, the only ones whose biases differ.
struct simd_constants {
    int16_t matrix[8][4][8];
    int16_t bias_offset[2][8];
};

constexpr simd_constants make_simd_constants() {
    simd_constants c{};
    for (int j = 0; j < 8; ++j) {
        for (int row = 0; row < 8; ++row) {
            for (int k = 0; k < 4; ++k) c.matrix[j][k][row] = static_cast<int16_t>(basis.m[row][j][k]);
            if (j % 4 == 0) c.bias_offset[j / 4][row] = static_cast<int16_t>(row_bias(row, j) - 8);
        }
    }
    return c;
}

alignas(16) constexpr simd_constants simd_k = make_simd_constants();
alignas(16) constexpr int16_t column_k[8] = {tvk_dct_cos_pi_4, tvk_dct_tan_pi_16, tvk_dct_tan_2pi_16,
                                             tvk_dct_tan_3pi_16_minus_1};

// 8x8 transpose in three rounds of interleaves (16-, 32- and 64-bit lanes), all on whole registers.
[[gnu::always_inline]] inline void transpose8x8(int16x8_t* r) {
    int16x8_t a[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; i += 2) {
        a[i] = vzip1q_s16(r[i], r[i + 1]);      // columns 0-3 of rows i, i+1, interleaved
        a[i + 1] = vzip2q_s16(r[i], r[i + 1]);  // columns 4-7
    }
    int32x4_t b[8];
#pragma GCC unroll 8
    for (int h = 0; h < 2; ++h) {  // rows 0-3, then 4-7
        const int i = 4 * h;
        b[i] = vzip1q_s32(vreinterpretq_s32_s16(a[i]), vreinterpretq_s32_s16(a[i + 2]));          // columns 0, 1
        b[i + 1] = vzip2q_s32(vreinterpretq_s32_s16(a[i]), vreinterpretq_s32_s16(a[i + 2]));      // columns 2, 3
        b[i + 2] = vzip1q_s32(vreinterpretq_s32_s16(a[i + 1]), vreinterpretq_s32_s16(a[i + 3]));  // 4, 5
        b[i + 3] = vzip2q_s32(vreinterpretq_s32_s16(a[i + 1]), vreinterpretq_s32_s16(a[i + 3]));  // 6, 7
    }
#pragma GCC unroll 8
    for (int k = 0; k < 4; ++k) {
        r[2 * k] = vreinterpretq_s16_s64(vzip1q_s64(vreinterpretq_s64_s32(b[k]), vreinterpretq_s64_s32(b[k + 4])));
        r[2 * k + 1] = vreinterpretq_s16_s64(vzip2q_s64(vreinterpretq_s64_s32(b[k]), vreinterpretq_s64_s32(b[k + 4])));
    }
}

#if ZAV_NATIVE_NEON
// The same transpose through memory: LD4 takes rows 0-3 (then 4-7) apart into vectors holding columns m
// and m + 4 in alternate lanes, and one unzip per column joins the two halves. 14 instructions in place
// of 24.
[[gnu::always_inline]] inline void transpose8x8_through_memory(int16x8_t* r) {
    alignas(16) int16_t rows[64];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) vst1q_s16(rows + 8 * i, r[i]);
    const int16x8x4_t top = vld4q_s16(rows), bottom = vld4q_s16(rows + 32);
#pragma GCC unroll 4
    for (int m = 0; m < 4; ++m) {
        r[m] = vuzp1q_s16(top.val[m], bottom.val[m]);
        r[m + 4] = vuzp2q_s16(top.val[m], bottom.val[m]);
    }
}
#endif

#if ZAV_NATIVE_NEON
// The horizontal outputs natively, with the basis's structure: each output's four products share the
// row's magnitudes (a..g of its row class) up to sign, so seven constant vectors serve all of them and
// multiply-subtract takes the signs. The even outputs combine their inputs first:
//   out0 = a F0 + a F1, out4 = a F0 - a F1 (one product shared), out2 = b G0 + c G1, out6 = c G0 - b G1
// with F0 = E0 + E3, F1 = E1 + E2, G0 = E0 - E3, G1 = E1 - E2. Every step is exact modulo 2^32 and the
// sums fit, so they equal the plain form's. The combined inputs fit 16 bits (row 0's values lie within
// 0..16376, row 4's within +-8188, the other rows' within +-6310), except F0 and F1 of row 0 (0..65504):
// lane 0 takes them less 32768, and output 0's bias adds back the 2^30 * a / 2^16 = 16384 that costs
// (a = 2^14 for row 0; output 4's corrections cancel).
struct horizontal_constants {
    int16_t a[8], b[8], c[8], d[8], e[8], f[8], g[8];  // lane r: the magnitude for row r
    int16_t row0_offset[8];                            // -32768 in lane 0
    int16_t bias_offset[2][8];                         // outputs 0 and 4, as simd_constants', corrected
};

constexpr horizontal_constants make_horizontal_constants() {
    horizontal_constants h{};
    for (int r = 0; r < 8; ++r) {
        const tvk_dct_row_magnitudes& m = tvk_dct_row_classes[tvk_dct_row_class[r]];
        h.a[r] = static_cast<int16_t>(m.a);
        h.b[r] = static_cast<int16_t>(m.b);
        h.c[r] = static_cast<int16_t>(m.c);
        h.d[r] = static_cast<int16_t>(m.d);
        h.e[r] = static_cast<int16_t>(m.e);
        h.f[r] = static_cast<int16_t>(m.f);
        h.g[r] = static_cast<int16_t>(m.g);
        h.bias_offset[0][r] = static_cast<int16_t>(row_bias(r, 0) - 8 + (r == 0 ? 16384 : 0));
        h.bias_offset[1][r] = static_cast<int16_t>(row_bias(r, 4) - 8);
    }
    h.row0_offset[0] = -32768;
    return h;
}

alignas(16) constexpr horizontal_constants horizontal_k = make_horizontal_constants();
static_assert(tvk_dct_row_classes[0].a == 16384, "the row-0 correction assumes a = 2^14");

struct wide {
    int32x4_t lo, hi;
};
[[gnu::always_inline]] inline wide mul(int16x8_t x, int16x8_t k) {
    return {vmull_s16(vget_low_s16(x), vget_low_s16(k)), vmull_high_s16(x, k)};
}
[[gnu::always_inline]] inline wide mla(wide s, int16x8_t x, int16x8_t k) {
    return {vmlal_s16(s.lo, vget_low_s16(x), vget_low_s16(k)), vmlal_high_s16(s.hi, x, k)};
}
[[gnu::always_inline]] inline wide mls(wide s, int16x8_t x, int16x8_t k) {
    return {vmlsl_s16(s.lo, vget_low_s16(x), vget_low_s16(k)), vmlsl_high_s16(s.hi, x, k)};
}

// (sum >> 16 + bias) >> 4, rounded as the plain form: sum >> 16 and the biased value fit 16 bits.
[[gnu::always_inline]] inline int16x8_t finish(wide s) {
    return vrshrq_n_s16(zav_vshrn_fitting_n_s32<16>(s.lo, s.hi), 4);
}
[[gnu::always_inline]] inline int16x8_t finish(wide s, int16x8_t bias_offset) {
    return vrshrq_n_s16(vaddq_s16(zav_vshrn_fitting_n_s32<16>(s.lo, s.hi), bias_offset), 4);
}

// Loads a constant whole: GCC 12 otherwise loads the low half of a vector a second time for the
// multiplies that read only that half.
[[gnu::always_inline]] inline int16x8_t constant(const int16_t* p) {
    int16x8_t v = vld1q_s16(p);
    asm("" : "+w"(v));
    return v;
}

[[gnu::always_inline]] inline void horizontal_outputs(const int16x8_t* even, const int16x8_t* odd, int16x8_t* c) {
    const horizontal_constants* h = zav_opaque_pointer(&horizontal_k);
    const int16x8_t row0 = constant(h->row0_offset);
    const int16x8_t f0 = vaddq_s16(vaddq_s16(even[0], even[3]), row0);
    const int16x8_t f1 = vaddq_s16(vaddq_s16(even[1], even[2]), row0);
    const int16x8_t g0 = vsubq_s16(even[0], even[3]), g1 = vsubq_s16(even[1], even[2]);
    const int16x8_t a = constant(h->a), b = constant(h->b), cc = constant(h->c);
    const wide a_f0 = mul(f0, a);  // F0 + F1 would not fit 16 bits
    c[0] = finish(mla(a_f0, f1, a), constant(h->bias_offset[0]));
    c[4] = finish(mls(a_f0, f1, a), constant(h->bias_offset[1]));
    c[2] = finish(mla(mul(g0, b), g1, cc));
    c[6] = finish(mls(mul(g0, cc), g1, b));
    const int16x8_t d = constant(h->d), e = constant(h->e), f = constant(h->f), g = constant(h->g);
    c[1] = finish(mla(mla(mla(mul(odd[0], d), odd[1], e), odd[2], f), odd[3], g));
    c[3] = finish(mls(mls(mls(mul(odd[0], e), odd[1], g), odd[2], d), odd[3], f));
    c[5] = finish(mla(mla(mls(mul(odd[0], f), odd[1], d), odd[2], g), odd[3], e));
    c[7] = finish(mls(mla(mls(mul(odd[0], g), odd[1], f), odd[2], e), odd[3], d));
}
#endif

// The transform of one block of rows x[0..7], before quantisation, returned column by column: c[j]
// lane r is the coefficient of row r, column j. column_constants: cos(pi/4), tan(pi/16), tan(2pi/16) and
// tan(3pi/16) - 1 in lanes 0-3 (the native form multiplies by lane; it has constants of its own for the
// horizontal pass, the x86 form reads k).
[[gnu::always_inline]] inline void transform_to_columns(const int16x8_t* x, int16x8_t* c,
                                                        [[maybe_unused]] const simd_constants* k,
                                                        int16x8_t column_constants) {
    // Vertical pass on all eight columns at once. vqrdmulh by k is (v * k + 16384) >> 15 and vqdmulh by k
    // is (v * k) >> 15, as in the plain form; neither saturates in this input range.
    const int16x8_t s07 = vaddq_s16(x[0], x[7]), d07 = vsubq_s16(x[0], x[7]);
    const int16x8_t s16 = vaddq_s16(x[1], x[6]), d16 = vsubq_s16(x[1], x[6]);
    const int16x8_t s25 = vaddq_s16(x[2], x[5]), d25 = vsubq_s16(x[2], x[5]);
    const int16x8_t s34 = vaddq_s16(x[3], x[4]), d34 = vsubq_s16(x[3], x[4]);
#if ZAV_NATIVE_NEON
    // By lane of one constant vector: the loop around keeps it in a register.
    const int16x8_t kc = column_constants;
    auto times_cos_pi_4 = [&](int16x8_t v) { return vqrdmulhq_laneq_s16(v, kc, 0); };
    auto times_tan_pi_16 = [&](int16x8_t v) { return vqdmulhq_laneq_s16(v, kc, 1); };
    auto times_tan_2pi_16 = [&](int16x8_t v) { return vqdmulhq_laneq_s16(v, kc, 2); };
    auto times_tan_3pi_16_minus_1 = [&](int16x8_t v) { return vqdmulhq_laneq_s16(v, kc, 3); };
#else
    // The vector form: SIMDe maps it to one x86 instruction.
    (void)column_constants;
    auto times_cos_pi_4 = [](int16x8_t v) { return vqrdmulhq_s16(v, vdupq_n_s16(tvk_dct_cos_pi_4)); };
    auto times_tan_pi_16 = [](int16x8_t v) { return zav_vqdmulhq_n_s16(v, tvk_dct_tan_pi_16); };
    auto times_tan_2pi_16 = [](int16x8_t v) { return zav_vqdmulhq_n_s16(v, tvk_dct_tan_2pi_16); };
    auto times_tan_3pi_16_minus_1 = [](int16x8_t v) { return zav_vqdmulhq_n_s16(v, tvk_dct_tan_3pi_16_minus_1); };
#endif
    const int16x8_t a = times_cos_pi_4(vaddq_s16(d16, d25));
    const int16x8_t b = times_cos_pi_4(vsubq_s16(d16, d25));
    const int16x8_t p = vaddq_s16(d07, a), q = vsubq_s16(d07, a);
    const int16x8_t r = vaddq_s16(d34, b), t = vsubq_s16(d34, b);
    const int16x8_t e0 = vaddq_s16(s07, s34), e1 = vaddq_s16(s16, s25);
    const int16x8_t e2 = vsubq_s16(s07, s34), e3 = vsubq_s16(s16, s25);
    const int16x8_t one = vdupq_n_s16(1);
    int16x8_t y[8];
    y[0] = vaddq_s16(e0, e1);
    y[4] = vsubq_s16(e0, e1);
    y[2] = vorrq_s16(vaddq_s16(e2, times_tan_2pi_16(e3)), one);
    y[6] = vorrq_s16(vsubq_s16(times_tan_2pi_16(e2), e3), one);
    y[1] = vaddq_s16(p, times_tan_pi_16(r));
    y[7] = vsubq_s16(times_tan_pi_16(p), r);
    y[5] = vaddq_s16(vaddq_s16(t, q), times_tan_3pi_16_minus_1(q));
    y[3] = vsubq_s16(vsubq_s16(q, t), times_tan_3pi_16_minus_1(t));

    // Horizontal pass with rows in lanes: after the transpose y[k] holds column k of every row.
#if ZAV_NATIVE_NEON
    transpose8x8_through_memory(y);
#else
    transpose8x8(y);
#endif
    // Butterflies in 16 bits (exact: |y_k +- y_7-k| <= 8 * 2047 * 2 for 11-bit samples). The products
    // are widened into 32-bit sums; every partial sum is the exact one modulo 2^32 and the whole sum
    // fits, so the order of the additions does not matter.
    int16x8_t even[4], odd[4];
#pragma GCC unroll 8
    for (int k = 0; k < 4; ++k) {
        even[k] = vaddq_s16(y[k], y[7 - k]);
        odd[k] = vsubq_s16(y[k], y[7 - k]);
    }
#if ZAV_NATIVE_NEON
    horizontal_outputs(even, odd, c);
#else
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
        const int16x8_t* in = (j & 1) ? odd : even;
        const auto& m = k->matrix[j];
        int32x4x2_t sum = zav_vmull2q_s16(in[0], vld1q_s16(m[0]), in[1], vld1q_s16(m[1]));
        sum = zav_vmlal2q_s16(sum, in[2], vld1q_s16(m[2]), in[3], vld1q_s16(m[3]));
        // sum >> 16 fits 16 bits (the sum is below 2^31), and so does it plus a bias: the result is
        // below 2048 after the shift by 4.
        int16x8_t high = zav_vshrn_fitting_n_s32<16>(sum.val[0], sum.val[1]);
        if (j % 4 == 0) high = vaddq_s16(high, vld1q_s16(k->bias_offset[j / 4]));
        c[j] = zav_vrshrq_fitting_n_s16<4>(high);
    }
#endif
}

// Zig-zag mask from column-major flags. Each of the four look-ups gathers 16 flags (0xFF or 0) of the
// 64 column-major ones; index 0xFF is out of the table's range and reads as 0. Mask bit n stands for the
// scan position tvk_ac_mask_bit gives it (bit 0 for none: the DC is not in the mask). The x86 form
// gathers the bits of the look-ups as consecutive bytes: byte j of look-up v is bit 16v + j. The native
// form gathers them with shift-and-insert steps that leave byte j of look-up v at bit 4j + v.
struct mask_indices {
    uint8_t index[4][16];
};

constexpr uint8_t flag_index(int bit) {
    return bit == 0 ? uint8_t{0xFF}
                    : static_cast<uint8_t>(tvk_zigzag_scan_column_major[tvk_ac_mask_from_top ? 64 - bit : bit]);
}

constexpr mask_indices make_mask_indices(bool interleaved) {
    mask_indices m{};
    for (int v = 0; v < 4; ++v) {
        for (int j = 0; j < 16; ++j) m.index[v][j] = flag_index(interleaved ? 4 * j + v : 16 * v + j);
    }
    return m;
}

alignas(16) constexpr mask_indices mask_k = make_mask_indices(ZAV_NATIVE_NEON != 0);

#if ZAV_NATIVE_NEON
// TBL with a four-register table. GCC 12 builds the table tuple of vqtbl4q_u8 through the stack on
// every call; pinned registers let it stay where the flags were computed.
[[gnu::always_inline]] inline uint8x16_t lookup64(uint8x16_t t0, uint8x16_t t1, uint8x16_t t2, uint8x16_t t3,
                                                  uint8x16_t index) {
    register uint8x16_t r0 asm("v28") = t0;
    register uint8x16_t r1 asm("v29") = t1;
    register uint8x16_t r2 asm("v30") = t2;
    register uint8x16_t r3 asm("v31") = t3;
    uint8x16_t out;
    asm("tbl %0.16b, {%1.16b - %4.16b}, %5.16b" : "=w"(out) : "w"(r0), "w"(r1), "w"(r2), "w"(r3), "w"(index));
    return out;
}

// Bit 4j + v of the result is the top bit of byte j of vector v (every byte 0x00 or 0xFF): three
// shift-and-insert steps put the four vectors' flags of byte j into its bits 7..4 and 3..0, and a
// narrowing shift joins pairs of bytes.
[[gnu::always_inline]] inline uint64_t interleaved_bitmask(uint8x16_t a, uint8x16_t b, uint8x16_t c, uint8x16_t d) {
    const uint8x16_t ab = vsriq_n_u8(b, a, 1), cd = vsriq_n_u8(d, c, 1);
    const uint8x16_t abcd = vsriq_n_u8(cd, ab, 2);
    const uint8x16_t both = vsriq_n_u8(abcd, abcd, 4);
    return vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(both), 4)), 0);
}
#endif

// Quantised coefficients, column-major, to their mask of nonzero AC scan positions.
[[gnu::always_inline]] inline uint64_t zigzag_mask_of_columns(const int16x8_t* q) {
    uint8x16_t flags[4];
#pragma GCC unroll 8
    for (int i = 0; i < 4; ++i) {
        // 0xFFFF per nonzero coefficient; keeping the low byte of each gives 0xFF or 0.
        const uint16x8_t left = vtstq_s16(q[2 * i], q[2 * i]), right = vtstq_s16(q[2 * i + 1], q[2 * i + 1]);
        flags[i] = vuzp1q_u8(vreinterpretq_u8_u16(left), vreinterpretq_u8_u16(right));
    }
#if ZAV_NATIVE_NEON
    const mask_indices* m = zav_opaque_pointer(&mask_k);
    auto look_up = [&](int v) { return lookup64(flags[0], flags[1], flags[2], flags[3], vld1q_u8(m->index[v])); };
    return interleaved_bitmask(look_up(0), look_up(1), look_up(2), look_up(3));
#else
    const uint8x16x4_t table = {{flags[0], flags[1], flags[2], flags[3]}};
    auto look_up = [&](int v) { return vqtbl4q_u8(table, vld1q_u8(mask_k.index[v])); };
    return zav_bitmask_u8x64(look_up(0), look_up(1), look_up(2), look_up(3));
#endif
}

}  // namespace

void tvk_encoder_forward_dct(int16_t* block, const uint16_t* reciprocals) {
    const simd_constants* k = zav_opaque_pointer(&simd_k);
    int16x8_t x[8], c[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) x[i] = vld1q_s16(block + 8 * i);
    transform_to_columns(x, c, k, vld1q_s16(column_k));
    transpose8x8(c);
    // Quantise: vqrdmulh is (c * reciprocal + 16384) >> 15 for reciprocals up to 32767.
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        const int16x8_t recip = vreinterpretq_s16_u16(vld1q_u16(reciprocals + 8 * i));
        vst1q_s16(block + 8 * i, vqrdmulhq_s16(c[i], recip));
    }
}

void tvk_forward_dct_blocks(int16_t (*blocks)[64], const uint8_t* list, int count,
                            const uint16_t* reciprocals_column_major, uint64_t* masks) {
    const simd_constants* k = zav_opaque_pointer(&simd_k);
    int16x8_t recip[8];
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) recip[j] = vreinterpretq_s16_u16(vld1q_u16(reciprocals_column_major + 8 * j));
    for (int i = 0; i < count; ++i) {
        int16_t* block = blocks[list[i]];
        int16x8_t x[8], c[8];
#pragma GCC unroll 8
        for (int r = 0; r < 8; ++r) x[r] = vld1q_s16(block + 8 * r);
        transform_to_columns(x, c, k, vld1q_s16(column_k));
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) {
            c[j] = vqrdmulhq_s16(c[j], recip[j]);
            vst1q_s16(block + 8 * j, c[j]);
        }
        masks[list[i]] = zigzag_mask_of_columns(c);
    }
}

void tvk_forward_dct_blocks_scalar(int16_t (*blocks)[64], const uint8_t* list, int count,
                                   const uint16_t* reciprocals_column_major, uint64_t* masks) {
    uint16_t reciprocals[64];
    for (int i = 0; i < 64; ++i) reciprocals[i] = reciprocals_column_major[tvk_column_major_index(i)];
    for (int i = 0; i < count; ++i) {
        int16_t* block = blocks[list[i]];
        tvk_forward_dct_scalar(block, reciprocals);
        int16_t raster[64];
        std::memcpy(raster, block, sizeof(raster));
        for (int k = 0; k < 64; ++k) block[tvk_column_major_index(k)] = raster[k];
        uint64_t mask = 0;
        for (int p = 1; p < 64; ++p) {
            if (raster[tvk_zigzag_scan[p]] != 0) mask |= uint64_t{1} << tvk_ac_mask_bit(p);
        }
        masks[list[i]] = mask;
    }
}

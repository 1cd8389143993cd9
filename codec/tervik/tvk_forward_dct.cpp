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

inline int16_t wrap16(int32_t v) { return static_cast<int16_t>(v); }
// (x * k) >> 15 with an arithmetic shift, as the vector forms' doubling high multiply.
inline int16_t mul_q15(int16_t x, int16_t k) { return wrap16((static_cast<int32_t>(x) * k) >> 15); }

}  // namespace

void tvk_forward_dct_scalar(int16_t* block, const uint16_t* reciprocals) {
    // Vertical pass, column by column; sums and differences wrap to 16 bits.
    for (int col = 0; col < 8; ++col) {
        int16_t* p = block + col;
        const int16_t x0 = p[0], x1 = p[8], x2 = p[16], x3 = p[24], x4 = p[32], x5 = p[40], x6 = p[48], x7 = p[56];
        const int16_t s07 = wrap16(x0 + x7), d07 = wrap16(x0 - x7);
        const int16_t s16 = wrap16(x1 + x6), d16 = wrap16(x1 - x6);
        const int16_t s25 = wrap16(x2 + x5), d25 = wrap16(x2 - x5);
        const int16_t s34 = wrap16(x3 + x4), d34 = wrap16(x3 - x4);
        const int16_t a = wrap16((static_cast<int32_t>(wrap16(d16 + d25)) * tvk_dct_cos_pi_4 + 16384) >> 15);
        const int16_t b = wrap16((static_cast<int32_t>(wrap16(d16 - d25)) * tvk_dct_cos_pi_4 + 16384) >> 15);
        const int16_t pp = wrap16(d07 + a), q = wrap16(d07 - a), r = wrap16(d34 + b), t = wrap16(d34 - b);
        const int16_t e0 = wrap16(s07 + s34), e1 = wrap16(s16 + s25);
        const int16_t e2 = wrap16(s07 - s34), e3 = wrap16(s16 - s25);
        p[0] = wrap16(e0 + e1);
        p[32] = wrap16(e0 - e1);
        p[16] = wrap16(wrap16(e2 + mul_q15(e3, tvk_dct_tan_2pi_16)) | 1);
        p[48] = wrap16(wrap16(mul_q15(e2, tvk_dct_tan_2pi_16) - e3) | 1);
        p[8] = wrap16(pp + mul_q15(r, tvk_dct_tan_pi_16));
        p[56] = wrap16(mul_q15(pp, tvk_dct_tan_pi_16) - r);
        p[40] = wrap16(wrap16(t + q) + mul_q15(q, tvk_dct_tan_3pi_16_minus_1));
        p[24] = wrap16(wrap16(q - t) - mul_q15(t, tvk_dct_tan_3pi_16_minus_1));
    }
    // Horizontal pass, row by row: bias + (sum >> 16), then >> 4. Adding bias << 16 before the shift by
    // 16 gives the same value; the sum including it stays below 2^31 for 11-bit samples.
    for (int row = 0; row < 8; ++row) {
        int16_t* y = block + 8 * row;
        int16_t out[8];
        for (int j = 0; j < 8; ++j) {
            int64_t sum = 0;
            for (int k = 0; k < 8; ++k) sum += static_cast<int64_t>(basis.m[row][j][k]) * y[k];
            out[j] = wrap16(static_cast<int32_t>(((sum >> 16) + row_bias(row, j)) >> 4));
        }
        for (int j = 0; j < 8; ++j) {
            const int32_t c = (static_cast<int32_t>(out[j]) * reciprocals[8 * row + j] + 16384) >> 15;
            y[j] = wrap16(c);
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

// The transform of one block of rows x[0..7], before quantisation, returned column by column: c[j]
// lane r is the coefficient of row r, column j.
[[gnu::always_inline]] inline void transform_to_columns(const int16x8_t* x, int16x8_t* c, const simd_constants* k) {
    // Vertical pass on all eight columns at once. vqrdmulh by k is (v * k + 16384) >> 15 and vqdmulh by k
    // is (v * k) >> 15, as in the plain form; neither saturates in this input range.
    const int16x8_t s07 = vaddq_s16(x[0], x[7]), d07 = vsubq_s16(x[0], x[7]);
    const int16x8_t s16 = vaddq_s16(x[1], x[6]), d16 = vsubq_s16(x[1], x[6]);
    const int16x8_t s25 = vaddq_s16(x[2], x[5]), d25 = vsubq_s16(x[2], x[5]);
    const int16x8_t s34 = vaddq_s16(x[3], x[4]), d34 = vsubq_s16(x[3], x[4]);
    // The vector form: SIMDe maps it to one x86 instruction.
    const int16x8_t half_sqrt2 = vdupq_n_s16(tvk_dct_cos_pi_4);
    const int16x8_t a = vqrdmulhq_s16(vaddq_s16(d16, d25), half_sqrt2);
    const int16x8_t b = vqrdmulhq_s16(vsubq_s16(d16, d25), half_sqrt2);
    const int16x8_t p = vaddq_s16(d07, a), q = vsubq_s16(d07, a);
    const int16x8_t r = vaddq_s16(d34, b), t = vsubq_s16(d34, b);
    const int16x8_t e0 = vaddq_s16(s07, s34), e1 = vaddq_s16(s16, s25);
    const int16x8_t e2 = vsubq_s16(s07, s34), e3 = vsubq_s16(s16, s25);
    const int16x8_t one = vdupq_n_s16(1);
    int16x8_t y[8];
    y[0] = vaddq_s16(e0, e1);
    y[4] = vsubq_s16(e0, e1);
    y[2] = vorrq_s16(vaddq_s16(e2, zav_vqdmulhq_n_s16(e3, tvk_dct_tan_2pi_16)), one);
    y[6] = vorrq_s16(vsubq_s16(zav_vqdmulhq_n_s16(e2, tvk_dct_tan_2pi_16), e3), one);
    y[1] = vaddq_s16(p, zav_vqdmulhq_n_s16(r, tvk_dct_tan_pi_16));
    y[7] = vsubq_s16(zav_vqdmulhq_n_s16(p, tvk_dct_tan_pi_16), r);
    y[5] = vaddq_s16(vaddq_s16(t, q), zav_vqdmulhq_n_s16(q, tvk_dct_tan_3pi_16_minus_1));
    y[3] = vsubq_s16(vsubq_s16(q, t), zav_vqdmulhq_n_s16(t, tvk_dct_tan_3pi_16_minus_1));

    // Horizontal pass with rows in lanes: after the transpose y[k] holds column k of every row.
    transpose8x8(y);
    // Butterflies in 16 bits (exact: |y_k +- y_7-k| <= 8 * 2047 * 2 for 11-bit samples). The products
    // are widened into 32-bit sums; every partial sum is the exact one modulo 2^32 and the whole sum
    // fits, so the order of the additions does not matter.
    int16x8_t even[4], odd[4];
#pragma GCC unroll 8
    for (int k = 0; k < 4; ++k) {
        even[k] = vaddq_s16(y[k], y[7 - k]);
        odd[k] = vsubq_s16(y[k], y[7 - k]);
    }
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
}

// Zig-zag mask from column-major flags: byte i of the four look-ups takes the flag of scan position
// 64 - i (bit i of the mask); byte 0 has no position and an index out of the table's range, which
// reads as 0.
struct mask_indices {
    uint8_t index[4][16];
};

constexpr mask_indices make_mask_indices() {
    mask_indices m{};
    m.index[0][0] = 0xFF;
    for (int i = 1; i < 64; ++i) m.index[i / 16][i % 16] = tvk_zigzag_scan_column_major[64 - i];
    return m;
}

alignas(16) constexpr mask_indices mask_k = make_mask_indices();

// Quantised coefficients, column-major, to their mask of nonzero AC scan positions.
[[gnu::always_inline]] inline uint64_t zigzag_mask_of_columns(const int16x8_t* q) {
    uint8x16x4_t flags;
#pragma GCC unroll 8
    for (int i = 0; i < 4; ++i) {
        // 0xFFFF per nonzero coefficient; keeping the low byte of each gives 0xFF or 0.
        const uint16x8_t left = vtstq_s16(q[2 * i], q[2 * i]), right = vtstq_s16(q[2 * i + 1], q[2 * i + 1]);
        flags.val[i] = vuzp1q_u8(vreinterpretq_u8_u16(left), vreinterpretq_u8_u16(right));
    }
    const uint64_t bits =
        zav_bitmask_u8x64(vqtbl4q_u8(flags, vld1q_u8(mask_k.index[0])), vqtbl4q_u8(flags, vld1q_u8(mask_k.index[1])),
                          vqtbl4q_u8(flags, vld1q_u8(mask_k.index[2])), vqtbl4q_u8(flags, vld1q_u8(mask_k.index[3])));
    return bits;
}

}  // namespace

void tvk_encoder_forward_dct(int16_t* block, const uint16_t* reciprocals) {
    const simd_constants* k = zav_opaque_pointer(&simd_k);
    int16x8_t x[8], c[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) x[i] = vld1q_s16(block + 8 * i);
    transform_to_columns(x, c, k);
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
        transform_to_columns(x, c, k);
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
            if (raster[tvk_zigzag_scan[p]] != 0) mask |= uint64_t{1} << (64 - p);
        }
        masks[list[i]] = mask;
    }
}

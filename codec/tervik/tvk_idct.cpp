#include "codec/tervik/tvk_idct.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "codec/tervik/tvk_dct_constants.h"
#include "kernels/neon.h"

namespace {

// The rounder of each row; the row tables are the row classes of tvk_dct_constants.h.
constexpr int32_t rounders[8] = {65536, 3597, 2260, 1203, 0, 120, 512, 512};

// Column constants in Q15: tan(pi/16), tan(2pi/16), tan(3pi/16) - 1, cos(pi/4) / 2.
constexpr int16_t t1 = tvk_dct_tan_pi_16;
constexpr int16_t t2 = tvk_dct_tan_2pi_16;
constexpr int16_t t3 = tvk_dct_tan_3pi_16_minus_1;
constexpr int16_t half_cos4 = tvk_dct_half_cos_pi_4;

// The row pass per table as lane constants: E (outputs 0..3 before the odd part) from x0, x2, x4, x6
// and O from x1, x3, x5, x7; outputs 0..3 are E + O, outputs 7..4 are E - O. Each entry holds the
// constants of two inputs interleaved by output: {k_i[0], k_i'[0], k_i[1], k_i'[1], ...}.
struct row_constants {
    int16_t even02[8];  // inputs x0, x2
    int16_t even46[8];  // x4, x6
    int16_t odd13[8];   // x1, x3
    int16_t odd57[8];   // x5, x7
};
// Inputs 2i (even) and 2i + 1 (odd) reach output j < 4 through M_r[2i][j] and M_r[2i + 1][j].
constexpr row_constants make_constants(int row_class) {
    row_constants r{};
    for (int j = 0; j < 4; ++j) {
        const auto m = [&](int input) { return static_cast<int16_t>(tvk_dct_basis(row_class, input, j)); };
        r.even02[2 * j] = m(0);
        r.even02[2 * j + 1] = m(2);
        r.even46[2 * j] = m(4);
        r.even46[2 * j + 1] = m(6);
        r.odd13[2 * j] = m(1);
        r.odd13[2 * j + 1] = m(3);
        r.odd57[2 * j] = m(5);
        r.odd57[2 * j + 1] = m(7);
    }
    return r;
}
alignas(16) constexpr row_constants constants[4] = {make_constants(0), make_constants(1), make_constants(2),
                                                    make_constants(3)};

#if ZAV_NATIVE_NEON
// The same constants for the by-element long multiplies of AArch64 (SMLAL on the low half of a vector,
// SMLAL2 on the high half): per row class four vectors, {x0 | x2}, {x4 | x6}, {x1 | x3}, {x5 | x7},
// each half the constants of one input for outputs 0..3, so one four-register load fetches a class.
struct row_constant_halves {
    int16_t v[4][8];
};
constexpr row_constant_halves make_halves(int row_class) {
    row_constant_halves h{};
    constexpr int inputs[4][2] = {{0, 2}, {4, 6}, {1, 3}, {5, 7}};
    for (int q = 0; q < 4; ++q) {
        for (int j = 0; j < 4; ++j) {
            h.v[q][j] = static_cast<int16_t>(tvk_dct_basis(row_class, inputs[q][0], j));
            h.v[q][4 + j] = static_cast<int16_t>(tvk_dct_basis(row_class, inputs[q][1], j));
        }
    }
    return h;
}
alignas(16) constexpr row_constant_halves constant_halves[4] = {make_halves(0), make_halves(1), make_halves(2),
                                                                make_halves(3)};
#endif

inline int16_t saturate16(int64_t v) { return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767)); }

// Dequantised input: (c * d) >> 4 with the product taken modulo 2^16.
inline int16_t dequantise(int16_t c, int16_t d) { return static_cast<int16_t>(tvk_wrap16(c * d) >> 4); }

// ---- plain forms ----

void row_pass_c(const int16_t* coef, const int16_t* dq, int r, int16_t* y) {
    const tvk_dct_row_magnitudes& t = tvk_dct_row_classes[tvk_dct_row_class[r]];
    int32_t x[8];
    for (int j = 0; j < 8; ++j) x[j] = dequantise(coef[8 * r + j], dq[8 * r + j]);
    const int32_t R = rounders[r];
    const int32_t e[4] = {
        R + t.a * x[0] + t.b * x[2] + t.a * x[4] + t.c * x[6], R + t.a * x[0] + t.c * x[2] - t.a * x[4] - t.b * x[6],
        R + t.a * x[0] - t.c * x[2] - t.a * x[4] + t.b * x[6], R + t.a * x[0] - t.b * x[2] + t.a * x[4] - t.c * x[6]};
    const int32_t o[4] = {
        t.d * x[1] + t.e * x[3] + t.f * x[5] + t.g * x[7], t.e * x[1] - t.g * x[3] - t.d * x[5] - t.f * x[7],
        t.f * x[1] - t.d * x[3] + t.g * x[5] + t.e * x[7], t.g * x[1] - t.f * x[3] + t.e * x[5] - t.d * x[7]};
    for (int j = 0; j < 4; ++j) {
        y[j] = saturate16((e[j] + o[j]) >> 11);
        y[7 - j] = saturate16((e[j] - o[j]) >> 11);
    }
}

// Saturating doubling multiply high, as SQDMULH: (2 x k) >> 16 = (x k) >> 15, which exceeds the int16
// range only for x = k = -32768. (Kept in 32-bit arithmetic: GCC 12 vectorises a 64-bit form of this
// loop wrongly at -O2.)
inline int16_t mulhi(int16_t x, int16_t k) {
    const int32_t p = (x * k) >> 15;
    return static_cast<int16_t>(p > 32767 ? 32767 : p);
}

void columns_c(const int16_t* block, uint16_t mask, const int16_t* dq, int16_t* z) {
    int16_t y[64];
    for (int r = 0; r < 8; ++r) {
        if ((mask >> r) & 1) {
            row_pass_c(block, dq, r, y + 8 * r);
        } else {
            // An empty row: the rounder alone (row 0 adds its DC), exactly what the full pass gives.
            const int16_t v = r == 0 ? tvk_wrap16(8 * dequantise(block[0], dq[0]) + 32) : tvk_wrap16(rounders[r] >> 11);
            std::fill(y + 8 * r, y + 8 * r + 8, v);
        }
    }
    for (int j = 0; j < 8; ++j) {
        const int16_t y0 = y[j], y1 = y[8 + j], y2 = y[16 + j], y3 = y[24 + j];
        const int16_t y4 = y[32 + j], y5 = y[40 + j], y6 = y[48 + j], y7 = y[56 + j];
        const int16_t tp17 = tvk_wrap16(y1 + mulhi(y7, t1));
        const int16_t tm17 = tvk_wrap16(mulhi(y1, t1) - y7);
        const int16_t tp35 = tvk_wrap16(y3 + y5 + mulhi(y5, t3));
        const int16_t tm35 = tvk_wrap16(y3 + mulhi(y3, t3) - y5);
        const int16_t q0 = tvk_wrap16(tp17 + tp35);
        const int16_t q3 = tvk_wrap16(tm17 - tm35);
        const int16_t u = tvk_wrap16(tp17 - tp35);
        const int16_t w = tvk_wrap16(tm17 + tm35);
        const int16_t q1 = tvk_wrap16(2 * mulhi(tvk_wrap16(u + w), half_cos4));
        const int16_t q2 = tvk_wrap16(2 * mulhi(tvk_wrap16(u - w), half_cos4));
        const int16_t tp26 = tvk_wrap16(y2 + mulhi(y6, t2));
        const int16_t tm26 = tvk_wrap16(mulhi(y2, t2) - y6);
        const int16_t p0 = tvk_wrap16(y0 + y4 + tp26);
        const int16_t p3 = tvk_wrap16(y0 + y4 - tp26);
        const int16_t p1 = tvk_wrap16(y0 - y4 + tm26);
        const int16_t p2 = tvk_wrap16(y0 - y4 - tm26);
        z[j] = tvk_wrap16(p0 + q0);
        z[8 + j] = tvk_wrap16(p1 + q1);
        z[16 + j] = tvk_wrap16(p2 + q2);
        z[24 + j] = tvk_wrap16(p3 + q3);
        z[32 + j] = tvk_wrap16(p3 - q3);
        z[40 + j] = tvk_wrap16(p2 - q2);
        z[48 + j] = tvk_wrap16(p1 - q1);
        z[56 + j] = tvk_wrap16(p0 - q0);
    }
}

// ---- Advanced SIMD forms ----

#if ZAV_NATIVE_NEON
using row_tables_t = row_constant_halves;
inline const row_tables_t* row_tables_for_simd() { return zav_opaque_pointer(constant_halves); }
#else
using row_tables_t = row_constants;
inline const row_tables_t* row_tables_for_simd() { return zav_opaque_pointer(constants); }
#endif

[[gnu::always_inline]] inline int16x8_t row_pass_simd(const int16_t* coef, const int16_t* dq, int r,
                                                      const row_tables_t* row_tables) {
    const int16x8_t x = vshrq_n_s16(vmulq_s16(vld1q_s16(coef + 8 * r), vld1q_s16(dq + 8 * r)), 4);
#if ZAV_NATIVE_NEON
    const int16x8x4_t k = vld1q_s16_x4(row_tables[tvk_dct_row_class[r]].v[0]);
    int32x4_t e = rounders[r] == 0 ? vmull_laneq_s16(vget_low_s16(k.val[0]), x, 0)
                                   : vmlal_laneq_s16(vdupq_n_s32(rounders[r]), vget_low_s16(k.val[0]), x, 0);
    e = vmlal_high_laneq_s16(e, k.val[0], x, 2);
    e = vmlal_laneq_s16(e, vget_low_s16(k.val[1]), x, 4);
    e = vmlal_high_laneq_s16(e, k.val[1], x, 6);
    int32x4_t o = vmull_laneq_s16(vget_low_s16(k.val[2]), x, 1);
    o = vmlal_high_laneq_s16(o, k.val[2], x, 3);
    o = vmlal_laneq_s16(o, vget_low_s16(k.val[3]), x, 5);
    o = vmlal_high_laneq_s16(o, k.val[3], x, 7);
#else
    const row_constants& c = row_tables[tvk_dct_row_class[r]];
    int32x4_t e = vdupq_n_s32(rounders[r]);
    e = zav_vmlal_lane_pair_s16<0, 2>(e, c.even02, x);
    e = zav_vmlal_lane_pair_s16<4, 6>(e, c.even46, x);
    int32x4_t o = zav_vmull_lane_pair_s16<1, 3>(c.odd13, x);
    o = zav_vmlal_lane_pair_s16<5, 7>(o, c.odd57, x);
#endif
    const int16x4_t first = vqshrn_n_s32(vaddq_s32(e, o), 11);
    const int16x4_t last = vrev64_s16(vqshrn_n_s32(vsubq_s32(e, o), 11));  // outputs 7, 6, 5, 4 reversed
    return vcombine_s16(first, last);
}

struct rows8 {
    int16x8_t v[8];
};

[[gnu::always_inline]] inline rows8 columns_simd(const int16_t* block, uint16_t mask, const int16_t* dq) {
    const row_tables_t* row_tables = row_tables_for_simd();
    rows8 y;
    if (mask & 1) {
        y.v[0] = row_pass_simd(block, dq, 0, row_tables);
    } else {
        y.v[0] = vdupq_n_s16(tvk_wrap16(8 * dequantise(block[0], dq[0]) + 32));
    }
#pragma GCC unroll 8
    for (int r = 1; r < 8; ++r) {
        y.v[r] = (mask >> r) & 1 ? row_pass_simd(block, dq, r, row_tables)
                                 : vdupq_n_s16(static_cast<int16_t>(rounders[r] >> 11));
    }
    // M(x, k) through the constant high multiply: exact, as every |k| is below 16384.
    // Rows 3..7 empty (most blocks): they hold 0, and M(0, k) = 0 drops half of the products.
    const bool upper_rows_only = (mask & 0xF8) == 0;
    int16x8_t q0, q3, u, w;
    if (upper_rows_only) {
        const int16x8_t m17 = zav_vqdmulhq_n_s16(y.v[1], t1);
        q0 = y.v[1];
        q3 = m17;
        u = y.v[1];
        w = m17;
    } else {
        const int16x8_t tp17 = vaddq_s16(y.v[1], zav_vqdmulhq_n_s16(y.v[7], t1));
        const int16x8_t tm17 = vsubq_s16(zav_vqdmulhq_n_s16(y.v[1], t1), y.v[7]);
        const int16x8_t tp35 = vaddq_s16(vaddq_s16(y.v[3], y.v[5]), zav_vqdmulhq_n_s16(y.v[5], t3));
        const int16x8_t tm35 = vsubq_s16(vaddq_s16(y.v[3], zav_vqdmulhq_n_s16(y.v[3], t3)), y.v[5]);
        q0 = vaddq_s16(tp17, tp35);
        q3 = vsubq_s16(tm17, tm35);
        u = vsubq_s16(tp17, tp35);
        w = vaddq_s16(tm17, tm35);
    }
    const int16x8_t m1 = zav_vqdmulhq_n_s16(vaddq_s16(u, w), half_cos4);
    const int16x8_t m2 = zav_vqdmulhq_n_s16(vsubq_s16(u, w), half_cos4);
    const int16x8_t q1 = vaddq_s16(m1, m1);
    const int16x8_t q2 = vaddq_s16(m2, m2);
    const int16x8_t m26 = zav_vqdmulhq_n_s16(y.v[2], t2);
    const int16x8_t tp26 = upper_rows_only ? y.v[2] : vaddq_s16(y.v[2], zav_vqdmulhq_n_s16(y.v[6], t2));
    const int16x8_t tm26 = upper_rows_only ? m26 : vsubq_s16(m26, y.v[6]);
    const int16x8_t s04 = upper_rows_only ? y.v[0] : vaddq_s16(y.v[0], y.v[4]);
    const int16x8_t d04 = upper_rows_only ? y.v[0] : vsubq_s16(y.v[0], y.v[4]);
    const int16x8_t p0 = vaddq_s16(s04, tp26);
    const int16x8_t p3 = vsubq_s16(s04, tp26);
    const int16x8_t p1 = vaddq_s16(d04, tm26);
    const int16x8_t p2 = vsubq_s16(d04, tm26);
    rows8 z;
    z.v[0] = vaddq_s16(p0, q0);
    z.v[1] = vaddq_s16(p1, q1);
    z.v[2] = vaddq_s16(p2, q2);
    z.v[3] = vaddq_s16(p3, q3);
    z.v[4] = vsubq_s16(p3, q3);
    z.v[5] = vsubq_s16(p2, q2);
    z.v[6] = vsubq_s16(p1, q1);
    z.v[7] = vsubq_s16(p0, q0);
    return z;
}

[[gnu::always_inline]] inline void store_8bit(int16_t* block, const rows8& z) {
    uint8_t* out = reinterpret_cast<uint8_t*>(block);
#pragma GCC unroll 4
    for (int g = 0; g < 4; ++g) {
        vst1q_u8(out + 32 * g, vcombine_u8(vqshrun_n_s16(z.v[2 * g], 6), vqshrun_n_s16(z.v[2 * g + 1], 6)));
    }
}

[[gnu::always_inline]] inline void store_16bit(int16_t* block, const rows8& z) {
#if ZAV_NATIVE_NEON
    // clamp(z >> 3, 0, 2047) as (z << 2, saturated to 0..65535) >> 5: negatives give 0, z >= 16384
    // (where z >> 3 passes 2047) saturates to 65535 >> 5 = 2047, and otherwise (4z) >> 5 = z >> 3.
#pragma GCC unroll 8
    for (int r = 0; r < 8; ++r)
        vst1q_u16(reinterpret_cast<uint16_t*>(block + 8 * r), vshrq_n_u16(vqshluq_n_s16(z.v[r], 2), 5));
#else
    const int16x8_t zero = vdupq_n_s16(0), top = vdupq_n_s16(2047);
#pragma GCC unroll 8
    for (int r = 0; r < 8; ++r) vst1q_s16(block + 8 * r, vminq_s16(vmaxq_s16(vshrq_n_s16(z.v[r], 3), zero), top));
#endif
}

inline int clamp_dc(int dc) { return std::clamp(dc, 0, 2047); }

}  // namespace

void tvk_idct_columns_c(const int16_t* block, uint16_t row_mask, const int16_t* dequant, int16_t* z) {
    columns_c(block, row_mask, dequant, z);
}

void tvk_idct_columns(const int16_t* block, uint16_t row_mask, const int16_t* dequant, int16_t* z) {
    const rows8 r = columns_simd(block, row_mask, dequant);
    for (int i = 0; i < 8; ++i) vst1q_s16(z + 8 * i, r.v[i]);
}

void tvk_idct_8bit_c(int16_t* block, uint16_t row_mask, const int16_t* dequant) {
    int16_t z[64];
    columns_c(block, row_mask, dequant, z);
    uint8_t* out = reinterpret_cast<uint8_t*>(block);
    for (int r = 0; r < 8; ++r) {
        for (int j = 0; j < 8; ++j) {
            out[tvk_idct_8bit_row_offset(r) + j] = static_cast<uint8_t>(std::clamp(z[8 * r + j] >> 6, 0, 255));
        }
    }
}

void tvk_idct_16bit_c(int16_t* block, uint16_t row_mask, const int16_t* dequant) {
    int16_t z[64];
    columns_c(block, row_mask, dequant, z);
    for (int i = 0; i < 64; ++i) block[i] = static_cast<int16_t>(std::clamp(z[i] >> 3, 0, 2047));
}

void tvk_idct_8bit(int16_t* block, uint16_t row_mask, const int16_t* dequant) {
    store_8bit(block, columns_simd(block, row_mask, dequant));
}

void tvk_idct_16bit(int16_t* block, uint16_t row_mask, const int16_t* dequant) {
    store_16bit(block, columns_simd(block, row_mask, dequant));
}

// The list forms with the transform inlined: no call per block.
void tvk_idct_8bit_list(int count, int16_t* const* blocks, const uint16_t* row_masks, const int16_t* dequant) {
    for (int i = 0; i < count; ++i) store_8bit(blocks[i], columns_simd(blocks[i], row_masks[i], dequant));
}

void tvk_idct_8bit_list_c(int count, int16_t* const* blocks, const uint16_t* row_masks, const int16_t* dequant) {
    for (int i = 0; i < count; ++i) tvk_idct_8bit_c(blocks[i], row_masks[i], dequant);
}

void tvk_idct_16bit_list(int count, int16_t* const* blocks, const uint16_t* row_masks, const int16_t* dequant) {
    for (int i = 0; i < count; ++i) store_16bit(blocks[i], columns_simd(blocks[i], row_masks[i], dequant));
}

void tvk_idct_16bit_list_c(int count, int16_t* const* blocks, const uint16_t* row_masks, const int16_t* dequant) {
    for (int i = 0; i < count; ++i) tvk_idct_16bit_c(blocks[i], row_masks[i], dequant);
}

void tvk_idct_dc_only_8bit_c(int16_t* block, int dc) {
    uint8_t* out = reinterpret_cast<uint8_t*>(block);
    const uint8_t v = static_cast<uint8_t>(clamp_dc(dc) >> 3);
    for (int g = 0; g < 4; ++g) std::memset(out + 32 * g, v, 16);
}

void tvk_idct_dc_only_16bit_c(int16_t* block, int dc) {
    std::fill(block, block + 64, static_cast<int16_t>(clamp_dc(dc)));
}

void tvk_idct_dc_only_8bit(int16_t* block, int dc) {
    uint8_t* out = reinterpret_cast<uint8_t*>(block);
    const uint8x16_t v = vdupq_n_u8(static_cast<uint8_t>(clamp_dc(dc) >> 3));
    for (int g = 0; g < 4; ++g) vst1q_u8(out + 32 * g, v);
}

void tvk_idct_dc_only_16bit(int16_t* block, int dc) {
    const int16x8_t v = vdupq_n_s16(static_cast<int16_t>(clamp_dc(dc)));
    for (int r = 0; r < 8; ++r) vst1q_s16(block + 8 * r, v);
}

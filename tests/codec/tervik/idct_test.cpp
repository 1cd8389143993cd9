#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "codec/tervik/tvk_code_tables.h"
#include "codec/tervik/tvk_idct.h"
#include "tests/support/emulation.h"

namespace {

struct alignas(16) block_t {
    int16_t v[64];
};

// Reconstruction factors of a quality, as the decoder builds them.
block_t dequant_for(int quality) {
    block_t d{};
    d.v[0] = 16;
    for (int k = 1; k < 64; ++k) d.v[k] = static_cast<int16_t>((100 - quality) * tvk_intra_quant_matrix[k]);
    return d;
}

uint16_t mask_of(const block_t& b) {
    uint16_t mask = 0;
    for (int k = 1; k < 64; ++k) {
        if (b.v[k] != 0) mask |= static_cast<uint16_t>(1u << (k / 8));
    }
    return mask;
}

const uint8_t* block_bytes(const block_t& b) { return reinterpret_cast<const uint8_t*>(b.v); }

TEST(TvkIdct, DcAloneThroughTransformAndFill) {
    const block_t dq = dequant_for(90);
    for (auto transform : {tvk_idct_16bit, tvk_idct_16bit_c}) {
        block_t b{};
        b.v[0] = 1024;
        transform(b.v, 0, dq.v);
        for (int r = 0; r < 8; ++r) {
            for (int j = 0; j < 8; ++j) EXPECT_EQ(r == 3 || r == 4 ? 1027 : 1028, b.v[8 * r + j]) << r << "," << j;
        }
    }
    for (auto transform : {tvk_idct_8bit, tvk_idct_8bit_c}) {
        block_t b{};
        b.v[0] = 1024;
        transform(b.v, 0, dq.v);
        for (int r = 0; r < 8; ++r) {
            for (int j = 0; j < 8; ++j) EXPECT_EQ(128, block_bytes(b)[tvk_idct_8bit_row_offset(r) + j]);
        }
    }
    for (auto fill : {tvk_idct_dc_only_8bit, tvk_idct_dc_only_8bit_c}) {
        block_t b{};
        fill(b.v, 1024);
        for (int r = 0; r < 8; ++r) {
            for (int j = 0; j < 8; ++j) EXPECT_EQ(128, block_bytes(b)[tvk_idct_8bit_row_offset(r) + j]);
        }
    }
    for (auto fill : {tvk_idct_dc_only_16bit, tvk_idct_dc_only_16bit_c}) {
        block_t b{};
        fill(b.v, 1024);
        for (int16_t v : b.v) EXPECT_EQ(1024, v);
    }
}

// The 8-bit result keeps two rows per 16-byte group: rows 0..7 at 0, 8, 32, 40, 64, 72, 96, 104.
TEST(TvkIdct, EightBitRowLayout) {
    const int offsets[8] = {0, 8, 32, 40, 64, 72, 96, 104};
    for (int r = 0; r < 8; ++r) EXPECT_EQ(offsets[r], tvk_idct_8bit_row_offset(r));
    // A vertical ramp: a single coefficient in column 0 of row 1 makes row values fall from top to
    // bottom, so each row must land at its own offset.
    const block_t dq = dequant_for(90);
    block_t b{}, z{};
    b.v[0] = 1024;
    b.v[8] = 40;
    tvk_idct_columns_c(b.v, mask_of(b), dq.v, z.v);
    tvk_idct_8bit(b.v, mask_of(b), dq.v);
    for (int r = 0; r < 8; ++r) {
        EXPECT_EQ(std::clamp(z.v[8 * r] >> 6, 0, 255), block_bytes(b)[offsets[r]]) << r;
        if (r > 0) {
            EXPECT_LT(block_bytes(b)[offsets[r]], block_bytes(b)[offsets[r - 1]]) << r;
        }
    }
}

// Skipping a row whose mask bit is clear gives exactly what computing it would: an only coefficient at
// raster position 1 leaves rows 1..7 at their rounders (1, 1, 0, 0, 0, 0, 0).
TEST(TvkIdct, EmptyRowShortcutsEqualFullRows) {
    std::mt19937 rng(7);
    const block_t dq = dequant_for(80);
    for (int n = 0; n < 500; ++n) {
        block_t b{};
        b.v[0] = static_cast<int16_t>(rng() % 2048);
        const int coefficients = n == 0 ? 1 : static_cast<int>(rng() % 6);
        for (int i = 0; i < coefficients; ++i) {
            const int k = n == 0 ? 1 : 1 + static_cast<int>(rng() % 63);
            b.v[k] = static_cast<int16_t>(static_cast<int>(rng() % 81) - 40);
        }
        for (auto columns : {tvk_idct_columns, tvk_idct_columns_c}) {
            block_t skipped{}, full{};
            columns(b.v, mask_of(b), dq.v, skipped.v);
            columns(b.v, 0xFF, dq.v, full.v);
            ASSERT_EQ(0, std::memcmp(skipped.v, full.v, sizeof(full.v))) << n;
        }
    }
}

// Random blocks, extremes included: coefficients over the whole 16-bit range, reconstruction factors of
// every quality byte (negative ones from skip-block qualities above 100), masks that do and do not
// match the content. The Advanced SIMD forms equal their plain twins exactly.
TEST(TvkIdct, SimdEqualsPlain) {
    std::mt19937 rng(11);
    const int rounds = zav::testing::under_emulation() ? 4000 : 20000;
    for (int n = 0; n < rounds; ++n) {
        block_t b{}, dq = dequant_for(static_cast<int>(rng() % 106) + 50);
        const int kind = n % 5;
        for (int k = 0; k < 64; ++k) {
            switch (kind) {
                case 0: b.v[k] = static_cast<int16_t>(rng()); break;                                  // anything
                case 1: b.v[k] = static_cast<int16_t>(static_cast<int>(rng() % 4096) - 2048); break;  // escapes
                case 2: b.v[k] = (rng() & 1) ? 32767 : -32768; break;                                 // extremes
                case 3: b.v[k] = rng() % 8 == 0 ? static_cast<int16_t>(static_cast<int>(rng() % 81) - 40) : 0; break;
                default: b.v[k] = static_cast<int16_t>(static_cast<int>(rng() % 11) - 5); break;
            }
        }
        if (kind == 2) {
            for (int16_t& d : dq.v) d = (rng() & 1) ? 32767 : -32768;
        }
        b.v[0] = kind == 3 ? static_cast<int16_t>(rng() % 2048) : b.v[0];
        const uint16_t mask = n % 3 == 0 ? static_cast<uint16_t>(rng()) : mask_of(b);
        block_t z1{}, z2{};
        tvk_idct_columns(b.v, mask, dq.v, z1.v);
        tvk_idct_columns_c(b.v, mask, dq.v, z2.v);
        ASSERT_EQ(0, std::memcmp(z1.v, z2.v, sizeof(z1.v))) << n;
        block_t a = b, c = b;
        tvk_idct_8bit(a.v, mask, dq.v);
        tvk_idct_8bit_c(c.v, mask, dq.v);
        for (int r = 0; r < 8; ++r) {
            ASSERT_EQ(0, std::memcmp(block_bytes(a) + tvk_idct_8bit_row_offset(r),
                                     block_bytes(c) + tvk_idct_8bit_row_offset(r), 8))
                << n;
        }
        a = b;
        c = b;
        tvk_idct_16bit(a.v, mask, dq.v);
        tvk_idct_16bit_c(c.v, mask, dq.v);
        ASSERT_EQ(0, std::memcmp(a.v, c.v, sizeof(a.v))) << n;
        for (int16_t v : a.v) ASSERT_TRUE(v >= 0 && v <= 2047);
    }
    // DC fills over and beyond the sample range.
    for (int dc : {-40000, -32768, -1, 0, 7, 8, 1024, 2047, 2048, 4095, 32767, 40000}) {
        block_t a{}, c{};
        tvk_idct_dc_only_8bit(a.v, dc);
        tvk_idct_dc_only_8bit_c(c.v, dc);
        EXPECT_EQ(0, std::memcmp(a.v, c.v, sizeof(a.v))) << dc;
        tvk_idct_dc_only_16bit(a.v, dc);
        tvk_idct_dc_only_16bit_c(c.v, dc);
        EXPECT_EQ(0, std::memcmp(a.v, c.v, sizeof(a.v))) << dc;
        EXPECT_EQ(std::clamp(dc, 0, 2047), a.v[63]);
    }
}

// The list forms (a macroblock's queue, the transform inlined in the SIMD ones) give what the plain
// single-block forms give, for lists of 1 to 16 blocks with masks of every kind.
TEST(TvkIdct, ListsEqualSingleBlocks) {
    std::mt19937 rng(29);
    for (int n = 0; n < 200; ++n) {
        const block_t dq = dequant_for(static_cast<int>(rng() % 51) + 50);
        const int count = 1 + static_cast<int>(rng() % 16);
        block_t in[16], listed[16], single[16];
        int16_t* pointers[16];
        uint16_t masks[16];
        for (int i = 0; i < count; ++i) {
            for (int16_t& v : in[i].v)
                v = rng() % 4 == 0 ? static_cast<int16_t>(static_cast<int>(rng() % 201) - 100) : 0;
            masks[i] = i % 3 == 0 ? static_cast<uint16_t>(rng()) : mask_of(in[i]);
        }
        for (bool sixteen : {false, true}) {
            for (int i = 0; i < count; ++i) {
                listed[i] = single[i] = in[i];
                pointers[i] = listed[i].v;
                (sixteen ? tvk_idct_16bit_c : tvk_idct_8bit_c)(single[i].v, masks[i], dq.v);
            }
            (sixteen ? tvk_idct_16bit_list : tvk_idct_8bit_list)(count, pointers, masks, dq.v);
            for (int i = 0; i < count; ++i) {
                for (int r = 0; r < 8; ++r) {
                    const int at = sixteen ? 16 * r : tvk_idct_8bit_row_offset(r);
                    ASSERT_EQ(0,
                              std::memcmp(block_bytes(listed[i]) + at, block_bytes(single[i]) + at, sixteen ? 16 : 8))
                        << n << " block " << i << " row " << r;
                }
            }
        }
    }
}

// The transform inverts an exact DCT of an 8-bit block: coefficients of the orthonormal DCT of the
// samples (8-bit scale, the DC raised by the 11-bit offset), rounded and passed with factors 16,
// come back within one level at 8 bits.
TEST(TvkIdct, InvertsAnExactTransform) {
    std::mt19937 rng(3);
    block_t unity{};
    for (int16_t& d : unity.v) d = 16;
    int worst = 0;
    for (int n = 0; n < 300; ++n) {
        int samples[64];
        const int base = static_cast<int>(rng() % 200) + 20;
        for (int& s : samples) s = std::clamp(base + static_cast<int>(rng() % 41) - 20, 0, 255);
        block_t b{};
        for (int v = 0; v < 8; ++v) {
            for (int u = 0; u < 8; ++u) {
                double sum = 0;
                for (int y = 0; y < 8; ++y) {
                    for (int x = 0; x < 8; ++x) {
                        sum += samples[8 * y + x] * std::cos((2 * x + 1) * u * M_PI / 16) *
                               std::cos((2 * y + 1) * v * M_PI / 16);
                    }
                }
                const double cu = u == 0 ? std::sqrt(0.125) : 0.5, cv = v == 0 ? std::sqrt(0.125) : 0.5;
                b.v[8 * v + u] = static_cast<int16_t>(std::lround(cu * cv * sum));
            }
        }
        tvk_idct_8bit(b.v, mask_of(b), unity.v);
        for (int r = 0; r < 8; ++r) {
            for (int j = 0; j < 8; ++j) {
                worst = std::max(worst, std::abs(block_bytes(b)[tvk_idct_8bit_row_offset(r) + j] - samples[8 * r + j]));
            }
        }
    }
    EXPECT_LE(worst, 1);
}

}  // namespace

// How the planar conversions read their sources: one reader per source layout, each giving the luma of a
// run of pixel pairs and the chroma sample that the pairs share, in the form its writers take.
//
// A reader addresses luma by a row pointer and a pixel index, chroma by the current rows of the two
// chroma planes (`c[0]` and `c[1]`; interleaved layouts use `c[0]` only) and a chroma index. The vector
// forms take 16 chroma samples and the 32 pixels that use them (the even and the odd pixels apart) from
// chroma index i on. Every reader reads bytes, never wider words, so a 16-bit plane may lie at any address;
// words are little-endian.
#pragma once

#include <cstdint>

#include "kernels/neon.h"
#include "kernels/planar/deep_colour_arithmetic.h"

namespace zav::kernels::planar {

template <typename T>
struct chroma_sample {
    T u, v;
};

// 16 chroma samples, and the luma of the 32 pixels that take them.
struct chroma_x16 {
    uint8x16_t u, v;
};
struct luma_x32 {
    uint8x16_t even, odd;
};

inline uint16_t load_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Bits 2 to 9 of a word given as its low and high byte: (X >> 2) & 0xFF.
inline uint8x16_t bits_2_to_9(uint8x16_t lo, uint8x16_t hi) { return vorrq_u8(vshrq_n_u8(lo, 2), vshlq_n_u8(hi, 6)); }
inline uint8_t bits_2_to_9(uint16_t x) { return static_cast<uint8_t>(x >> 2); }

// X >> 2 of 16 words given as their low and high bytes.
inline wide_x16 shift_right_2(uint8x16_t lo, uint8x16_t hi) {
    return {vaddw_u8(vshll_n_u8(vget_low_u8(hi), 6), vshr_n_u8(vget_low_u8(lo), 2)),
            vaddw_u8(vshll_n_u8(vget_high_u8(hi), 6), vshr_n_u8(vget_high_u8(lo), 2))};
}

// NV12: 8-bit luma; chroma as U, V byte pairs.
struct nv12_samples {
    using sample = uint8_t;
    static luma_x32 luma_x32_at(const uint8_t* row, int64_t i) {
        const uint8x16x2_t t = zav_vld2q_u8(row + 2 * i);
        return {t.val[0], t.val[1]};
    }
    static chroma_x16 chroma_x16_at(const uint8_t* const* c, int64_t i) {
        const uint8x16x2_t t = zav_vld2q_u8(c[0] + 2 * i);
        return {t.val[0], t.val[1]};
    }
    static sample luma(const uint8_t* row, int64_t x) { return row[x]; }
    static chroma_sample<sample> chroma(const uint8_t* const* c, int64_t i) { return {c[0][2 * i], c[0][2 * i + 1]}; }
};

// Planar 8-bit: luma, then separate U and V planes.
struct planar8_samples {
    using sample = uint8_t;
    static luma_x32 luma_x32_at(const uint8_t* row, int64_t i) { return nv12_samples::luma_x32_at(row, i); }
    static chroma_x16 chroma_x16_at(const uint8_t* const* c, int64_t i) {
        return {vld1q_u8(c[0] + i), vld1q_u8(c[1] + i)};
    }
    static sample luma(const uint8_t* row, int64_t x) { return row[x]; }
    static chroma_sample<sample> chroma(const uint8_t* const* c, int64_t i) { return {c[0][i], c[1][i]}; }
};

// P016: 16-bit words reduced to their high byte; chroma as Cb, Cr word pairs.
struct p016_samples {
    using sample = uint8_t;
    static luma_x32 luma_x32_at(const uint8_t* row, int64_t i) {
        const uint8x16x4_t t = zav_vld4q_u8(row + 4 * i);  // even low, even high, odd low, odd high
        return {t.val[1], t.val[3]};
    }
    static chroma_x16 chroma_x16_at(const uint8_t* const* c, int64_t i) {
        const uint8x16x4_t t = zav_vld4q_u8(c[0] + 4 * i);  // Cb low, Cb high, Cr low, Cr high
        return {t.val[1], t.val[3]};
    }
    static sample luma(const uint8_t* row, int64_t x) { return row[2 * x + 1]; }
    static chroma_sample<sample> chroma(const uint8_t* const* c, int64_t i) {
        return {c[0][4 * i + 1], c[0][4 * i + 3]};
    }
};

// Planar 10-bit words reduced to 8 bits by (X >> 2) & 0xFF: words of 1024 and more wrap.
struct planar10_wrapped_samples {
    using sample = uint8_t;
    static luma_x32 luma_x32_at(const uint8_t* row, int64_t i) {
        const uint8x16x4_t t = zav_vld4q_u8(row + 4 * i);
        return {bits_2_to_9(t.val[0], t.val[1]), bits_2_to_9(t.val[2], t.val[3])};
    }
    static chroma_x16 chroma_x16_at(const uint8_t* const* c, int64_t i) {
        const uint8x16x2_t u = zav_vld2q_u8(c[0] + 2 * i);
        const uint8x16x2_t v = zav_vld2q_u8(c[1] + 2 * i);
        return {bits_2_to_9(u.val[0], u.val[1]), bits_2_to_9(v.val[0], v.val[1])};
    }
    static sample luma(const uint8_t* row, int64_t x) { return bits_2_to_9(load_le16(row + 2 * x)); }
    static chroma_sample<sample> chroma(const uint8_t* const* c, int64_t i) {
        return {bits_2_to_9(load_le16(c[0] + 2 * i)), bits_2_to_9(load_le16(c[1] + 2 * i))};
    }
};

// Planar 10-bit words reduced by X >> 2 alone, neither masked nor clamped: up to 16383.
struct chroma_wide_x16 {
    wide_x16 u, v;
};
struct luma_wide_x32 {
    wide_x16 even, odd;
};
struct planar10_unmasked_samples {
    using sample = uint16_t;
    static luma_wide_x32 luma_x32_at(const uint8_t* row, int64_t i) {
        const uint8x16x4_t t = zav_vld4q_u8(row + 4 * i);
        return {shift_right_2(t.val[0], t.val[1]), shift_right_2(t.val[2], t.val[3])};
    }
    static chroma_wide_x16 chroma_x16_at(const uint8_t* const* c, int64_t i) {
        const uint8x16x2_t u = zav_vld2q_u8(c[0] + 2 * i);
        const uint8x16x2_t v = zav_vld2q_u8(c[1] + 2 * i);
        return {shift_right_2(u.val[0], u.val[1]), shift_right_2(v.val[0], v.val[1])};
    }
    static sample luma(const uint8_t* row, int64_t x) { return static_cast<uint16_t>(load_le16(row + 2 * x) >> 2); }
    static chroma_sample<sample> chroma(const uint8_t* const* c, int64_t i) {
        return {static_cast<uint16_t>(load_le16(c[0] + 2 * i) >> 2),
                static_cast<uint16_t>(load_le16(c[1] + 2 * i) >> 2)};
    }
};

// Planar 10-bit words as they are, for the 16-bit output: the bytes of each word apart.
struct word_bytes_x16 {
    uint8x16_t lo, hi;
};
struct chroma_words_x16 {
    word_bytes_x16 u, v;
};
struct luma_words_x32 {
    word_bytes_x16 even, odd;
};
struct planar10_word_samples {
    using sample = uint16_t;
    static luma_words_x32 luma_x32_at(const uint8_t* row, int64_t i) {
        const uint8x16x4_t t = zav_vld4q_u8(row + 4 * i);
        return {{t.val[0], t.val[1]}, {t.val[2], t.val[3]}};
    }
    static chroma_words_x16 chroma_x16_at(const uint8_t* const* c, int64_t i) {
        const uint8x16x2_t u = zav_vld2q_u8(c[0] + 2 * i);
        const uint8x16x2_t v = zav_vld2q_u8(c[1] + 2 * i);
        return {{u.val[0], u.val[1]}, {v.val[0], v.val[1]}};
    }
    static sample luma(const uint8_t* row, int64_t x) { return load_le16(row + 2 * x); }
    static chroma_sample<sample> chroma(const uint8_t* const* c, int64_t i) {
        return {load_le16(c[0] + 2 * i), load_le16(c[1] + 2 * i)};
    }
};

}  // namespace zav::kernels::planar

// What the planar conversions write: one writer per destination layout. A writer takes what a reader of
// planar_samples.h gives and stores the pixels of one pass (one or two rows of the destination).
//
// Interface, used by convert_pairs in planar_walk.h:
//   prepare_x16(chroma) / prepare(u, v)           per chroma sample work shared by every pixel using it
//   store_chroma_x16(rows, i, chroma) / store_chroma(rows, i, u, v)
//                                                 chroma written once per pass (semi-planar outputs)
//   store_x32(rows, r, i, prepared, luma) / store_pair(rows, r, i, prepared, y0, y1)
//                                                 pixels 2i.. of luma row r of the pass
// The vector and the plain member of each pair write the same bytes.
#pragma once

#include <cstdint>

#include "kernels/colour_matrix/yuv_rgb_arithmetic.h"
#include "kernels/neon.h"
#include "kernels/planar/deep_colour_arithmetic.h"
#include "kernels/planar/planar_samples.h"

namespace zav::kernels::planar {

// The row pointers of one pass. Luma-resolution planes (y, a, d) have `count` rows (1 or 2); the chroma
// source rows c[0] and c[1] belong to separate planes (c[1] unused by interleaved layouts); the second
// destination plane e has `e_count` rows.
struct pass_rows {
    const uint8_t* y[2] = {nullptr, nullptr};
    const uint8_t* a[2] = {nullptr, nullptr};
    const uint8_t* c[2] = {nullptr, nullptr};
    uint8_t* d[2] = {nullptr, nullptr};
    uint8_t* e[2] = {nullptr, nullptr};
    int count = 0;
    int e_count = 0;
};

// The YUV-to-RGB arithmetic for 8-bit samples (shared with the colour-matrix kernels) and for the wide
// reduced samples of 10-bit sources, chosen by the sample type.
inline yuv_rgb_chroma_x16 chroma_terms_x16(const yuv_rgb_weights& w, const chroma_x16& c) {
    return yuv_rgb_chroma_terms_x16(w, c.u, c.v);
}
inline yuv_rgb_chroma_wide_x16 chroma_terms_x16(const yuv_rgb_weights& w, const chroma_wide_x16& c) {
    return yuv_rgb_chroma_terms_wide_x16(w, c.u, c.v);
}
inline rgb8_x16 pixels_x16(const yuv_rgb_chroma_x16& c, uint8x16_t y) { return yuv_rgb_pixels_x16(c, y); }
inline rgb8_x16 pixels_x16(const yuv_rgb_chroma_wide_x16& c, const wide_x16& y) {
    return yuv_rgb_pixels_wide_x16(c, y);
}
inline yuv_rgb_chroma chroma_terms(const yuv_rgb_weights& w, uint8_t u, uint8_t v) {
    return yuv_rgb_chroma_terms(w, u, v);
}
inline yuv_rgb_chroma chroma_terms(const yuv_rgb_weights& w, uint16_t u, uint16_t v) {
    return yuv_rgb_chroma_terms_wide(w, u, v);
}
inline rgb8 pixel(const yuv_rgb_chroma& c, uint8_t y) { return yuv_rgb_pixel(c, y); }
inline rgb8 pixel(const yuv_rgb_chroma& c, uint16_t y) { return yuv_rgb_pixel_wide(c, y); }

// Vector tuples for the interleaving stores (built as values: the stores may be macros).
inline uint8x16x2_t x2(uint8x16_t a, uint8x16_t b) {
    uint8x16x2_t t;
    t.val[0] = a;
    t.val[1] = b;
    return t;
}
inline uint8x16x4_t x4(uint8x16_t a, uint8x16_t b, uint8x16_t c, uint8x16_t d) {
    uint8x16x4_t t;
    t.val[0] = a;
    t.val[1] = b;
    t.val[2] = c;
    t.val[3] = d;
    return t;
}

enum class rgb32_order { bgra, rgba };

// 4-byte RGB pixels; the fourth byte is 255, or the pixel's own sample of the alpha plane with Alpha.
template <rgb32_order Order, bool Alpha>
struct rgb32_writer {
    yuv_rgb_weights weights;

    template <typename C>
    auto prepare_x16(const C& c) const {
        return chroma_terms_x16(weights, c);
    }
    template <typename C>
    void store_chroma_x16(const pass_rows&, int64_t, const C&) const {}
    template <typename P, typename L>
    void store_x32(const pass_rows& rows, int r, int64_t i, const P& c, const L& y) const {
        const rgb8_x16 even = pixels_x16(c, y.even);
        const rgb8_x16 odd = pixels_x16(c, y.odd);
        uint8x16x2_t a;
        if constexpr (Alpha) {
            a = zav_vld2q_u8(rows.a[r] + 2 * i);
        } else {
            a.val[0] = a.val[1] = vdupq_n_u8(255);
        }
        // Back to pixel order: the zips give pixels 0..15 and 16..31.
        const uint8x16x2_t r8 = vzipq_u8(even.r, odd.r);
        const uint8x16x2_t g8 = vzipq_u8(even.g, odd.g);
        const uint8x16x2_t b8 = vzipq_u8(even.b, odd.b);
        const uint8x16x2_t a8 = vzipq_u8(a.val[0], a.val[1]);
        uint8_t* out = rows.d[r] + 8 * i;
#if ZAV_X86_SHUFFLES
// Unrolled, x86 keeps the vectors in registers; as a loop it stores them and reads them back.
#pragma GCC unroll 2
#endif
        for (int h = 0; h < 2; ++h) {
            uint8x16x4_t px;
            px.val[0] = Order == rgb32_order::bgra ? b8.val[h] : r8.val[h];
            px.val[1] = g8.val[h];
            px.val[2] = Order == rgb32_order::bgra ? r8.val[h] : b8.val[h];
            px.val[3] = a8.val[h];
            zav_vst4q_u8(out + 64 * h, px);
        }
    }

    template <typename S>
    yuv_rgb_chroma prepare(S u, S v) const {
        return chroma_terms(weights, u, v);
    }
    template <typename S>
    void store_chroma(const pass_rows&, int64_t, S, S) const {}
    template <typename S>
    void store_pair(const pass_rows& rows, int r, int64_t i, const yuv_rgb_chroma& c, S y0, S y1) const {
        uint8_t* out = rows.d[r] + 8 * i;
        store_pixel(out, pixel(c, y0), Alpha ? rows.a[r][2 * i] : uint8_t{255});
        store_pixel(out + 4, pixel(c, y1), Alpha ? rows.a[r][2 * i + 1] : uint8_t{255});
    }
    static void store_pixel(uint8_t* out, const rgb8& p, uint8_t alpha) {
        out[0] = Order == rgb32_order::bgra ? p.b : p.r;
        out[1] = p.g;
        out[2] = Order == rgb32_order::bgra ? p.r : p.b;
        out[3] = alpha;
    }
};

// Samples passed through unchanged: the chroma needs no preparation.
struct pass_through_chroma {
    static constexpr bool unroll_rows = true;
    chroma_x16 prepare_x16(const chroma_x16& c) const { return c; }
    chroma_sample<uint8_t> prepare(uint8_t u, uint8_t v) const { return {u, v}; }
};

// Packed 4:2:2: U, Y(2i), V, Y(2i+1).
struct uyvy_writer : pass_through_chroma {
    void store_chroma_x16(const pass_rows&, int64_t, const chroma_x16&) const {}
    void store_x32(const pass_rows& rows, int r, int64_t i, const chroma_x16& c, const luma_x32& y) const {
        zav_vst4q_u8(rows.d[r] + 4 * i, x4(c.u, y.even, c.v, y.odd));
    }
    void store_chroma(const pass_rows&, int64_t, uint8_t, uint8_t) const {}
    void store_pair(const pass_rows& rows, int r, int64_t i, chroma_sample<uint8_t> c, uint8_t y0, uint8_t y1) const {
        uint8_t* out = rows.d[r] + 4 * i;
        out[0] = c.u;
        out[1] = y0;
        out[2] = c.v;
        out[3] = y1;
    }
};

// 4:4:4 with alpha: Y, U, V, 255 per pixel.
struct ayuv_writer : pass_through_chroma {
    void store_chroma_x16(const pass_rows&, int64_t, const chroma_x16&) const {}
    void store_x32(const pass_rows& rows, int r, int64_t i, const chroma_x16& c, const luma_x32& y) const {
        const uint8x16x2_t y8 = vzipq_u8(y.even, y.odd);
        const uint8x16x2_t u8 = vzipq_u8(c.u, c.u);
        const uint8x16x2_t v8 = vzipq_u8(c.v, c.v);
        const uint8x16_t opaque = vdupq_n_u8(255);
        uint8_t* out = rows.d[r] + 8 * i;
        zav_vst4q_u8(out, x4(y8.val[0], u8.val[0], v8.val[0], opaque));
        zav_vst4q_u8(out + 64, x4(y8.val[1], u8.val[1], v8.val[1], opaque));
    }
    void store_chroma(const pass_rows&, int64_t, uint8_t, uint8_t) const {}
    void store_pair(const pass_rows& rows, int r, int64_t i, chroma_sample<uint8_t> c, uint8_t y0, uint8_t y1) const {
        uint8_t* out = rows.d[r] + 8 * i;
        const uint8_t px[8] = {y0, c.u, c.v, 255, y1, c.u, c.v, 255};
        for (int k = 0; k < 8; ++k) out[k] = px[k];
    }
};

// NV12: luma bytes into d, one row of U, V pairs into e per pass.
struct nv12_writer : pass_through_chroma {
    void store_chroma_x16(const pass_rows& rows, int64_t i, const chroma_x16& c) const {
        zav_vst2q_u8(rows.e[0] + 2 * i, x2(c.u, c.v));
    }
    void store_x32(const pass_rows& rows, int r, int64_t i, const chroma_x16&, const luma_x32& y) const {
        zav_vst2q_u8(rows.d[r] + 2 * i, x2(y.even, y.odd));
    }
    void store_chroma(const pass_rows& rows, int64_t i, uint8_t u, uint8_t v) const {
        rows.e[0][2 * i] = u;
        rows.e[0][2 * i + 1] = v;
    }
    void store_pair(const pass_rows& rows, int r, int64_t i, chroma_sample<uint8_t>, uint8_t y0, uint8_t y1) const {
        rows.d[r][2 * i] = y0;
        rows.d[r][2 * i + 1] = y1;
    }
};

// P216 from 10-bit words: (X & 0x3FF) << 6, little-endian. Luma words into d; each chroma sample as a
// Cb, Cr word pair into every row of e (e_count rows).
struct p216_writer {
    // The two bytes of (X & 0x3FF) << 6: low (X << 6) & 0xFF, high bits 2..9 of X.
    static uint8x16x2_t word_x16(const word_bytes_x16& w) { return x2(vshlq_n_u8(w.lo, 6), bits_2_to_9(w.lo, w.hi)); }
    static uint16_t word(uint16_t x) { return static_cast<uint16_t>((x & 0x3FF) << 6); }
    static void store_word(uint8_t* out, uint16_t x) {
        out[0] = static_cast<uint8_t>(x);
        out[1] = static_cast<uint8_t>(x >> 8);
    }

    chroma_words_x16 prepare_x16(const chroma_words_x16& c) const { return c; }
    void store_chroma_x16(const pass_rows& rows, int64_t i, const chroma_words_x16& c) const {
        const uint8x16x2_t u = word_x16(c.u), v = word_x16(c.v);
        const uint8x16x4_t px = x4(u.val[0], u.val[1], v.val[0], v.val[1]);
        for (int r = 0; r < rows.e_count; ++r) zav_vst4q_u8(rows.e[r] + 4 * i, px);
    }
    void store_x32(const pass_rows& rows, int r, int64_t i, const chroma_words_x16&, const luma_words_x32& y) const {
        const uint8x16x2_t even = word_x16(y.even), odd = word_x16(y.odd);
        zav_vst4q_u8(rows.d[r] + 4 * i, x4(even.val[0], even.val[1], odd.val[0], odd.val[1]));
    }

    chroma_sample<uint16_t> prepare(uint16_t u, uint16_t v) const { return {u, v}; }
    void store_chroma(const pass_rows& rows, int64_t i, uint16_t u, uint16_t v) const {
        for (int r = 0; r < rows.e_count; ++r) {
            store_word(rows.e[r] + 4 * i, word(u));
            store_word(rows.e[r] + 4 * i + 2, word(v));
        }
    }
    void store_pair(const pass_rows& rows, int r, int64_t i, chroma_sample<uint16_t>, uint16_t y0, uint16_t y1) const {
        store_word(rows.d[r] + 4 * i, word(y0));
        store_word(rows.d[r] + 4 * i + 2, word(y1));
    }
};

}  // namespace zav::kernels::planar

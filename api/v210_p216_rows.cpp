#include "api/v210_p216_rows.h"

#include <bit>
#include <cstring>

#include "kernels/neon.h"

namespace zav::api {

static_assert(std::endian::native == std::endian::little, "V210 words and P216 samples are stored as the machine's");

namespace {

constexpr int32_t pixels_per_group = 6;
constexpr int32_t bytes_per_group = 16;
constexpr int32_t simd_groups = 4;  // one pass of the Advanced SIMD loops: 24 pixels

// A P216 pair word holds two samples: the first in bits 6-15, the second in bits 22-31.
constexpr uint32_t first_sample = 0x0000FFC0u;
constexpr uint32_t second_sample = 0xFFC00000u;
// The V210 fields of a word: bits 0-9, 10-19 and 20-29. The top two bits belong to the destination.
constexpr uint32_t field0 = 0x000003FFu;
constexpr uint32_t field1 = 0x000FFC00u;
constexpr uint32_t field2 = 0x3FF00000u;
constexpr uint32_t all_fields = field0 | field1 | field2;

uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
void store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

bool aligned4(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 3u) == 0; }

// Converts one group of `pairs` pixel pairs (1 to 3), reading only the words those pairs use.
void v210_group_to_p216(const uint8_t* src, uint8_t* luma, uint8_t* chroma, int32_t pairs) {
    const uint32_t w0 = load32(src), w1 = load32(src + 4);
    store32(luma, ((w0 >> 4) & first_sample) | (w1 << 22));                     // Y0 Y1
    store32(chroma, ((w0 << 6) & first_sample) | ((w0 << 2) & second_sample));  // Cb0 Cr0
    if (pairs < 2) return;
    const uint32_t w2 = load32(src + 8);
    store32(luma + 4, ((w1 >> 14) & first_sample) | ((w2 << 12) & second_sample));  // Y2 Y3
    store32(chroma + 4, ((w1 >> 4) & first_sample) | (w2 << 22));                   // Cb2 Cr2
    if (pairs < 3) return;
    const uint32_t w3 = load32(src + 12);
    store32(luma + 8, ((w3 << 6) & first_sample) | ((w3 << 2) & second_sample));      // Y4 Y5
    store32(chroma + 8, ((w2 >> 14) & first_sample) | ((w3 << 12) & second_sample));  // Cb4 Cr4
}

// Packs one group of `pairs` pixel pairs (1 to 3) into the words they touch, keeping what else those words
// held.
void p216_group_to_v210(const uint8_t* luma, const uint8_t* chroma, uint8_t* dst, int32_t pairs) {
    const uint32_t p0 = load32(luma), q0 = load32(chroma);
    const uint32_t p1 = pairs >= 2 ? load32(luma + 4) : 0, q1 = pairs >= 2 ? load32(chroma + 4) : 0;
    const uint32_t p2 = pairs >= 3 ? load32(luma + 8) : 0, q2 = pairs >= 3 ? load32(chroma + 8) : 0;
    const uint32_t words[4] = {
        ((q0 >> 6) & field0) | ((p0 << 4) & field1) | ((q0 >> 2) & field2),   // Cb0 Y0 Cr0
        (p0 >> 22) | ((q1 << 4) & field1) | ((p1 << 14) & field2),            // Y1 Cb2 Y2
        (q1 >> 22) | ((p1 >> 12) & field1) | ((q2 << 14) & field2),           // Cr2 Y3 Cb4
        ((p2 >> 6) & field0) | ((q2 >> 12) & field1) | ((p2 >> 2) & field2),  // Y4 Cr4 Y5
    };
    if (pairs == 3) {
        for (int k = 0; k < 4; ++k) store32(dst + 4 * k, (load32(dst + 4 * k) & ~all_fields) | words[k]);
        return;
    }
    // The fields each pair count writes, word by word.
    static constexpr uint32_t written[3][4] = {
        {all_fields, field0, 0, 0},
        {all_fields, all_fields, field0 | field1, 0},
        {all_fields, all_fields, all_fields, all_fields},
    };
    for (int k = 0; k < 4; ++k) {
        const uint32_t mask = written[pairs - 1][k];
        if (mask == 0) break;
        store32(dst + 4 * k, (load32(dst + 4 * k) & ~mask) | (words[k] & mask));
    }
}

// The plain loops from pixel `first` on (a multiple of six).
void v210_to_p216_from(const uint8_t* v210, uint8_t* luma, uint8_t* chroma, int64_t first, int64_t width) {
    for (int64_t x = first; width - x > 1; x += pixels_per_group) {
        const int32_t pairs = (width - x >= pixels_per_group) ? 3 : static_cast<int32_t>(width - x) / 2;
        v210_group_to_p216(v210 + (x / pixels_per_group) * bytes_per_group, luma + 2 * x, chroma + 2 * x, pairs);
    }
}

void p216_to_v210_from(const uint8_t* luma, const uint8_t* chroma, uint8_t* v210, int64_t first, int64_t width) {
    for (int64_t x = first; width - x > 1; x += pixels_per_group) {
        const int32_t pairs = (width - x >= pixels_per_group) ? 3 : static_cast<int32_t>(width - x) / 2;
        p216_group_to_v210(luma + 2 * x, chroma + 2 * x, v210 + (x / pixels_per_group) * bytes_per_group, pairs);
    }
}

// (a & mask_a) | (b & mask_b) for disjoint masks.
inline uint32x4_t merge(uint32x4_t a, uint32_t mask_a, uint32x4_t b, uint32_t mask_b) {
    return vorrq_u32(vandq_u32(a, vdupq_n_u32(mask_a)), vandq_u32(b, vdupq_n_u32(mask_b)));
}

}  // namespace

void v210_to_p216_row_c(const uint8_t* v210, uint8_t* luma, uint8_t* chroma, int32_t width) {
    v210_to_p216_from(v210, luma, chroma, 0, width);
}

void p216_to_v210_row_c(const uint8_t* luma, const uint8_t* chroma, uint8_t* v210, int32_t width) {
    p216_to_v210_from(luma, chroma, v210, 0, width);
}

void v210_to_p216_row(const uint8_t* v210, uint8_t* luma, uint8_t* chroma, int32_t width) {
    int64_t x = 0;
    if (aligned4(v210) && aligned4(luma) && aligned4(chroma)) {
        constexpr int64_t step = simd_groups * pixels_per_group;
        for (; width - x >= step; x += step) {
            // Lane g of w[k] is word k of group g.
            const uint8_t* in = v210 + (x / pixels_per_group) * bytes_per_group;
            const uint32x4x4_t w = vld4q_u32(reinterpret_cast<const uint32_t*>(in));
            uint32x4x3_t y, c;
            y.val[0] =
                vorrq_u32(vandq_u32(vshrq_n_u32(w.val[0], 4), vdupq_n_u32(first_sample)), vshlq_n_u32(w.val[1], 22));
            y.val[1] = merge(vshrq_n_u32(w.val[1], 14), first_sample, vshlq_n_u32(w.val[2], 12), second_sample);
            y.val[2] = merge(vshlq_n_u32(w.val[3], 6), first_sample, vshlq_n_u32(w.val[3], 2), second_sample);
            c.val[0] = merge(vshlq_n_u32(w.val[0], 6), first_sample, vshlq_n_u32(w.val[0], 2), second_sample);
            c.val[1] =
                vorrq_u32(vandq_u32(vshrq_n_u32(w.val[1], 4), vdupq_n_u32(first_sample)), vshlq_n_u32(w.val[2], 22));
            c.val[2] = merge(vshrq_n_u32(w.val[2], 14), first_sample, vshlq_n_u32(w.val[3], 12), second_sample);
            vst3q_u32(reinterpret_cast<uint32_t*>(luma + 2 * x), y);
            vst3q_u32(reinterpret_cast<uint32_t*>(chroma + 2 * x), c);
        }
    }
    v210_to_p216_from(v210, luma, chroma, x, width);
}

void p216_to_v210_row(const uint8_t* luma, const uint8_t* chroma, uint8_t* v210, int32_t width) {
    int64_t x = 0;
    if (aligned4(v210) && aligned4(luma) && aligned4(chroma)) {
        constexpr int64_t step = simd_groups * pixels_per_group;
        const uint32x4_t keep_top = vdupq_n_u32(~all_fields);
        for (; width - x >= step; x += step) {
            // Lane g of p[k] / q[k] is luma / chroma pair k of group g, lane g of w[k] word k of group g.
            const uint32x4x3_t p = vld3q_u32(reinterpret_cast<const uint32_t*>(luma + 2 * x));
            const uint32x4x3_t q = vld3q_u32(reinterpret_cast<const uint32_t*>(chroma + 2 * x));
            uint32_t* out = reinterpret_cast<uint32_t*>(v210 + (x / pixels_per_group) * bytes_per_group);
            const uint32x4x4_t old = vld4q_u32(out);
            uint32x4x4_t w;
            w.val[0] = vorrq_u32(merge(vshrq_n_u32(q.val[0], 6), field0, vshlq_n_u32(p.val[0], 4), field1),
                                 vandq_u32(vshrq_n_u32(q.val[0], 2), vdupq_n_u32(field2)));
            w.val[1] = vorrq_u32(vshrq_n_u32(p.val[0], 22),
                                 merge(vshlq_n_u32(q.val[1], 4), field1, vshlq_n_u32(p.val[1], 14), field2));
            w.val[2] = vorrq_u32(vshrq_n_u32(q.val[1], 22),
                                 merge(vshrq_n_u32(p.val[1], 12), field1, vshlq_n_u32(q.val[2], 14), field2));
            w.val[3] = vorrq_u32(merge(vshrq_n_u32(p.val[2], 6), field0, vshrq_n_u32(q.val[2], 12), field1),
                                 vandq_u32(vshrq_n_u32(p.val[2], 2), vdupq_n_u32(field2)));
            for (int k = 0; k < 4; ++k) w.val[k] = vbslq_u32(keep_top, old.val[k], w.val[k]);
            vst4q_u32(out, w);
        }
    }
    p216_to_v210_from(luma, chroma, v210, x, width);
}

}  // namespace zav::api

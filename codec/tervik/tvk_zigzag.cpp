#include "codec/tervik/tvk_zigzag.h"

#include <cstring>

#include "codec/tervik/tvk_code_tables.h"
#include "kernels/neon.h"

uint64_t tvk_zigzag_mask(int16_t* block) {
    int16_t raster[64];
    std::memcpy(raster, block, sizeof(raster));
    uint64_t mask = 0;
    for (int p = 0; p < 64; ++p) {
        const int16_t c = raster[tvk_zigzag_scan[p]];
        block[p] = c;
        if (p != 0 && c != 0) mask |= uint64_t{1} << (64 - p);
    }
    return mask;
}

namespace {

// Byte indices for the table look-ups: output vector v holds scan positions 8v..8v+7; coefficients in
// raster 0..31 come from the first half of the block, 32..63 from the second. 0xFF marks "not here".
struct zigzag_indices {
    uint8_t low[8][16];
    uint8_t high[8][16];
};

constexpr zigzag_indices make_indices() {
    zigzag_indices z{};
    for (int p = 0; p < 64; ++p) {
        const int raster = tvk_zigzag_scan[p];
        const int v = p / 8, lane = p % 8;
        for (int b = 0; b < 2; ++b) {
            const bool in_low = raster < 32;
            z.low[v][2 * lane + b] = in_low ? static_cast<uint8_t>(2 * raster + b) : 0xFF;
            z.high[v][2 * lane + b] = in_low ? 0xFF : static_cast<uint8_t>(2 * (raster - 32) + b);
        }
    }
    return z;
}

constexpr zigzag_indices indices = make_indices();

}  // namespace

uint64_t tvk_zigzag_mask_simd(int16_t* block) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(block);
    uint8x16x4_t low, high;
    low.val[0] = vld1q_u8(bytes);
    low.val[1] = vld1q_u8(bytes + 16);
    low.val[2] = vld1q_u8(bytes + 32);
    low.val[3] = vld1q_u8(bytes + 48);
    high.val[0] = vld1q_u8(bytes + 64);
    high.val[1] = vld1q_u8(bytes + 80);
    high.val[2] = vld1q_u8(bytes + 96);
    high.val[3] = vld1q_u8(bytes + 112);

    // Nonzero lanes as bytes; weights 128..1 put scan position 8i + l at bit 7 - l of byte i.
    static constexpr uint8_t weights_init[16] = {128, 64, 32, 16, 8, 4, 2, 1, 128, 64, 32, 16, 8, 4, 2, 1};
    const uint8x16_t weights = vld1q_u8(weights_init);
    uint8x16_t nonzero[4];
    for (int v = 0; v < 8; ++v) {
        const uint8x16_t out = vqtbx4q_u8(vqtbl4q_u8(low, vld1q_u8(indices.low[v])), high, vld1q_u8(indices.high[v]));
        const int16x8_t coefficients = vreinterpretq_s16_u8(out);
        vst1q_s16(block + 8 * v, coefficients);
        const uint8x8_t lanes = vmovn_u16(vtstq_s16(coefficients, coefficients));
        if (v & 1) {
            nonzero[v / 2] = vandq_u8(vcombine_u8(vget_low_u8(nonzero[v / 2]), lanes), weights);
        } else {
            nonzero[v / 2] = vcombine_u8(lanes, lanes);
        }
    }
    // Sum each group of eight bytes: byte i of the result is the bit pattern of positions 8i..8i+7.
    const uint8x16_t pair01 = vpaddq_u8(nonzero[0], nonzero[1]);
    const uint8x16_t pair23 = vpaddq_u8(nonzero[2], nonzero[3]);
    const uint8x16_t quad = vpaddq_u8(pair01, pair23);
    const uint8x8_t bits = vpadd_u8(vget_low_u8(quad), vget_high_u8(quad));
    // Byte 0 (positions 0..7) must be the most significant: reverse the bytes, then drop position 0.
    const uint64_t word = vget_lane_u64(vreinterpret_u64_u8(vrev64_u8(bits)), 0);
    return word << 1;
}

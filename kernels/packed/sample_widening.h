// Inline helpers shared by the kernels that move 8-bit samples into 16-bit words and back. A 16-bit
// sample is little-endian with its significant bits at the top: an 8-bit value v is stored as v << 8,
// that is the bytes 0, v, and narrowing keeps the high byte. Only for use inside kernels/.
#pragma once

#include <cstdint>

#include "kernels/neon.h"

namespace zav::kernels {

// Writes 16 samples v << 8 (32 bytes).
inline void store_widened16(uint8_t* dst, uint8x16_t v) {
    uint8x16x2_t out;
    out.val[0] = vdupq_n_u8(0);
    out.val[1] = v;
    zav_vst2q_u8(dst, out);
}

// The high bytes of 16 samples (32 bytes).
inline uint8x16_t load_high_bytes16(const uint8_t* src) { return zav_vld2q_u8(src).val[1]; }

inline void widen_samples_c(const uint8_t* src, uint8_t* dst, int64_t count) {
    for (int64_t i = 0; i < count; ++i) {
        dst[2 * i] = 0;
        dst[2 * i + 1] = src[i];
    }
}

inline void widen_samples(const uint8_t* src, uint8_t* dst, int64_t count) {
    int64_t i = 0;
    for (; count - i >= 16; i += 16) store_widened16(dst + 2 * i, vld1q_u8(src + i));
    widen_samples_c(src + i, dst + 2 * i, count - i);
}

inline void high_bytes_c(const uint8_t* src, uint8_t* dst, int64_t count) {
    for (int64_t i = 0; i < count; ++i) dst[i] = src[2 * i + 1];
}

inline void high_bytes(const uint8_t* src, uint8_t* dst, int64_t count) {
    int64_t i = 0;
    for (; count - i >= 16; i += 16) vst1q_u8(dst + i, load_high_bytes16(src + 2 * i));
    high_bytes_c(src + 2 * i, dst + i, count - i);
}

}  // namespace zav::kernels

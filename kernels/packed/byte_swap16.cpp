/*
 * Swaps the two bytes of each 16-bit word, using NEON for the bulk and a scalar loop for the rest.
 */
#include "kernels/packed/byte_swap16.h"

#include "kernels/neon.h"

namespace zav::kernels {

void swap_bytes16_c(const uint8_t* src, uint8_t* dst, size_t count) {
    // Both bytes are read before either is written, so src and dst may be the same buffer.
    for (size_t i = 0; i < count; ++i) {
        const uint8_t a = src[2 * i];
        const uint8_t b = src[2 * i + 1];
        dst[2 * i] = b;
        dst[2 * i + 1] = a;
    }
}

void swap_bytes16(const uint8_t* src, uint8_t* dst, size_t count) {
    size_t i = 0;
    // Runs 16 words (32 bytes) a step, then at most one 8-word vector, then the scalar loop for
    // fewer than 8 words; vrev16q_u8 swaps the bytes within each 16-bit lane.
    for (; i + 16 <= count; i += 16) {
        const uint8x16_t a = vld1q_u8(src + 2 * i);
        const uint8x16_t b = vld1q_u8(src + 2 * i + 16);
        vst1q_u8(dst + 2 * i, vrev16q_u8(a));
        vst1q_u8(dst + 2 * i + 16, vrev16q_u8(b));
    }
    if (i + 8 <= count) {
        vst1q_u8(dst + 2 * i, vrev16q_u8(vld1q_u8(src + 2 * i)));
        i += 8;
    }
    swap_bytes16_c(src + 2 * i, dst + 2 * i, count - i);
}

}  // namespace zav::kernels

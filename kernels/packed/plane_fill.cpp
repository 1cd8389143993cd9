#include "kernels/packed/plane_fill.h"

#include <cstring>

#include "kernels/kernel_conventions.h"
#include "kernels/neon.h"

namespace zav::kernels {
namespace {

void fill_words_c(uint8_t* dst, int64_t count, uint16_t word) {
    const uint8_t lo = static_cast<uint8_t>(word), hi = static_cast<uint8_t>(word >> 8);
    for (int64_t i = 0; i < count; ++i) {
        dst[2 * i] = lo;
        dst[2 * i + 1] = hi;
    }
}

void fill_words(uint8_t* dst, int64_t count, uint16_t word) {
    const uint8x16_t v = vreinterpretq_u8_u16(vdupq_n_u16(word));
    int64_t i = 0;
    for (; i + 32 <= count; i += 32) zav_vst1q_u8_x4(dst + 2 * i, v, v, v, v);
    for (; i + 8 <= count; i += 8) vst1q_u8(dst + 2 * i, v);
    fill_words_c(dst + 2 * i, count - i, word);
}

// Words are written as bytes, so the result does not depend on the machine's byte order.
template <typename Fill>
void fill_plane16_with(uint8_t* dst, int stride, int width, int height, int value, Fill fill) {
    if (width <= 0 || height <= 0) return;
    const auto word = static_cast<uint16_t>(value);
    if (height == 1 || stride_is(stride, 2 * static_cast<int64_t>(width))) {
        fill(dst, static_cast<int64_t>(width) * height, word);
        return;
    }
    for (int row = 0; row < height; ++row) {
        if (row > 0) dst = advance_rows(dst, stride);
        fill(dst, width, word);
    }
}

constexpr int uyvy_black_word = 0x1080;

}  // namespace

void fill_plane(uint8_t* dst, int stride, int width, int height, uint8_t value) {
    if (width <= 0 || height <= 0) return;
    if (height == 1 || stride == width) {
        std::memset(dst, value, static_cast<size_t>(width) * static_cast<size_t>(height));
        return;
    }
    for (int row = 0; row < height; ++row) {
        if (row > 0) dst = advance_rows(dst, stride);
        std::memset(dst, value, static_cast<size_t>(width));
    }
}

void fill_plane16(uint8_t* dst, int stride, int width, int height, int value) {
    fill_plane16_with(dst, stride, width, height, value, fill_words);
}
void fill_plane16_c(uint8_t* dst, int stride, int width, int height, int value) {
    fill_plane16_with(dst, stride, width, height, value, fill_words_c);
}

void fill_uyvy_black(uint8_t* dst, int stride, int width, int height) {
    fill_plane16(dst, stride, width, height, uyvy_black_word);
}
void fill_uyvy_black_c(uint8_t* dst, int stride, int width, int height) {
    fill_plane16_c(dst, stride, width, height, uyvy_black_word);
}

}  // namespace zav::kernels

/*
 * Fills planes with a constant. fill_plane sets bytes with memset. fill_plane16 repeats a 16-bit
 * word through fill_words_kernel under dispatch_picture, and fill_uyvy_black is fill_plane16 with
 * the UYVY black word. A fill passes an empty source array, so the kernel gets only the
 * destination, the word count and the word.
 */
#include "kernels/packed/plane_fill.h"

#include <array>
#include <cstring>

#include "kernels/kernel_conventions.h"
#include "kernels/neon.h"

namespace zav::kernels {
namespace {

// Words are written as bytes, so the result does not depend on the machine's byte order. A fill has no
// source side.
struct fill_words_kernel {
    static void plain(uint8_t* dst, int64_t count, uint16_t word) {
        // The low byte goes first, which gives the little-endian order the header describes.
        const uint8_t lo = static_cast<uint8_t>(word), hi = static_cast<uint8_t>(word >> 8);
        for (int64_t i = 0; i < count; ++i) {
            dst[2 * i] = lo;
            dst[2 * i + 1] = hi;
        }
    }
    template <bool SA, bool DA>
    static void simd(uint8_t* dst, int64_t count, uint16_t word) {
        dst = assume_aligned16<DA>(dst);
        // The word fills all eight 16-bit lanes and is viewed as 16 bytes, so each 16-byte store
        // writes eight words.
        const uint8x16_t v = vreinterpretq_u8_u16(vdupq_n_u16(word));
        int64_t i = 0;
        // Example: 45 words take one 64-byte four-register store (32 words), one 16-byte store (8
        // words) and 5 plain words.
        for (; i + 32 <= count; i += 32) zav_vst1q_u8_x4(dst + 2 * i, v, v, v, v);
        for (; i + 8 <= count; i += 8) vst1q_u8(dst + 2 * i, v);
        plain(dst + 2 * i, count - i, word);
    }
};

template <bool Simd>
void fill_plane16_impl(uint8_t* dst, int stride, int width, int height, int value) {
    // Only the low 16 bits are kept: a value of 0x12345 writes 0x2345.
    const auto word = static_cast<uint16_t>(value);
    dispatch_picture(std::array<src_plane, 0>{}, std::array{dst_plane{dst, stride}}, width, height,
                     stride_is(stride, 2 * static_cast<int64_t>(width)),
                     [word](auto sa, auto da, const auto&, const auto& d, int64_t n) {
                         call_kernel<Simd, fill_words_kernel>(sa, da, d[0], n, word);
                     });
}

constexpr int uyvy_black_word = 0x1080;

template <bool Simd>
void fill_uyvy_black_impl(uint8_t* dst, int stride, int width, int height) {
    fill_plane16_impl<Simd>(dst, stride, width, height, uyvy_black_word);
}

}  // namespace

void fill_plane(uint8_t* dst, int stride, int width, int height, uint8_t value) {
    if (width <= 0 || height <= 0) return;
    // A single row, or a stride equal to the width, leaves no gap between rows, so one memset
    // covers width * height bytes.
    if (height == 1 || stride == width) {
        std::memset(dst, value, static_cast<size_t>(width) * static_cast<size_t>(height));
        return;
    }
    for (int row = 0; row < height; ++row) {
        // The pointer moves only between rows, never past the last row filled.
        if (row > 0) dst = advance_rows(dst, stride);
        std::memset(dst, value, static_cast<size_t>(width));
    }
}

#define ZAV_FILL16_PARAMS uint8_t *dst, int stride, int width, int height, int value
#define ZAV_FILL16_ARGS dst, stride, width, height, value
#define ZAV_BLACK_PARAMS uint8_t *dst, int stride, int width, int height
#define ZAV_BLACK_ARGS dst, stride, width, height

ZAV_KERNEL_AND_TWIN(fill_plane16, ZAV_FILL16_PARAMS, ZAV_FILL16_ARGS, fill_plane16_impl)
ZAV_KERNEL_AND_TWIN(fill_uyvy_black, ZAV_BLACK_PARAMS, ZAV_BLACK_ARGS, fill_uyvy_black_impl)

#undef ZAV_FILL16_PARAMS
#undef ZAV_FILL16_ARGS
#undef ZAV_BLACK_PARAMS
#undef ZAV_BLACK_ARGS

}  // namespace zav::kernels

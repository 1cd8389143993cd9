/*
 * Repacks P016 without colour arithmetic. UYVY goes through the shared 4:2:0 walk with
 * p016_samples, which keeps the high byte of each word. NV12 narrows every row of both planes with
 * a standalone row kernel. P216 copies the words unchanged and writes each chroma row twice. Every
 * row pointer comes from advance_rows on the plane base, so each loop is counted by rows.
 */
#include "kernels/planar/p016_repack.h"

#include <cstring>

#include "kernels/kernel_conventions.h"
#include "kernels/neon.h"
#include "kernels/planar/planar_walk.h"

namespace zav::kernels {
namespace {

using planar::sample_bytes;

// The planes reach the walk as raw bytes; p016_samples picks the odd byte of each word, so any
// byte address works.
template <bool Simd>
void uyvy(const uint16_t* src_y, int y_stride, const uint16_t* src_uv, int uv_stride, uint8_t* dst, int dst_stride,
          int width, int height) {
    planar::picture_planes p;
    p.y = {sample_bytes(src_y), y_stride};
    p.c0 = {sample_bytes(src_uv), uv_stride};
    p.d = {dst, dst_stride};
    planar::convert_420<Simd, planar::p016_samples>(planar::uyvy_writer{}, p, width, height);
}

// The high byte of each of `count` little-endian words.
struct word_high_byte_kernel {
    static void plain(const uint8_t* src, uint8_t* dst, int64_t count) {
        // The odd bytes are the high bytes of little-endian words: word 3 is bytes 6 and 7, so
        // dst[3] takes byte 7.
        for (int64_t i = 0; i < count; ++i) dst[i] = src[2 * i + 1];
    }
    // vld2 splits 32 bytes into even and odd bytes; val[1], the odd ones, holds the 16 high bytes.
    template <bool SA, bool DA>
    static void simd(const uint8_t* src, uint8_t* dst, int64_t count) {
        src = assume_aligned16<SA>(src);
        dst = assume_aligned16<DA>(dst);
        // Moving the pointers (not an index) keeps the step at four instructions once inlined.
        for (; count >= 16; count -= 16, src += 32, dst += 16) vst1q_u8(dst, zav_vld2q_u8(src).val[1]);
        // The remaining 0 to 15 words go one at a time: for 40 words the vector loop does 32 and
        // plain does 8.
        plain(src, dst, count);
    }
};

// Narrows `rows` rows of `width` words, the instance chosen by the plane's own alignment tests.
template <bool Simd>
void high_byte_rows(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int64_t rows) {
    // A zero source stride skips the whole plane.
    if (src_stride == 0) return;
    with_alignment_instance(is_aligned16_yuv_out(src, src_stride), is_aligned16_yuv_out(dst, dst_stride),
                            [&](auto sa, auto da) {
                                for (int64_t r = 0; r < rows; ++r) {
                                    call_kernel<Simd, word_high_byte_kernel>(sa, da, advance_rows(src, src_stride, r),
                                                                             advance_rows(dst, dst_stride, r), width);
                                }
                            });
}

template <bool Simd>
void nv12(const uint16_t* src_y, int y_stride, const uint16_t* src_uv, int uv_stride, uint8_t* dst_y, uint8_t* dst_uv,
          int dst_stride, int width, int height) {
    if (width <= 0 || height <= 0) return;
    high_byte_rows<Simd>(sample_bytes(src_y), y_stride, dst_y, dst_stride, width, height);
    // The chroma plane has ceil(h / 2) rows, summed in 64 bits so that INT_MAX cannot overflow: a
    // height of 5 gives 3 rows.
    high_byte_rows<Simd>(sample_bytes(src_uv), uv_stride, dst_uv, dst_stride, width,
                         (static_cast<int64_t>(height) + 1) / 2);
}

}  // namespace

#define ZAV_P016_SRC_PARAMS const uint16_t *src_y, int y_stride, const uint16_t *src_uv, int uv_stride
#define ZAV_P016_SRC_ARGS src_y, y_stride, src_uv, uv_stride
#define ZAV_TO_UYVY_PARAMS ZAV_P016_SRC_PARAMS, uint8_t *dst, int dst_stride, int width, int height
#define ZAV_TO_UYVY_ARGS ZAV_P016_SRC_ARGS, dst, dst_stride, width, height
#define ZAV_TO_NV12_PARAMS ZAV_P016_SRC_PARAMS, uint8_t *dst_y, uint8_t *dst_uv, int dst_stride, int width, int height
#define ZAV_TO_NV12_ARGS ZAV_P016_SRC_ARGS, dst_y, dst_uv, dst_stride, width, height

ZAV_KERNEL_AND_TWIN(p016_to_uyvy, ZAV_TO_UYVY_PARAMS, ZAV_TO_UYVY_ARGS, uyvy)
ZAV_KERNEL_AND_TWIN(p016_to_nv12, ZAV_TO_NV12_PARAMS, ZAV_TO_NV12_ARGS, nv12)

#undef ZAV_P016_SRC_PARAMS
#undef ZAV_P016_SRC_ARGS
#undef ZAV_TO_UYVY_PARAMS
#undef ZAV_TO_UYVY_ARGS
#undef ZAV_TO_NV12_PARAMS
#undef ZAV_TO_NV12_ARGS

void p016_to_p216(const uint16_t* src_y, int y_stride, const uint16_t* src_uv, int uv_stride, uint16_t* dst_y,
                  int y_dst_stride, uint16_t* dst_uv, int uv_dst_stride, int width, int height) {
    if (width <= 0 || height <= 0) return;
    // Each row holds width 16-bit words: a width of 1920 copies 3840 bytes.
    const auto row_bytes = 2 * static_cast<size_t>(width);
    if (y_stride != 0) {
        for (int64_t r = 0; r < height; ++r) {
            std::memcpy(advance_rows(sample_bytes(dst_y), y_dst_stride, r),
                        advance_rows(sample_bytes(src_y), y_stride, r), row_bytes);
        }
    }
    // A height of 5 reads chroma rows 0, 0, 1, 1, 2.
    if (uv_stride != 0) {
        for (int64_t r = 0; r < height; ++r) {  // destination row r takes source chroma row r / 2
            std::memcpy(advance_rows(sample_bytes(dst_uv), uv_dst_stride, r),
                        advance_rows(sample_bytes(src_uv), uv_stride, r / 2), row_bytes);
        }
    }
}

}  // namespace zav::kernels

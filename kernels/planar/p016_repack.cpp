#include "kernels/planar/p016_repack.h"

#include <cstring>

#include "kernels/kernel_conventions.h"
#include "kernels/neon.h"
#include "kernels/planar/planar_walk.h"

namespace zav::kernels {
namespace {

const uint8_t* bytes(const uint16_t* p) { return reinterpret_cast<const uint8_t*>(p); }
uint8_t* bytes(uint16_t* p) { return reinterpret_cast<uint8_t*>(p); }

template <bool Simd>
void uyvy(const uint16_t* src_y, int y_stride, const uint16_t* src_uv, int uv_stride, uint8_t* dst, int dst_stride,
          int width, int height) {
    planar::picture_planes p;
    p.y = {bytes(src_y), y_stride};
    p.c0 = {bytes(src_uv), uv_stride};
    p.d = {dst, dst_stride};
    planar::convert_420<Simd, planar::p016_samples>(planar::uyvy_writer{}, p, width, height);
}

// The high byte of each of `count` little-endian words.
template <bool Simd>
void high_bytes(const uint8_t* src, uint8_t* dst, int64_t count) {
    int64_t i = 0;
    if constexpr (Simd) {
        for (; i + 16 <= count; i += 16) vst1q_u8(dst + i, vld2q_u8(src + 2 * i).val[1]);
    }
    for (; i < count; ++i) dst[i] = src[2 * i + 1];
}

// Narrows `rows` rows of `width` words, the instance chosen by the plane's own alignment tests.
template <bool Simd>
void high_byte_rows(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int64_t rows) {
    if (src_stride == 0) return;
    with_alignment_instance(
        is_aligned16_yuv_out(src, src_stride), is_aligned16_yuv_out(dst, dst_stride), [&](auto sa, auto da) {
            for (int64_t r = 0; r < rows; ++r) {
                high_bytes<Simd>(assume_aligned16<decltype(sa)::value>(advance_rows(src, src_stride, r)),
                                 assume_aligned16<decltype(da)::value>(advance_rows(dst, dst_stride, r)), width);
            }
        });
}

template <bool Simd>
void nv12(const uint16_t* src_y, int y_stride, const uint16_t* src_uv, int uv_stride, uint8_t* dst_y, uint8_t* dst_uv,
          int dst_stride, int width, int height) {
    if (width <= 0 || height <= 0) return;
    high_byte_rows<Simd>(bytes(src_y), y_stride, dst_y, dst_stride, width, height);
    high_byte_rows<Simd>(bytes(src_uv), uv_stride, dst_uv, dst_stride, width, (static_cast<int64_t>(height) + 1) / 2);
}

}  // namespace

void p016_to_uyvy(const uint16_t* src_y, int y_stride, const uint16_t* src_uv, int uv_stride, uint8_t* dst,
                  int dst_stride, int width, int height) {
    uyvy<true>(src_y, y_stride, src_uv, uv_stride, dst, dst_stride, width, height);
}
void p016_to_uyvy_c(const uint16_t* src_y, int y_stride, const uint16_t* src_uv, int uv_stride, uint8_t* dst,
                    int dst_stride, int width, int height) {
    uyvy<false>(src_y, y_stride, src_uv, uv_stride, dst, dst_stride, width, height);
}

void p016_to_nv12(const uint16_t* src_y, int y_stride, const uint16_t* src_uv, int uv_stride, uint8_t* dst_y,
                  uint8_t* dst_uv, int dst_stride, int width, int height) {
    nv12<true>(src_y, y_stride, src_uv, uv_stride, dst_y, dst_uv, dst_stride, width, height);
}
void p016_to_nv12_c(const uint16_t* src_y, int y_stride, const uint16_t* src_uv, int uv_stride, uint8_t* dst_y,
                    uint8_t* dst_uv, int dst_stride, int width, int height) {
    nv12<false>(src_y, y_stride, src_uv, uv_stride, dst_y, dst_uv, dst_stride, width, height);
}

void p016_to_p216(const uint16_t* src_y, int y_stride, const uint16_t* src_uv, int uv_stride, uint16_t* dst_y,
                  int y_dst_stride, uint16_t* dst_uv, int uv_dst_stride, int width, int height) {
    if (width <= 0 || height <= 0) return;
    const auto row_bytes = 2 * static_cast<size_t>(width);
    if (y_stride != 0) {
        for (int64_t r = 0; r < height; ++r) {
            std::memcpy(advance_rows(bytes(dst_y), y_dst_stride, r), advance_rows(bytes(src_y), y_stride, r),
                        row_bytes);
        }
    }
    if (uv_stride != 0) {
        for (int64_t r = 0; r < height; ++r) {  // destination row r takes source chroma row r / 2
            std::memcpy(advance_rows(bytes(dst_uv), uv_dst_stride, r), advance_rows(bytes(src_uv), uv_stride, r / 2),
                        row_bytes);
        }
    }
}

}  // namespace zav::kernels

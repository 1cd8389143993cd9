/*
 * Rearranges 16-bit samples between planes and interleaved layouts by copying whole 2-byte words,
 * so no value is changed. Each conversion has a kernel struct with a plain loop and a NEON simd
 * loop; the simd loop handles the bulk in 16-byte vectors and hands the remainder to plain. Each
 * *_impl template returns early on an empty size, then runs a kernel over the rows with alignment
 * flags taken from its checks. The Simd template flag is passed to call_kernel and chooses between
 * a kernel's two loops, so one driver serves both the vector entry point and its _c twin.
 */
#include "kernels/packed/planes_16bit_interleave.h"

#include <cstring>

#include "kernels/kernel_conventions.h"
#include "kernels/neon.h"
#include "kernels/packed/plane_copy.h"

namespace zav::kernels {
namespace {

// Words are moved as byte pairs, so no pointer needs 2-byte alignment.
inline void copy_word(uint8_t* dst, const uint8_t* src) { std::memcpy(dst, src, 2); }

// A plane's row step in bytes: stride / 2 whole words.
inline int word_stride(int stride) { return stride / 2 * 2; }

// Expands one row of P216 plus alpha into 8-byte UVYA16 pixels, where count is the width in
// pixels. plain handles only complete pairs: for the pair starting at pixel i, the U and V words
// sit at chroma bytes 2i and 2i + 2 and both pixels receive them. With count 5, pixels 0..3 are
// written and pixel 4 is skipped.
struct pa16_to_uvya16_kernel {
    static void plain(const uint8_t* y, const uint8_t* uv, const uint8_t* a, uint8_t* dst, int64_t count) {
        for (int64_t i = 0; i + 2 <= count; i += 2) {
            for (int k = 0; k < 2; ++k) {
                // Pixel i + k starts at byte 8 * (i + k) of the destination row.
                uint8_t* px = dst + 8 * (i + k);
                copy_word(px, uv + 2 * i);          // U of the pair
                copy_word(px + 2, uv + 2 * i + 2);  // V of the pair
                copy_word(px + 4, y + 2 * (i + k));
                copy_word(px + 6, a + 2 * (i + k));
            }
        }
    }
    // 16 pixels a step: (Y, A) words zipped into 32-bit units, each (U, V) unit doubled, then the two
    // zipped into 8-byte pixels.
    template <bool SA, bool DA>
    static void simd(const uint8_t* y, const uint8_t* uv, const uint8_t* a, uint8_t* dst, int64_t count) {
        y = assume_aligned16<SA>(y);
        uv = assume_aligned16<SA>(uv);
        a = assume_aligned16<SA>(a);
        dst = assume_aligned16<DA>(dst);
        int64_t i = 0;
        for (; count - i >= 16; i += 16) {
            for (int64_t j = i; j < i + 16; j += 8) {
                // Zipping 8 Y words with 8 A words forms (Y, A) 32-bit units: val[0] holds pixels
                // j..j+3 and val[1] holds pixels j+4..j+7.
                const uint16x8x2_t ya =
                    vzipq_u16(vreinterpretq_u16_u8(vld1q_u8(y + 2 * j)), vreinterpretq_u16_u8(vld1q_u8(a + 2 * j)));
                const uint32x4_t c = vreinterpretq_u32_u8(vld1q_u8(uv + 2 * j));  // 4 pairs
                // Zipping the 4 chroma units with themselves gives c0 c0 c1 c1 in val[0] and c2 c2
                // c3 c3 in val[1], which is one (U, V) unit per pixel.
                const uint32x4x2_t cc = vzipq_u32(c, c);
                for (int h = 0; h < 2; ++h) {
                    // Alternating chroma units with (Y, A) units builds whole pixels: px.val[0]
                    // holds pixels j + 4h and j + 4h + 1, and px.val[1] holds the next two, for 32
                    // bytes per h.
                    const uint32x4x2_t px = vzipq_u32(cc.val[h], vreinterpretq_u32_u16(ya.val[h]));
                    vst1q_u8(dst + 8 * j + 32 * h, vreinterpretq_u8_u32(px.val[0]));
                    vst1q_u8(dst + 8 * j + 32 * h + 16, vreinterpretq_u8_u32(px.val[1]));
                }
            }
        }
        // The remaining count - i pixels (fewer than 16) go through plain, which also leaves an
        // odd last pixel unwritten.
        plain(y + 2 * i, uv + 2 * i, a + 2 * i, dst + 8 * i, count - i);
    }
};

// Splits a row of UVYA16 pixels back into Y, chroma and alpha planes. Only complete pairs are
// read, so a trailing odd pixel contributes nothing.
struct uvya16_to_pa16_kernel {
    static void plain(const uint8_t* src, uint8_t* y, uint8_t* uv, uint8_t* a, int64_t count) {
        for (int64_t i = 0; i + 2 <= count; i += 2) {
            const uint8_t* p0 = src + 8 * i;
            const uint8_t* p1 = p0 + 8;
            // Chroma comes from p0 only; the odd pixel's U and V words at p1 bytes 0 and 2 are
            // never read.
            copy_word(uv + 2 * i, p0);
            copy_word(uv + 2 * i + 2, p0 + 2);
            copy_word(y + 2 * i, p0 + 4);
            copy_word(y + 2 * i + 2, p1 + 4);
            copy_word(a + 2 * i, p0 + 6);
            copy_word(a + 2 * i + 2, p1 + 6);
        }
    }
    // 16 pixels (128 bytes) a step, 8 at a time: 32-bit unzips split (U, V) from (Y, A) units and keep the
    // even pixels' chroma, a 16-bit unzip splits Y from A.
    template <bool SA, bool DA>
    static void simd(const uint8_t* src, uint8_t* y, uint8_t* uv, uint8_t* a, int64_t count) {
        src = assume_aligned16<SA>(src);
        y = assume_aligned16<DA>(y);
        uv = assume_aligned16<DA>(uv);
        a = assume_aligned16<DA>(a);
        int64_t i = 0;
        for (; count - i >= 16; i += 16) {
            for (int64_t j = i; j < i + 16; j += 8) {
                const uint8_t* s = src + 8 * j;
                // Unzipping the 32-bit units of pixels j..j+3 separates their (U, V) units into
                // val[0] and their (Y, A) units into val[1]; hi does the same for pixels j+4..j+7.
                const uint32x4x2_t lo =
                    vuzpq_u32(vreinterpretq_u32_u8(vld1q_u8(s)), vreinterpretq_u32_u8(vld1q_u8(s + 16)));
                const uint32x4x2_t hi =
                    vuzpq_u32(vreinterpretq_u32_u8(vld1q_u8(s + 32)), vreinterpretq_u32_u8(vld1q_u8(s + 48)));
                // A second 32-bit unzip keeps units 0, 2, 4 and 6, the even pixels' chroma, which
                // gives the 4 pairs' chroma as 16 bytes of uv.
                const uint32x4_t even_chroma = vuzpq_u32(lo.val[0], hi.val[0]).val[0];
                // Unzipping the 8 (Y, A) units as 16-bit words puts the 8 Y words in val[0] and
                // the 8 A words in val[1].
                const uint16x8x2_t y_a = vuzpq_u16(vreinterpretq_u16_u32(lo.val[1]), vreinterpretq_u16_u32(hi.val[1]));
                vst1q_u8(uv + 2 * j, vreinterpretq_u8_u32(even_chroma));
                vst1q_u8(y + 2 * j, vreinterpretq_u8_u16(y_a.val[0]));
                vst1q_u8(a + 2 * j, vreinterpretq_u8_u16(y_a.val[1]));
            }
        }
        plain(src + 8 * i, y + 2 * i, uv + 2 * i, a + 2 * i, count - i);
    }
};

// Interleaves a U row and a V row word by word into (U, V) pairs. pairs counts the words taken
// from each source, so 4 * pairs bytes are written.
struct interleave_words_kernel {
    static void plain(const uint8_t* u, const uint8_t* v, uint8_t* uv, int64_t pairs) {
        for (int64_t k = 0; k < pairs; ++k) {
            copy_word(uv + 4 * k, u + 2 * k);
            copy_word(uv + 4 * k + 2, v + 2 * k);
        }
    }
    // 8 pairs a step.
    template <bool SA, bool DA>
    static void simd(const uint8_t* u, const uint8_t* v, uint8_t* uv, int64_t pairs) {
        u = assume_aligned16<SA>(u);
        v = assume_aligned16<SA>(v);
        uv = assume_aligned16<DA>(uv);
        int64_t k = 0;
        for (; pairs - k >= 8; k += 8) {
            // The zip gives U0 V0 .. U3 V3 in val[0] and U4 V4 .. U7 V7 in val[1], 32 output bytes
            // for 8 pairs.
            const uint16x8x2_t z =
                vzipq_u16(vreinterpretq_u16_u8(vld1q_u8(u + 2 * k)), vreinterpretq_u16_u8(vld1q_u8(v + 2 * k)));
            vst1q_u8(uv + 4 * k, vreinterpretq_u8_u16(z.val[0]));
            vst1q_u8(uv + 4 * k + 16, vreinterpretq_u8_u16(z.val[1]));
        }
        plain(u + 2 * k, v + 2 * k, uv + 4 * k, pairs - k);
    }
};

template <bool Simd>
void pa16_to_uvya16_impl(const uint8_t* src_y, int src_y_stride, const uint8_t* src_uv, int src_uv_stride,
                         const uint8_t* src_a, int src_a_stride, uint8_t* dst, int dst_stride, int width, int height) {
    // A zero or negative width or height writes nothing.
    if (width <= 0 || height <= 0) return;
    // Every stride is rounded down to whole words, so a stride of 1001 steps 1000 bytes per row.
    const int ys = word_stride(src_y_stride), uvs = word_stride(src_uv_stride), as = word_stride(src_a_stride);
    const int ds = word_stride(dst_stride);
    // The three source planes are judged together and the destination on its own; the pair of
    // results selects the instance through with_alignment_instance.
    const bool src_aligned =
        side_aligned16(std::array{src_plane{src_y, ys}, src_plane{src_uv, uvs}, src_plane{src_a, as}});
    with_alignment_instance(src_aligned, is_aligned16(dst, ds), [&](auto sa, auto da) {
        // Each row is converted at the full pixel width, and rows are never merged, whatever the
        // strides.
        for (int r = 0; r < height; ++r) {
            call_kernel<Simd, pa16_to_uvya16_kernel>(sa, da, advance_rows(src_y, ys, r), advance_rows(src_uv, uvs, r),
                                                     advance_rows(src_a, as, r), advance_rows(dst, ds, r),
                                                     int64_t{width});
        }
    });
}

template <bool Simd>
void uvya16_to_pa16_impl(const uint8_t* src, int src_stride, uint8_t* dst_y, int dst_y_stride, uint8_t* dst_uv,
                         int dst_uv_stride, uint8_t* dst_a, int dst_a_stride, int width, int height) {
    if (width <= 0 || height <= 0) return;
    // The source stride and all three destination strides are rounded down to whole words, as in
    // pa16_to_uvya16_impl.
    const int ss = word_stride(src_stride);
    const int ys = word_stride(dst_y_stride), uvs = word_stride(dst_uv_stride), as = word_stride(dst_a_stride);
    const bool dst_aligned =
        side_aligned16(std::array{dst_plane{dst_y, ys}, dst_plane{dst_uv, uvs}, dst_plane{dst_a, as}});
    // Here the single source plane is checked alone and the three destination planes are checked
    // as a set.
    with_alignment_instance(is_aligned16(src, ss), dst_aligned, [&](auto sa, auto da) {
        for (int r = 0; r < height; ++r) {
            call_kernel<Simd, uvya16_to_pa16_kernel>(sa, da, advance_rows(src, ss, r), advance_rows(dst_y, ys, r),
                                                     advance_rows(dst_uv, uvs, r), advance_rows(dst_a, as, r),
                                                     int64_t{width});
        }
    });
}

template <bool Simd>
void planar16_to_semiplanar16_impl(const uint8_t* src_u, int src_u_stride, const uint8_t* src_y, int src_y_stride,
                                   const uint8_t* src_v, int src_v_stride, uint8_t* dst_uv, int dst_uv_stride,
                                   uint8_t* dst_y, int dst_y_stride, int width, int height) {
    if (width <= 0 || height <= 0) return;
    // w is 64-bit, so 4 * w, the byte length of one interleaved chroma row, is computed without
    // int overflow.
    const int64_t w = width;
    // One block when both strides equal the row, else one row at a time: only the rows' pixels are copied.
    copy_plane(src_y, src_y_stride, dst_y, dst_y_stride, 2 * width, height);
    // packed holds only when each U and V row is exactly 2 * width bytes and the destination
    // chroma row is exactly 4 * width bytes, so that no plane has bytes between rows.
    const bool packed =
        stride_is(src_u_stride, 2 * w) && stride_is(src_v_stride, 2 * w) && stride_is(dst_uv_stride, 4 * w);
    dispatch_picture(std::array{src_plane{src_u, src_u_stride}, src_plane{src_v, src_v_stride}},
                     std::array{dst_plane{dst_uv, dst_uv_stride}}, width, height, packed,
                     [](auto sa, auto da, const auto& s, const auto& d, int64_t n) {
                         // s[0] and s[1] are the U and V rows, d[0] is the chroma row, and n is
                         // the number of word pairs.
                         call_kernel<Simd, interleave_words_kernel>(sa, da, s[0], s[1], d[0], n);
                     });
}

}  // namespace

// Parameter and argument lists for ZAV_KERNEL_AND_TWIN; they are undefined again after use so they
// stay local to this file.
#define ZAV_PA16_PARAMS                                                                                     \
    const uint8_t *src_y, int src_y_stride, const uint8_t *src_uv, int src_uv_stride, const uint8_t *src_a, \
        int src_a_stride, uint8_t *dst, int dst_stride, int width, int height
#define ZAV_PA16_ARGS src_y, src_y_stride, src_uv, src_uv_stride, src_a, src_a_stride, dst, dst_stride, width, height
#define ZAV_UVYA16_PARAMS                                                                                     \
    const uint8_t *src, int src_stride, uint8_t *dst_y, int dst_y_stride, uint8_t *dst_uv, int dst_uv_stride, \
        uint8_t *dst_a, int dst_a_stride, int width, int height
#define ZAV_UVYA16_ARGS src, src_stride, dst_y, dst_y_stride, dst_uv, dst_uv_stride, dst_a, dst_a_stride, width, height
#define ZAV_PLANAR16_PARAMS                                                                               \
    const uint8_t *src_u, int src_u_stride, const uint8_t *src_y, int src_y_stride, const uint8_t *src_v, \
        int src_v_stride, uint8_t *dst_uv, int dst_uv_stride, uint8_t *dst_y, int dst_y_stride, int width, int height
#define ZAV_PLANAR16_ARGS                                                                                             \
    src_u, src_u_stride, src_y, src_y_stride, src_v, src_v_stride, dst_uv, dst_uv_stride, dst_y, dst_y_stride, width, \
        height

// Each line hands an exported name, its parameter list, its argument list and its driver template
// to ZAV_KERNEL_AND_TWIN.
ZAV_KERNEL_AND_TWIN(pa16_to_uvya16, ZAV_PA16_PARAMS, ZAV_PA16_ARGS, pa16_to_uvya16_impl)
ZAV_KERNEL_AND_TWIN(uvya16_to_pa16, ZAV_UVYA16_PARAMS, ZAV_UVYA16_ARGS, uvya16_to_pa16_impl)
ZAV_KERNEL_AND_TWIN(planar16_to_semiplanar16, ZAV_PLANAR16_PARAMS, ZAV_PLANAR16_ARGS, planar16_to_semiplanar16_impl)

#undef ZAV_PA16_PARAMS
#undef ZAV_PA16_ARGS
#undef ZAV_UVYA16_PARAMS
#undef ZAV_UVYA16_ARGS
#undef ZAV_PLANAR16_PARAMS
#undef ZAV_PLANAR16_ARGS

}  // namespace zav::kernels

/*
 * Repacks 4:2:2 pictures: 10-bit V210 to 8-bit UYVY, UYVY and YUY2 into each other, an 8-bit grey
 * plane to UYVY with neutral chroma, and UYVY to the 16-bit two-plane P216 layout. Most
 * conversions are a kernel struct with a scalar plain loop and a NEON simd loop that hands its
 * tail to plain; the swap reuses swap_bytes16 instead. Each _impl template decides whether rows
 * lie back to back (packed) and gives dispatch_picture a lambda that routes the planes to
 * call_kernel or to the swap.
 */
#include "kernels/packed/packed_422_repack.h"

#include "kernels/kernel_conventions.h"
#include "kernels/neon.h"
#include "kernels/packed/byte_swap16.h"
#include "kernels/packed/sample_widening.h"

namespace zav::kernels {
namespace {

// ---- V210 to UYVY ----------------------------------------------------------------------------------

inline uint32_t load_le32(const uint8_t* p) {
    // Builds the word byte by byte in little-endian order, whatever the host byte order or the
    // pointer's alignment.
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

struct v210_to_uyvy_kernel {
    // Byte j of a 12-byte UYVY group is bits 2-9, 12-19 or 22-29 (j % 3) of little-endian word j / 3.
    static void plain(const uint8_t* src, uint8_t* dst, int64_t count) {
        // A V210 group is 16 bytes (four 32-bit words of three 10-bit samples) holding 6 pixels,
        // which become 12 UYVY bytes. Example: count 10 takes a full group of 3 pairs, then 2
        // pairs from 3 words, and stops; with count 7 the last pixel is not written.
        for (int64_t done = 0; count - done >= 2; src += 16, dst += 12) {
            const int pairs = count - done >= 6 ? 3 : static_cast<int>((count - done) / 2);
            // One pair needs 4 samples, so 2 words; two pairs need 8 samples, so 3 words. A
            // partial group therefore reads only the words that hold its samples.
            const int words = pairs == 3 ? 4 : pairs + 1;  // a pair needs the words up to its last sample
            uint8_t bytes[12];
            for (int w = 0; w < words; ++w) {
                const uint32_t word = load_le32(src + 4 * w);
                // Shifting by 2, 12 and 22 and keeping the low byte takes the top 8 bits of each
                // 10-bit sample, which sit at bits 0-9, 10-19 and 20-29.
                bytes[3 * w] = static_cast<uint8_t>(word >> 2);
                bytes[3 * w + 1] = static_cast<uint8_t>(word >> 12);
                bytes[3 * w + 2] = static_cast<uint8_t>(word >> 22);
            }
            for (int i = 0; i < 4 * pairs; ++i) dst[i] = bytes[i];
            done += 2 * pairs;
        }
    }

    // Four groups (24 pixels, 64 bytes in, 48 out) a step: the three samples of 16 words are narrowed to
    // three byte vectors and stored interleaved.
    template <bool SA, bool DA>
    static void simd(const uint8_t* src, uint8_t* dst, int64_t count) {
        src = assume_aligned16<SA>(src);
        dst = assume_aligned16<DA>(dst);
        int64_t i = 0;
        for (; count - i >= 24; i += 24, src += 64, dst += 48) {
            uint32x4_t w[4];
            // w[k] holds words 4k to 4k+3 in order.
            for (int k = 0; k < 4; ++k) w[k] = vreinterpretq_u32_u8(vld1q_u8(src + 16 * k));
            uint8x16x3_t out;
            // Lane n of each narrowed vector comes from word n, so vst3 writes bytes 3n, 3n+1 and
            // 3n+2, exactly as plain does.
            out.val[0] = narrow_words<2>(w);
            out.val[1] = narrow_words<12>(w);
            out.val[2] = narrow_words<22>(w);
            vst3q_u8(dst, out);
        }
        plain(src, dst, count - i);
    }

    template <int Shift>
    static uint8x16_t narrow_words(const uint32x4_t (&w)[4]) {
        // vmovn keeps the low 16 bits, then the low 8 bits, of each shifted word, which is the
        // byte at bit offset Shift.
        const uint16x8_t lo = vcombine_u16(vmovn_u32(vshrq_n_u32(w[0], Shift)), vmovn_u32(vshrq_n_u32(w[1], Shift)));
        const uint16x8_t hi = vcombine_u16(vmovn_u32(vshrq_n_u32(w[2], Shift)), vmovn_u32(vshrq_n_u32(w[3], Shift)));
        return vcombine_u8(vmovn_u16(lo), vmovn_u16(hi));
    }
};

template <bool Simd>
void v210_to_uyvy_impl(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height) {
    const int64_t w = width;
    // A run may only cross a row end where a row ends on a whole group.
    const bool packed = w % 6 == 0 && static_cast<int64_t>(src_stride) * 6 == w * 16 && stride_is(dst_stride, 2 * w);
    dispatch_picture(std::array{src_plane{src, src_stride}}, std::array{dst_plane{dst, dst_stride}}, width, height,
                     packed, [](auto sa, auto da, const auto& s, const auto& d, int64_t n) {
                         call_kernel<Simd, v210_to_uyvy_kernel>(sa, da, s[0], d[0], n);
                     });
}

// ---- UYVY and YUY2 ---------------------------------------------------------------------------------

// The byte swap needs no alignment hint: all four instances share one body.
template <bool Simd>
void swap_impl(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height) {
    // count is in pixels, and one UYVY pixel is one 16-bit word, so count is also the word count
    // for swap_bytes16; row is the byte width of both planes.
    const int64_t row = 2 * static_cast<int64_t>(width);
    dispatch_picture(std::array{src_plane{src, src_stride}}, std::array{dst_plane{dst, dst_stride}}, width, height,
                     stride_is(src_stride, row) && stride_is(dst_stride, row),
                     [](auto, auto, const auto& s, const auto& d, int64_t count) {
                         if constexpr (Simd) {
                             swap_bytes16(s[0], d[0], static_cast<size_t>(count));
                         } else {
                             swap_bytes16_c(s[0], d[0], static_cast<size_t>(count));
                         }
                     });
}

// ---- Grey to UYVY ----------------------------------------------------------------------------------

template <bool VideoRange>
struct grey_to_uyvy_kernel {
    static uint8_t luma(uint8_t x) {
        if constexpr (VideoRange) {
            // Maps 0..255 to 16..235: x = 255 gives 16 + (56100 >> 8) = 235, and x = 0 gives 16.
            return static_cast<uint8_t>(16 + ((x * 220) >> 8));
        } else {
            return x;
        }
    }
    static void plain(const uint8_t* src, uint8_t* dst, int64_t count) {
        for (int64_t i = 0; i < count; ++i) {
            // Chroma is the neutral 128 for every pixel; each pixel's chroma byte comes first,
            // then its luma.
            dst[2 * i] = 128;
            dst[2 * i + 1] = luma(src[i]);
        }
    }
    template <bool SA, bool DA>
    static void simd(const uint8_t* src, uint8_t* dst, int64_t count) {
        src = assume_aligned16<SA>(src);
        dst = assume_aligned16<DA>(dst);
        uint8x16x2_t out;
        // The chroma vector is set once and reused by every store.
        out.val[0] = vdupq_n_u8(128);
        int64_t i = 0;
        for (; count - i >= 16; i += 16) {
            uint8x16_t x = vld1q_u8(src + i);
            if constexpr (VideoRange) {
                const uint8x8_t lo = vshrn_n_u16(vmull_u8(vget_low_u8(x), vdup_n_u8(220)), 8);
                const uint8x8_t hi = vshrn_n_u16(vmull_u8(vget_high_u8(x), vdup_n_u8(220)), 8);
                // The largest scaled value is 219, so adding 16 never wraps.
                x = vaddq_u8(vcombine_u8(lo, hi), vdupq_n_u8(16));
            }
            out.val[1] = x;
            zav_vst2q_u8(dst + 2 * i, out);
        }
        plain(src + i, dst + 2 * i, count - i);
    }
};

template <bool Simd>
void grey_to_uyvy_impl(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height,
                       bool video_range) {
    const int64_t w = width;
    // No even-width test: plain converts single pixels, so a run may cross rows at any width as
    // long as both planes are unpadded.
    const bool packed = stride_is(src_stride, w) && stride_is(dst_stride, 2 * w);
    auto run = [&](auto kernel_family) {
        using K = decltype(kernel_family);
        dispatch_picture(std::array{src_plane{src, src_stride}}, std::array{dst_plane{dst, dst_stride}}, width, height,
                         packed, [](auto sa, auto da, const auto& s, const auto& d, int64_t n) {
                             call_kernel<Simd, K>(sa, da, s[0], d[0], n);
                         });
    };
    if (video_range) {
        run(grey_to_uyvy_kernel<true>{});
    } else {
        run(grey_to_uyvy_kernel<false>{});
    }
}

// ---- UYVY to P216 ----------------------------------------------------------------------------------

struct uyvy_to_p216_kernel {
    static void plain(const uint8_t* src, uint8_t* y, uint8_t* uv, int64_t count) {
        for (int64_t i = 0; i + 2 <= count; i += 2, src += 4, y += 4, uv += 4) {
            // Each 8-bit sample becomes the high byte of a little-endian 16-bit word with a zero
            // low byte, giving s*256. The UV plane keeps U, V order, so both output planes take 2
            // bytes per pixel.
            y[0] = 0, y[1] = src[1], y[2] = 0, y[3] = src[3];
            uv[0] = 0, uv[1] = src[0], uv[2] = 0, uv[3] = src[2];
        }
    }
    // 32 pixels (64 bytes of UYVY) a step; the chroma bytes sit at the even, the luma at the odd offsets.
    template <bool SA, bool DA>
    static void simd(const uint8_t* src, uint8_t* y, uint8_t* uv, int64_t count) {
        src = assume_aligned16<SA>(src);
        y = assume_aligned16<DA>(y);
        uv = assume_aligned16<DA>(uv);
        int64_t i = 0;
        for (; count - i >= 32; i += 32) {
            for (int half = 0; half < 2; ++half) {
                // Even bytes are chroma and odd bytes luma; each half covers 16 pixels and 32
                // bytes of each output plane.
                const uint8x16x2_t cy = zav_vld2q_u8(src + 2 * i + 32 * half);
                store_widened16(y + 2 * i + 32 * half, cy.val[1]);
                store_widened16(uv + 2 * i + 32 * half, cy.val[0]);
            }
        }
        plain(src + 2 * i, y + 2 * i, uv + 2 * i, count - i);
    }
};

template <bool Simd>
void uyvy_to_p216_impl(const uint8_t* src, int src_stride, uint8_t* dst_y, int y_stride, uint8_t* dst_uv, int uv_stride,
                       int width, int height) {
    const int64_t row = 2 * static_cast<int64_t>(width);
    // All three planes take 2*width bytes per row, and an even width keeps pairs from spanning
    // rows.
    const bool packed =
        width % 2 == 0 && stride_is(src_stride, row) && stride_is(y_stride, row) && stride_is(uv_stride, row);
    dispatch_picture(std::array{src_plane{src, src_stride}},
                     std::array{dst_plane{dst_y, y_stride}, dst_plane{dst_uv, uv_stride}}, width, height, packed,
                     [](auto sa, auto da, const auto& s, const auto& d, int64_t n) {
                         call_kernel<Simd, uyvy_to_p216_kernel>(sa, da, s[0], d[0], d[1], n);
                     });
}

}  // namespace

// video_range is appended to the shared plane-to-plane lists, matching grey_to_uyvy.
#define ZAV_GREY_PARAMS ZAV_PLANE_TO_PLANE_PARAMS, bool video_range
#define ZAV_GREY_ARGS ZAV_PLANE_TO_PLANE_ARGS, video_range
#define ZAV_TO_P216_PARAMS                                                                                       \
    const uint8_t *src, int src_stride, uint8_t *dst_y, int y_stride, uint8_t *dst_uv, int uv_stride, int width, \
        int height
#define ZAV_TO_P216_ARGS src, src_stride, dst_y, y_stride, dst_uv, uv_stride, width, height

// uyvy_yuy2_swap and yuy2_to_uyvy both bind swap_impl, since swapping the bytes of each word turns
// UYVY into YUY2 and YUY2 back into UYVY.
ZAV_KERNEL_AND_TWIN(v210_to_uyvy, ZAV_PLANE_TO_PLANE_PARAMS, ZAV_PLANE_TO_PLANE_ARGS, v210_to_uyvy_impl)
ZAV_KERNEL_AND_TWIN(uyvy_yuy2_swap, ZAV_PLANE_TO_PLANE_PARAMS, ZAV_PLANE_TO_PLANE_ARGS, swap_impl)
ZAV_KERNEL_AND_TWIN(yuy2_to_uyvy, ZAV_PLANE_TO_PLANE_PARAMS, ZAV_PLANE_TO_PLANE_ARGS, swap_impl)
ZAV_KERNEL_AND_TWIN(grey_to_uyvy, ZAV_GREY_PARAMS, ZAV_GREY_ARGS, grey_to_uyvy_impl)
ZAV_KERNEL_AND_TWIN(uyvy_to_p216, ZAV_TO_P216_PARAMS, ZAV_TO_P216_ARGS, uyvy_to_p216_impl)

#undef ZAV_GREY_PARAMS
#undef ZAV_GREY_ARGS
#undef ZAV_TO_P216_PARAMS
#undef ZAV_TO_P216_ARGS

}  // namespace zav::kernels

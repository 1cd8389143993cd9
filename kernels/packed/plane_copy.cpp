/*
 * Copies and scans 8-bit pixel planes between buffers with independent strides. The public copies
 * reduce to copy_plane, which issues one memcpy for contiguous rows or one per row. Each remaining
 * operation pairs a kernel struct with a templated implementation. The struct holds a plain loop
 * and a 16-pixel Advanced SIMD version; the implementation hands planes, a pixel count and a
 * contiguity flag to dispatch_picture, whose callback runs the kernel on each span. Results that
 * span rows, the opacity flag and the SAD total, accumulate in state the callback captures, and
 * ZAV_KERNEL_AND_TWIN produces each entry point with its _c twin.
 */
#include "kernels/packed/plane_copy.h"

#include <cstring>

#include "kernels/kernel_conventions.h"
#include "kernels/neon.h"

namespace zav::kernels {
namespace {

// ---- Opacity-reporting copy ------------------------------------------------------------------------

// Copies count pixels and returns whether the fourth byte of every pixel is 255 (the top byte of the AND
// of all little-endian pixel words).
struct copy_check_opaque_kernel {
    // Starts at 255 so that an empty span reports opaque. ANDing byte 3 of every pixel leaves 255
    // only when every alpha is 255: alphas 255 and 254 give 254.
    static bool plain(const uint8_t* src, uint8_t* dst, int64_t count) {
        uint8_t all = 255;
        for (int64_t i = 0; i < 4 * count; i += 4) {
            std::memcpy(dst + i, src + i, 4);
            all &= src[i + 3];
        }
        return all == 255;
    }
    // 16 pixels (64 bytes) a step.
    template <bool SA, bool DA>
    static bool simd(const uint8_t* src, uint8_t* dst, int64_t count) {
        src = assume_aligned16<SA>(src);
        dst = assume_aligned16<DA>(dst);
        // All bits set is the identity for AND, so a lane loses a bit only where some loaded byte
        // lacks it.
        uint32x4_t all = vdupq_n_u32(0xFFFFFFFFu);
        int64_t i = 0;
        for (; count - i >= 16; i += 16) {
            const uint8x16x4_t p = zav_vld1q_u8_x4(src + 4 * i);
            zav_vst1q_u8_x4(dst + 4 * i, p);
            // Each 16-byte block holds four whole pixels. ANDing the four blocks bytewise
            // therefore keeps every alpha at the top byte of a little-endian 32-bit lane.
            all = vandq_u32(all,
                            vreinterpretq_u32_u8(vandq_u8(vandq_u8(p.val[0], p.val[1]), vandq_u8(p.val[2], p.val[3]))));
        }
        // The remaining pixels are copied and checked in plain code, and the span passes only if
        // both this part and the vector lanes pass.
        const bool tail = plain(src + 4 * i, dst + 4 * i, count - i);
        // The smallest lane has a top byte below 0xFF whenever any lane does, so one across-lane
        // minimum tests all four alpha positions.
        return tail && (vminvq_u32(all) >> 24) == 0xFF;
    }
};

template <bool Simd>
void copy_check_opaque_impl(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height,
                            uint8_t* all_opaque) {
    // Without a flag pointer there is nothing to report, so the plain 32-bit copy runs instead.
    if (all_opaque == nullptr) {
        copy_32bpp(src, src_stride, dst, dst_stride, width, height);
        return;
    }
    // Computed in 64 bits so that 4 * width cannot overflow int before it is compared with the
    // strides.
    const int64_t row = 4 * static_cast<int64_t>(width);
    bool opaque = true;
    dispatch_picture(std::array{src_plane{src, src_stride}}, std::array{dst_plane{dst, dst_stride}}, width, height,
                     stride_is(src_stride, row) && stride_is(dst_stride, row),
                     [&](auto sa, auto da, const auto& s, const auto& d, int64_t n) {
                         // The kernel is called before opaque is tested. In the reverse order, &&
                         // would skip the copy of every span after the first one that failed the
                         // check.
                         opaque = call_kernel<Simd, copy_check_opaque_kernel>(sa, da, s[0], d[0], n) && opaque;
                     });
    *all_opaque = opaque ? 1 : 0;
}

// ---- Grey to BGRA ----------------------------------------------------------------------------------

struct grey_to_bgra_kernel {
    static void plain(const uint8_t* src, uint8_t* dst, int64_t count) {
        for (int64_t i = 0; i < count; ++i) {
            // The chained assignment puts g into bytes 0, 1 and 2 of the pixel.
            dst[4 * i] = dst[4 * i + 1] = dst[4 * i + 2] = src[i];
            dst[4 * i + 3] = 255;
        }
    }
    // 16 pixels (64 bytes) a step with one interleaving store.
    template <bool SA, bool DA>
    static void simd(const uint8_t* src, uint8_t* dst, int64_t count) {
        src = assume_aligned16<SA>(src);
        dst = assume_aligned16<DA>(dst);
        uint8x16x4_t out;
        // The alpha vector is set once. Each step replaces only the three grey lanes, and the
        // four-way interleaving store writes g g g 255 for each pixel.
        out.val[3] = vdupq_n_u8(255);
        int64_t i = 0;
        for (; count - i >= 16; i += 16) {
            out.val[0] = out.val[1] = out.val[2] = vld1q_u8(src + i);
            zav_vst4q_u8(dst + 4 * i, out);
        }
        plain(src + i, dst + 4 * i, count - i);
    }
};

template <bool Simd>
void grey_to_bgra_impl(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height) {
    const int64_t w = width;
    // The rows count as contiguous only when the grey stride equals width and the 32-bit stride
    // equals 4 * width.
    dispatch_picture(std::array{src_plane{src, src_stride}}, std::array{dst_plane{dst, dst_stride}}, width, height,
                     stride_is(src_stride, w) && stride_is(dst_stride, 4 * w),
                     [](auto sa, auto da, const auto& s, const auto& d, int64_t n) {
                         call_kernel<Simd, grey_to_bgra_kernel>(sa, da, s[0], d[0], n);
                     });
}

// ---- Sum of absolute differences -------------------------------------------------------------------

// Both planes are sources; the destination side of the instance is unused.
struct sad_kernel {
    static int64_t plain(const uint8_t* a, const uint8_t* b, int64_t count) {
        int64_t sum = 0;
        // Both samples are promoted to int, and the larger one is taken first, so each term lies
        // in 0..255.
        for (int64_t i = 0; i < count; ++i) sum += a[i] > b[i] ? a[i] - b[i] : b[i] - a[i];
        return sum;
    }
    // 16 sample pairs a step: absolute differences widened to 32 bits, accumulated in 64-bit lanes.
    template <bool SA, bool DA>
    static int64_t simd(const uint8_t* a, const uint8_t* b, int64_t count) {
        a = assume_aligned16<SA>(a);
        // Both inputs are sources, so both take the SA flag; DA is never used.
        b = assume_aligned16<SA>(b);
        uint64x2_t acc = vdupq_n_u64(0);
        int64_t i = 0;
        for (; count - i >= 16; i += 16) {
            // vabdq_u8 gives |a - b| per byte directly, because the result always fits in 0..255.
            const uint8x16_t d = vabdq_u8(vld1q_u8(a + i), vld1q_u8(b + i));
            // Pairwise widening adds fold the 16 differences into four 32-bit sums, then add them
            // into the two 64-bit lanes. Each step adds at most 16 * 255 = 4080, so no stage
            // overflows.
            acc = vpadalq_u32(acc, vpaddlq_u16(vpaddlq_u8(d)));
        }
        // The two lanes plus the plain sum of the remaining pairs give the span's total.
        return static_cast<int64_t>(vgetq_lane_u64(acc, 0) + vgetq_lane_u64(acc, 1)) + plain(a + i, b + i, count - i);
    }
};

template <bool Simd>
int64_t plane_sad_impl(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride, int width, int height) {
    const int64_t w = width;
    int64_t sum = 0;
    // The destination array is empty because the comparison writes nothing.
    dispatch_picture(std::array{src_plane{a, a_stride}, src_plane{b, b_stride}}, std::array<dst_plane, 0>{}, width,
                     height, stride_is(a_stride, w) && stride_is(b_stride, w),
                     [&](auto sa, auto da, const auto& s, const auto&, int64_t n) {
                         // Span totals add up here from a starting sum of 0, so an empty picture
                         // returns 0.
                         sum += call_kernel<Simd, sad_kernel>(sa, da, s[0], s[1], n);
                     });
    return sum;
}

}  // namespace

void copy_plane(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int row_bytes, int rows) {
    // Nonpositive sizes copy nothing, which also keeps the size_t casts below from turning a
    // negative value into a huge length.
    if (rows <= 0 || row_bytes <= 0) return;
    // A single row needs no stride. Strides equal to row_bytes put the rows back to back in both
    // buffers, so one block of rows * row_bytes bytes covers them.
    if (rows == 1 || (src_stride == row_bytes && dst_stride == row_bytes)) {
        // Multiplied in size_t so that a large picture cannot overflow int.
        std::memcpy(dst, src, static_cast<size_t>(row_bytes) * static_cast<size_t>(rows));
        return;
    }
    for (int row = 0; row < rows; ++row) {
        // The pointers move only between rows, so neither is advanced past the last row copied.
        if (row > 0) {
            src = advance_rows(src, src_stride);
            dst = advance_rows(dst, dst_stride);
        }
        std::memcpy(dst, src, static_cast<size_t>(row_bytes));
    }
}

void copy_uyvy(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height) {
    // copy_plane checks the height; the width is checked here before it is doubled.
    if (width <= 0) return;
    copy_plane(src, src_stride, dst, dst_stride, 2 * width, height);
}

void copy_32bpp(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height) {
    if (width <= 0) return;
    copy_plane(src, src_stride, dst, dst_stride, 4 * width, height);
}

void copy_nv12(const uint8_t* src_y, int src_y_stride, const uint8_t* src_uv, int src_uv_stride, uint8_t* dst_y,
               int dst_y_stride, uint8_t* dst_uv, int dst_uv_stride, int width, int height) {
    if (width <= 0 || height <= 0) return;
    copy_plane(src_y, src_y_stride, dst_y, dst_y_stride, width, height);
    // width & ~1 clears the low bit: width 7 and height 5 copy 6 bytes of each of 2 chroma rows.
    copy_plane(src_uv, src_uv_stride, dst_uv, dst_uv_stride, width & ~1, height / 2);
}

// The check-opaque entries take the plane-to-plane parameters plus the flag pointer.
#define ZAV_CHECK_OPAQUE_PARAMS ZAV_PLANE_TO_PLANE_PARAMS, uint8_t* all_opaque
#define ZAV_CHECK_OPAQUE_ARGS ZAV_PLANE_TO_PLANE_ARGS, all_opaque
#define ZAV_SAD_PARAMS const uint8_t *a, int a_stride, const uint8_t *b, int b_stride, int width, int height
#define ZAV_SAD_ARGS a, a_stride, b, b_stride, width, height

// copy_32bpp_check_opaque is defined with the same parameters through ZAV_KERNEL_ALIAS over
// copy_rgba_check_opaque.
ZAV_KERNEL_AND_TWIN(copy_rgba_check_opaque, ZAV_CHECK_OPAQUE_PARAMS, ZAV_CHECK_OPAQUE_ARGS, copy_check_opaque_impl)
ZAV_KERNEL_ALIAS(copy_32bpp_check_opaque, copy_rgba_check_opaque, ZAV_CHECK_OPAQUE_PARAMS, ZAV_CHECK_OPAQUE_ARGS)
ZAV_KERNEL_AND_TWIN(grey_to_bgra, ZAV_PLANE_TO_PLANE_PARAMS, ZAV_PLANE_TO_PLANE_ARGS, grey_to_bgra_impl)
ZAV_KERNEL_AND_TWIN(plane_sad, ZAV_SAD_PARAMS, ZAV_SAD_ARGS, plane_sad_impl)

#undef ZAV_CHECK_OPAQUE_PARAMS
#undef ZAV_CHECK_OPAQUE_ARGS
#undef ZAV_SAD_PARAMS
#undef ZAV_SAD_ARGS

}  // namespace zav::kernels

// ZAVlib_util_V210_to_P216 and ZAVlib_util_P216_to_V210: whole pictures, line by line.
#include <cstddef>

#include "api/v210_p216_rows.h"
#include "zav/zav.h"

namespace {

// The line strides in use: the caller's, or the tightly packed default for 0.
ptrdiff_t p216_stride(const ZAVlib_video_frame_v2_t& frame) {
    // Used for both P216 planes: a Cb/Cr pair covers two pixels in four bytes, so a chroma line is
    // as long as a luma line. Width 1920 gives 3840 bytes.
    return frame.stride_bytes != 0 ? frame.stride_bytes : ptrdiff_t{2} * frame.width;
}
ptrdiff_t v210_stride(const ZAVlib_video_frame_v2_t& frame) {
    // Rounds up to whole six-pixel groups of 16 bytes: width 1920 gives 320 groups and 5120 bytes,
    // and width 1921 gives 321 groups and 5136 bytes.
    return frame.stride_bytes != 0 ? frame.stride_bytes : (ptrdiff_t{frame.width} + 5) / 6 * 16;
}

// Everything but the picture memory comes from the source.
void copy_frame_header(const ZAVlib_video_frame_v2_t& src, ZAVlib_video_frame_v2_t& dst, uint32_t fourcc) {
    dst.width = src.width;
    dst.height = src.height;
    dst.fourcc_code = fourcc;
    dst.rate_num = src.rate_num;
    dst.rate_den = src.rate_den;
    dst.aspect = src.aspect;
    dst.field_mode = src.field_mode;
    dst.timecode = src.timecode;
    dst.metadata = src.metadata;
    dst.timestamp = src.timestamp;
}

}  // namespace

extern "C" {

ZAV_LIB_API void ZAVlib_util_V210_to_P216(const ZAVlib_video_frame_v2_t* src, ZAVlib_video_frame_v2_t* dst) {
    if (!src || !dst) return;
    // The header is written before the data checks, so dst takes src's size, timing and the new
    // fourcc even when no pixels are converted.
    copy_frame_header(*src, *dst, ZAVlib_fourcc_P216);
    if (!dst->data || !src->data || src->width <= 0 || src->height <= 0) return;
    // The output stride comes from dst, whose width was just set to src's, so a zero stride_bytes
    // in dst gives the packed stride for src's width.
    const ptrdiff_t in_stride = v210_stride(*src), out_stride = p216_stride(*dst);
    const ptrdiff_t height = src->height;
    for (ptrdiff_t y = 0; y < height; ++y) {
        // The chroma plane follows the luma plane in the same buffer at the same stride, starting
        // at line height, so dst->data must hold twice height lines.
        zav::api::v210_to_p216_row(src->data + y * in_stride, dst->data + y * out_stride,
                                   dst->data + (height + y) * out_stride, src->width);
    }
}

ZAV_LIB_API void ZAVlib_util_P216_to_V210(const ZAVlib_video_frame_v2_t* src, ZAVlib_video_frame_v2_t* dst) {
    if (!src || !dst) return;
    copy_frame_header(*src, *dst, ZAVlib_fourcc_V210);
    if (!dst->data || !src->data || src->width <= 0 || src->height <= 0) return;
    const ptrdiff_t in_stride = p216_stride(*src), out_stride = v210_stride(*dst);
    const ptrdiff_t height = src->height;
    for (ptrdiff_t y = 0; y < height; ++y) {
        // Reads the source's chroma from line height onward, the same two-plane layout that the
        // other direction writes.
        zav::api::p216_to_v210_row(src->data + y * in_stride, src->data + (height + y) * in_stride,
                                   dst->data + y * out_stride, src->width);
    }
}

}  // extern "C"

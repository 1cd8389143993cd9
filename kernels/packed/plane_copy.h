// Plane and pixel copies between buffers whose strides may differ, the opacity-reporting 32-bit copy,
// grey to 32-bit pixels and the plane comparison. Source and destination never overlap.
#pragma once
#include <cstdint>

namespace zav::kernels {

// Copies `rows` rows of `row_bytes` bytes; one memcpy when rows is 1 or both strides equal row_bytes.
void copy_plane(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int row_bytes, int rows);

// A UYVY picture (or one plane of 16-bit samples): width x 2 bytes per row.
void copy_uyvy(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);

// 32-bit pixels: width x 4 bytes per row.
void copy_32bpp(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);

// Luma rows of width bytes and height / 2 chroma rows of width rounded down to even bytes: with an odd
// width the incomplete last chroma pair, with an odd height the last chroma row, are not copied.
void copy_nv12(const uint8_t* src_y, int src_y_stride, const uint8_t* src_uv, int src_uv_stride, uint8_t* dst_y,
               int dst_y_stride, uint8_t* dst_uv, int dst_uv_stride, int width, int height);

// Copies 32-bit pixels; with a flag pointer it also receives 1 when every pixel's fourth byte is 255
// (and for an empty picture), else 0. A null pointer makes it copy_32bpp.
void copy_rgba_check_opaque(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height,
                            uint8_t* all_opaque);
void copy_rgba_check_opaque_c(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height,
                              uint8_t* all_opaque);
void copy_32bpp_check_opaque(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height,
                             uint8_t* all_opaque);

// Each grey sample g becomes the bytes g, g, g, 255.
void grey_to_bgra(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);
void grey_to_bgra_c(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height);

// The sum of |a - b| over width x height 8-bit samples, in 64 bits; 0 for an empty picture.
int64_t plane_sad(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride, int width, int height);
int64_t plane_sad_c(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride, int width, int height);

// One entry per pair of 32-bit formats whose bytes pass through unchanged. An X byte is copied as it is.
#define ZAV_COPY_32BPP_ENTRY(name)                                                                              \
    inline void name(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height) { \
        copy_32bpp(src, src_stride, dst, dst_stride, width, height);                                            \
    }
ZAV_COPY_32BPP_ENTRY(bgra_to_bgra)
ZAV_COPY_32BPP_ENTRY(bgra_to_bgrx)
ZAV_COPY_32BPP_ENTRY(bgrx_to_bgrx)
ZAV_COPY_32BPP_ENTRY(rgba_to_rgba)
ZAV_COPY_32BPP_ENTRY(rgba_to_rgbx)
ZAV_COPY_32BPP_ENTRY(rgbx_to_rgbx)
ZAV_COPY_32BPP_ENTRY(ayuv_to_ayuv)
ZAV_COPY_32BPP_ENTRY(vuya_to_vuya)
#undef ZAV_COPY_32BPP_ENTRY

// The reporting entries, for destinations whose fourth byte is alpha.
#define ZAV_COPY_32BPP_CHECK_OPAQUE_ENTRY(name)                                                               \
    inline void name(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width, int height, \
                     uint8_t* all_opaque) {                                                                   \
        copy_32bpp_check_opaque(src, src_stride, dst, dst_stride, width, height, all_opaque);                 \
    }
ZAV_COPY_32BPP_CHECK_OPAQUE_ENTRY(bgra_to_bgra_check_opaque)
ZAV_COPY_32BPP_CHECK_OPAQUE_ENTRY(rgba_to_rgba_check_opaque)
ZAV_COPY_32BPP_CHECK_OPAQUE_ENTRY(ayuv_to_ayuv_check_opaque)
ZAV_COPY_32BPP_CHECK_OPAQUE_ENTRY(vuya_to_vuya_check_opaque)
#undef ZAV_COPY_32BPP_CHECK_OPAQUE_ENTRY

}  // namespace zav::kernels

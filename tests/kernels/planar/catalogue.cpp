/*
 * Builds one table of the planar kernels under test. Each entry pairs a vector call with its plain
 * `_c` twin through lambdas that unpack a picture_args into the argument order its source and
 * destination layouts need. planar_conversions builds that table once on first use, and the lookup
 * by name and the name list read it in catalogue order. planar_shape derives each plane's packed
 * row bytes, pair-covered bytes and row count from an entry's layouts. lay_out writes
 * picture_samples into source planes of those shapes, and run_packed allocates destinations of the
 * same shapes, sets packed strides and calls the chosen variant.
 */
#include "tests/kernels/planar/catalogue.h"

#include <algorithm>
#include <stdexcept>

#include "kernels/planar/i422a_to_rgb.h"
#include "kernels/planar/nv12_repack.h"
#include "kernels/planar/nv12_to_rgb.h"
#include "kernels/planar/p016_repack.h"
#include "kernels/planar/p016_to_rgb.h"
#include "kernels/planar/yuv420p10_repack.h"
#include "kernels/planar/yuv420p10_to_rgb.h"
#include "kernels/planar/yuv420p_repack.h"
#include "kernels/planar/yuv420p_to_rgb.h"
#include "kernels/planar/yuv422p_to_rgb.h"
#include "kernels/planar/yuv422p_to_uyvy.h"

namespace zav::testing::planar {
namespace {

using namespace zav::kernels;
using testing::picture_args;
using testing::plane_shape;

// Gives word pointers for 16-bit planes; the strides passed beside them stay in bytes.
const uint16_t* w16(const uint8_t* p) { return reinterpret_cast<const uint16_t*>(p); }
uint16_t* w16(uint8_t* p) { return reinterpret_cast<uint16_t*>(p); }

// The chroma plane of a one-buffer NV12 destination starts after `height` luma rows.
uint8_t* nv12_chroma(const picture_args& a) {
    // A non-positive height returns the buffer start, so no offset is built from a negative row
    // count; for example, stride 36 and height 4 give dst[0] + 144.
    return a.height > 0 ? a.dst[0] + static_cast<int64_t>(a.dst_stride[0]) * a.height : a.dst[0];
}

// Calls by source and destination layout.
#define ZAV_CALL(body)                     \
    [](const picture_args& a) -> int64_t { \
        body;                              \
        return 0;                          \
    }
// These are argument groups: a plane pointer and its byte stride, cast to words for 16-bit planes.
// ZAV_D passes the one destination plane with the picture size.
#define ZAV_Y8 a.src[0], a.src_stride[0]
#define ZAV_Y16 w16(a.src[0]), a.src_stride[0]
#define ZAV_C8(i) a.src[i], a.src_stride[i]
#define ZAV_C16(i) w16(a.src[i]), a.src_stride[i]
#define ZAV_D a.dst[0], a.dst_stride[0], a.width, a.height
// The NV12 luma and chroma pointers both point into dst[0] and share its single stride.
#define ZAV_NV12_D a.dst[0], nv12_chroma(a), a.dst_stride[0], a.width, a.height
// P216 takes two word planes, each with its own stride.
#define ZAV_P216_D w16(a.dst[0]), a.dst_stride[0], w16(a.dst[1]), a.dst_stride[1], a.width, a.height

// Each entry macro stringizes the kernel name and pastes `_c` onto it for the plain twin, so both
// variants receive identical arguments; `rgba` fills the byte-order flag.
#define ZAV_NV12_RGB(fn, rgba)                                                                       \
    {                                                                                                \
#fn, source_layout::nv12, destination_layout::rgb32, ZAV_CALL(fn(ZAV_Y8, ZAV_C8(1), ZAV_D)), \
            ZAV_CALL(fn##_c(ZAV_Y8, ZAV_C8(1), ZAV_D)), rgba                                         \
    }
#define ZAV_I420_RGB(fn, rgba)                                                                                  \
    {                                                                                                           \
#fn, source_layout::i420, destination_layout::rgb32, ZAV_CALL(fn(ZAV_Y8, ZAV_C8(1), ZAV_C8(2), ZAV_D)), \
            ZAV_CALL(fn##_c(ZAV_Y8, ZAV_C8(1), ZAV_C8(2), ZAV_D)), rgba                                         \
    }
#define ZAV_I422_RGB(fn, rgba)                                                                                  \
    {                                                                                                           \
#fn, source_layout::i422, destination_layout::rgb32, ZAV_CALL(fn(ZAV_Y8, ZAV_C8(1), ZAV_C8(2), ZAV_D)), \
            ZAV_CALL(fn##_c(ZAV_Y8, ZAV_C8(1), ZAV_C8(2), ZAV_D)), rgba                                         \
    }
#define ZAV_I422A_RGB(fn, rgba)                                                    \
    {                                                                              \
#fn, source_layout::i422a, destination_layout::rgb32,                      \
            ZAV_CALL(fn(ZAV_Y8, ZAV_C8(1), ZAV_C8(2), ZAV_C8(3), ZAV_D)),          \
            ZAV_CALL(fn##_c(ZAV_Y8, ZAV_C8(1), ZAV_C8(2), ZAV_C8(3), ZAV_D)), rgba \
    }
#define ZAV_P016_RGB(fn, rgba)                                                                         \
    {                                                                                                  \
#fn, source_layout::p016, destination_layout::rgb32, ZAV_CALL(fn(ZAV_Y16, ZAV_C16(1), ZAV_D)), \
            ZAV_CALL(fn##_c(ZAV_Y16, ZAV_C16(1), ZAV_D)), rgba                                         \
    }
#define ZAV_P10_RGB(fn, rgba)                                              \
    {                                                                      \
#fn, source_layout::yuv420p10, destination_layout::rgb32,          \
            ZAV_CALL(fn(ZAV_Y16, ZAV_C16(1), ZAV_C16(2), ZAV_D)),          \
            ZAV_CALL(fn##_c(ZAV_Y16, ZAV_C16(1), ZAV_C16(2), ZAV_D)), rgba \
    }

// Entries that fit no macro are spelled out and keep `rgba` false by the struct default. This
// order becomes the order of planar_conversion_names, and with it the order of the parameterised
// suites.
std::vector<planar_conversion> make_catalogue() {
    return {
        ZAV_NV12_RGB(nv12_to_bgra_bt709, false),
        ZAV_NV12_RGB(nv12_to_bgra_bt601, false),
        ZAV_NV12_RGB(nv12_to_rgba_bt709, true),
        ZAV_NV12_RGB(nv12_to_rgba_bt601, true),
        {"nv12_to_uyvy", source_layout::nv12, destination_layout::uyvy,
         ZAV_CALL(nv12_to_uyvy(ZAV_Y8, ZAV_C8(1), ZAV_D)), ZAV_CALL(nv12_to_uyvy_c(ZAV_Y8, ZAV_C8(1), ZAV_D))},
        {"nv12_to_ayuv", source_layout::nv12, destination_layout::ayuv,
         ZAV_CALL(nv12_to_ayuv(ZAV_Y8, ZAV_C8(1), ZAV_D)), ZAV_CALL(nv12_to_ayuv_c(ZAV_Y8, ZAV_C8(1), ZAV_D))},
        ZAV_P016_RGB(p016_to_bgra_bt2020, false),
        ZAV_P016_RGB(p016_to_rgba_bt2020, true),
        ZAV_P016_RGB(p016_to_bgra_bt709, false),
        ZAV_P016_RGB(p016_to_rgba_bt709, true),
        {"p016_to_uyvy", source_layout::p016, destination_layout::uyvy,
         ZAV_CALL(p016_to_uyvy(ZAV_Y16, ZAV_C16(1), ZAV_D)), ZAV_CALL(p016_to_uyvy_c(ZAV_Y16, ZAV_C16(1), ZAV_D))},
        {"p016_to_nv12", source_layout::p016_words, destination_layout::nv12_words,
         ZAV_CALL(p016_to_nv12(ZAV_Y16, ZAV_C16(1), ZAV_NV12_D)),
         ZAV_CALL(p016_to_nv12_c(ZAV_Y16, ZAV_C16(1), ZAV_NV12_D))},
        {"p016_to_p216", source_layout::p016_words, destination_layout::p216_words,
         ZAV_CALL(p016_to_p216(ZAV_Y16, ZAV_C16(1), ZAV_P216_D)),
         ZAV_CALL(p016_to_p216(ZAV_Y16, ZAV_C16(1), ZAV_P216_D))},
        ZAV_I422A_RGB(i422a_to_bgra_bt709, false),
        ZAV_I422A_RGB(i422a_to_bgra_bt601, false),
        ZAV_I422A_RGB(i422a_to_rgba_bt709, true),
        ZAV_I422A_RGB(i422a_to_rgba_bt601, true),
        ZAV_P10_RGB(yuv420p10_to_bgra_bt2020, false),
        ZAV_P10_RGB(yuv420p10_to_rgba_bt2020, true),
        ZAV_P10_RGB(yuv420p10_to_bgra_bt709, false),
        ZAV_P10_RGB(yuv420p10_to_rgba_bt709, true),
        {"convert_yuv16p_to_uyvy", source_layout::yuv420p10, destination_layout::uyvy,
         ZAV_CALL(convert_yuv16p_to_uyvy(ZAV_Y16, ZAV_C16(1), ZAV_C16(2), ZAV_D)),
         ZAV_CALL(convert_yuv16p_to_uyvy_c(ZAV_Y16, ZAV_C16(1), ZAV_C16(2), ZAV_D))},
        {"convert_yuv16p_to_nv12", source_layout::yuv420p10, destination_layout::nv12_pairs,
         ZAV_CALL(convert_yuv16p_to_nv12(ZAV_Y16, ZAV_C16(1), ZAV_C16(2), ZAV_NV12_D)),
         ZAV_CALL(convert_yuv16p_to_nv12_c(ZAV_Y16, ZAV_C16(1), ZAV_C16(2), ZAV_NV12_D))},
        {"convert_yuv16p_to_p216", source_layout::yuv420p10, destination_layout::p216_pairs,
         ZAV_CALL(convert_yuv16p_to_p216(ZAV_Y16, ZAV_C16(1), ZAV_C16(2), ZAV_P216_D)),
         ZAV_CALL(convert_yuv16p_to_p216_c(ZAV_Y16, ZAV_C16(1), ZAV_C16(2), ZAV_P216_D))},
        ZAV_I420_RGB(convert_yuv420p_to_bgra_bt709, false),
        ZAV_I420_RGB(convert_yuv420p_to_bgra_bt601, false),
        ZAV_I420_RGB(convert_yuv420p_to_rgba_bt709, true),
        ZAV_I420_RGB(convert_yuv420p_to_rgba_bt601, true),
        {"convert_yuv420p_to_uyvy", source_layout::i420, destination_layout::uyvy,
         ZAV_CALL(convert_yuv420p_to_uyvy(ZAV_Y8, ZAV_C8(1), ZAV_C8(2), ZAV_D)),
         ZAV_CALL(convert_yuv420p_to_uyvy_c(ZAV_Y8, ZAV_C8(1), ZAV_C8(2), ZAV_D))},
        {"i420_to_ayuv", source_layout::i420, destination_layout::ayuv,
         ZAV_CALL(i420_to_ayuv(ZAV_Y8, ZAV_C8(1), ZAV_C8(2), ZAV_D)),
         ZAV_CALL(i420_to_ayuv_c(ZAV_Y8, ZAV_C8(1), ZAV_C8(2), ZAV_D))},
        ZAV_I422_RGB(convert_yuv422p_to_bgra_bt709, false),
        ZAV_I422_RGB(convert_yuv422p_to_bgra_bt601, false),
        ZAV_I422_RGB(convert_yuv422p_to_rgba_bt709, true),
        ZAV_I422_RGB(convert_yuv422p_to_rgba_bt601, true),
        {"convert_yuv422p_to_uyvy", source_layout::i422, destination_layout::uyvy,
         ZAV_CALL(convert_yuv422p_to_uyvy(ZAV_Y8, ZAV_C8(1), ZAV_C8(2), ZAV_D)),
         ZAV_CALL(convert_yuv422p_to_uyvy_c(ZAV_Y8, ZAV_C8(1), ZAV_C8(2), ZAV_D))},
    };
}

// Counts whole pixel pairs in a row, clamped at zero; width 7 gives 3, so an odd width's last
// pixel is not counted.
int64_t pairs_of(int width) { return std::max(width, 0) / 2; }

}  // namespace

const std::vector<planar_conversion>& planar_conversions() {
    // This function-local static is built on the first call, with initialisation made thread-safe
    // by the language. The references handed out by planar_conversion_named point into it for the
    // rest of the program.
    static const std::vector<planar_conversion> all = make_catalogue();
    return all;
}

// This is a linear search in catalogue order, and the first match wins. An unknown name throws
// std::invalid_argument instead of returning a sentinel.
const planar_conversion& planar_conversion_named(const std::string& name) {
    for (const auto& c : planar_conversions()) {
        if (c.name == name) return c;
    }
    throw std::invalid_argument("no planar conversion " + name);
}

std::vector<std::string> planar_conversion_names() {
    std::vector<std::string> names;
    for (const auto& c : planar_conversions()) names.push_back(c.name);
    return names;
}

// Every layout except the two 4:2:2 ones counts as vertically subsampled.
bool is_420(source_layout s) { return s != source_layout::i422 && s != source_layout::i422a; }

// These sources store each sample in two bytes, which lay_out writes low byte first.
bool has_words(source_layout s) {
    return s == source_layout::p016 || s == source_layout::p016_words || s == source_layout::yuv420p10;
}

// 4:2:0 rounds up, so height 5 gives 3 chroma rows, and the last one serves luma row 4 alone.
// Heights of zero or below give 0 rows.
int chroma_rows(source_layout s, int height) {
    if (height <= 0) return 0;
    return is_420(s) ? (height + 1) / 2 : height;
}

// Each plane shape holds the packed row bytes, a figure based on whole pairs (or full width for
// the `_words` layouts), and the row count. Packed rows include an odd width's last chroma sample.
// For example, nv12 at width 7 and height 5 gives cw 4 and pairs 3, so the chroma shape is {8, 6,
// 3}.
testing::picture_shape planar_shape(const planar_conversion& c, int width, int height) {
    const int64_t w = std::max(width, 0);
    const int64_t cw = (w + 1) / 2;  // chroma samples a row hold, an odd width's last one included
    const int64_t pairs = pairs_of(width);
    const int h = std::max(height, 0);
    const int ch = chroma_rows(c.source, height);
    testing::picture_shape s;
    switch (c.source) {
        case source_layout::nv12: s.src = {testing::full_rows(w, h), {2 * cw, 2 * pairs, ch}}; break;
        case source_layout::i420:
        case source_layout::i422: s.src = {testing::full_rows(w, h), {cw, pairs, ch}, {cw, pairs, ch}}; break;
        case source_layout::i422a:
            s.src = {testing::full_rows(w, h), {cw, pairs, ch}, {cw, pairs, ch}, testing::full_rows(w, h)};
            break;
        case source_layout::p016: s.src = {testing::full_rows(2 * w, h), {4 * cw, 4 * pairs, ch}}; break;
        // Unlike p016, `width` chroma words a row are counted: width 7 gives 14 of the 16 packed
        // bytes.
        case source_layout::p016_words: s.src = {testing::full_rows(2 * w, h), {4 * cw, 2 * w, ch}}; break;
        case source_layout::yuv420p10:
            s.src = {testing::full_rows(2 * w, h), {2 * cw, 2 * pairs, ch}, {2 * cw, 2 * pairs, ch}};
            break;
    }
    // One NV12 buffer stacks h luma rows and then ceil(h / 2) chroma rows, so h = 5 gives 8 rows.
    const int nv12_rows = h + (h + 1) / 2;
    switch (c.destination) {
        case destination_layout::rgb32:
        // Rows pack 4 bytes a pixel, but the pair figure counts only whole pairs: width 7 gives 24
        // of 28 bytes.
        case destination_layout::ayuv: s.dst = {{4 * w, 8 * pairs, h}}; break;
        case destination_layout::uyvy: s.dst = {{2 * w, 4 * pairs, h}}; break;
        case destination_layout::nv12_pairs: s.dst = {{w, 2 * pairs, nv12_rows}}; break;
        case destination_layout::nv12_words: s.dst = {{w, w, nv12_rows}}; break;
        // P216 chroma keeps h rows, one per luma row, each holding U, V word pairs.
        case destination_layout::p216_pairs: s.dst = {{2 * w, 4 * pairs, h}, {4 * cw, 4 * pairs, h}}; break;
        case destination_layout::p216_words: s.dst = {{2 * w, 2 * w, h}, {4 * cw, 2 * w, h}}; break;
    }
    return s;
}

// Returns zeroed raw buffers for the caller to fill. Alpha is sized like luma even for layouts
// without an alpha plane, and chroma rows follow chroma_rows, so 4:2:2 gets the full height.
picture_samples make_samples(source_layout s, int width, int height) {
    picture_samples p;
    p.width = width;
    p.height = height;
    p.y.assign(static_cast<size_t>(width) * height, 0);
    p.a.assign(p.y.size(), 0);
    p.u.assign(static_cast<size_t>(p.chroma_width()) * chroma_rows(s, height), 0);
    p.v.assign(p.u.size(), 0);
    return p;
}

// Planes start zero-filled at packed size, so padding bytes past the pair-covered range stay zero.
std::vector<std::vector<uint8_t>> lay_out(const planar_conversion& c, const picture_samples& s) {
    const testing::picture_shape shape = planar_shape(c, s.width, s.height);
    std::vector<std::vector<uint8_t>> planes;
    for (const auto& p : shape.src) planes.emplace_back(static_cast<size_t>(p.packed_row_bytes * p.rows), 0);
    const int cw = s.chroma_width();
    const int ch = chroma_rows(c.source, s.height);
    const bool words = has_words(c.source);
    // A word sample takes bytes 2i and 2i + 1, low byte first; a byte sample keeps only its low 8
    // bits.
    auto put = [&](std::vector<uint8_t>& plane, int64_t sample_index, uint16_t value) {
        if (words) {
            plane[2 * sample_index] = static_cast<uint8_t>(value);
            plane[2 * sample_index + 1] = static_cast<uint8_t>(value >> 8);
        } else {
            plane[sample_index] = static_cast<uint8_t>(value);
        }
    };
    // Luma is written as one run, which needs the packed luma rows to hold exactly `width` samples
    // so that the sample index equals the plane offset.
    for (int64_t i = 0; i < static_cast<int64_t>(s.y.size()); ++i) put(planes[0], i, s.y[i]);
    // Semi-planar layouts hold U and V together in plane 1. Grid sample i goes to slots 2i and 2i
    // + 1, so the pair (k, j) starts at slot 2 * (j * cw + k).
    const bool interleaved =
        c.source == source_layout::nv12 || c.source == source_layout::p016 || c.source == source_layout::p016_words;
    for (int j = 0; j < ch; ++j) {
        for (int k = 0; k < cw; ++k) {
            // This grid index is also the plane slot, because packed chroma rows hold exactly cw
            // samples or pairs.
            const int64_t i = static_cast<int64_t>(j) * cw + k;
            if (interleaved) {
                put(planes[1], 2 * i, s.u[i]);
                put(planes[1], 2 * i + 1, s.v[i]);
            } else {
                put(planes[1], i, s.u[i]);
                put(planes[2], i, s.v[i]);
            }
        }
    }
    // Only i422a has a fourth plane; the alpha values of every other layout are never laid out.
    if (c.source == source_layout::i422a) {
        for (int64_t i = 0; i < static_cast<int64_t>(s.a.size()); ++i) put(planes[3], i, s.a[i]);
    }
    return planes;
}

// When `initial` is given, it needs one plane per destination, each of packed size; the planes are
// copied, so the caller's vectors are not modified.
std::vector<std::vector<uint8_t>> run_packed(const planar_conversion& c, bool fast, int width, int height,
                                             const std::vector<std::vector<uint8_t>>& source,
                                             const std::vector<std::vector<uint8_t>>& initial) {
    const testing::picture_shape shape = planar_shape(c, width, height);
    std::vector<std::vector<uint8_t>> dst;
    for (size_t i = 0; i < shape.dst.size(); ++i) {
        const auto& p = shape.dst[i];
        dst.push_back(initial.empty() ? std::vector<uint8_t>(static_cast<size_t>(p.packed_row_bytes * p.rows), 0)
                                      : initial[i]);
    }
    picture_args a;
    a.width = width;
    a.height = height;
    for (size_t i = 0; i < shape.src.size(); ++i) {
        a.src.push_back(source[i].data());
        // Strides equal the packed row bytes, so rows follow each other with no gap; they are
        // narrowed to int as picture_args holds them.
        a.src_stride.push_back(static_cast<int>(shape.src[i].packed_row_bytes));
    }
    for (size_t i = 0; i < shape.dst.size(); ++i) {
        a.dst.push_back(dst[i].data());
        a.dst_stride.push_back(static_cast<int>(shape.dst[i].packed_row_bytes));
    }
    (fast ? c.fast : c.plain)(a);
    // The pointers in `a` refer into `dst`, which is moved out, so only the returned planes hold
    // the output.
    return dst;
}

}  // namespace zav::testing::planar

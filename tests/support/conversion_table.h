// Table runner for pixel conversions: runs a conversion and its plain twin over many picture sizes and
// memory layouts in guarded planes and checks that
//   - the conversion and its twin write the same bytes and return the same value,
//   - a packed picture (one kernel call) and padded or bottom-up ones (one call per row) give the same
//     pixels, whatever the alignment of pointers and strides (every alignment instance is reached),
//   - nothing outside the picture changes: row padding and surroundings keep their canaries, the sources
//     are read-only while converting, and the bytes right after each plane are a protected page.
//
// A test describes the conversion by the shape of its planes for a given width and height, and by two
// calls that take a picture_args:
//
//   run_conversion_table({
//       .name = "uyvy_to_nv16",
//       .shape = [](int w, int h) {
//           return zav::testing::picture_shape{{{2 * w, 4 * (w / 2), h}}, {{w, 2 * (w / 2), h}, {w, 2 * (w / 2), h}}};
//       },
//       .fast = [](const picture_args& a) { uyvy_to_nv16(a.src[0], a.src_stride[0], ...); return 0; },
//       .plain = [](const picture_args& a) { uyvy_to_nv16_c(...); return 0; },
//   });
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace zav::testing {

struct plane_shape {
    int64_t packed_row_bytes = 0;  // one row without padding: the stride of a packed picture
    int64_t used_row_bytes = 0;    // bytes of each row the conversion may read (source) or write (destination)
    int rows = 0;
    int stride_multiple = 1;  // padded and bottom-up strides are multiples of this (2 for 16-bit planes)
};

struct picture_shape {
    std::vector<plane_shape> src, dst;
};

// Shorthand for a plane whose whole packed row is used.
inline plane_shape full_rows(int64_t row_bytes, int rows) { return {row_bytes, row_bytes, rows}; }
// A plane of whole pixel pairs, `bytes_per_pixel` each: an odd width's last pixel is neither read nor
// written. A UYVY plane is one of two bytes a pixel.
inline plane_shape pair_plane(int w, int bytes_per_pixel, int rows) {
    return {int64_t{w} * bytes_per_pixel, int64_t{w / 2} * 2 * bytes_per_pixel, rows};
}
inline plane_shape uyvy_plane(int w, int rows) { return pair_plane(w, 2, rows); }

// Row counts for a picture height that may be 0 or negative: all rows, and the chroma rows of 4:2:0
// (ceil, what a picture holds and writers produce, or floor).
inline int picture_rows(int height) { return height > 0 ? height : 0; }
inline int chroma_rows_420(int height) { return height > 0 ? (height + 1) / 2 : 0; }
inline int chroma_rows_420_floor(int height) { return height > 0 ? height / 2 : 0; }

struct picture_args {
    int width = 0;
    int height = 0;
    std::vector<const uint8_t*> src;
    std::vector<int> src_stride;
    std::vector<uint8_t*> dst;
    std::vector<int> dst_stride;
};

// A conversion call; its result (a flag, a sum, or 0) is compared too.
using conversion_call = std::function<int64_t(const picture_args&)>;

struct table_sizes {
    std::vector<int> widths;
    std::vector<int> heights;
};

// Widths 1..64, 1918 and 1920; heights 0..3 and an odd and an even larger one. Under emulation
// (see emulation.h) fewer widths and heights are taken.
table_sizes default_table_sizes();

struct conversion_case {
    std::string name;
    std::function<picture_shape(int width, int height)> shape;
    conversion_call fast;
    conversion_call plain;
    // Optional source content; random bytes when empty. `bytes` holds rows x used_row_bytes.
    std::function<void(size_t plane, std::vector<uint8_t>& bytes, std::mt19937& rng)> fill_source = {};
    table_sizes sizes = default_table_sizes();
    // Layout kinds to skip: a conversion whose Part fixes one stride relation may exclude bottom-up
    // destinations, for instance.
    bool negative_strides = true;
};

// Adapts a conversion function with the usual argument order (S source pointer/stride pairs, D destination
// pointer/stride pairs, width, height, then `extra`) to a conversion_call; a non-void result is compared.
template <size_t S, size_t D, typename F, typename... Extra>
conversion_call plane_call(F f, Extra... extra) {
    return [=](const picture_args& a) -> int64_t {
        auto src = [&]<size_t... I>(std::index_sequence<I...>) {
            return std::tuple_cat(std::make_tuple(a.src[I], a.src_stride[I])...);
        }
        (std::make_index_sequence<S>{});
        auto dst = [&]<size_t... I>(std::index_sequence<I...>) {
            return std::tuple_cat(std::make_tuple(a.dst[I], a.dst_stride[I])...);
        }
        (std::make_index_sequence<D>{});
        auto args = std::tuple_cat(src, dst, std::make_tuple(a.width, a.height, extra...));
        if constexpr (std::is_void_v<decltype(std::apply(f, args))>) {
            std::apply(f, args);
            return 0;
        } else {
            return static_cast<int64_t>(std::apply(f, args));
        }
    };
}

// Runs the whole table; reports the first failing case through a GoogleTest failure.
void run_conversion_table(const conversion_case& conv);

// Random bytes from a seeded generator.
std::vector<uint8_t> random_bytes(size_t n, std::mt19937& rng);

}  // namespace zav::testing

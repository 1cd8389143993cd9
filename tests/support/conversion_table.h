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
#include <vector>

namespace zav::testing {

struct plane_shape {
    int64_t packed_row_bytes = 0;  // one row without padding: the stride of a packed picture
    int64_t used_row_bytes = 0;    // bytes of each row the conversion may read (source) or write (destination)
    int rows = 0;
};

struct picture_shape {
    std::vector<plane_shape> src, dst;
};

// Shorthand for a plane whose whole packed row is used.
inline plane_shape full_rows(int64_t row_bytes, int rows) { return {row_bytes, row_bytes, rows}; }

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
// (native Advanced SIMD builds run the tests through qemu) fewer widths and heights are taken.
table_sizes default_table_sizes();

// True where the tests run through an emulator or on the target itself, whose tables are cut down.
bool reduced_tables();

struct conversion_spec {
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

// Runs the whole table; reports the first failing case through a GoogleTest failure.
void run_conversion_table(const conversion_spec& spec);

// Random bytes from a seeded generator.
std::vector<uint8_t> random_bytes(size_t n, std::mt19937& rng);

}  // namespace zav::testing

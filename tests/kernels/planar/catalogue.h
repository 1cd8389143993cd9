// Every planar conversion described once for the planar tests: its source and destination layouts (from
// which plane shapes and contents follow), its vector call and its plain twin.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/conversion_table.h"

namespace zav::testing::planar {

enum class source_layout {
    nv12,        // 8-bit luma; U, V byte pairs, ceil(h / 2) rows
    i420,        // 8-bit luma, U and V planes, ceil(h / 2) rows
    p016,        // 16-bit luma; Cb, Cr word pairs, ceil(h / 2) rows; floor(w / 2) pairs read
    p016_words,  // as p016, but `width` chroma words read a row
    yuv420p10,   // 16-bit luma, U and V planes of 16-bit words, ceil(h / 2) rows
    i422,        // 8-bit luma, U and V planes, h rows
    i422a,       // as i422, then an 8-bit alpha plane
};

enum class destination_layout {
    rgb32,       // 4 bytes a pixel
    uyvy,        // 4 bytes a pair
    ayuv,        // 4 bytes a pixel
    nv12_pairs,  // one buffer: h luma rows then ceil(h / 2) chroma rows, one stride; pairs only
    nv12_words,  // the same, `width` bytes written in every row
    p216_pairs,  // luma words and chroma word pairs, h rows each, own strides; pairs only
    p216_words,  // the same, 2 x width bytes in every row
};

struct planar_conversion {
    std::string name;
    source_layout source;
    destination_layout destination;
    testing::conversion_call fast;
    testing::conversion_call plain;
    bool rgba = false;  // 4-byte RGB in R, G, B, A order
};

const std::vector<planar_conversion>& planar_conversions();
const planar_conversion& planar_conversion_named(const std::string& name);
// Every conversion's name, in catalogue order: the parameters of the suites that cover them all.
std::vector<std::string> planar_conversion_names();

bool is_420(source_layout s);
bool has_words(source_layout s);  // 16-bit samples
int chroma_rows(source_layout s, int height);
testing::picture_shape planar_shape(const planar_conversion& c, int width, int height);

// Sample values of a picture before they are laid out: luma and alpha per pixel, U and V per chroma
// sample, all raw (bytes, or 16-bit words for deep sources).
struct picture_samples {
    int width = 0, height = 0;
    std::vector<uint16_t> y, a;  // width x height
    std::vector<uint16_t> u, v;  // chroma_width x chroma rows
    int chroma_width() const { return (width + 1) / 2; }
};
picture_samples make_samples(source_layout s, int width, int height);

// The source planes (packed rows) holding the samples.
std::vector<std::vector<uint8_t>> lay_out(const planar_conversion& c, const picture_samples& s);

// Runs a conversion on packed planes whose destinations start as `initial` (or zeros when empty).
std::vector<std::vector<uint8_t>> run_packed(const planar_conversion& c, bool fast, int width, int height,
                                             const std::vector<std::vector<uint8_t>>& source,
                                             const std::vector<std::vector<uint8_t>>& initial = {});

}  // namespace zav::testing::planar

// The worked values of the planar conversions, in one table, through the vector conversion (the first
// 16 pairs of a 34-pixel row take a vector step, the 17th the pair-by-pair tail) and its plain twin.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "tests/kernels/planar/catalogue.h"

namespace {

using namespace zav::testing::planar;

struct rgb {
    uint8_t r, g, b;
};

// Bytes that every pixel pair of one destination row must hold.
struct pair_bytes {
    int plane, row;
    std::vector<uint8_t> bytes;
};

// One 2x2 block (4:2:0) or two rows of one pair (4:2:2) repeated over a 34 x 2 picture. Samples are raw:
// bytes, or words for 16-bit sources. Luma and alpha in the order top-left, top-right, bottom-left,
// bottom-right.
struct planar_worked_case {
    std::vector<std::string> conversions;
    std::array<uint16_t, 4> y;
    uint16_t u, v;
    std::optional<std::array<rgb, 4>> colours;  // RGB results; the fourth byte is alpha (i422a) or 255
    std::vector<pair_bytes> bytes = {};         // or the bytes of a repacking
};

const std::vector<std::string> rgb8_bt709 = {"nv12_to_bgra_bt709",
                                             "nv12_to_rgba_bt709",
                                             "convert_yuv420p_to_bgra_bt709",
                                             "convert_yuv420p_to_rgba_bt709",
                                             "convert_yuv422p_to_bgra_bt709",
                                             "convert_yuv422p_to_rgba_bt709",
                                             "i422a_to_bgra_bt709",
                                             "i422a_to_rgba_bt709"};
const std::vector<std::string> rgb8_bt601 = {"nv12_to_bgra_bt601",
                                             "nv12_to_rgba_bt601",
                                             "convert_yuv420p_to_bgra_bt601",
                                             "convert_yuv420p_to_rgba_bt601",
                                             "convert_yuv422p_to_bgra_bt601",
                                             "convert_yuv422p_to_rgba_bt601",
                                             "i422a_to_bgra_bt601",
                                             "i422a_to_rgba_bt601"};
const std::vector<std::string> rgb8_all = [] {
    auto all = rgb8_bt709;
    all.insert(all.end(), rgb8_bt601.begin(), rgb8_bt601.end());
    return all;
}();
const std::vector<std::string> p016_bt2020 = {"p016_to_bgra_bt2020", "p016_to_rgba_bt2020"};
const std::vector<std::string> p016_bt709 = {"p016_to_bgra_bt709", "p016_to_rgba_bt709"};
const std::vector<std::string> p10_bt2020 = {"yuv420p10_to_bgra_bt2020", "yuv420p10_to_rgba_bt2020"};
const std::vector<std::string> p10_bt709 = {"yuv420p10_to_bgra_bt709", "yuv420p10_to_rgba_bt709"};
std::vector<std::string> both(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

constexpr rgb grey(uint8_t x) { return {x, x, x}; }

const std::array<uint8_t, 4> alphas = {0, 255, 7, 128};

const std::vector<planar_worked_case> planar_worked_cases = {
    // 8-bit arithmetic: a 2x2 block with four lumas, and one chroma pair for all of them.
    {rgb8_bt709, {81, 145, 41, 235}, 90, 240, {{{{255, 23, 0}, {255, 97, 73}, {230, 0, 0}, {255, 201, 177}}}}},
    {rgb8_bt601, {81, 145, 41, 235}, 90, 240, {{{{253, 0, 0}, {255, 72, 73}, {207, 0, 0}, {255, 176, 177}}}}},
    // Luma 16 is black, 235 gives 253 (not 255): the luma offset is 74 x 16 + 8.
    {rgb8_all, {16, 235, 255, 17}, 128, 128, {{{grey(0), grey(253), grey(255), grey(1)}}}},
    // The second byte of a chroma pair drives red, the first blue.
    {rgb8_bt709, {128, 128, 128, 128}, 128, 255, {{{{255, 61, 129}, {255, 61, 129}, {255, 61, 129}, {255, 61, 129}}}}},
    {rgb8_bt601, {128, 128, 128, 128}, 128, 255, {{{{255, 26, 129}, {255, 26, 129}, {255, 26, 129}, {255, 26, 129}}}}},
    {rgb8_bt709,
     {128, 128, 128, 128},
     255,
     128,
     {{{{129, 101, 255}, {129, 101, 255}, {129, 101, 255}, {129, 101, 255}}}}},
    {rgb8_bt601, {128, 128, 128, 128}, 255, 128, {{{{129, 79, 255}, {129, 79, 255}, {129, 79, 255}, {129, 79, 255}}}}},
    {rgb8_bt709, {128, 128, 128, 128}, 0, 0, {{{{0, 225, 0}, {0, 225, 0}, {0, 225, 0}, {0, 225, 0}}}}},
    {rgb8_bt601, {128, 128, 128, 128}, 0, 0, {{{{0, 255, 0}, {0, 255, 0}, {0, 255, 0}, {0, 255, 0}}}}},
    // P016: the high byte of each word, with the deep-colour weight sets.
    {p016_bt2020,
     {100 << 8, 100 << 8, 100 << 8, 100 << 8},
     200 << 8,
     50 << 8,
     {{{{0, 134, 251}, {0, 134, 251}, {0, 134, 251}, {0, 134, 251}}}}},
    {p016_bt709,
     {100 << 8, 100 << 8, 100 << 8, 100 << 8},
     200 << 8,
     50 << 8,
     {{{{0, 122, 248}, {0, 122, 248}, {0, 122, 248}, {0, 122, 248}}}}},
    {p016_bt2020,
     {63 << 8, 63 << 8, 63 << 8, 63 << 8},
     102 << 8,
     240 << 8,
     {{{{241, 0, 0}, {241, 0, 0}, {241, 0, 0}, {241, 0, 0}}}}},
    {p016_bt709,
     {63 << 8, 63 << 8, 63 << 8, 63 << 8},
     102 << 8,
     240 << 8,
     {{{{255, 0, 0}, {255, 0, 0}, {255, 0, 0}, {255, 0, 0}}}}},
    {both(p016_bt2020, p016_bt709),
     {0x80FF, 0x80FF, 0x8000, 0x8080},
     0x80FF,
     0x80FF,
     {{{grey(129), grey(129), grey(129), grey(129)}}}},
    {both(p016_bt2020, p016_bt709),
     {16 << 8, 235 << 8 | 0xFF, 255 << 8, 17 << 8 | 0x80},
     0x8000,
     0x8000,
     {{{grey(0), grey(253), grey(255), grey(1)}}}},
    // 10-bit: X >> 2, neither masked nor clamped.
    {both(p10_bt2020, p10_bt709), {940, 64, 1023, 941}, 512, 512, {{{grey(253), grey(0), grey(255), grey(253)}}}},
    {p10_bt2020, {250, 250, 250, 250}, 409, 960, {{{{240, 0, 0}, {240, 0, 0}, {240, 0, 0}, {240, 0, 0}}}}},
    {p10_bt709, {250, 250, 250, 250}, 409, 960, {{{{254, 0, 0}, {254, 0, 0}, {254, 0, 0}, {254, 0, 0}}}}},
    // Out of range: Y 1088 is Y 64 with bit 10 set, and converts as 272, not as black.
    {both(p10_bt2020, p10_bt709),
     {1088, 1088, 65535, 1088},
     512,
     512,
     {{{grey(255), grey(255), grey(255), grey(255)}}}},
    {both(p10_bt2020, p10_bt709),
     {65535, 65535, 65535, 65535},
     65535,
     0,
     {{{grey(255), grey(255), grey(255), grey(255)}}}},

    // Repacking: chroma (0, 255) shared by the block, each pixel with its own luma.
    {{"nv12_to_uyvy", "convert_yuv420p_to_uyvy", "convert_yuv422p_to_uyvy"},
     {1, 2, 3, 4},
     0,
     255,
     {},
     {{0, 0, {0, 1, 255, 2}}, {0, 1, {0, 3, 255, 4}}}},
    {{"nv12_to_ayuv", "i420_to_ayuv"},
     {1, 2, 3, 4},
     0,
     255,
     {},
     {{0, 0, {1, 0, 255, 255, 2, 0, 255, 255}}, {0, 1, {3, 0, 255, 255, 4, 0, 255, 255}}}},
    // P016: high bytes for the 8-bit outputs, words unchanged in P216 with both chroma rows equal.
    {{"p016_to_uyvy"},
     {235 << 8 | 0x7F, 16 << 8 | 0xFF, 0x1234, 0xFFFF},
     0x8001,
     0x10FF,
     {},
     {{0, 0, {0x80, 235, 0x10, 16}}, {0, 1, {0x80, 0x12, 0x10, 0xFF}}}},
    {{"p016_to_nv12"},
     {235 << 8 | 0x7F, 16 << 8 | 0xFF, 0x1234, 0xFFFF},
     0x8001,
     0x10FF,
     {},
     {{0, 0, {235, 16}}, {0, 1, {0x12, 0xFF}}, {0, 2, {0x80, 0x10}}}},
    {{"p016_to_p216"},
     {235 << 8 | 0x7F, 16 << 8 | 0xFF, 0x1234, 0xFFFF},
     0x8001,
     0x10FF,
     {},
     {{0, 0, {0x7F, 235, 0xFF, 16}},
      {0, 1, {0x34, 0x12, 0xFF, 0xFF}},
      {1, 0, {0x01, 0x80, 0xFF, 0x10}},
      {1, 1, {0x01, 0x80, 0xFF, 0x10}}}},
    // 10-bit repacking: (X >> 2) & 0xFF wraps (1024 gives 0, 1028 gives 1); P216 (X & 0x3FF) << 6.
    {{"convert_yuv16p_to_uyvy"},
     {64, 940, 1023, 1024},
     512,
     1028,
     {},
     {{0, 0, {128, 16, 1, 235}}, {0, 1, {128, 255, 1, 0}}}},
    {{"convert_yuv16p_to_uyvy"},
     {1088, 1028, 1027, 1023},
     1024,
     2047,
     {},
     {{0, 0, {0, 16, 255, 1}}, {0, 1, {0, 0, 255, 255}}}},
    {{"convert_yuv16p_to_nv12"},
     {64, 940, 1023, 1024},
     512,
     1028,
     {},
     {{0, 0, {16, 235}}, {0, 1, {255, 0}}, {0, 2, {128, 1}}}},
    {{"convert_yuv16p_to_p216"},
     {64, 940, 1023, 1024},
     512,
     1028,
     {},
     {{0, 0, {0x00, 0x10, 0x00, 0xEB}},
      {0, 1, {0xC0, 0xFF, 0x00, 0x00}},
      {1, 0, {0x00, 0x80, 0x00, 0x01}},
      {1, 1, {0x00, 0x80, 0x00, 0x01}}}},
};

std::vector<pair_bytes> expected_bytes(const planar_worked_case& wc, const planar_conversion& c) {
    if (!wc.colours) return wc.bytes;
    const bool alpha = c.source == source_layout::i422a;
    std::vector<pair_bytes> out;
    for (int row = 0; row < 2; ++row) {
        pair_bytes pb{0, row, {}};
        for (int x = 0; x < 2; ++x) {
            const rgb& p = (*wc.colours)[2 * row + x];
            const uint8_t a = alpha ? alphas[2 * row + x] : 255;
            const std::array<uint8_t, 4> px =
                c.rgba ? std::array<uint8_t, 4>{p.r, p.g, p.b, a} : std::array<uint8_t, 4>{p.b, p.g, p.r, a};
            pb.bytes.insert(pb.bytes.end(), px.begin(), px.end());
        }
        out.push_back(pb);
    }
    return out;
}

TEST(PlanarWorkedValues, Table) {
    constexpr int width = 34, height = 2;
    int checked = 0;
    for (const planar_worked_case& wc : planar_worked_cases) {
        for (const std::string& name : wc.conversions) {
            const planar_conversion& c = planar_conversion_named(name);
            picture_samples s = make_samples(c.source, width, height);
            for (int r = 0; r < height; ++r) {
                for (int x = 0; x < width; ++x) {
                    s.y[r * width + x] = wc.y[2 * r + x % 2];
                    s.a[r * width + x] = alphas[2 * r + x % 2];
                }
            }
            std::fill(s.u.begin(), s.u.end(), wc.u);
            std::fill(s.v.begin(), s.v.end(), wc.v);
            const auto source = lay_out(c, s);
            const auto shape = planar_shape(c, width, height);
            for (bool fast : {true, false}) {
                const auto dst = run_packed(c, fast, width, height, source);
                for (const pair_bytes& pb : expected_bytes(wc, c)) {
                    const int64_t stride = shape.dst[pb.plane].packed_row_bytes;
                    for (int k = 0; k < width / 2; ++k) {
                        const size_t at = static_cast<size_t>(pb.row * stride) + k * pb.bytes.size();
                        const std::vector<uint8_t> got(dst[pb.plane].begin() + at,
                                                       dst[pb.plane].begin() + at + pb.bytes.size());
                        ASSERT_EQ(pb.bytes, got)
                            << name << (fast ? "" : " (plain)") << ", Y " << wc.y[0] << " " << wc.y[1] << " " << wc.y[2]
                            << " " << wc.y[3] << ", U " << wc.u << ", V " << wc.v << ": plane " << pb.plane << " row "
                            << pb.row << " pair " << k;
                    }
                }
            }
            ++checked;
        }
    }
    EXPECT_GT(checked, 60);
}

}  // namespace

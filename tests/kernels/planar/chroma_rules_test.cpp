// Where each chroma sample goes (its 2x2 block, or its pair in 4:2:2), the odd-height rule, the byte
// orders, the matrix selectors and the other entry points, and the arguments that convert nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>

#include "kernels/planar/i422a_to_rgb.h"
#include "kernels/planar/nv12_to_rgb.h"
#include "kernels/planar/p016_repack.h"
#include "kernels/planar/yuv420p10_repack.h"
#include "kernels/planar/yuv420p_to_rgb.h"
#include "kernels/planar/yuv422p_to_rgb.h"
#include "kernels/planar/yuv422p_to_uyvy.h"
#include "tests/kernels/planar/catalogue.h"
#include "tests/support/guarded_picture.h"

namespace {

using namespace zav::kernels;
using namespace zav::testing::planar;
using zav::testing::guarded_plane;

// A raw sample that reduces to the 8-bit value x (8-bit, P016 high byte, 10-bit bits 2..9).
uint16_t raw(source_layout s, int x) {
    if (s == source_layout::yuv420p10) return static_cast<uint16_t>(x << 2);
    if (has_words(s)) return static_cast<uint16_t>(x << 8 | 0x5A);
    return static_cast<uint16_t>(x);
}

// The bytes of destination plane `plane` that chroma sample (k, j) may reach: the rows and the byte range of
// its pair in each. Empty when the plane holds luma only.
struct reach {
    std::set<int> rows;
    int64_t from = 0, to = 0;
};
reach reach_of(const planar_conversion& c, int plane, int k, int j, int height) {
    reach r;
    const bool four_two_zero = is_420(c.source);
    auto luma_rows = [&] {
        if (!four_two_zero) return std::set<int>{j};
        std::set<int> rows{2 * j};
        if (2 * j + 1 < height) rows.insert(2 * j + 1);
        return rows;
    };
    switch (c.destination) {
        case destination_layout::rgb32:
        case destination_layout::ayuv: return {luma_rows(), 8 * k, 8 * k + 8};
        case destination_layout::uyvy: return {luma_rows(), 4 * k, 4 * k + 4};
        case destination_layout::nv12_pairs:
        case destination_layout::nv12_words:
            return {{height + j}, 2 * k, 2 * k + 2};  // the chroma rows follow the luma rows
        case destination_layout::p216_pairs:
        case destination_layout::p216_words:
            if (plane == 0) return r;
            return {luma_rows(), 4 * k, 4 * k + 4};
    }
    return r;
}

class PlanarChroma : public ::testing::TestWithParam<std::string> {};

// Changing one chroma sample changes the destination only within the pixels that take it, and in every row
// of them: rows 2j and 2j + 1 for 4:2:0 (only row 2j for the last chroma row of an odd height), row j for
// 4:2:2. The vector steps (pairs 0..31) and the pair-by-pair tail (pairs 32..34) are both reached.
TEST_P(PlanarChroma, EachChromaSampleReachesItsOwnPixels) {
    const planar_conversion& c = planar_conversion_named(GetParam());
    const int width = 70;
    const std::vector<int> heights = is_420(c.source) ? std::vector<int>{4, 5} : std::vector<int>{3};
    for (int height : heights) {
        picture_samples s = make_samples(c.source, width, height);
        std::fill(s.y.begin(), s.y.end(), raw(c.source, 96));
        std::fill(s.a.begin(), s.a.end(), 96);
        std::fill(s.u.begin(), s.u.end(), raw(c.source, 96));
        std::fill(s.v.begin(), s.v.end(), raw(c.source, 96));
        const int rows = chroma_rows(c.source, height);
        const auto shape = planar_shape(c, width, height);
        for (bool fast : {true, false}) {
            const auto base = run_packed(c, fast, width, height, lay_out(c, s));
            for (const auto& [k, j] :
                 std::vector<std::pair<int, int>>{{0, 0}, {17, rows - 1}, {31, 1}, {34, rows - 1}}) {
                picture_samples changed = s;
                const size_t at = static_cast<size_t>(j) * s.chroma_width() + k;
                changed.u[at] = raw(c.source, 224);
                changed.v[at] = raw(c.source, 30);
                const auto got = run_packed(c, fast, width, height, lay_out(c, changed));
                for (size_t plane = 0; plane < got.size(); ++plane) {
                    const reach r = reach_of(c, static_cast<int>(plane), k, j, height);
                    const int64_t stride = shape.dst[plane].packed_row_bytes;
                    std::set<int> rows_changed;
                    for (size_t i = 0; i < got[plane].size(); ++i) {
                        if (got[plane][i] == base[plane][i]) continue;
                        const int row = static_cast<int>(i / stride);
                        const int64_t col = static_cast<int64_t>(i % stride);
                        ASSERT_TRUE(r.rows.count(row) && col >= r.from && col < r.to)
                            << c.name << (fast ? "" : " (plain)") << " height " << height << ": chroma (" << k << ", "
                            << j << ") changed plane " << plane << " row " << row << " byte " << col;
                        rows_changed.insert(row);
                    }
                    EXPECT_EQ(r.rows, rows_changed)
                        << c.name << (fast ? "" : " (plain)") << " height " << height << ": rows reached by chroma ("
                        << k << ", " << j << "), plane " << plane;
                }
            }
        }
    }
}

// Arguments that convert nothing leave every destination byte as it was: a negative width or height, a
// height of 0, and (for pair-by-pair conversions) a width of 1.
TEST_P(PlanarChroma, DegenerateSizesWriteNothing) {
    const planar_conversion& c = planar_conversion_named(GetParam());
    const auto shape = planar_shape(c, 8, 4);
    std::mt19937 rng(5);
    std::vector<std::vector<uint8_t>> src, initial;
    for (const auto& p : shape.src) src.push_back(zav::testing::random_bytes(p.packed_row_bytes * p.rows, rng));
    for (const auto& p : shape.dst) initial.push_back(zav::testing::random_bytes(p.packed_row_bytes * p.rows, rng));
    const bool word_rows =
        c.destination == destination_layout::nv12_words || c.destination == destination_layout::p216_words;
    std::vector<std::pair<int, int>> sizes = {{-2, 4}, {8, 0}, {8, -3}, {-8, -4}};
    if (!word_rows) sizes.push_back({1, 4});
    for (const auto& [w, h] : sizes) {
        for (bool fast : {true, false}) {
            auto dst = initial;
            zav::testing::picture_args a;
            a.width = w;
            a.height = h;
            for (size_t i = 0; i < src.size(); ++i) {
                a.src.push_back(src[i].data());
                a.src_stride.push_back(static_cast<int>(shape.src[i].packed_row_bytes));
            }
            for (size_t i = 0; i < dst.size(); ++i) {
                a.dst.push_back(dst[i].data());
                a.dst_stride.push_back(static_cast<int>(shape.dst[i].packed_row_bytes));
            }
            (fast ? c.fast : c.plain)(a);
            EXPECT_EQ(initial, dst) << c.name << " width " << w << " height " << h;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(All, PlanarChroma, ::testing::ValuesIn(planar_conversion_names()),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });

std::vector<std::vector<uint8_t>> random_source(const planar_conversion& c, int w, int h, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::vector<uint8_t>> src;
    for (const auto& p : planar_shape(c, w, h).src)
        src.push_back(zav::testing::random_bytes(p.packed_row_bytes * p.rows, rng));
    return src;
}

// A BGRA and an RGBA conversion of one picture with one weight set differ only by bytes 0 and 2 of every
// pixel exchanged.
TEST(PlanarByteOrder, RgbaIsBgraWithRedAndBlueExchanged) {
    for (const auto& c : planar_conversions()) {
        if (c.destination != destination_layout::rgb32 || c.rgba) continue;
        std::string rgba_name = c.name;
        rgba_name.replace(rgba_name.find("bgra"), 4, "rgba");
        const planar_conversion& rgba = planar_conversion_named(rgba_name);
        const auto src = random_source(c, 70, 5, 11);
        auto bgra_out = run_packed(c, true, 70, 5, src)[0];
        const auto rgba_out = run_packed(rgba, true, 70, 5, src)[0];
        for (size_t i = 0; i + 3 < bgra_out.size(); i += 4) std::swap(bgra_out[i], bgra_out[i + 2]);
        EXPECT_EQ(bgra_out, rgba_out) << c.name << " vs " << rgba_name;
    }
}

// A selector gives the BT.601 member's bytes for 601 only, the BT.709 member's for any other number; the
// names the codec framework calls give the bytes of the members they stand for.
TEST(PlanarEntryPoints, SelectorsAndFrameworkNames) {
    const int w = 40, h = 4;
    using call = std::function<void(const std::vector<std::vector<uint8_t>>&, uint8_t*, int)>;
    struct family {
        std::string bt709, bt601;
        call select;
    };
    const std::vector<family> families = {
        {"nv12_to_bgra_bt709", "nv12_to_bgra_bt601",
         [](const auto& s, uint8_t* d, int m) { nv12_to_bgra(s[0].data(), w, s[1].data(), w, d, 4 * w, w, h, m); }},
        {"nv12_to_rgba_bt709", "nv12_to_rgba_bt601",
         [](const auto& s, uint8_t* d, int m) { nv12_to_rgba(s[0].data(), w, s[1].data(), w, d, 4 * w, w, h, m); }},
        {"convert_yuv420p_to_bgra_bt709", "convert_yuv420p_to_bgra_bt601",
         [](const auto& s, uint8_t* d, int m) {
             convert_yuv420p_to_bgra(s[0].data(), w, s[1].data(), w / 2, s[2].data(), w / 2, d, 4 * w, w, h, m);
         }},
        {"convert_yuv420p_to_rgba_bt709", "convert_yuv420p_to_rgba_bt601",
         [](const auto& s, uint8_t* d, int m) {
             convert_yuv420p_to_rgba(s[0].data(), w, s[1].data(), w / 2, s[2].data(), w / 2, d, 4 * w, w, h, m);
         }},
        {"convert_yuv422p_to_bgra_bt709", "convert_yuv422p_to_bgra_bt601",
         [](const auto& s, uint8_t* d, int m) {
             convert_yuv422p_to_bgra(s[0].data(), w, s[1].data(), w / 2, s[2].data(), w / 2, d, 4 * w, w, h, m);
         }},
        {"convert_yuv422p_to_rgba_bt709", "convert_yuv422p_to_rgba_bt601",
         [](const auto& s, uint8_t* d, int m) {
             convert_yuv422p_to_rgba(s[0].data(), w, s[1].data(), w / 2, s[2].data(), w / 2, d, 4 * w, w, h, m);
         }},
        {"i422a_to_bgra_bt709", "i422a_to_bgra_bt601",
         [](const auto& s, uint8_t* d, int m) {
             i422a_to_bgra(s[0].data(), w, s[1].data(), w / 2, s[2].data(), w / 2, s[3].data(), w, d, 4 * w, w, h, m);
         }},
        {"i422a_to_rgba_bt709", "i422a_to_rgba_bt601",
         [](const auto& s, uint8_t* d, int m) {
             i422a_to_rgba(s[0].data(), w, s[1].data(), w / 2, s[2].data(), w / 2, s[3].data(), w, d, 4 * w, w, h, m);
         }},
        {"i422a_to_bgra_bt709", "",
         [](const auto& s, uint8_t* d, int) {
             yuv422pa_to_bgra_bt709(s[0].data(), w, s[1].data(), w / 2, s[2].data(), w / 2, s[3].data(), w, d, 4 * w, w,
                                    h);
         }},
        {"i422a_to_rgba_bt709", "",
         [](const auto& s, uint8_t* d, int) {
             yuv422pa_to_rgba_bt709(s[0].data(), w, s[1].data(), w / 2, s[2].data(), w / 2, s[3].data(), w, d, 4 * w, w,
                                    h);
         }},
    };
    for (const family& f : families) {
        const planar_conversion& c709 = planar_conversion_named(f.bt709);
        const auto src = random_source(c709, w, h, 3);
        const auto want709 = run_packed(c709, true, w, h, src)[0];
        for (int matrix : {709, 0, -1, 600, 2020, 601}) {
            if (matrix == 601 && f.bt601.empty()) continue;
            const auto want =
                matrix == 601 ? run_packed(planar_conversion_named(f.bt601), true, w, h, src)[0] : want709;
            std::vector<uint8_t> got(want.size(), 0);
            f.select(src, got.data(), matrix);
            EXPECT_EQ(want, got) << f.bt709 << " family, matrix " << matrix;
        }
    }
    // The framework's name for the 10-bit to P216 repacking.
    const planar_conversion& p216 = planar_conversion_named("convert_yuv16p_to_p216");
    const auto src = random_source(p216, w, h, 4);
    const auto want = run_packed(p216, true, w, h, src);
    std::vector<uint8_t> y(want[0].size()), uv(want[1].size());
    yuv420p10_to_p216(reinterpret_cast<const uint16_t*>(src[0].data()), 2 * w,
                      reinterpret_cast<const uint16_t*>(src[1].data()), w,
                      reinterpret_cast<const uint16_t*>(src[2].data()), w, reinterpret_cast<uint16_t*>(y.data()), 2 * w,
                      reinterpret_cast<uint16_t*>(uv.data()), 2 * w, w, h);
    EXPECT_EQ(want[0], y);
    EXPECT_EQ(want[1], uv);
}

// A zero luma stride converts nothing in the row-pair and row walks; the P016 plane-by-plane repackings skip
// only the plane whose stride is zero.
TEST(PlanarStrides, ZeroStrides) {
    const int w = 36, h = 4;
    for (const auto& c : planar_conversions()) {
        const auto shape = planar_shape(c, w, h);
        const auto src = random_source(c, w, h, 9);
        std::vector<std::vector<uint8_t>> initial;
        for (const auto& p : shape.dst) initial.emplace_back(p.packed_row_bytes * p.rows, 0xEE);
        zav::testing::picture_args a;
        a.width = w;
        a.height = h;
        auto dst = initial;
        for (size_t i = 0; i < src.size(); ++i) {
            a.src.push_back(src[i].data());
            a.src_stride.push_back(i == 0 ? 0 : static_cast<int>(shape.src[i].packed_row_bytes));
        }
        for (size_t i = 0; i < dst.size(); ++i) {
            a.dst.push_back(dst[i].data());
            a.dst_stride.push_back(static_cast<int>(shape.dst[i].packed_row_bytes));
        }
        c.fast(a);
        if (c.source != source_layout::p016_words) {
            EXPECT_EQ(initial, dst) << c.name;
            continue;
        }
        // Luma untouched, chroma converted as with the packed stride.
        const auto full = run_packed(c, true, w, h, src, initial);
        if (c.destination == destination_layout::nv12_words) {
            const size_t luma = static_cast<size_t>(w) * h;
            EXPECT_TRUE(std::equal(dst[0].begin(), dst[0].begin() + luma, initial[0].begin())) << c.name;
            EXPECT_TRUE(std::equal(dst[0].begin() + luma, dst[0].end(), full[0].begin() + luma)) << c.name;
        } else {
            EXPECT_EQ(initial[0], dst[0]) << c.name;
            EXPECT_EQ(full[1], dst[1]) << c.name;
        }
    }
    // A zero chroma stride skips the chroma rows of the P016 repackings, and only those.
    const planar_conversion& nv12 = planar_conversion_named("p016_to_nv12");
    const auto src = random_source(nv12, w, h, 10);
    const auto full = run_packed(nv12, true, w, h, src);
    std::vector<uint8_t> dst(full[0].size(), 0);
    p016_to_nv12(reinterpret_cast<const uint16_t*>(src[0].data()), 2 * w,
                 reinterpret_cast<const uint16_t*>(src[1].data()), 0, dst.data(), dst.data() + w * h, w, w, h);
    EXPECT_TRUE(std::equal(dst.begin(), dst.begin() + w * h, full[0].begin()));
    EXPECT_TRUE(std::all_of(dst.begin() + w * h, dst.end(), [](uint8_t b) { return b == 0; }));
}

// A 4:2:0 picture of odd height whose chroma planes hold ceil(h / 2) rows and end at a protected page: the
// last luma row takes the last chroma row, and nothing past it is read.
TEST(PlanarOddHeight, LastRowTakesLastChromaRowOfAGuardedPlane) {
    const int w = 34, h = 3;
    guarded_plane y(w, h, w), uv(w, 2, w, 0, true), dst(2 * w, h, 2 * w, 0, true);
    std::vector<uint8_t> luma(static_cast<size_t>(w) * h), chroma(static_cast<size_t>(w) * 2);
    for (size_t i = 0; i < luma.size(); ++i) luma[i] = static_cast<uint8_t>(i);
    for (size_t i = 0; i < chroma.size(); ++i) chroma[i] = static_cast<uint8_t>(200 + i % 2 + 2 * (i / w));
    y.set_pixels(luma);
    uv.set_pixels(chroma);
    const planar_conversion& c = planar_conversion_named("nv12_to_uyvy");
    for (bool fast : {true, false}) {
        zav::testing::picture_args a;
        a.width = w;
        a.height = h;
        a.src = {y.data(), uv.data()};
        a.src_stride = {y.stride(), uv.stride()};
        a.dst = {dst.data()};
        a.dst_stride = {dst.stride()};
        uv.set_read_only(true);
        (fast ? c.fast : c.plain)(a);
        uv.set_read_only(false);
        for (int k = 0; k < w / 2; ++k) {
            EXPECT_EQ(202, dst.row(2)[4 * k]) << "pair " << k;  // U of chroma row 1
            EXPECT_EQ(203, dst.row(2)[4 * k + 2]) << "pair " << k;
            EXPECT_EQ(luma[2 * w + 2 * k], dst.row(2)[4 * k + 1]);
            EXPECT_EQ(200, dst.row(1)[4 * k]);  // rows 0 and 1 take chroma row 0
        }
        EXPECT_TRUE(dst.outside_unchanged());
        EXPECT_TRUE(uv.outside_unchanged());
    }
}

}  // namespace

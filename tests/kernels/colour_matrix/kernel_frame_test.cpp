// The kernel frame of the colour-matrix conversions: which pixels a run touches, the fourth byte, the
// selectors and forwarders, odd widths, the all-opaque flag and the premultiplied alpha sweep.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kernels/colour_matrix/rgb24_to_uyvy.h"
#include "kernels/colour_matrix/rgb32_to_uyvy.h"
#include "kernels/colour_matrix/uyva_to_rgb32.h"
#include "kernels/colour_matrix/uyvy_to_planar_rgb.h"
#include "kernels/colour_matrix/uyvy_to_rgb24.h"
#include "kernels/colour_matrix/uyvy_to_rgb32.h"
#include "tests/kernels/colour_matrix/conversion_calls.h"
#include "tests/support/guarded_picture.h"

namespace {

using namespace zav::kernels;
using namespace zav::testing;
using namespace zav::testing::colour_matrix;
using bytes = std::vector<uint8_t>;

struct run_case {
    const char* name;
    conversion_call fast, plain;
    std::vector<int> src_bpp, dst_bpp;  // bytes per pixel of each plane
};

std::vector<run_case> run_cases() {
    return {
        {"uyvy_to_bgra_bt709", call(uyvy_to_bgra_bt709), call(uyvy_to_bgra_bt709_c), {2}, {4}},
        {"uyvy_to_rgba_bt601", call(uyvy_to_rgba_bt601), call(uyvy_to_rgba_bt601_c), {2}, {4}},
        {"uyvy_to_rgb24_bt709", call(uyvy_to_rgb24_bt709), call(uyvy_to_rgb24_bt709), {2}, {3}},
        {"uyvy_to_planar_rgb_bt709", call(uyvy_to_planar_rgb_bt709), call(uyvy_to_planar_rgb_bt709_c), {2}, {1, 1, 1}},
        {"uyva_to_bgra_bt709", call(uyva_to_bgra_bt709), call(uyva_to_bgra_bt709_c), {2, 1}, {4}},
        {"bgra_to_uyva_bt709", call(bgra_to_uyva_bt709, true), call(bgra_to_uyva_bt709_c, true), {4}, {2, 1}},
        {"bgrx_to_uyvy_bt709", call(bgrx_to_uyvy_bt709), call(bgrx_to_uyvy_bt709_c), {4}, {2}},
        {"bgra_to_uyvy_premultiplied_bt709",
         call(bgra_to_uyvy_premultiplied_bt709),
         call(bgra_to_uyvy_premultiplied_bt709_c),
         {4},
         {2}},
        {"rgb24_to_uyvy_bt709", call(rgb24_to_uyvy_bt709), call(rgb24_to_uyvy_bt709), {3}, {2}},
    };
}

// A run of `count` pixels (height 1) writes exactly its whole pairs: with the destination filled first
// with 0x00 and then with 0xFF, a byte that comes out equal was written. Sources end at a protected page
// right after the bytes of the whole pairs, so a read past them faults.
TEST(ColourMatrixFrame, RunTouchesExactlyItsPairs) {
    std::mt19937 rng(12);
    for (const run_case& c : run_cases()) {
        for (int count : {0, 1, 31, 32, 33, 34, 65}) {
            SCOPED_TRACE(std::string(c.name) + " count " + std::to_string(count));
            std::vector<guarded_plane> src;
            picture_args a;
            a.width = count;
            a.height = 1;
            for (int bpp : c.src_bpp) {
                src.emplace_back(pair_bytes(count, bpp), 1, static_cast<int>(bpp * count), 0, true);
                src.back().set_pixels(random_bytes(static_cast<size_t>(pair_bytes(count, bpp)), rng));
                src.back().set_read_only(true);
                a.src.push_back(src.back().data());
                a.src_stride.push_back(bpp * count);
            }
            std::vector<bytes> results[2];
            for (const conversion_call* f : {&c.fast, &c.plain}) {
                for (uint8_t fill : {0x00, 0xFF}) {
                    std::vector<guarded_plane> dst;
                    a.dst.clear();
                    a.dst_stride.clear();
                    for (int bpp : c.dst_bpp) {
                        dst.emplace_back(int64_t{bpp} * count, 1, bpp * count, 0, true);
                        dst.back().set_pixels(bytes(static_cast<size_t>(bpp * count), fill));
                        a.dst.push_back(dst.back().data());
                        a.dst_stride.push_back(bpp * count);
                    }
                    (*f)(a);
                    for (size_t i = 0; i < dst.size(); ++i) {
                        ASSERT_TRUE(dst[i].outside_unchanged()) << dst[i].outside_changes();
                        const bytes got = dst[i].pixels();
                        const size_t written = static_cast<size_t>(pair_bytes(count, c.dst_bpp[i]));
                        for (size_t k = written; k < got.size(); ++k)
                            ASSERT_EQ(fill, got[k]) << "plane " << i << " byte " << k;
                        results[fill == 0xFF].push_back(
                            bytes(got.begin(), got.begin() + static_cast<int64_t>(written)));
                    }
                }
            }
            // Written bytes do not depend on the old contents, and the fast and plain paths agree.
            EXPECT_EQ(results[0], results[1]);
            for (size_t i = 0; i < c.dst_bpp.size(); ++i) EXPECT_EQ(results[0][i], results[0][i + c.dst_bpp.size()]);
        }
    }
}

// BGRX and RGBX get 255 in every fourth byte whatever the destination held, and the same bytes as BGRA
// and RGBA under every name.
TEST(ColourMatrixFrame, XBytesAreWrittenAs255) {
    std::mt19937 rng(3);
    constexpr int w = 40, h = 3;
    const bytes src = random_bytes(2 * w * h, rng);
    auto convert = [&](auto f, auto... matrix) {
        bytes dst = random_bytes(4 * w * h, rng);
        f(src.data(), 2 * w, dst.data(), 4 * w, w, h, matrix...);
        return dst;
    };
    const bytes bgra709 = convert(uyvy_to_bgra_bt709), rgba709 = convert(uyvy_to_rgba_bt709);
    const bytes bgra601 = convert(uyvy_to_bgra_bt601), rgba601 = convert(uyvy_to_rgba_bt601);
    for (size_t i = 3; i < bgra709.size(); i += 4) ASSERT_EQ(255, bgra709[i]);
    for (size_t i = 3; i < rgba601.size(); i += 4) ASSERT_EQ(255, rgba601[i]);
    EXPECT_EQ(bgra709, convert(uyvy_to_bgrx_bt709));
    EXPECT_EQ(bgra601, convert(uyvy_to_bgrx_bt601));
    EXPECT_EQ(rgba709, convert(uyvy_to_rgbx_bt709));
    EXPECT_EQ(rgba601, convert(uyvy_to_rgbx_bt601));
    EXPECT_EQ(bgra709, convert(uyvy_to_bgrx, 709));
    EXPECT_EQ(bgra601, convert(uyvy_to_bgrx, 601));
    EXPECT_EQ(rgba709, convert(uyvy_to_rgbx, 0));
    EXPECT_EQ(rgba601, convert(uyvy_to_rgbx, 601));
    // The two byte orders differ only by bytes 0 and 2 of each pixel.
    for (size_t i = 0; i < bgra709.size(); i += 4) {
        ASSERT_EQ(bgra709[i], rgba709[i + 2]);
        ASSERT_EQ(bgra709[i + 1], rgba709[i + 1]);
        ASSERT_EQ(bgra709[i + 2], rgba709[i]);
    }
}

// 601 selects BT.601; every other matrix number selects BT.709.
TEST(ColourMatrixFrame, SelectorsPickTheMatrix) {
    std::mt19937 rng(5);
    constexpr int w = 36, h = 2;
    const bytes src = random_bytes(2 * w * h, rng), alpha = random_bytes(w * h, rng);
    auto out = [&](auto f, auto... more) {
        bytes dst(4 * w * h, 0);
        f(src.data(), 2 * w, dst.data(), 4 * w, w, h, more...);
        return dst;
    };
    auto out_a = [&](auto f, auto... more) {
        bytes dst(4 * w * h, 0);
        f(src.data(), 2 * w, alpha.data(), w, dst.data(), 4 * w, w, h, more...);
        return dst;
    };
    auto out_p = [&](auto f, auto... more) {
        bytes dst(3 * w * h, 0);
        f(src.data(), 2 * w, dst.data(), dst.data() + w * h, dst.data() + 2 * w * h, w, w, h, more...);
        return dst;
    };
    ASSERT_NE(out(uyvy_to_bgra_bt601), out(uyvy_to_bgra_bt709));
    for (int matrix : {601, 709, 0, -1, 600, 2020}) {
        SCOPED_TRACE(matrix);
        const bool bt601 = matrix == 601;
        EXPECT_EQ(out(bt601 ? uyvy_to_bgra_bt601 : uyvy_to_bgra_bt709), out(uyvy_to_bgra, matrix));
        EXPECT_EQ(out(bt601 ? uyvy_to_rgba_bt601 : uyvy_to_rgba_bt709), out(uyvy_to_rgba, matrix));
        EXPECT_EQ(out(bt601 ? uyvy_to_bgra_bt601 : uyvy_to_bgra_bt709), out(uyvy_to_bgrx, matrix));
        EXPECT_EQ(out(bt601 ? uyvy_to_rgba_bt601 : uyvy_to_rgba_bt709), out(uyvy_to_rgbx, matrix));
        EXPECT_EQ(out(bt601 ? uyvy_to_rgb24_bt601 : uyvy_to_rgb24_bt709), out(uyvy_to_rgb24, matrix));
        EXPECT_EQ(out_a(bt601 ? uyva_to_bgra_bt601 : uyva_to_bgra_bt709), out_a(uyva_to_bgra, matrix));
        EXPECT_EQ(out_a(bt601 ? uyva_to_rgba_bt601 : uyva_to_rgba_bt709), out_a(uyva_to_rgba, matrix));
        EXPECT_EQ(out_p(bt601 ? uyvy_to_planar_rgb_bt601 : uyvy_to_planar_rgb_bt709),
                  out_p(uyvy_to_planar_rgb, matrix));
    }
}

// An odd width is converted row by row even with packed strides, so every row starts on a whole UYVY
// pair: each row gives what it gives alone, and the last pixel of every row stays as it was.
TEST(ColourMatrixFrame, OddWidthWithPackedStridesKeepsRowsApart) {
    std::mt19937 rng(9);
    constexpr int w = 35, h = 3;
    {
        const bytes src = random_bytes(2 * w * h, rng);
        bytes picture(4 * w * h, 0x11);
        uyvy_to_bgra_bt709(src.data(), 2 * w, picture.data(), 4 * w, w, h);
        for (int r = 0; r < h; ++r) {
            bytes row(4 * w, 0x11);
            uyvy_to_bgra_bt709(src.data() + 2 * w * r, 2 * w, row.data(), 4 * w, w, 1);
            EXPECT_EQ(row, bytes(picture.begin() + 4 * w * r, picture.begin() + 4 * w * (r + 1))) << "row " << r;
            EXPECT_EQ(bytes(4, 0x11), bytes(row.end() - 4, row.end()));
        }
    }
    {
        const bytes src = random_bytes(4 * w * h, rng);
        bytes uyvy(2 * w * h, 0x22), alpha(w * h, 0x33);
        bgra_to_uyva_bt709(src.data(), 4 * w, uyvy.data(), 2 * w, alpha.data(), w, w, h, nullptr);
        for (int r = 0; r < h; ++r) {
            bytes row_uyvy(2 * w, 0x22), row_alpha(w, 0x33);
            bgra_to_uyva_bt709(src.data() + 4 * w * r, 4 * w, row_uyvy.data(), 2 * w, row_alpha.data(), w, w, 1,
                               nullptr);
            EXPECT_EQ(row_uyvy, bytes(uyvy.begin() + 2 * w * r, uyvy.begin() + 2 * w * (r + 1))) << "row " << r;
            EXPECT_EQ(row_alpha, bytes(alpha.begin() + w * r, alpha.begin() + w * (r + 1))) << "row " << r;
            EXPECT_EQ(0x33, row_alpha.back());
        }
    }
}

// The all-opaque flag: the AND of every alpha byte converted, true for none; an unconverted last pixel
// of an odd row takes no part. Fast and plain paths alike.
TEST(ColourMatrixFrame, AllOpaqueFlag) {
    struct flag_case {
        const char* name;
        int width, height;
        int src_stride_extra;                    // 0: packed rows, one run for an even width
        std::vector<std::pair<int, int>> alpha;  // (row, column) set below 255
        uint8_t low_alpha;
        bool want;
    };
    const flag_case cases[] = {
        {"no rows", 40, 0, 0, {}, 0, true},
        {"single pixel", 1, 1, 0, {{0, 0}}, 0, true},
        {"opaque packed", 40, 3, 0, {}, 0, true},
        {"opaque padded", 40, 3, 16, {}, 0, true},
        {"254 in the vector part", 40, 3, 0, {{1, 5}}, 254, false},
        {"0 in the pair tail", 40, 3, 0, {{2, 39}}, 0, false},
        {"254 in one padded row", 40, 3, 16, {{1, 33}}, 254, false},
        {"unconverted last pixel of odd rows", 41, 3, 0, {{0, 40}, {1, 40}, {2, 40}}, 0, true},
        {"converted pixel of an odd row", 41, 3, 0, {{2, 39}}, 0, false},
    };
    for (const flag_case& c : cases) {
        for (auto f : {bgra_to_uyva_bt709, bgra_to_uyva_bt709_c, rgba_to_uyva_bt601, rgba_to_uyva_bt601_c}) {
            SCOPED_TRACE(c.name);
            const int stride = 4 * c.width + c.src_stride_extra;
            bytes src(static_cast<size_t>(stride * std::max(c.height, 1)), 255);
            for (auto [r, x] : c.alpha) src[static_cast<size_t>(r * stride + 4 * x + 3)] = c.low_alpha;
            bytes uyvy(static_cast<size_t>(2 * c.width * std::max(c.height, 1))),
                alpha(static_cast<size_t>(c.width * std::max(c.height, 1)));
            bool flag = !c.want;
            f(src.data(), stride, uyvy.data(), 2 * c.width, alpha.data(), c.width, c.width, c.height, &flag);
            EXPECT_EQ(c.want, flag);
        }
    }
}

// Premultiplied conversion over every alpha: transparent is black, opaque white reaches Y 236, luma
// never falls as alpha rises, and a grey keeps neutral chroma (Cb 127 or 128, Cr 128).
TEST(ColourMatrixFrame, PremultipliedAlphaSweep) {
    const uint8_t colours[][3] = {{255, 255, 255}, {0, 0, 255},     {0, 255, 0},
                                  {255, 0, 0},     {128, 128, 128}, {17, 200, 93}};
    for (auto f : {bgra_to_uyvy_premultiplied_bt709, bgra_to_uyvy_premultiplied_bt709_c}) {
        for (const auto& c : colours) {
            // 256 pixel pairs, alpha rising from 0 to 255: the vector steps and the plain path see them all.
            bytes src(8 * 256), dst(4 * 256);
            for (int a = 0; a < 256; ++a) {
                for (int k = 0; k < 2; ++k) {
                    uint8_t* p = &src[static_cast<size_t>(8 * a + 4 * k)];
                    p[0] = c[0];
                    p[1] = c[1];
                    p[2] = c[2];
                    p[3] = static_cast<uint8_t>(a);
                }
            }
            f(src.data(), 8 * 256, dst.data(), 4 * 256, 2 * 256, 1);
            EXPECT_EQ((bytes{128, 16, 128, 16}), bytes(dst.begin(), dst.begin() + 4));
            for (int a = 1; a < 256; ++a) {
                const uint8_t* d = &dst[static_cast<size_t>(4 * a)];
                ASSERT_GE(d[1], d[1 - 4]) << "alpha " << a;
                ASSERT_EQ(d[1], d[3]);
                if (c[0] == c[1] && c[1] == c[2]) {
                    ASSERT_TRUE(d[0] == 127 || d[0] == 128) << "alpha " << a;
                    ASSERT_EQ(128, d[2]) << "alpha " << a;
                }
            }
            if (c[0] == 255 && c[1] == 255 && c[2] == 255) {
                EXPECT_EQ(236, dst[4 * 255 + 1]);
            }
        }
    }
}

}  // namespace

// Every planar conversion over many sizes and memory layouts: vector == plain, packed == padded ==
// bottom-up, nothing outside the picture touched (guard pages, canaries, read-only sources), and each
// plane misaligned on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "tests/kernels/planar/catalogue.h"
#include "tests/support/conversion_table.h"
#include "tests/support/guarded_picture.h"

namespace {

using namespace zav::testing::planar;
using zav::testing::guarded_plane;
using zav::testing::picture_args;

class PlanarLayouts : public ::testing::TestWithParam<std::string> {};

// Widths around the 16-pair vector step (30 pairs singly, 32 one step, 33 one step and an unwritten pixel,
// 34 one step and a pair, 64 two steps, 70 two steps and three pairs, 71 with an unwritten pixel), heights
// 0 and 1, odd and even, and a negative height; chroma planes of odd heights hold ceil(h / 2) rows and end
// at the protected page in one of the layouts.
TEST_P(PlanarLayouts, VectorEqualsPlainInEveryLayout) {
    const planar_conversion& c = planar_conversion_named(GetParam());
    zav::testing::table_sizes sizes = zav::testing::default_table_sizes();
    for (int w : {64, 65, 66, 70, 71}) {
        if (std::find(sizes.widths.begin(), sizes.widths.end(), w) == sizes.widths.end()) sizes.widths.push_back(w);
    }
    sizes.heights.push_back(5);
    zav::testing::run_conversion_table({
        .name = c.name,
        .shape = [&c](int w, int h) { return planar_shape(c, w, h); },
        .fast = c.fast,
        .plain = c.plain,
        .sizes = sizes,
    });
}

// Each plane in turn lies at an odd address with a stride that is no multiple of 16, every other plane
// aligned and packed: the bytes written are those of the all-aligned picture.
TEST_P(PlanarLayouts, EachPlaneMisalignedAlone) {
    const planar_conversion& c = planar_conversion_named(GetParam());
    for (int height : {4, 5}) {
        const int width = 64;
        const zav::testing::picture_shape shape = planar_shape(c, width, height);
        std::mt19937 rng(7 + height);
        std::vector<std::vector<uint8_t>> src;
        for (const auto& p : shape.src) src.push_back(zav::testing::random_bytes(p.used_row_bytes * p.rows, rng));
        const size_t planes = shape.src.size() + shape.dst.size();
        std::vector<std::vector<uint8_t>> want;
        for (size_t odd = 0; odd <= planes; ++odd) {  // odd == planes: all aligned, the reference
            const size_t misaligned = odd == planes ? planes : odd;
            std::vector<guarded_plane> s, d;
            picture_args a;
            a.width = width;
            a.height = height;
            auto make = [&](const zav::testing::plane_shape& p, size_t index) {
                const bool off = index == misaligned;
                const int stride = static_cast<int>((p.packed_row_bytes + 15) / 16 * 16 + (off ? 3 : 0));
                return guarded_plane(p.used_row_bytes, p.rows, stride, off ? 1 : 0);
            };
            for (size_t i = 0; i < shape.src.size(); ++i) {
                s.push_back(make(shape.src[i], i));
                s.back().set_pixels(src[i]);
                a.src.push_back(s.back().data());
                a.src_stride.push_back(s.back().stride());
            }
            for (size_t i = 0; i < shape.dst.size(); ++i) {
                d.push_back(make(shape.dst[i], shape.src.size() + i));
                a.dst.push_back(d.back().data());
                a.dst_stride.push_back(d.back().stride());
            }
            c.fast(a);
            std::vector<std::vector<uint8_t>> got;
            for (const auto& p : d) {
                EXPECT_TRUE(p.outside_unchanged()) << c.name << ", plane " << misaligned << " misaligned";
                got.push_back(p.pixels());
            }
            if (odd == 0) {
                // Computed first with plane 0 misaligned; the aligned run at the end must agree too.
                want = got;
            } else {
                EXPECT_EQ(want, got) << c.name << ", height " << height << ", plane " << misaligned << " misaligned";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(All, PlanarLayouts, ::testing::ValuesIn(planar_conversion_names()),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });

}  // namespace

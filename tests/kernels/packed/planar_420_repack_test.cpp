#include "kernels/packed/planar_420_repack.h"

#include <gtest/gtest.h>

#include "tests/support/conversion_table.h"
#include "tests/support/guarded_picture.h"

namespace {

using namespace zav::kernels;
using namespace zav::testing;

TEST(Nv12ToNv16, EachChromaRowServesTwoRowsAndOddHeightsTheLast) {
    const int w = 5, h = 5;
    guarded_plane y(w, h, w), uv(w, 3, w, 0, true), dy(w, h, w), duv(w, h, w, 0, true);
    std::mt19937 rng(1);
    y.set_pixels(random_bytes(w * h, rng));
    uv.set_pixels(random_bytes(w * 3, rng));
    nv12_to_nv16(y.data(), w, uv.data(), w, dy.data(), w, duv.data(), w, w, h);
    EXPECT_EQ(y.pixels(), dy.pixels());
    for (int r = 0; r < h; ++r) {
        EXPECT_TRUE(std::equal(uv.row(r / 2), uv.row(r / 2) + w, duv.row(r))) << r;  // width bytes, odd ones too
    }
}

TEST(I420ToNv12, PairsAndRows) {
    // Width 16, U and V strides 8, chroma stride 16: one run; with chroma stride 32 16 bytes per row.
    const int w = 16, h = 6;
    guarded_plane y(w, h, w), u(8, 3, 8), v(8, 3, 8), dy(w, h, w), packed(16, 3, 16, 0, true), wide(16, 3, 32, 0, true);
    std::mt19937 rng(2);
    y.set_pixels(random_bytes(w * h, rng));
    u.set_pixels(random_bytes(24, rng));
    v.set_pixels(random_bytes(24, rng));
    i420_to_nv12(y.data(), w, u.data(), 8, v.data(), 8, dy.data(), w, packed.data(), 16, w, h);
    i420_to_nv12(y.data(), w, u.data(), 8, v.data(), 8, dy.data(), w, wide.data(), 32, w, h);
    EXPECT_EQ(packed.pixels(), wide.pixels());
    EXPECT_TRUE(wide.outside_unchanged());
    const auto out = packed.pixels(), us = u.pixels(), vs = v.pixels();
    for (int k = 0; k < 24; ++k) {
        ASSERT_EQ(us[k], out[2 * k]);
        ASSERT_EQ(vs[k], out[2 * k + 1]);
    }
}

TEST(Planar420Repack, Tables) {
    auto luma = [](int w, int h) { return full_rows(w, picture_rows(h)); };
    run_conversion_table({.name = "nv12_to_nv16",
                          .shape =
                              [&](int w, int h) {
                                  return picture_shape{{luma(w, h), full_rows(w, chroma_rows_420(h))},
                                                       {luma(w, h), full_rows(w, picture_rows(h))}};
                              },
                          .fast = plane_call<2, 2>(nv12_to_nv16),
                          .plain = plane_call<2, 2>(nv12_to_nv16)});
    // I420 chroma rows hold (width + 1) / 2 bytes; width / 2 pairs are converted.
    auto i420_chroma = [](int w, int rows) { return plane_shape{(w + 1) / 2, w / 2, rows}; };
    run_conversion_table({.name = "i420_to_nv12",
                          .shape =
                              [&](int w, int h) {
                                  const int c = chroma_rows_420(h);
                                  return picture_shape{{luma(w, h), i420_chroma(w, c), i420_chroma(w, c)},
                                                       {luma(w, h), {w, 2 * int64_t{w / 2}, chroma_rows_420_floor(h)}}};
                              },
                          .fast = plane_call<3, 2>(i420_to_nv12),
                          .plain = plane_call<3, 2>(i420_to_nv12_c)});
    run_conversion_table({.name = "i420_to_nv16",
                          .shape =
                              [&](int w, int h) {
                                  const int c = chroma_rows_420(h);
                                  return picture_shape{{luma(w, h), i420_chroma(w, c), i420_chroma(w, c)},
                                                       {luma(w, h), {w, 2 * int64_t{w / 2}, picture_rows(h)}}};
                              },
                          .fast = plane_call<3, 2>(i420_to_nv16),
                          .plain = plane_call<3, 2>(i420_to_nv16_c)});
}

}  // namespace

#include "kernels/packed/planar_420_repack.h"

#include <gtest/gtest.h>

#include "tests/support/conversion_table.h"
#include "tests/support/guarded_picture.h"

namespace {

using namespace zav::kernels;
using namespace zav::testing;

// A 4:2:0 chroma plane sized as height / 2 rows ends at a protected page: an odd height's last NV16
// chroma row has no source row and keeps what it held.
TEST(Nv12ToNv16, EachChromaRowServesTwoRowsAndAnOddHeightLeavesTheLast) {
    const int w = 5, h = 5;
    guarded_plane y(w, h, w), uv(w, h / 2, w, 0, true), dy(w, h, w), duv(w, h, w, 0, true);
    std::mt19937 rng(1);
    y.set_pixels(random_bytes(w * h, rng));
    uv.set_pixels(random_bytes(w * (h / 2), rng));
    const std::vector<uint8_t> before = random_bytes(w * h, rng);
    duv.set_pixels(before);
    nv12_to_nv16(y.data(), w, uv.data(), w, dy.data(), w, duv.data(), w, w, h);
    EXPECT_EQ(y.pixels(), dy.pixels());
    for (int r = 0; r < h - 1; ++r) {
        EXPECT_TRUE(std::equal(uv.row(r / 2), uv.row(r / 2) + w, duv.row(r))) << r;  // width bytes, odd ones too
    }
    EXPECT_TRUE(std::equal(before.end() - w, before.end(), duv.row(h - 1)));
}

TEST(I420ToNv16, AnOddHeightLeavesTheLastChromaRow) {
    for (const bool simd : {true, false}) {
        const int w = 40, h = 3;  // 20 pairs: one vector step and a scalar tail
        guarded_plane y(w, h, w), u(w / 2, h / 2, w / 2, 0, true), v(w / 2, h / 2, w / 2, 0, true), dy(w, h, w),
            duv(w, h, w, 0, true);
        std::mt19937 rng(3);
        y.set_pixels(random_bytes(w * h, rng));
        u.set_pixels(random_bytes(w / 2, rng));
        v.set_pixels(random_bytes(w / 2, rng));
        const std::vector<uint8_t> before = random_bytes(w * h, rng);
        duv.set_pixels(before);
        (simd ? i420_to_nv16 : i420_to_nv16_c)(y.data(), w, u.data(), w / 2, v.data(), w / 2, dy.data(), w, duv.data(),
                                               w, w, h);
        for (int r = 0; r < 2; ++r) {
            for (int k = 0; k < w / 2; ++k) {
                ASSERT_EQ(u.row(0)[k], duv.row(r)[2 * k]) << simd << " row " << r;
                ASSERT_EQ(v.row(0)[k], duv.row(r)[2 * k + 1]) << simd << " row " << r;
            }
        }
        EXPECT_TRUE(std::equal(before.end() - w, before.end(), duv.row(h - 1))) << simd;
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
    // The NV16 kernels take a 4:2:0 chroma plane as height / 2 rows: with the odd heights of the table
    // the plane ends right after its last row, and the last NV16 chroma row keeps its initial bytes.
    run_conversion_table({.name = "nv12_to_nv16",
                          .shape =
                              [&](int w, int h) {
                                  return picture_shape{{luma(w, h), full_rows(w, chroma_rows_420_floor(h))},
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
                                  const int c = chroma_rows_420_floor(h);
                                  return picture_shape{{luma(w, h), i420_chroma(w, c), i420_chroma(w, c)},
                                                       {luma(w, h), {w, 2 * int64_t{w / 2}, picture_rows(h)}}};
                              },
                          .fast = plane_call<3, 2>(i420_to_nv16),
                          .plain = plane_call<3, 2>(i420_to_nv16_c)});
}

}  // namespace

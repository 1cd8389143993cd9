/*
 * Tests the kernels that take alpha from UYVY luma and that split UYVY plus an alpha source into
 * an interleaved luma-alpha plane and a chroma plane. Worked-value tests fix the byte positions,
 * the thresholding and the expansion. An in-place test checks that source and destination may
 * share one buffer. An agreement test checks that the two split routes match when they are given
 * the same alpha. Table runs compare each fast form with its plain form over many shapes.
 */
#include "kernels/packed/alpha_planes.h"

#include <gtest/gtest.h>

#include <numeric>

#include "tests/support/conversion_table.h"
#include "tests/support/guarded_picture.h"

namespace {

using namespace zav::kernels;
using namespace zav::testing;

// Returns a row size of w bytes, of which the kernels handle only whole pairs; w = 7 gives {7, 6,
// rows}, so the odd last byte lies outside the handled part.
plane_shape byte_plane(int w, int rows) { return {w, 2 * int64_t{w / 2}, rows}; }

TEST(UyvyToAlpha, LumaCopiedOrThresholded) {
    guarded_plane src(16, 1, 16, 0, true), a(8, 1, 8, 0, true);
    // Luma sits at the odd offsets of each U Y V Y group, so the expected alpha is the odd bytes
    // in order.
    src.set_pixels({0x80, 0x10, 0x80, 0xEB, 0, 17, 0, 18, 0, 0, 0, 235, 0, 255, 0, 1});
    uyvy_to_alpha(src.data(), 16, a.data(), 8, 8, 1, false);
    EXPECT_EQ((std::vector<uint8_t>{0x10, 0xEB, 17, 18, 0, 235, 255, 1}), a.pixels());
    // Thresholded, the pair 17 -> 0 and 18 -> 255 marks the cut; 16, 0 and 1 fall below it and 235
    // and 255 lie above it.
    uyvy_to_alpha(src.data(), 16, a.data(), 8, 8, 1, true);
    EXPECT_EQ((std::vector<uint8_t>{0, 255, 0, 255, 0, 255, 255, 0}), a.pixels());
}

// The codec framework turns the luma of an alpha picture into a compact alpha plane in the same buffer.
TEST(UyvyToAlpha, InPlace) {
    for (bool simd : {true, false}) {
        // Fields are width, height, source stride and alpha stride: a tight case, a width with a
        // vector-sized body and tail, and one where both strides exceed the row bytes (150 > 132,
        // 70 > 66).
        for (auto [w, h, src_stride, alpha_stride] : {std::tuple{4, 2, 8, 4}, {70, 5, 140, 70}, {66, 4, 150, 70}}) {
            guarded_plane buf(src_stride, h, src_stride, 0, true);
            std::vector<uint8_t> bytes(static_cast<size_t>(src_stride * h));
            // Bytes number their own position modulo 256, so a byte read from the wrong place
            // shows up as a wrong value.
            std::iota(bytes.begin(), bytes.end(), 0);
            buf.set_pixels(bytes);
            (simd ? uyvy_to_alpha : uyvy_to_alpha_c)(buf.data(), src_stride, buf.data(), alpha_stride, w, h, false);
            for (int r = 0; r < h; ++r) {
                for (int i = 0; i < w; ++i) {
                    // The expected value comes from the saved copy, because the buffer itself has
                    // been overwritten: pixel i of row r is luma byte r * src_stride + 2 * i + 1.
                    ASSERT_EQ(bytes[r * src_stride + 2 * i + 1], buf.data()[r * alpha_stride + i])
                        << w << " " << r << " " << i;
                }
            }
        }
    }
}

TEST(YaUvSplit, ExpansionWorkedValues) {
    const uint8_t luma[] = {17, 18, 126, 233, 234, 16, 0, 255};
    const uint8_t alpha[] = {0, 1, 128, 253, 255, 0, 0, 255};
    guarded_plane src(16, 1, 16, 0, true), pic(16, 1, 16, 0, true), ya(16, 1, 16, 0, true), uv(8, 1, 8, 0, true);
    std::vector<uint8_t> p(16), s(16);
    for (int i = 0; i < 8; ++i) {
        // The alpha picture carries alpha in its luma bytes; its chroma bytes stay zero and must
        // not reach the output.
        p[2 * i + 1] = luma[i];
        s[2 * i] = static_cast<uint8_t>(100 + i);     // chroma
        s[2 * i + 1] = static_cast<uint8_t>(50 + i);  // luma
    }
    pic.set_pixels(p);
    src.set_pixels(s);
    // The last argument turns expansion on, so the luma of the alpha picture is mapped before it
    // lands at the odd ya bytes.
    uyvy_with_alpha_picture_to_ya_uv(src.data(), 16, pic.data(), 16, ya.data(), 16, uv.data(), 8, 8, 1, true);
    const auto out = ya.pixels();
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(50 + i, out[2 * i]);
        // The worked pairs show the clamp at both ends: 16 and 0 give 0, 234 and 255 give 255, and
        // 126 gives 128.
        EXPECT_EQ(alpha[i], out[2 * i + 1]) << "L = " << int(luma[i]);
    }
    EXPECT_EQ((std::vector<uint8_t>{100, 101, 102, 103, 104, 105, 106, 107}), uv.pixels());
}

// With the alpha picture's luma equal to the alpha plane, both splits give the same planes.
TEST(YaUvSplit, AlphaPlaneAndAlphaPictureAgree) {
    const int w = 38, h = 3;
    std::mt19937 rng(11);
    guarded_plane src(2 * w, h, 2 * w), alpha(w, h, w), pic(2 * w, h, 2 * w);
    guarded_plane ya1(2 * w, h, 2 * w), uv1(w, h, w), ya2(2 * w, h, 2 * w), uv2(w, h, w);
    src.set_pixels(random_bytes(2 * w * h, rng));
    const auto a = random_bytes(w * h, rng);
    alpha.set_pixels(a);
    std::vector<uint8_t> p = random_bytes(2 * w * h, rng);
    // With a picture stride of 2 * w and an alpha stride of w, flat index i is the same pixel in
    // both; i = 40 is row 1, column 2, luma byte 76 + 5 = 81. The picture's chroma bytes stay
    // random.
    for (size_t i = 0; i < a.size(); ++i) p[2 * i + 1] = a[i];
    pic.set_pixels(p);
    uyva_to_ya_uv(src.data(), 2 * w, alpha.data(), w, ya1.data(), 2 * w, uv1.data(), w, w, h);
    uyvy_with_alpha_picture_to_ya_uv(src.data(), 2 * w, pic.data(), 2 * w, ya2.data(), 2 * w, uv2.data(), w, w, h,
                                     false);
    EXPECT_EQ(ya1.pixels(), ya2.pixels());
    EXPECT_EQ(uv1.pixels(), uv2.pixels());
}

TEST(AlphaPlanes, Tables) {
    for (bool threshold : {false, true}) {
        run_conversion_table(
            {.name = threshold ? "uyvy_to_alpha threshold" : "uyvy_to_alpha",
             .shape =
                 [](int w, int h) {
                     return picture_shape{{uyvy_plane(w, picture_rows(h))}, {byte_plane(w, picture_rows(h))}};
                 },
             .fast = plane_call<1, 1>(uyvy_to_alpha, threshold),
             .plain = plane_call<1, 1>(uyvy_to_alpha_c, threshold)});
    }
    auto ya_uv = [](int w, int h) {
        // The split writes a luma-alpha plane shaped like UYVY and a chroma plane of w bytes, w /
        // 2 U-V pairs per row.
        return std::vector<plane_shape>{uyvy_plane(w, picture_rows(h)), byte_plane(w, picture_rows(h))};
    };
    run_conversion_table(
        {.name = "uyva_to_ya_uv",
         .shape =
             [&](int w, int h) {
                 return picture_shape{{uyvy_plane(w, picture_rows(h)), byte_plane(w, picture_rows(h))}, ya_uv(w, h)};
             },
         .fast = plane_call<2, 2>(uyva_to_ya_uv),
         .plain = plane_call<2, 2>(uyva_to_ya_uv_c)});
    for (bool expand : {false, true}) {
        run_conversion_table(
            {.name = expand ? "uyvy_with_alpha_picture_to_ya_uv expand" : "uyvy_with_alpha_picture_to_ya_uv",
             .shape =
                 [&](int w, int h) {
                     // Here both sources are UYVY-shaped, because the alpha picture is itself a
                     // packed picture.
                     return picture_shape{{uyvy_plane(w, picture_rows(h)), uyvy_plane(w, picture_rows(h))},
                                          ya_uv(w, h)};
                 },
             .fast = plane_call<2, 2>(uyvy_with_alpha_picture_to_ya_uv, expand),
             .plain = plane_call<2, 2>(uyvy_with_alpha_picture_to_ya_uv_c, expand)});
    }
}

}  // namespace

/*
 * Tests premultiplying 8-bit UYVY by alpha, from UYVY with a separate alpha plane and from packed
 * AYUV or VUYA. Each sample becomes ((x - level) * (alpha + 1) >> 8) + level, with level 16 for
 * luma and 128 for chroma; U takes the first pixel's alpha and V the second's. Worked values, a
 * full sample-by-alpha sweep and table runs check the vector kernels against the plain ones.
 */
#include "kernels/packed/uyvy_premultiplied.h"

#include <gtest/gtest.h>

#include "tests/support/conversion_table.h"
#include "tests/support/guarded_picture.h"

namespace {

using namespace zav::kernels;
using namespace zav::testing;

// Premultiplies one UYVY pair with alphas a0, a1 through both the vector body (32 equal pairs) and the tail.
std::vector<uint8_t> premultiply_pair(std::vector<uint8_t> uyvy, uint8_t a0, uint8_t a1) {
    const int w = 34;  // 32 pixels through the vector body, 2 through the tail
    guarded_plane src(2 * w, 1, 2 * w), alpha(w, 1, w), dst(2 * w, 1, 2 * w);
    std::vector<uint8_t> s, a;
    // 17 copies of the pair and its two alphas fill all 34 pixels.
    for (int i = 0; i < w / 2; ++i) {
        s.insert(s.end(), uyvy.begin(), uyvy.end());
        a.push_back(a0);
        a.push_back(a1);
    }
    src.set_pixels(s);
    alpha.set_pixels(a);
    uyva_to_uyvy_premultiplied(src.data(), 2 * w, alpha.data(), w, dst.data(), 2 * w, w, 1);
    const auto out = dst.pixels();
    // Every pair must equal the first, so body and tail agree on equal input.
    for (int i = 1; i < w / 2; ++i) EXPECT_TRUE(std::equal(out.begin(), out.begin() + 4, out.begin() + 4 * i));
    return {out.begin(), out.begin() + 4};
}

TEST(Premultiplied, WorkedValues) {
    // Alpha 255 scales by 256 / 256, leaving every sample as it was.
    EXPECT_EQ((std::vector<uint8_t>{10, 235, 250, 3}), premultiply_pair({10, 235, 250, 3}, 255, 255));
    // Alpha 0: Y 235 -> 16, Y 10 -> 15, U 200 -> 128, V 100 -> 127.
    EXPECT_EQ((std::vector<uint8_t>{128, 16, 127, 15}), premultiply_pair({200, 235, 100, 10}, 0, 0));
    // Alpha 127: Y 235 -> 125, V 240 -> 184.
    EXPECT_EQ((std::vector<uint8_t>{128, 125, 184, 125}), premultiply_pair({128, 235, 240, 235}, 127, 127));
    // a0 = 255, a1 = 0: U and Y0 unchanged, V and Y1 to their black or neutral levels.
    EXPECT_EQ((std::vector<uint8_t>{90, 200, 127, 16}), premultiply_pair({90, 200, 20, 100}, 255, 0));
    // V 220: (92 >> 8) + 128 = 128; Y 5: (-11 >> 8) + 16 = 15: the shift rounds down, so values
    // under their level end one below it.
    EXPECT_EQ((std::vector<uint8_t>{90, 200, 128, 15}), premultiply_pair({90, 200, 220, 5}, 255, 0));
}

TEST(Premultiplied, From444UsesEvenChromaWithEachPixelsAlpha) {
    guarded_plane src(8, 1, 8, 0, true), dst(4, 1, 4, 0, true);
    src.set_pixels({235, 240, 16, 255, 235, 0, 255, 0});  // AYUV (Y, U, V, A) x 2
    // U 240 and V 16 come from pixel 0; U is scaled by alpha 255, V by pixel 1's alpha 0, giving
    // (-112 >> 8) + 128 = 127; pixel 1's U and V are ignored.
    ayuv_to_uyvy_premultiplied(src.data(), 8, dst.data(), 4, 2, 1);
    EXPECT_EQ((std::vector<uint8_t>{240, 235, 127, 16}), dst.pixels());
    src.set_pixels({16, 240, 235, 255, 255, 0, 235, 0});  // VUYA (V, U, Y, A) x 2
    vuya_to_uyvy_premultiplied(src.data(), 8, dst.data(), 4, 2, 1);
    EXPECT_EQ((std::vector<uint8_t>{240, 235, 127, 16}), dst.pixels());
}

TEST(Premultiplied, Tables) {
    run_conversion_table(
        {.name = "uyva_to_uyvy_premultiplied",
         .shape =
             [](int w, int h) {
                 const int r = picture_rows(h);
                 return picture_shape{{pair_plane(w, 2, r), pair_plane(w, 1, r)}, {pair_plane(w, 2, r)}};
             },
         .fast = plane_call<2, 1>(uyva_to_uyvy_premultiplied),
         .plain = plane_call<2, 1>(uyva_to_uyvy_premultiplied_c)});
    auto shape444 = [](int w, int h) {
        const int r = picture_rows(h);
        return picture_shape{{pair_plane(w, 4, r)}, {pair_plane(w, 2, r)}};
    };
    run_conversion_table({.name = "ayuv_to_uyvy_premultiplied",
                          .shape = shape444,
                          .fast = plane_call<1, 1>(ayuv_to_uyvy_premultiplied),
                          .plain = plane_call<1, 1>(ayuv_to_uyvy_premultiplied_c)});
    run_conversion_table({.name = "vuya_to_uyvy_premultiplied",
                          .shape = shape444,
                          .fast = plane_call<1, 1>(vuya_to_uyvy_premultiplied),
                          .plain = plane_call<1, 1>(vuya_to_uyvy_premultiplied_c)});
}

// Every sample and alpha value: the plain formula stays inside 0..255 and the vector path agrees.
TEST(Premultiplied, AllSampleAlphaCombinations) {
    const int w = 256;
    guarded_plane src(2 * w, 256, 2 * w), alpha(w, 256, w), fast(2 * w, 256, 2 * w), plain(2 * w, 256, 2 * w);
    std::vector<uint8_t> s(2 * w * 256), a(w * 256);
    // Row x holds x in every sample byte and pixel al has alpha al, so even pixels sweep U and odd
    // pixels V over all alphas.
    for (int x = 0; x < 256; ++x) {
        for (int al = 0; al < 256; ++al) {
            s[2 * (x * 256 + al)] = static_cast<uint8_t>(x);
            s[2 * (x * 256 + al) + 1] = static_cast<uint8_t>(x);
            a[x * 256 + al] = static_cast<uint8_t>(al);
        }
    }
    src.set_pixels(s);
    alpha.set_pixels(a);
    uyva_to_uyvy_premultiplied(src.data(), 2 * w, alpha.data(), w, fast.data(), 2 * w, w, 256);
    uyva_to_uyvy_premultiplied_c(src.data(), 2 * w, alpha.data(), w, plain.data(), 2 * w, w, 256);
    const auto f = fast.pixels();
    EXPECT_EQ(plain.pixels(), f);
    for (int x = 0; x < 256; ++x) {
        for (int al = 0; al < 256; ++al) {
            const int i = 2 * (x * 256 + al);
            // For x = 0 and al = 0: chroma (-128 >> 8) + 128 = 127, luma (-16 >> 8) + 16 = 15.
            ASSERT_EQ((((x - 128) * (al + 1)) >> 8) + 128, f[i]) << x << " " << al;
            ASSERT_EQ((((x - 16) * (al + 1)) >> 8) + 16, f[i + 1]) << x << " " << al;
        }
    }
}

}  // namespace

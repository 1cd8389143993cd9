/*
 * Tests converting between 8-bit UYVY, with or without an alpha plane, and packed AYUV (Y, U, V,
 * A) or VUYA (V, U, Y, A). Widening copies each pair's U and V to both pixels and writes alpha
 * 0xFF when there is no alpha plane; narrowing keeps the first pixel's chroma. The to_uyva kernels
 * also report through an optional bool* whether every alpha was 255, checked in worked values,
 * spoiled-pixel sweeps and table runs against the plain versions.
 */
#include "kernels/packed/yuva_444.h"

#include <gtest/gtest.h>

#include "tests/support/conversion_table.h"
#include "tests/support/guarded_picture.h"

namespace {

using namespace zav::kernels;
using namespace zav::testing;

TEST(Yuva444, UpWorkedValues) {
    guarded_plane src(4, 1, 4, 0, true), alpha(2, 1, 2, 0, true), dst(8, 1, 8, 0, true);
    src.set_pixels({0x80, 0x10, 0x80, 0xEB});
    uyvy_to_ayuv(src.data(), 4, dst.data(), 8, 2, 1);
    // U 0x80 and V 0x80 go to both pixels, Y 0x10 and 0xEB stay per pixel, and alpha becomes 0xFF.
    EXPECT_EQ((std::vector<uint8_t>{0x10, 0x80, 0x80, 0xFF, 0xEB, 0x80, 0x80, 0xFF}), dst.pixels());

    src.set_pixels({1, 2, 3, 4});
    alpha.set_pixels({5, 6});
    uyva_to_vuya(src.data(), 4, alpha.data(), 2, dst.data(), 8, 2, 1);
    // Source U 1, Y 2, V 3, Y 4 with alphas 5 and 6; VUYA writes V, U, Y, A per pixel.
    EXPECT_EQ((std::vector<uint8_t>{3, 1, 2, 5, 3, 1, 4, 6}), dst.pixels());
    uyva_to_ayuv(src.data(), 4, alpha.data(), 2, dst.data(), 8, 2, 1);
    EXPECT_EQ((std::vector<uint8_t>{2, 1, 3, 5, 4, 1, 3, 6}), dst.pixels());
}

TEST(Yuva444, DownWorkedValues) {
    guarded_plane src(8, 1, 8, 0, true), uyvy(4, 1, 4, 0, true), alpha(2, 1, 2, 0, true);
    src.set_pixels({1, 2, 3, 4, 5, 6, 7, 8});  // AYUV (Y=1, U=2, V=3, A=4), (Y=5, U=6, V=7, A=8)
    bool opaque = true;
    ayuv_to_uyva(src.data(), 8, uyvy.data(), 4, alpha.data(), 2, 2, 1, &opaque);
    // Pixel 0's U 2 and V 3 are kept and pixel 1's 6 and 7 dropped; lumas 1 and 5 fill the Y
    // slots.
    EXPECT_EQ((std::vector<uint8_t>{2, 1, 3, 5}), uyvy.pixels());
    EXPECT_EQ((std::vector<uint8_t>{4, 8}), alpha.pixels());
    // Alphas 4 and 8 are below 255, so the report set true before the call comes back false.
    EXPECT_FALSE(opaque);

    vuya_to_uyva(src.data(), 8, uyvy.data(), 4, alpha.data(), 2, 2, 1, nullptr);  // V=1, U=2, Y=3, A=4; ...
    // Read as VUYA, pixel 0 gives U 2, Y 3, V 1 and pixel 1 gives Y 7; a null report pointer is
    // accepted.
    EXPECT_EQ((std::vector<uint8_t>{2, 3, 1, 7}), uyvy.pixels());
    EXPECT_EQ((std::vector<uint8_t>{4, 8}), alpha.pixels());

    vuya_to_uyvy(src.data(), 8, uyvy.data(), 4, 2, 1);
    EXPECT_EQ((std::vector<uint8_t>{2, 3, 1, 7}), uyvy.pixels());
    ayuv_to_uyvy(src.data(), 8, uyvy.data(), 4, 2, 1);
    EXPECT_EQ((std::vector<uint8_t>{2, 1, 3, 5}), uyvy.pixels());
}

// The opacity report: true for all-255 alpha, false for a single 254 anywhere (vector body or tail, any
// row), true for an empty picture; the pixels do not depend on whether a report was asked for.
TEST(Yuva444, OpacityReport) {
    const int w = 70, h = 3;
    for (auto convert : {ayuv_to_uyva, ayuv_to_uyva_c, vuya_to_uyva, vuya_to_uyva_c}) {
        // -1 spoils nothing; 0, 31 and 69 are row 0's first, a middle and last pixel; 138 is row
        // 1's pixel 68 and 180 row 2's pixel 40.
        for (int spoiled : {-1, 0, 31, 69, 70 + 68, 2 * 70 + 40}) {
            guarded_plane src(4 * w, h, 4 * w), u1(2 * w, h, 2 * w), a1(w, h, w), u2(2 * w, h, 2 * w), a2(w, h, w);
            std::mt19937 rng(spoiled + 5);
            auto px = random_bytes(4 * w * h, rng);
            for (int i = 0; i < w * h; ++i) px[4 * i + 3] = 255;
            if (spoiled >= 0) px[4 * spoiled + 3] = 254;
            src.set_pixels(px);
            // The flag starts opposite to the expected answer, so the kernel must write it both
            // ways rather than leave it.
            bool opaque = spoiled >= 0;
            convert(src.data(), 4 * w, u1.data(), 2 * w, a1.data(), w, w, h, &opaque);
            EXPECT_EQ(spoiled < 0, opaque) << spoiled;
            convert(src.data(), 4 * w, u2.data(), 2 * w, a2.data(), w, w, h, nullptr);
            EXPECT_EQ(u1.pixels(), u2.pixels());
            EXPECT_EQ(a1.pixels(), a2.pixels());
        }
        guarded_plane empty(0, 0, 0, 0, true);
        // Starting false shows that an empty picture, with no alpha below 255, writes true.
        bool opaque = false;
        convert(empty.data(), 0, empty.data(), 0, empty.data(), 0, 0, 0, &opaque);
        EXPECT_TRUE(opaque);
    }
}

TEST(Yuva444, Tables) {
    run_conversion_table({.name = "uyvy_to_ayuv",
                          .shape =
                              [](int w, int h) {
                                  const int r = picture_rows(h);
                                  return picture_shape{{pair_plane(w, 2, r)}, {pair_plane(w, 4, r)}};
                              },
                          .fast = plane_call<1, 1>(uyvy_to_ayuv),
                          .plain = plane_call<1, 1>(uyvy_to_ayuv_c)});
    auto up_shape = [](int w, int h) {
        const int r = picture_rows(h);
        return picture_shape{{pair_plane(w, 2, r), pair_plane(w, 1, r)}, {pair_plane(w, 4, r)}};
    };
    run_conversion_table({.name = "uyva_to_ayuv",
                          .shape = up_shape,
                          .fast = plane_call<2, 1>(uyva_to_ayuv),
                          .plain = plane_call<2, 1>(uyva_to_ayuv_c)});
    run_conversion_table({.name = "uyva_to_vuya",
                          .shape = up_shape,
                          .fast = plane_call<2, 1>(uyva_to_vuya),
                          .plain = plane_call<2, 1>(uyva_to_vuya_c)});

    auto down_shape = [](int w, int h) {
        const int r = picture_rows(h);
        return picture_shape{{pair_plane(w, 4, r)}, {pair_plane(w, 2, r), pair_plane(w, 1, r)}};
    };
    // Mostly opaque sources, so that both answers of the report occur across the table.
    auto mostly_opaque = [](size_t, std::vector<uint8_t>& px, std::mt19937& rng) {
        for (size_t i = 3; i < px.size(); i += 4) px[i] = 255;
        // Half the time one pixel gets alpha rng() % 255, at most 254, so that picture is surely
        // not opaque.
        if (!px.empty() && rng() % 2 == 0) px[4 * (rng() % (px.size() / 4)) + 3] = static_cast<uint8_t>(rng() % 255);
    };
    using to_uyva_fn = void (*)(const uint8_t*, int, uint8_t*, int, uint8_t*, int, int, int, bool*);
    auto reporting = [](to_uyva_fn f) {
        // Turns the report into the callback's result, 1 for opaque and 0 otherwise; starting
        // false, an unwritten report reads 0.
        return [f](const picture_args& a) -> int64_t {
            bool opaque = false;
            f(a.src[0], a.src_stride[0], a.dst[0], a.dst_stride[0], a.dst[1], a.dst_stride[1], a.width, a.height,
              &opaque);
            return opaque ? 1 : 0;
        };
    };
    const struct {
        const char* name;
        to_uyva_fn fast, plain;
    } down[] = {{"ayuv_to_uyva", ayuv_to_uyva, ayuv_to_uyva_c}, {"vuya_to_uyva", vuya_to_uyva, vuya_to_uyva_c}};
    for (const auto& d : down) {
        run_conversion_table({.name = d.name,
                              .shape = down_shape,
                              .fast = reporting(d.fast),
                              .plain = reporting(d.plain),
                              .fill_source = mostly_opaque});
        // Passes a null bool* through plane_call, so the same kernels also run with no report
        // asked for.
        run_conversion_table({.name = std::string(d.name) + " without report",
                              .shape = down_shape,
                              .fast = plane_call<1, 2>(d.fast, static_cast<bool*>(nullptr)),
                              .plain = plane_call<1, 2>(d.plain, static_cast<bool*>(nullptr))});
    }
    auto drop_shape = [](int w, int h) {
        const int r = picture_rows(h);
        return picture_shape{{pair_plane(w, 4, r)}, {pair_plane(w, 2, r)}};
    };
    run_conversion_table({.name = "ayuv_to_uyvy",
                          .shape = drop_shape,
                          .fast = plane_call<1, 1>(ayuv_to_uyvy),
                          .plain = plane_call<1, 1>(ayuv_to_uyvy_c)});
    run_conversion_table({.name = "vuya_to_uyvy",
                          .shape = drop_shape,
                          .fast = plane_call<1, 1>(vuya_to_uyvy),
                          .plain = plane_call<1, 1>(vuya_to_uyvy_c)});
}

}  // namespace

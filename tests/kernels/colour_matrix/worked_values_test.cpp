// The worked values of every colour-matrix conversion in one table. Each case is one pixel pair; it is
// converted alone (the pair-by-pair path) and repeated 17 times (one 32-pixel Advanced SIMD step and one
// more pair), through the conversion and through its plain twin.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernels/colour_matrix/rgb24_to_uyvy.h"
#include "kernels/colour_matrix/rgb32_to_uyvy.h"
#include "kernels/colour_matrix/rgb32_to_yuv444.h"
#include "kernels/colour_matrix/uyva_to_rgb32.h"
#include "kernels/colour_matrix/uyvy_to_planar_rgb.h"
#include "kernels/colour_matrix/uyvy_to_rgb24.h"
#include "kernels/colour_matrix/uyvy_to_rgb32.h"
#include "tests/kernels/colour_matrix/conversion_calls.h"

namespace {

using namespace zav::kernels;
using namespace zav::testing;
using namespace zav::testing::colour_matrix;
using bytes = std::vector<uint8_t>;

// One table row: a named conversion, its fast and plain entry points, one pixel pair per source
// plane and the exact bytes that pair must give per destination plane. The runner repeats src and
// dst by the same count, so each entry must be exactly one pair's worth of bytes.
struct worked_case {
    std::string name;
    conversion_call fast, plain;
    std::vector<bytes> src;  // one pixel pair, per source plane
    std::vector<bytes> dst;  // the bytes it gives, per destination plane
    // The runner compares this against the return of every call, so a case that leaves it at 0
    // expects the conversion to return 0. Only the two UYVA cases set it explicitly.
    int64_t result = 0;      // the flag, for conversions that store one
};

// Two pixels (Y, U, V) sharing chroma, as one UYVY pair.
bytes uyvy(uint8_t u, uint8_t y0, uint8_t v, uint8_t y1) { return {u, y0, v, y1}; }
// Two equal 4-byte pixels.
bytes twice(bytes px) {
    px.insert(px.end(), px.begin(), px.end());
    return px;
}

// The lambdas below capture t by reference and push rows into it, so every one of them runs before
// the return copies the table out.
std::vector<worked_case> worked_cases() {
    std::vector<worked_case> t;
    // Takes one Y, U, V triple and its expected R, G, B under each matrix. It appends alpha 255
    // and adds one case per matrix in which both pixels of the pair share that luma. The expected
    // output is therefore the same 4-byte colour twice; for example, (16, 128, 128) expects 0, 0,
    // 0, 255, 0, 0, 0, 255.
    auto yuv_to_rgba = [&](uint8_t y, uint8_t u, uint8_t v, bytes rgb601, bytes rgb709) {
        rgb601.push_back(255);
        rgb709.push_back(255);
        // The name carries the triple, for example "(81,90,240)", so a failure trace shows which
        // row broke.
        const std::string n = "(" + std::to_string(y) + "," + std::to_string(u) + "," + std::to_string(v) + ")";
        t.push_back({"uyvy_to_rgba_bt601 " + n,
                     call(uyvy_to_rgba_bt601),
                     call(uyvy_to_rgba_bt601_c),
                     {uyvy(u, y, v, y)},
                     {twice(rgb601)}});
        t.push_back({"uyvy_to_rgba_bt709 " + n,
                     call(uyvy_to_rgba_bt709),
                     call(uyvy_to_rgba_bt709_c),
                     {uyvy(u, y, v, y)},
                     {twice(rgb709)}});
    };
    // The 6-bit arithmetic: luma 235 gives 253, not 255.
    yuv_to_rgba(16, 128, 128, {0, 0, 0}, {0, 0, 0});
    // One step above black gives 1 on every channel under both matrices, which pins the luma scale
    // at its lower end.
    yuv_to_rgba(17, 128, 128, {1, 1, 1}, {1, 1, 1});
    yuv_to_rgba(235, 128, 128, {253, 253, 253}, {253, 253, 253});
    // Luma above 235 reaches 255 on every channel, the ceiling of the clamp.
    yuv_to_rgba(255, 128, 128, {255, 255, 255}, {255, 255, 255});
    // Saturated colours where the two matrices differ, for example the red here: 253, 0, 0 under
    // BT.601 against 255, 23, 0 under BT.709. Channels clamp at 0 and 255.
    yuv_to_rgba(81, 90, 240, {253, 0, 0}, {255, 23, 0});
    yuv_to_rgba(145, 54, 34, {0, 254, 1}, {0, 215, 1});
    yuv_to_rgba(41, 240, 110, {0, 0, 252}, {0, 13, 252});
    // With Y, U and V all 0 only green stays above zero, and the two matrices disagree on how
    // much.
    yuv_to_rgba(0, 0, 0, {0, 135, 0}, {0, 77, 0});

    // 4-byte pixels, both byte orders.
    const bytes red_pair = uyvy(90, 81, 240, 145);
    // The BGRA order swaps the first and third byte of each pixel: the red row's 253, 0, 0 is
    // written as 0, 0, 253, then alpha 255.
    t.push_back({"uyvy_to_bgra_bt601",
                 call(uyvy_to_bgra_bt601),
                 call(uyvy_to_bgra_bt601_c),
                 {red_pair},
                 {{0, 0, 253, 255, 73, 72, 255, 255}}});
    t.push_back({"uyvy_to_bgra_bt709",
                 call(uyvy_to_bgra_bt709),
                 call(uyvy_to_bgra_bt709_c),
                 {red_pair},
                 {{0, 23, 255, 255, 73, 97, 255, 255}}});
    t.push_back({"uyvy_to_rgba_bt601",
                 call(uyvy_to_rgba_bt601),
                 call(uyvy_to_rgba_bt601_c),
                 {red_pair},
                 {{253, 0, 0, 255, 255, 72, 73, 255}}});
    t.push_back({"uyvy_to_rgba_bt709",
                 call(uyvy_to_rgba_bt709),
                 call(uyvy_to_rgba_bt709_c),
                 {red_pair},
                 {{255, 23, 0, 255, 255, 97, 73, 255}}});

    // 3-byte pixels in their own 8-bit fixed point: black is not 0, 0, 0.
    auto rgb24 = [&](const std::string& name, bytes pair, bytes bgr601, bytes bgr709) {
        t.push_back(
            {"uyvy_to_rgb24_bt601 " + name, call(uyvy_to_rgb24_bt601), call(uyvy_to_rgb24_bt601), {pair}, {bgr601}});
        t.push_back(
            {"uyvy_to_rgb24_bt709 " + name, call(uyvy_to_rgb24_bt709), call(uyvy_to_rgb24_bt709), {pair}, {bgr709}});
    };
    // Black and white in one pair. White reaches 255, where the 4-byte path gives 253 for the same
    // luma 235.
    rgb24("black, white", uyvy(128, 16, 128, 235), {1, 1, 0, 255, 255, 255}, {1, 0, 1, 255, 255, 255});
    rgb24("red", red_pair, {0, 0, 255, 74, 75, 255}, {0, 24, 255, 71, 99, 255});
    // U and V both 0, with lumas 0 and 255. This drives the 8-bit form to its clamps on every
    // channel.
    rgb24("extremes", uyvy(0, 0, 0, 255), {0, 135, 0, 20, 255, 74}, {0, 76, 0, 9, 255, 49});

    // Planar R, G, B.
    t.push_back({"uyvy_to_planar_rgb_bt601",
                 call(uyvy_to_planar_rgb_bt601),
                 call(uyvy_to_planar_rgb_bt601_c),
                 {red_pair},
                 {{253, 255}, {0, 72}, {0, 73}}});
    // Three destination planes, R then G then B, each holding one byte per pixel. The runner gives
    // each plane its own buffer and stride.
    t.push_back({"uyvy_to_planar_rgb_bt709",
                 call(uyvy_to_planar_rgb_bt709),
                 call(uyvy_to_planar_rgb_bt709_c),
                 {red_pair},
                 {{255, 255}, {23, 97}, {0, 73}}});

    // Alpha plane carried into the fourth byte, colour untouched by it.
    const bytes white = uyvy(128, 235, 128, 235), black = uyvy(128, 16, 128, 16), red = uyvy(102, 61, 239, 61);
    // UYVA reads two source planes: the UYVY pair and an alpha plane with one byte per pixel. Each
    // alpha byte becomes the fourth byte of its own output pixel.
    t.push_back({"uyva_to_bgra_bt709 white",
                 call(uyva_to_bgra_bt709),
                 call(uyva_to_bgra_bt709_c),
                 {white, {200, 200}},
                 {twice({253, 253, 253, 200})}});
    t.push_back({"uyva_to_rgba_bt709 white",
                 call(uyva_to_rgba_bt709),
                 call(uyva_to_rgba_bt709_c),
                 {white, {200, 200}},
                 {twice({253, 253, 253, 200})}});
    t.push_back({"uyva_to_bgra_bt709 black",
                 call(uyva_to_bgra_bt709),
                 call(uyva_to_bgra_bt709_c),
                 {black, {0, 0}},
                 {twice({0, 0, 0, 0})}});
    // Alphas 9 and 10 differ, so a swapped or shared alpha byte would show. The colour bytes are
    // the same for both pixels.
    t.push_back({"uyva_to_rgba_bt709 red",
                 call(uyva_to_rgba_bt709),
                 call(uyva_to_rgba_bt709_c),
                 {red, {9, 10}},
                 {{251, 0, 0, 9, 251, 0, 0, 10}}});
    // The same BT.709-encoded pair decoded with the BT.601 matrix gives 228, because the matrix
    // alone changes the red.
    t.push_back({"uyva_to_rgba_bt601 red",
                 call(uyva_to_rgba_bt601),
                 call(uyva_to_rgba_bt601_c),
                 {red, {9, 10}},
                 {{228, 0, 0, 9, 228, 0, 0, 10}}});
    t.push_back({"uyva_to_bgra_bt601 red",
                 call(uyva_to_bgra_bt601),
                 call(uyva_to_bgra_bt601_c),
                 {red, {9, 10}},
                 {{0, 0, 228, 9, 0, 0, 228, 10}}});

    // RGB to UYVY: Cb from the even pixel, Cr from the odd one; a grey encodes Cb 127.
    auto to_uyvy = [&](const std::string& name, plane_to_plane f, plane_to_plane f_c, bytes src, bytes want) {
        t.push_back({name, call(f), call(f_c), {src}, {want}});
    };
    to_uyvy("bgrx_to_uyvy_bt709 white", bgrx_to_uyvy_bt709, bgrx_to_uyvy_bt709_c, twice({255, 255, 255, 0}),
            {127, 235, 128, 235});
    // The fourth byte, 9, is ignored: black still encodes as luma 16 with neutral chroma.
    to_uyvy("bgrx_to_uyvy_bt709 black", bgrx_to_uyvy_bt709, bgrx_to_uyvy_bt709_c, twice({0, 0, 0, 9}),
            {128, 16, 128, 16});
    to_uyvy("bgrx_to_uyvy_bt709 grey", bgrx_to_uyvy_bt709, bgrx_to_uyvy_bt709_c, twice({128, 128, 128, 0}),
            {127, 126, 128, 126});
    // In BGRX order pure red has 255 in the third byte. Its result, 102, 61, 239, 61, is the red
    // pair decoded above.
    to_uyvy("bgrx_to_uyvy_bt709 red", bgrx_to_uyvy_bt709, bgrx_to_uyvy_bt709_c, twice({0, 0, 255, 0}),
            {102, 61, 239, 61});
    // In RGBX order the third byte is blue, so the same source bytes as the red row give blue: U
    // 239, Y 31, V 118.
    to_uyvy("rgbx_to_uyvy_bt709 blue", rgbx_to_uyvy_bt709, rgbx_to_uyvy_bt709_c, twice({0, 0, 255, 0}),
            {239, 31, 118, 31});
    to_uyvy("rgbx_to_uyvy_bt601 red", rgbx_to_uyvy_bt601, rgbx_to_uyvy_bt601_c, twice({255, 0, 0, 0}),
            {90, 81, 239, 81});
    to_uyvy("bgrx_to_uyvy_bt601 green", bgrx_to_uyvy_bt601, bgrx_to_uyvy_bt601_c, twice({0, 255, 0, 0}),
            {53, 143, 34, 143});
    // Red, then blue. U 102 matches the red row's U and V 118 matches the blue row's V, so Cb is
    // taken from the even pixel and Cr from the odd one. The lumas, 61 and 31, stay per pixel.
    to_uyvy("bgrx_to_uyvy_bt709 red, blue", bgrx_to_uyvy_bt709, bgrx_to_uyvy_bt709_c, {0, 0, 255, 255, 255, 0, 0, 255},
            {102, 61, 118, 31});
    // Opaque white through the premultiplied path encodes luma 236, one above the 235 of bgrx
    // white. The two paths therefore cannot be swapped for each other.
    to_uyvy("bgra_to_uyvy_premultiplied_bt709 white", bgra_to_uyvy_premultiplied_bt709,
            bgra_to_uyvy_premultiplied_bt709_c, twice({255, 255, 255, 255}), {127, 236, 128, 236});
    // Alpha 0 with non-zero colour bytes encodes plain black.
    to_uyvy("bgra_to_uyvy_premultiplied_bt709 transparent", bgra_to_uyvy_premultiplied_bt709,
            bgra_to_uyvy_premultiplied_bt709_c, twice({200, 30, 255, 0}), {128, 16, 128, 16});
    to_uyvy("rgba_to_uyvy_premultiplied_bt709 red", rgba_to_uyvy_premultiplied_bt709,
            rgba_to_uyvy_premultiplied_bt709_c, twice({255, 0, 0, 255}), {102, 61, 239, 61});

    // UYVA: the alpha byte goes to the plane and leaves the colour alone.
    t.push_back({"bgra_to_uyva_bt709 transparent white",
                 call(bgra_to_uyva_bt709, true),
                 call(bgra_to_uyva_bt709_c, true),
                 {twice({255, 255, 255, 0})},
                 {{127, 235, 128, 235}, {0, 0}},
                 0});
    // Two destination planes: the UYVY pair and a 2-byte alpha plane. The colour matches
    // rgbx_to_uyvy_bt601 red, so alpha does not touch it. The stored result is 1 here and 0 for
    // the fully transparent row above.
    t.push_back({"rgba_to_uyva_bt601 opaque red",
                 call(rgba_to_uyva_bt601, true),
                 call(rgba_to_uyva_bt601_c, true),
                 {twice({255, 0, 0, 255})},
                 {{90, 81, 239, 81}, {255, 255}},
                 1});

    // 3-byte B, G, R to UYVY in 256ths: red has Y 62 here.
    auto rgb24_to = [&](const std::string& name, bytes src, bytes want) {
        // Fast and plain are different functions here, rgb24_to_uyvy_bt709 and bgr_to_uyvy_bt709.
        // Each row is two 3-byte B, G, R pixels, six bytes in and four out.
        t.push_back({"rgb24_to_uyvy_bt709 " + name, call(rgb24_to_uyvy_bt709), call(bgr_to_uyvy_bt709), {src}, {want}});
    };
    rgb24_to("white", {255, 255, 255, 255, 255, 255}, {127, 235, 128, 235});
    rgb24_to("black", {0, 0, 0, 0, 0, 0}, {128, 16, 128, 16});
    rgb24_to("red", {0, 0, 255, 0, 0, 255}, {102, 62, 239, 62});
    rgb24_to("blue", {255, 0, 0, 255, 0, 0}, {239, 31, 118, 31});
    // As in the 4-byte path, U comes from the red pixel and V from the blue one. The lumas, 62 and
    // 31, stay per pixel.
    rgb24_to("red, blue", {0, 0, 255, 255, 0, 0}, {102, 62, 118, 31});

    // 4:4:4: every pixel keeps its own chroma.
    auto to_444 = [&](const std::string& name, plane_to_plane f, bytes src, bytes want) {
        // Fast and plain are the same function. Each 4-byte pixel maps to one 4-byte output pixel
        // with its own chroma.
        t.push_back({name, call(f), call(f), {src}, {want}});
    };
    // The AYUV output order is Y, U, V, A: white gives 235, 127, 128, and its alpha 77 is carried
    // through.
    to_444("bgra_to_ayuv_bt709 white, black", bgra_to_ayuv_bt709, {255, 255, 255, 77, 0, 0, 0, 0},
           {235, 127, 128, 77, 16, 128, 128, 0});
    // The VUYA output order is V, U, Y, A. The X bytes 77 and 0 are ignored, and alpha comes out
    // as 255.
    to_444("bgrx_to_vuya_bt601 white, black", bgrx_to_vuya_bt601, {255, 255, 255, 77, 0, 0, 0, 0},
           {128, 127, 235, 255, 128, 128, 16, 255});
    to_444("rgba_to_ayuv_bt709 red, blue", rgba_to_ayuv_bt709, {255, 0, 0, 1, 0, 0, 255, 2},
           {61, 102, 239, 1, 31, 239, 118, 2});
    to_444("rgba_to_ayuv_bt601 red, blue", rgba_to_ayuv_bt601, {255, 0, 0, 1, 0, 0, 255, 2},
           {81, 90, 239, 1, 41, 239, 110, 2});
    // Pure red and pure blue keep their own U and V, unlike the UYVY rows. The X bytes 1 and 2 are
    // replaced by alpha 255.
    to_444("bgrx_to_yuva444_bt709 red, blue", bgrx_to_yuva444_bt709, {0, 0, 255, 1, 255, 0, 0, 2},
           {61, 102, 239, 255, 31, 239, 118, 255});
    // A source alpha of 0 is carried through as 0, and the colour is still encoded.
    to_444("rgba_to_yuva444_bt601 red, blue", rgba_to_yuva444_bt601, {255, 0, 0, 0, 0, 0, 255, 2},
           {81, 90, 239, 0, 41, 239, 110, 2});
    return t;
}

// Concatenates n copies of unit, for example two copies of {1, 2} give {1, 2, 1, 2}. With n of 0
// it returns an empty vector.
bytes repeat(const bytes& unit, int n) {
    bytes out;
    for (int i = 0; i < n; ++i) out.insert(out.end(), unit.begin(), unit.end());
    return out;
}

TEST(ColourMatrixWorkedValues, AlonePairAndVectorStep) {
    for (const worked_case& c : worked_cases()) {
        // The picture is one row of 2 * pairs pixels: 2 pixels for the pair-by-pair path and 34
        // for the vector step.
        for (int pairs : {1, 17}) {
            for (const conversion_call* f : {&c.fast, &c.plain}) {
                // The trace names the case, the entry point and the length, so a failure shows
                // which of the four runs broke.
                SCOPED_TRACE(c.name + (f == &c.fast ? " (fast, " : " (plain, ") + std::to_string(pairs) + " pairs)");
                std::vector<bytes> src, dst;
                picture_args a;
                // Height is 1 and each stride is the whole buffer, so there is no row padding. All
                // the bytes compared belong to the single row.
                a.width = 2 * pairs;
                a.height = 1;
                for (const bytes& s : c.src) {
                    src.push_back(repeat(s, pairs));
                    a.src.push_back(src.back().data());
                    a.src_stride.push_back(static_cast<int>(src.back().size()));
                }
                for (const bytes& d : c.dst) {
                    // Destinations start as 0x5A, so a byte the conversion never writes shows as a
                    // mismatch unless the expected value happens to be 0x5A.
                    dst.push_back(bytes(d.size() * pairs, 0x5A));
                    a.dst.push_back(dst.back().data());
                    a.dst_stride.push_back(static_cast<int>(dst.back().size()));
                }
                EXPECT_EQ(c.result, (*f)(a));
                // Each expected plane is the case's one-pair bytes repeated as often as the
                // source, compared plane by plane.
                for (size_t i = 0; i < c.dst.size(); ++i) EXPECT_EQ(repeat(c.dst[i], pairs), dst[i]) << "plane " << i;
            }
        }
    }
}

}  // namespace

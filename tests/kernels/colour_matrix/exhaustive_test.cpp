// Advanced SIMD against the plain twins over every input value: all 2^24 (Y, Cb, Cr) triples per matrix
// for YUV to RGB, and all 2^24 (R, G, B) colours per matrix for RGB to YUV, in both byte orders (x86 has
// forms of its own that weigh the bytes where they lie), laid out as synthetic
// pictures and converted in one run each. Under emulation a seeded, strided subset of the chroma (or
// red) values keeps the suite short. The shared arithmetic helpers are covered through these runs.
#include <gtest/gtest.h>

#include <vector>

#include "kernels/colour_matrix/rgb32_to_uyvy.h"
#include "kernels/colour_matrix/uyvy_to_rgb32.h"
#include "tests/support/emulation.h"

namespace {

using namespace zav::kernels;
using plane_to_plane = void (*)(const uint8_t*, int, uint8_t*, int, int, int);

// Values of the outer loop (one 2^16-input chunk each) to run.
std::vector<int> outer_values() {
    std::vector<int> v;
    const int step = zav::testing::under_emulation() ? 4 : 1;
    for (int x = zav::testing::under_emulation() ? 3 : 0; x < 256; x += step) v.push_back(x);
    return v;
}

// Pair (U, 2j, V, 2j + 1) for every V and j: with U fixed, every (Y, V) once.
TEST(ColourMatrixExhaustive, YuvToRgbAllInputs) {
    const struct {
        const char* name;
        plane_to_plane fast, plain;
    } cases[] = {{"bt601", uyvy_to_bgra_bt601, uyvy_to_bgra_bt601_c},
                 {"bt709", uyvy_to_bgra_bt709, uyvy_to_bgra_bt709_c},
                 {"rgba bt601", uyvy_to_rgba_bt601, uyvy_to_rgba_bt601_c},
                 {"rgba bt709", uyvy_to_rgba_bt709, uyvy_to_rgba_bt709_c}};
    constexpr int pixels = 256 * 256;
    std::vector<uint8_t> src(2 * pixels), fast(4 * pixels), plain(4 * pixels);
    for (const auto& c : cases) {
        for (int u : outer_values()) {
            for (int v = 0; v < 256; ++v) {
                for (int j = 0; j < 128; ++j) {
                    uint8_t* p = &src[4 * (v * 128 + j)];
                    p[0] = static_cast<uint8_t>(u);
                    p[1] = static_cast<uint8_t>(2 * j);
                    p[2] = static_cast<uint8_t>(v);
                    p[3] = static_cast<uint8_t>(2 * j + 1);
                }
            }
            c.fast(src.data(), 2 * pixels, fast.data(), 4 * pixels, pixels, 1);
            c.plain(src.data(), 2 * pixels, plain.data(), 4 * pixels, pixels, 1);
            ASSERT_EQ(fast, plain) << c.name << " U " << u;
        }
    }
}

// Every colour twice in a row, so that it gives Cb (even pixel) and Cr (odd pixel) as well as Y. The
// premultiplied conversion gets an alpha that varies with the colour.
TEST(ColourMatrixExhaustive, RgbToYuvAllInputs) {
    const struct {
        const char* name;
        plane_to_plane fast, plain;
    } cases[] = {{"bt601", bgrx_to_uyvy_bt601, bgrx_to_uyvy_bt601_c},
                 {"bt709", bgrx_to_uyvy_bt709, bgrx_to_uyvy_bt709_c},
                 {"rgbx bt601", rgbx_to_uyvy_bt601, rgbx_to_uyvy_bt601_c},
                 {"rgbx bt709", rgbx_to_uyvy_bt709, rgbx_to_uyvy_bt709_c},
                 {"premultiplied", bgra_to_uyvy_premultiplied_bt709, bgra_to_uyvy_premultiplied_bt709_c}};
    constexpr int pixels = 2 * 256 * 256;
    std::vector<uint8_t> src(4 * pixels), fast(2 * pixels), plain(2 * pixels);
    for (const auto& c : cases) {
        for (int r : outer_values()) {
            for (int gb = 0; gb < 65536; ++gb) {
                const uint8_t px[4] = {static_cast<uint8_t>(gb), static_cast<uint8_t>(gb >> 8), static_cast<uint8_t>(r),
                                       static_cast<uint8_t>(gb * 7 + r * 13 + (gb >> 8))};
                for (int k = 0; k < 8; ++k) src[8 * gb + k] = px[k % 4];
            }
            c.fast(src.data(), 4 * pixels, fast.data(), 2 * pixels, pixels, 1);
            c.plain(src.data(), 4 * pixels, plain.data(), 2 * pixels, pixels, 1);
            ASSERT_EQ(fast, plain) << c.name << " R " << r;
        }
    }
}

}  // namespace

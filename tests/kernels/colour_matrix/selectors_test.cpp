// The matrix selectors of the colour-matrix conversions: 601 runs the BT.601 member and every other
// number the BT.709 one; the X selectors give the bytes of the A members. One small random picture (a
// vector step and a pair per row) per case, compared with the member the selector must pick.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

#include "kernels/colour_matrix/uyva_to_rgb32.h"
#include "kernels/colour_matrix/uyvy_to_planar_rgb.h"
#include "kernels/colour_matrix/uyvy_to_rgb24.h"
#include "kernels/colour_matrix/uyvy_to_rgb32.h"
#include "tests/support/conversion_table.h"

namespace {

using namespace zav::kernels;
using bytes = std::vector<uint8_t>;

constexpr int width = 34, height = 2;

// A UYVY picture and an alpha plane in, up to three destination planes of 4-byte pixels out.
struct picture {
    bytes uyvy, alpha, dst;
    const uint8_t* src() const { return uyvy.data(); }
    uint8_t* plane(int i) { return dst.data() + i * 4 * width * height; }
};
using run = std::function<void(picture&, int matrix)>;

struct selector_case {
    const char* name;
    run select;
    run bt601, bt709;  // matrix ignored
};

// One source plane to one plane of `pixel_bytes`-byte pixels.
using plane_member = void (*)(const uint8_t*, int, uint8_t*, int, int, int);
using plane_selector = void (*)(const uint8_t*, int, uint8_t*, int, int, int, int);
selector_case to_pixels(const char* name, plane_selector select, plane_member bt601, plane_member bt709,
                        int pixel_bytes) {
    auto member = [pixel_bytes](plane_member f) -> run {
        return [f, pixel_bytes](picture& p, int) {
            f(p.src(), 2 * width, p.plane(0), pixel_bytes * width, width, height);
        };
    };
    return {name,
            [select, pixel_bytes](picture& p, int matrix) {
                select(p.src(), 2 * width, p.plane(0), pixel_bytes * width, width, height, matrix);
            },
            member(bt601), member(bt709)};
}

// UYVY and alpha planes to 4-byte pixels.
using uyva_member = void (*)(const uint8_t*, int, const uint8_t*, int, uint8_t*, int, int, int);
using uyva_selector = void (*)(const uint8_t*, int, const uint8_t*, int, uint8_t*, int, int, int, int);
selector_case from_uyva(const char* name, uyva_selector select, uyva_member bt601, uyva_member bt709) {
    auto member = [](uyva_member f) -> run {
        return [f](picture& p, int) {
            f(p.src(), 2 * width, p.alpha.data(), width, p.plane(0), 4 * width, width, height);
        };
    };
    return {name,
            [select](picture& p, int matrix) {
                select(p.src(), 2 * width, p.alpha.data(), width, p.plane(0), 4 * width, width, height, matrix);
            },
            member(bt601), member(bt709)};
}

// UYVY to three planes sharing one stride.
using planar_member = void (*)(const uint8_t*, int, uint8_t*, uint8_t*, uint8_t*, int, int, int);
using planar_selector = void (*)(const uint8_t*, int, uint8_t*, uint8_t*, uint8_t*, int, int, int, int);
selector_case to_planes(const char* name, planar_selector select, planar_member bt601, planar_member bt709) {
    auto member = [](planar_member f) -> run {
        return
            [f](picture& p, int) { f(p.src(), 2 * width, p.plane(0), p.plane(1), p.plane(2), width, width, height); };
    };
    return {name,
            [select](picture& p, int matrix) {
                select(p.src(), 2 * width, p.plane(0), p.plane(1), p.plane(2), width, width, height, matrix);
            },
            member(bt601), member(bt709)};
}

std::vector<selector_case> cases() {
    return {
        to_pixels("uyvy_to_bgra", uyvy_to_bgra, uyvy_to_bgra_bt601, uyvy_to_bgra_bt709, 4),
        to_pixels("uyvy_to_rgba", uyvy_to_rgba, uyvy_to_rgba_bt601, uyvy_to_rgba_bt709, 4),
        to_pixels("uyvy_to_bgrx", uyvy_to_bgrx, uyvy_to_bgra_bt601, uyvy_to_bgra_bt709, 4),
        to_pixels("uyvy_to_rgbx", uyvy_to_rgbx, uyvy_to_rgba_bt601, uyvy_to_rgba_bt709, 4),
        to_pixels("uyvy_to_rgb24", uyvy_to_rgb24, uyvy_to_rgb24_bt601, uyvy_to_rgb24_bt709, 3),
        from_uyva("uyva_to_bgra", uyva_to_bgra, uyva_to_bgra_bt601, uyva_to_bgra_bt709),
        from_uyva("uyva_to_rgba", uyva_to_rgba, uyva_to_rgba_bt601, uyva_to_rgba_bt709),
        to_planes("uyvy_to_planar_rgb", uyvy_to_planar_rgb, uyvy_to_planar_rgb_bt601, uyvy_to_planar_rgb_bt709),
    };
}

bytes output(const run& f, const picture& input, int matrix) {
    picture p = input;
    f(p, matrix);
    return p.dst;
}

TEST(ColourMatrixSelectors, MatrixNumberPicksTheWeights) {
    std::mt19937 rng(601);
    picture input{zav::testing::random_bytes(2 * width * height, rng), zav::testing::random_bytes(width * height, rng),
                  bytes(3 * 4 * width * height, 0)};
    for (const selector_case& c : cases()) {
        const bytes want601 = output(c.bt601, input, 0), want709 = output(c.bt709, input, 0);
        ASSERT_NE(want601, want709) << c.name << ": the picture does not tell the matrices apart";
        for (int matrix : {601, 709, 0, -1, 600, 2020}) {
            EXPECT_EQ(output(c.select, input, matrix), matrix == 601 ? want601 : want709)
                << c.name << ", matrix " << matrix;
        }
    }
}

}  // namespace

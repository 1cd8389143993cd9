// Every colour-matrix conversion through the shared table: Advanced SIMD against its plain twin (the
// scalar-only conversions against themselves), packed against padded and bottom-up layouts in all four
// alignment instances, and nothing outside the picture touched.
#include <gtest/gtest.h>

#include "kernels/colour_matrix/rgb24_to_uyvy.h"
#include "kernels/colour_matrix/rgb32_to_uyvy.h"
#include "kernels/colour_matrix/rgb32_to_yuv444.h"
#include "kernels/colour_matrix/uyva_to_rgb32.h"
#include "kernels/colour_matrix/uyvy_to_planar_rgb.h"
#include "kernels/colour_matrix/uyvy_to_rgb24.h"
#include "kernels/colour_matrix/uyvy_to_rgb32.h"
#include "tests/kernels/colour_matrix/conversion_calls.h"
#include "tests/support/emulation.h"
#include "tests/support/guarded_picture.h"

namespace {

using namespace zav::kernels;
using namespace zav::testing;
using namespace zav::testing::colour_matrix;
using bytes = std::vector<uint8_t>;

// UYVY source (whole pairs read) to a plane of `bpp`-byte pixels (whole pairs written).
picture_shape from_uyvy(int w, int h, int bpp) {
    // For w = 5 and bpp = 4 the source row is 10 bytes and the destination row 20, and each side
    // also gets its pair_bytes count. The height is the same on both sides.
    return {{{2 * int64_t{w}, pair_bytes(w, 2), h}}, {{bpp * int64_t{w}, pair_bytes(w, bpp), h}}};
}

TEST(ColourMatrixTable, UyvyToRgb32) {
    const struct {
        const char* name;
        plane_to_plane fast, plain;
    } cases[] = {
        {"uyvy_to_bgra_bt601", uyvy_to_bgra_bt601, uyvy_to_bgra_bt601_c},
        {"uyvy_to_bgra_bt709", uyvy_to_bgra_bt709, uyvy_to_bgra_bt709_c},
        {"uyvy_to_rgba_bt601", uyvy_to_rgba_bt601, uyvy_to_rgba_bt601_c},
        {"uyvy_to_rgba_bt709", uyvy_to_rgba_bt709, uyvy_to_rgba_bt709_c},
    };
    // Each case gets its own table run under its own name, so a failure names the conversion that
    // differs.
    for (const auto& c : cases) {
        run_conversion_table({.name = c.name,
                              .shape = [](int w, int h) { return from_uyvy(w, h, 4); },
                              .fast = call(c.fast),
                              .plain = call(c.plain)});
    }
}

TEST(ColourMatrixTable, UyvyToRgb24) {
    // Each function serves as both fast and plain, so the runner checks it only against itself
    // across layouts and guards.
    for (auto f : {uyvy_to_rgb24_bt601, uyvy_to_rgb24_bt709}) {
        run_conversion_table({.name = "uyvy_to_rgb24",
                              .shape = [](int w, int h) { return from_uyvy(w, h, 3); },
                              .fast = call(f),
                              .plain = call(f)});
    }
}

// The three planes share one stride, which the table runner does not lay out: the same checks by hand.
// Layouts: packed (one run), padded with all planes aligned, padded with only the blue plane off
// alignment (the whole destination side counts as unaligned), and bottom-up.
TEST(ColourMatrixTable, UyvyToPlanarRgb) {
    // The seed is fixed, so every run draws the same source bytes.
    std::mt19937 rng(21);
    // Under emulation the list drops to seven widths and leaves out 1918, which keeps the suite
    // short.
    const std::vector<int> widths = under_emulation() ? std::vector<int>{0, 1, 2, 31, 33, 34, 65}
                                                      : std::vector<int>{0, 1, 2, 3, 31, 32, 33, 34, 63, 65, 1918};
    for (auto [fast, plain] : {std::pair{&uyvy_to_planar_rgb_bt601, &uyvy_to_planar_rgb_bt601_c},
                               std::pair{&uyvy_to_planar_rgb_bt709, &uyvy_to_planar_rgb_bt709_c}}) {
        // Heights and widths both include 0, so empty pictures go through every layout with a
        // zero-length source.
        for (int h : {0, 1, 2, 3, 17}) {
            for (int w : widths) {
                // The source is drawn once per size, so every layout and both functions convert
                // the same bytes and can be compared.
                const bytes src_bytes = random_bytes(static_cast<size_t>(pair_bytes(w, 2) * h), rng);
                // Holds the three planes from the first run at this size; every later run must
                // match them byte for byte.
                std::vector<bytes> want;
                // Rounds w up to a multiple of 16 and adds 16. For example, w = 33 gives 48 + 16 =
                // 64, and w = 0 gives 16.
                const int padded = (w + 15) / 16 * 16 + 16;
                const struct {
                    const char* name;
                    // A negative stride lays the rows bottom-up. b_offset shifts only plane 2, the
                    // blue plane, away from the others.
                    int src_stride, rgb_stride, b_offset;
                } layouts[] = {{"packed", 2 * w, w, 0},
                               {"padded", 2 * w + 32, padded, 0},
                               {"padded, blue plane off alignment", 2 * w + 3, padded, 5},
                               {"bottom-up", -(2 * w + 5), -(w + 7), 3}};
                for (const auto& l : layouts) {
                    // The plain twin runs first, so in the packed layout it fills want and the
                    // fast path is checked against it.
                    for (auto f : {plain, fast}) {
                        SCOPED_TRACE(::testing::Message() << l.name << " " << w << "x" << h);
                        // The last argument is true only for the packed layout. That happens when
                        // the stride equals the row's byte width, which for w = 0 is also the case
                        // with stride 0.
                        guarded_plane src(pair_bytes(w, 2), h, l.src_stride, 0, l.src_stride == 2 * w);
                        src.set_pixels(src_bytes);
                        src.set_read_only(true);
                        std::vector<guarded_plane> dst;
                        for (int i = 0; i < 3; ++i) {
                            // One stride serves all three planes, which is why the runner cannot
                            // lay them out.
                            dst.emplace_back(pair_bytes(w, 1), h, l.rgb_stride, i == 2 ? l.b_offset : 0,
                                             l.rgb_stride == w);
                            // Each plane starts as 0x6C. Any byte that a run leaves alone stays
                            // 0x6C in every run, so the comparison with want still holds.
                            dst.back().set_pixels(bytes(static_cast<size_t>(pair_bytes(w, 1) * h), 0x6C));
                        }
                        // Plane order is 0, 1, 2, and only plane 2 carries the layout's offset.
                        f(src.data(), l.src_stride, dst[0].data(), dst[1].data(), dst[2].data(), l.rgb_stride, w, h);
                        for (int i = 0; i < 3; ++i) {
                            // The assertion stops at the first plane written outside its picture
                            // and reports the changed bytes.
                            ASSERT_TRUE(dst[i].outside_unchanged())
                                << "plane " << i << ": " << dst[i].outside_changes();
                            // Only the first run at a size has fewer than three planes stored, so
                            // it records and every later run compares.
                            if (want.size() < 3) {
                                want.push_back(dst[i].pixels());
                            } else {
                                ASSERT_EQ(want[i], dst[i].pixels()) << "plane " << i;
                            }
                        }
                    }
                }
            }
        }
    }
}

TEST(ColourMatrixTable, UyvaToRgb32) {
    const struct {
        const char* name;
        uyva_to_plane fast, plain;
    } cases[] = {
        {"uyva_to_bgra_bt601", uyva_to_bgra_bt601, uyva_to_bgra_bt601_c},
        {"uyva_to_bgra_bt709", uyva_to_bgra_bt709, uyva_to_bgra_bt709_c},
        {"uyva_to_rgba_bt601", uyva_to_rgba_bt601, uyva_to_rgba_bt601_c},
        {"uyva_to_rgba_bt709", uyva_to_rgba_bt709, uyva_to_rgba_bt709_c},
    };
    for (const auto& c : cases) {
        run_conversion_table({.name = c.name,
                              .shape =
                                  [](int w, int h) {
                                      // There are two sources, a UYVY plane at 2 bytes per pixel
                                      // and an alpha plane at 1 byte, and one destination at 4
                                      // bytes per pixel.
                                      return picture_shape{
                                          {{2 * int64_t{w}, pair_bytes(w, 2), h}, {w, pair_bytes(w, 1), h}},
                                          {{4 * int64_t{w}, pair_bytes(w, 4), h}}};
                                  },
                              .fast = call(c.fast),
                              .plain = call(c.plain)});
    }
}

// Random alpha bytes are almost never all 255: half the pictures get opaque alpha, a third of those
// with one pixel at 254, so that the flag is seen both ways.
void mostly_opaque_alpha(size_t, std::vector<uint8_t>& bytes, std::mt19937& rng) {
    // An empty picture returns before any rng() draw. Otherwise one draw decides whether alpha
    // stays random.
    if (bytes.empty() || rng() % 2 == 0) return;
    // Alpha is byte 3 of each 4-byte pixel: bytes 3, 7, 11 and on.
    for (size_t i = 3; i < bytes.size(); i += 4) bytes[i] = 255;
    // For a 40-byte source there are 10 pixels. Drawing pixel 6 sets byte 27 to 254.
    if (rng() % 3 == 0) bytes[4 * (rng() % (bytes.size() / 4)) + 3] = 254;
}

TEST(ColourMatrixTable, Rgb32ToUyva) {
    const struct {
        const char* name;
        plane_to_uyva fast, plain;
    } cases[] = {
        {"bgra_to_uyva_bt601", bgra_to_uyva_bt601, bgra_to_uyva_bt601_c},
        {"bgra_to_uyva_bt709", bgra_to_uyva_bt709, bgra_to_uyva_bt709_c},
        {"rgba_to_uyva_bt601", rgba_to_uyva_bt601, rgba_to_uyva_bt601_c},
        {"rgba_to_uyva_bt709", rgba_to_uyva_bt709, rgba_to_uyva_bt709_c},
    };
    for (const auto& c : cases) {
        for (bool flag : {false, true}) {
            // Every conversion runs once with the flag false and once with it true. The suffix
            // keeps the two runs apart in failure reports.
            run_conversion_table({.name = std::string(c.name) + (flag ? " with flag" : ""),
                                  .shape =
                                      [](int w, int h) {
                                          // One 4-byte source goes to two destinations: UYVY at 2
                                          // bytes per pixel and alpha at 1 byte per pixel.
                                          return picture_shape{
                                              {{4 * int64_t{w}, pair_bytes(w, 4), h}},
                                              {{2 * int64_t{w}, pair_bytes(w, 2), h}, {w, pair_bytes(w, 1), h}}};
                                      },
                                  .fast = call(c.fast, flag),
                                  .plain = call(c.plain, flag),
                                  .fill_source = mostly_opaque_alpha});
        }
    }
}

TEST(ColourMatrixTable, Rgb32ToUyvy) {
    const struct {
        const char* name;
        plane_to_plane fast, plain;
    } cases[] = {
        {"bgrx_to_uyvy_bt601", bgrx_to_uyvy_bt601, bgrx_to_uyvy_bt601_c},
        {"bgrx_to_uyvy_bt709", bgrx_to_uyvy_bt709, bgrx_to_uyvy_bt709_c},
        {"rgbx_to_uyvy_bt601", rgbx_to_uyvy_bt601, rgbx_to_uyvy_bt601_c},
        {"rgbx_to_uyvy_bt709", rgbx_to_uyvy_bt709, rgbx_to_uyvy_bt709_c},
        {"bgra_to_uyvy_premultiplied_bt709", bgra_to_uyvy_premultiplied_bt709, bgra_to_uyvy_premultiplied_bt709_c},
        {"rgba_to_uyvy_premultiplied_bt709", rgba_to_uyvy_premultiplied_bt709, rgba_to_uyvy_premultiplied_bt709_c},
    };
    for (const auto& c : cases) {
        run_conversion_table({.name = c.name,
                              .shape =
                                  [](int w, int h) {
                                      // These have no alpha plane on either side, and the
                                      // premultiplied pair goes through the same table as the
                                      // others.
                                      return picture_shape{{{4 * int64_t{w}, pair_bytes(w, 4), h}},
                                                           {{2 * int64_t{w}, pair_bytes(w, 2), h}}};
                                  },
                              .fast = call(c.fast),
                              .plain = call(c.plain)});
    }
}

TEST(ColourMatrixTable, Rgb24ToUyvy) {
    for (auto f : {rgb24_to_uyvy_bt709, bgr_to_uyvy_bt709}) {
        run_conversion_table({.name = "rgb24_to_uyvy_bt709",
                              .shape =
                                  [](int w, int h) {
                                      // The source is 3 bytes per pixel. Both byte orders share
                                      // the one name, so the trace tells them apart only by the
                                      // order of runs.
                                      return picture_shape{{{3 * int64_t{w}, pair_bytes(w, 3), h}},
                                                           {{2 * int64_t{w}, pair_bytes(w, 2), h}}};
                                  },
                              .fast = call(f),
                              .plain = call(f)});
    }
}

TEST(ColourMatrixTable, Rgb32ToYuv444) {
    // Every pixel is converted, odd widths included. One scalar body serves all sixteen: fewer sizes.
    table_sizes sizes;
    // These sizes replace the runner's own, so the sixteen calls stay short.
    sizes.widths = {0, 1, 2, 3, 5, 16, 17, 33, 1918};
    sizes.heights = {-1, 0, 1, 2, 3, 17};
    for (auto f : {bgra_to_ayuv_bt601, bgra_to_ayuv_bt709, rgba_to_ayuv_bt601, rgba_to_ayuv_bt709, bgrx_to_vuya_bt601,
                   bgrx_to_vuya_bt709, rgbx_to_vuya_bt601, rgbx_to_vuya_bt709, bgra_to_yuva444_bt601,
                   bgra_to_yuva444_bt709, rgba_to_yuva444_bt601, rgba_to_yuva444_bt709, bgrx_to_yuva444_bt601,
                   bgrx_to_yuva444_bt709, rgbx_to_yuva444_bt601, rgbx_to_yuva444_bt709}) {
        run_conversion_table(
            {.name = "rgb32_to_yuv444",
             .shape =
                 [](int w, int h) {
                     // Both sides use full_rows instead of pair_bytes because the last pixel of an
                     // odd row is converted here too. Source and destination both hold 4 bytes per
                     // pixel.
                     return picture_shape{{full_rows(4 * int64_t{w}, h)}, {full_rows(4 * int64_t{w}, h)}};
                 },
             .fast = call(f),
             .plain = call(f),
             .sizes = sizes});
    }
}

}  // namespace

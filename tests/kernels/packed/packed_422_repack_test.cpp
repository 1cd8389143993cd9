/*
 * Tests the 4:2:2 repacking kernels: V210 to UYVY, the UYVY/YUY2 swap, grey to UYVY in full or
 * video range, and UYVY to P216-style 16-bit planes. Small helpers build little-endian V210 words
 * and work out how many bytes of a V210 row a width may read. Worked-value tests fix the mappings.
 * Table runs compare fast and plain forms over many widths and heights, with shapes that mark
 * which bytes of each row the kernel handles.
 */
#include "kernels/packed/packed_422_repack.h"

#include <gtest/gtest.h>

#include "tests/support/conversion_table.h"
#include "tests/support/guarded_picture.h"

namespace {

using namespace zav::kernels;
using namespace zav::testing;

// Bytes of a V210 row that the conversion may read: whole groups, then in a last incomplete group the
// words up to the last complete pair (two words for one pair, three for two).
int64_t v210_used_bytes(int w) {
    // Worked: w = 8 gives one group of 16 bytes plus one leftover pair needing two words, 24
    // bytes; w = 10 gives 16 + 12 = 28; w = 7 gives 16, because the odd pixel is not read.
    if (w <= 0) return 0;
    const int rest_pairs = (w % 6) / 2;
    return w / 6 * 16 + (rest_pairs == 0 ? 0 : 4 * (rest_pairs + 1));
}

// Each word is stored lowest byte first.
std::vector<uint8_t> le32_words(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> out;
    for (uint32_t w : words) {
        for (int b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(w >> (8 * b)));
    }
    return out;
}

// Three 10-bit fields go low to high; the caller may set the top two bits.
uint32_t v210_word(uint32_t a, uint32_t b, uint32_t c) { return a | b << 10 | c << 20; }

TEST(V210ToUyvy, WorkedValues) {
    // One group: U0 Y0 V0 | Y1 U2 Y2 | V2 Y3 U4 | Y4 V4 Y5, with 0x3FF -> 255, 0x200 -> 128, 0x203 -> 128 and
    // the two top bits of each word ignored.
    const auto group = le32_words({v210_word(0x3FF, 0x200, 0x203) | 0xC0000000u, v210_word(0x004, 0x008, 0x00C),
                                   v210_word(0x010, 0x014, 0x018), v210_word(0x01C, 0x020, 0x027)});
    guarded_plane src(16, 1, 16, 0, true), dst(12, 1, 12, 0, true);
    src.set_pixels(group);
    v210_to_uyvy(src.data(), 16, dst.data(), 12, 6, 1);
    EXPECT_EQ((std::vector<uint8_t>{255, 128, 128, 1, 2, 3, 4, 5, 6, 7, 8, 9}), dst.pixels());

    // Eight pixels: one group and the first pair of the next, which needs two of its words only.
    auto row = group;
    // The next group's first two words give U 0x100, Y 0x104, V 0x108 and Y 0x10C, which drop
    // their two low bits to 64, 65, 66 and 67.
    const auto next = le32_words({v210_word(0x100, 0x104, 0x108), v210_word(0x10C, 0, 0)});
    row.insert(row.end(), next.begin(), next.end());
    guarded_plane src8(24, 1, 24, 0, true), dst8(16, 1, 16, 0, true);
    src8.set_pixels(row);
    v210_to_uyvy(src8.data(), 24, dst8.data(), 16, 8, 1);
    const auto out = dst8.pixels();
    EXPECT_EQ((std::vector<uint8_t>{64, 65, 66, 67}), std::vector<uint8_t>(out.begin() + 12, out.end()));
}

TEST(V210ToUyvy, Table) {
    run_conversion_table({.name = "v210_to_uyvy",
                          .shape =
                              [](int w, int h) {
                                  const int64_t used = v210_used_bytes(w);
                                  // The row holds the larger of the read bytes and 16 / 6 bytes
                                  // per pixel rounded up; w = 7 gives max(16, 19) = 19 bytes, of
                                  // which 16 are read. The output writes 4 bytes per whole pair.
                                  const int64_t packed = std::max<int64_t>(used, (int64_t{w} * 16 + 5) / 6);
                                  return picture_shape{{{packed, used, picture_rows(h)}},
                                                       {{2 * int64_t{w}, 4 * int64_t{w / 2}, picture_rows(h)}}};
                              },
                          .fast = plane_call<1, 1>(v210_to_uyvy),
                          .plain = plane_call<1, 1>(v210_to_uyvy_c)});
}

TEST(UyvyYuy2Swap, WorkedValuesAndRoundTrip) {
    guarded_plane src(8, 1, 8, 0, true), dst(8, 1, 8, 0, true), back(8, 1, 8, 0, true);
    src.set_pixels({0x10, 0x80, 0x20, 0x81, 0x30, 0x82, 0x40, 0x83});  // Y0 U Y1 V ...
    yuy2_to_uyvy(src.data(), 8, dst.data(), 8, 4, 1);
    EXPECT_EQ((std::vector<uint8_t>{0x80, 0x10, 0x81, 0x20, 0x82, 0x30, 0x83, 0x40}), dst.pixels());
    // Swapping the result again restores the YUY2 input, so the kernel is its own inverse.
    yuy2_to_uyvy(dst.data(), 8, back.data(), 8, 4, 1);
    EXPECT_EQ(src.pixels(), back.pixels());
}

TEST(UyvyYuy2Swap, Table) {
    // Unit by unit: an odd width is converted whole.
    run_conversion_table(
        {.name = "uyvy_yuy2_swap",
         .shape =
             [](int w, int h) {
                 return picture_shape{{full_rows(2 * w, picture_rows(h))}, {full_rows(2 * w, picture_rows(h))}};
             },
         .fast = plane_call<1, 1>(uyvy_yuy2_swap),
         .plain = plane_call<1, 1>(uyvy_yuy2_swap_c)});
}

TEST(GreyToUyvy, WorkedValues) {
    guarded_plane src(4, 1, 4, 0, true), dst(8, 1, 8, 0, true);
    src.set_pixels({0, 128, 255, 7});
    // In video range the ends map to 16 and 235, and 128 and 7 map to 126 and 22. Chroma is always
    // 128.
    grey_to_uyvy(src.data(), 4, dst.data(), 8, 4, 1, true);
    EXPECT_EQ((std::vector<uint8_t>{128, 16, 128, 126, 128, 235, 128, 22}), dst.pixels());
    grey_to_uyvy(src.data(), 4, dst.data(), 8, 4, 1, false);
    EXPECT_EQ((std::vector<uint8_t>{128, 0, 128, 128, 128, 255, 128, 7}), dst.pixels());
}

TEST(GreyToUyvy, Table) {
    for (bool video_range : {false, true}) {
        run_conversion_table(
            {.name = video_range ? "grey_to_uyvy video range" : "grey_to_uyvy",
             .shape =
                 [](int w, int h) {
                     return picture_shape{{full_rows(w, picture_rows(h))}, {full_rows(2 * w, picture_rows(h))}};
                 },
             .fast = plane_call<1, 1>(grey_to_uyvy, video_range),
             .plain = plane_call<1, 1>(grey_to_uyvy_c, video_range)});
    }
}

TEST(UyvyToP216, WorkedValues) {
    guarded_plane src(4, 1, 4, 0, true), y(4, 1, 4, 0, true), uv(4, 1, 4, 0, true);
    src.set_pixels({0x10, 0x20, 0x30, 0x40});
    uyvy_to_p216(src.data(), 4, y.data(), 4, uv.data(), 4, 2, 1);
    // Each 8-bit sample becomes a 16-bit little-endian word with the sample in the high byte. Luma
    // goes to y, and U then V go to uv.
    EXPECT_EQ((std::vector<uint8_t>{0x00, 0x20, 0x00, 0x40}), y.pixels());
    EXPECT_EQ((std::vector<uint8_t>{0x00, 0x10, 0x00, 0x30}), uv.pixels());
}

TEST(UyvyToP216, Table) {
    run_conversion_table({.name = "uyvy_to_p216",
                          .shape =
                              [](int w, int h) {
                                  // Each plane row is 2 * w bytes, and 4 bytes per whole pixel
                                  // pair are written, so an odd last pixel is skipped.
                                  const plane_shape pairs{2 * int64_t{w}, 4 * int64_t{w / 2}, picture_rows(h)};
                                  return picture_shape{{pairs}, {pairs, pairs}};
                              },
                          .fast = plane_call<1, 2>(uyvy_to_p216),
                          .plain = plane_call<1, 2>(uyvy_to_p216_c)});
}

}  // namespace

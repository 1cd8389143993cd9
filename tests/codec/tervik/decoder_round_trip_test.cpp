// Round trips through the many-slice encoder and the decoder: every stream type the encoders write, in
// every picture structure and both forms, at the widths and heights that exercise right-edge and
// bottom macroblocks. Each decode writes only inside its guarded planes, the 16-bit output equals the
// 8-bit output at 8 bits, the decode does not depend on threads or SIMD, it agrees with the floating-
// point reference reader, and the picture is faithful (PSNR floors measured and pinned a little below).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "codec/tervik/tvk_encoder.h"
#include "codec/tervik/tvk_picture.h"
#include "tests/codec/tervik/tvk_test_encoder.h"
#include "tests/codec/tervik/tvk_test_output.h"
#include "tests/codec/tervik/tvk_test_pictures.h"
#include "tests/support/emulation.h"

namespace {

using bytes = std::vector<uint8_t>;

enum structure { frame, interleaved, fields };

struct round_trip_case {
    const char* name;
    uint32_t type;
    int width, height;
    structure shape;
    bool skip_block;
    bool short_dc;
    bool full_size_under_emulation;  // the others keep their width and bottom-row remainders but fewer rows
    double floor_y, floor_chroma, floor_alpha;
};

// Quality 98 (80 for short DC, which qualities of 88 and below switch on) on natural-looking content.
// Floors: measured, less about half a decibel; 4:2:0 chroma is compared with the full-resolution source.
const round_trip_case cases[] = {
    {"t2_frame_plain_1920x1080", 2, 1920, 1080, frame, false, false, true, 45.0, 45.0, 0},
    {"t2_frame_skip_1920x1080", 2, 1920, 1080, frame, true, false, false, 45.0, 45.0, 0},
    {"t0_frame_plain_1366x1084", 0, 1366, 1084, frame, false, false, false, 45.0, 35.0, 0},
    {"t0_frame_skip_1918x1080", 0, 1918, 1080, frame, true, false, false, 45.0, 35.0, 0},
    {"t7_frame_plain_1928x1084", 7, 1928, 1084, frame, false, false, true, 45.0, 45.0, 45.0},
    {"t7_frame_skip_1366x1080", 7, 1366, 1080, frame, true, false, false, 45.0, 45.0, 45.0},
    {"t2_interleaved_1928x1080", 2, 1928, 1080, interleaved, false, false, false, 45.0, 45.0, 0},
    {"t7_interleaved_1918x1084", 7, 1918, 1084, interleaved, false, false, false, 45.0, 45.0, 45.0},
    {"t0_interleaved_1920x1084", 0, 1920, 1084, interleaved, false, false, false, 45.0, 31.5, 0},
    {"t2_fields_plain_1366x1080", 2, 1366, 1080, fields, false, false, false, 45.0, 45.0, 0},
    {"t7_fields_skip_1920x1080", 7, 1920, 1080, fields, true, false, false, 45.0, 45.0, 45.0},
    {"t2_frame_skip_short_dc_1928x1084", 2, 1928, 1084, frame, true, true, true, 37.0, 36.0, 0},
    {"t0_frame_skip_short_dc_1366x1084", 0, 1366, 1084, frame, true, true, false, 37.0, 32.5, 0},
    {"t7_fields_skip_short_dc_1918x1080", 7, 1918, 1080, fields, true, true, false, 36.0, 34.5, 37.0},
};

// Fewer rows with the same remainders: 1080 -> 56 (frame rows of 8 lines, field rows of 12),
// 1084 -> 60 (12 and 14).
int test_height(const round_trip_case& c) {
    if (!zav::testing::under_emulation() || c.full_size_under_emulation) return c.height;
    return c.height == 1080 ? 56 : 60;
}

// A field of a frame: every other line.
tvk_encoder_picture field_of(const tvk_encoder_picture& frame, int field) {
    tvk_encoder_picture f = frame;
    f.height = frame.height / 2;
    for (int i = 0; i < 4; ++i) {
        if (f.planes[i] != nullptr) f.planes[i] += field * frame.strides[i];
        f.strides[i] *= 2;
    }
    return f;
}

bytes encode(const round_trip_case& c, const tvk_encoder_picture& picture, int coded_height, int field) {
    tvk_test::owned_encoder e(4);
    const uint32_t cls = c.type == 7 ? tvk_source_uyva : tvk_source_uyvy;
    EXPECT_TRUE(e.init(picture.width, coded_height, c.short_dc ? 80 : 98, c.skip_block, c.short_dc, cls, c.type,
                       tvk_flag_simd));
    bytes out(static_cast<size_t>(picture.width) * picture.height * 8 + 4096);
    size_t n = 0;
    if (c.skip_block) {
        n = tvk_encoder_encode_field(e.get(), &picture, out.data(), out.size(), 0);
    } else if (c.shape == frame) {
        n = tvk_encoder_encode_progressive(e.get(), &picture, out.data(), out.size());
    } else if (c.shape == interleaved) {
        n = tvk_encoder_encode_interleaved(e.get(), &picture, out.data(), out.size());
    } else {
        n = tvk_encoder_encode_field(e.get(), &picture, out.data(), out.size(), field);
    }
    EXPECT_NE(0u, n);
    if (c.short_dc) {
        EXPECT_TRUE(tvk_picture_has_short_dc(out.data(), n));
    }
    out.resize(n);
    return out;
}

struct decoded_output {
    bytes colour, chroma16, alpha;  // plane pixels
    bytes colour16, alpha16;
};

// One coded picture decoded in both output classes (and once more on the caller's thread with the
// plain forms, which must give the same bytes).
decoded_output decode(const round_trip_case& c, const bytes& coded, int width, int lines, bool progressive,
                      int decoder_height, int field) {
    const bool alpha = c.type == 7;
    decoded_output result;
    bytes reference_colour;
    for (int variant = 0; variant < 3; ++variant) {
        const int output_class = variant == 1 ? 16 : 0;
        tvk_test::owned_decoder d(c.type, width, decoder_height, progressive, variant == 2 ? 0 : 4);
        EXPECT_TRUE(d.ok());
        if (variant == 2) d.get()->simd = false;
        tvk_test::output_planes out(width, lines, output_class, alpha);
        const bool ok = field < 0 ? tvk_test::decode_picture(d.get(), coded, out)
                                  : tvk_test::decode_field(d.get(), coded, out, field);
        EXPECT_TRUE(ok) << c.name << " variant " << variant;
        EXPECT_EQ("", out.outside_changes()) << c.name << " variant " << variant;
        if (variant == 0) {
            result.colour = tvk_test::pixels(out, 0);
            if (alpha) result.alpha = tvk_test::pixels(out, 2);
        } else if (variant == 1) {
            result.colour16 = tvk_test::pixels(out, 0);
            result.chroma16 = tvk_test::pixels(out, 1);
            if (alpha) result.alpha16 = tvk_test::pixels(out, 2);
        } else {
            EXPECT_EQ(result.colour, tvk_test::pixels(out, 0)) << c.name << ": plain forms, no workers";
            if (alpha) {
                EXPECT_EQ(result.alpha, tvk_test::pixels(out, 2)) << c.name;
            }
        }
    }
    // 16-bit samples are the 11-bit values shifted left 5; at 8 bits they are the UYVY bytes.
    const size_t pixels = result.colour.size() / 2;
    for (size_t i = 0; i < pixels; ++i) {
        const uint8_t y16 = result.colour16[2 * i + 1];
        const uint8_t c16 = result.chroma16[2 * i + 1];
        if (y16 != result.colour[2 * i + 1] || c16 != result.colour[(i & ~size_t{1}) * 2 + 2 * (i & 1)]) {
            ADD_FAILURE() << c.name << ": 16-bit output differs at pixel " << i;
            break;
        }
    }
    for (size_t i = 0; i < result.alpha.size(); ++i) {
        if (result.alpha16[2 * i + 1] != result.alpha[i]) {
            ADD_FAILURE() << c.name << ": 16-bit alpha differs at " << i;
            break;
        }
    }
    return result;
}

// Interleaves the decoded lines of two fields into frame order.
bytes weave(const bytes& f0, const bytes& f1, size_t line_bytes) {
    bytes frame;
    for (size_t l = 0; l * line_bytes < f0.size(); ++l) {
        frame.insert(frame.end(), f0.begin() + l * line_bytes, f0.begin() + (l + 1) * line_bytes);
        if ((l + 1) * line_bytes <= f1.size()) {
            frame.insert(frame.end(), f1.begin() + l * line_bytes, f1.begin() + (l + 1) * line_bytes);
        }
    }
    return frame;
}

class TvkDecoderRoundTrip : public ::testing::TestWithParam<round_trip_case> {};

TEST_P(TvkDecoderRoundTrip, Faithful) {
    const round_trip_case& c = GetParam();
    const int width = c.width, height = test_height(c);
    const bool alpha = c.type == 7;
    const auto src = tvk_test::make_picture(alpha ? tvk_source_uyva : tvk_source_uyvy, width, height, alpha,
                                            static_cast<uint32_t>(width * 7 + height), 1);
    decoded_output frame_out;
    if (c.shape == fields) {
        decoded_output f[2];
        for (int field = 0; field < 2; ++field) {
            const tvk_encoder_picture p = field_of(src.picture, field);
            const bytes coded = encode(c, p, p.height, field);
            // Plain fields decode with a decoder set up for the frame; skip-block fields are pictures.
            f[field] = c.skip_block ? decode(c, coded, width, p.height, true, p.height, -1)
                                    : decode(c, coded, width, p.height, false, height, field);
        }
        frame_out.colour = weave(f[0].colour, f[1].colour, 2 * static_cast<size_t>(width));
        if (alpha) frame_out.alpha = weave(f[0].alpha, f[1].alpha, static_cast<size_t>(width));
    } else {
        const bytes coded = encode(c, src.picture, height, 0);
        frame_out = decode(c, coded, width, height, c.shape == frame, height, -1);
        // The floating-point reference reader of the encoder's tests agrees closely.
        if (c.shape == frame && !zav::testing::under_emulation()) {
            tvk_test::decoded_picture ref;
            ASSERT_TRUE(c.skip_block
                            ? tvk_test::decode_skip_block(coded.data(), coded.size(), width, height, c.type, &ref)
                            : tvk_test::decode_plain(coded.data(), coded.size(), width, height, c.type, 0, &ref));
            const auto agreement = tvk_test::agree(
                tvk_test::samples(frame_out.colour, 2 * static_cast<size_t>(width), 1, 2, width), ref.y);
            EXPECT_LE(agreement.worst, 3) << c.name;
            EXPECT_LT(agreement.beyond_one, 0.01) << c.name;
            if (alpha) {
                const auto alpha_agreement = tvk_test::agree(frame_out.alpha, ref.alpha);
                EXPECT_LE(alpha_agreement.worst, 3) << c.name;
                EXPECT_LT(alpha_agreement.beyond_one, 0.01) << c.name;
            }
        }
    }
    const size_t line = 2 * static_cast<size_t>(width);
    const double y = tvk_test::psnr_of(tvk_test::samples(frame_out.colour, line, 1, 2, width),
                                       tvk_test::samples(src.planes[0], line, 1, 2, width));
    const double chroma = tvk_test::psnr_of(tvk_test::samples(frame_out.colour, line, 0, 2, width),
                                            tvk_test::samples(src.planes[0], line, 0, 2, width));
    const double a = alpha ? tvk_test::psnr_of(frame_out.alpha, src.planes[1]) : 99.0;
    std::printf("[ psnr     ] %s %dx%d: y %.2f chroma %.2f alpha %.2f\n", c.name, width, height, y, chroma, a);
    EXPECT_GE(y, c.floor_y) << c.name;
    EXPECT_GE(chroma, c.floor_chroma) << c.name;
    EXPECT_GE(a, c.floor_alpha) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Tervik, TvkDecoderRoundTrip, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<round_trip_case>& info) { return info.param.name; });

}  // namespace

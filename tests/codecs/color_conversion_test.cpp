/*
 * Checks the color-conversion object against the kernels it is expected to match. Each of six
 * decoded source layouts is converted to each of nine destination formats. The same picture is
 * also built by calling the packing and color kernels directly, and the two buffers must agree
 * byte for byte, padding included. Source planes are random, repeatable and made read-only before
 * any conversion runs. A second test checks that BGRX output equals BGRA output, and that a short
 * stride, a null destination and an unsupported target all return false and leave the buffer as it
 * was.
 */
#include "codecs/color_conversion.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>

#include "kernels/packed/planar_420_repack.h"
#include "kernels/packed/plane_copy.h"
#include "kernels/packed/plane_fill.h"
#include "kernels/packed/planes_16bit.h"
#include "kernels/planar/i422a_to_rgb.h"
#include "kernels/planar/nv12_repack.h"
#include "kernels/planar/nv12_to_rgb.h"
#include "kernels/planar/p016_repack.h"
#include "kernels/planar/p016_to_rgb.h"
#include "kernels/planar/yuv420p10_repack.h"
#include "kernels/planar/yuv420p10_to_rgb.h"
#include "kernels/planar/yuv420p_repack.h"
#include "kernels/planar/yuv420p_to_rgb.h"
#include "kernels/planar/yuv422p_to_rgb.h"
#include "kernels/planar/yuv422p_to_uyvy.h"
#include "tests/codecs/codec_test_support.h"
#include "tests/support/guarded_picture.h"

namespace zav::testing {
namespace {

using namespace Processing::ZAV::Codecs;
using details::color_conversion;
using details::decoded_planes;
namespace k = zav::kernels;

constexpr int W = 64, H = 32;
// Fill byte of every destination buffer, so bytes a conversion must not touch, such as the padding
// after each row, are checked to still hold it.
constexpr uint8_t canary = 0xA5;

// The enumerator value also seeds the random content in make_source, so reordering these changes
// every source picture.
enum source_kind { yuv420p, yuv422p, yuva422p, nv12, yuv420p10, p016 };

// Source planes in guarded, read-only mappings: Y, then U and V (or U/V), then alpha.
struct source_frame {
    // Owns the plane mappings that view points into, so a source_frame must outlive every use of
    // its view.
    std::vector<std::unique_ptr<guarded_plane>> planes;
    decoded_planes view;
};

source_frame make_source(source_kind kind) {
    struct shape {
        int row_bytes, rows;
    };
    std::vector<shape> shapes;
    const bool deep = kind == yuv420p10 || kind == p016;
    const int sample = deep ? 2 : 1;
    // Shapes are in bytes: deep kinds use two bytes per sample, so yuv420p10 has a 128-byte by
    // 32-row luma plane and 64 by 16 chroma planes, while nv12 and p016 carry one interleaved U/V
    // plane of full row width and half the rows.
    switch (kind) {
        case yuv420p:
        case yuv420p10: shapes = {{W * sample, H}, {W / 2 * sample, H / 2}, {W / 2 * sample, H / 2}}; break;
        case yuv422p: shapes = {{W, H}, {W / 2, H}, {W / 2, H}}; break;
        case yuva422p: shapes = {{W, H}, {W / 2, H}, {W / 2, H}, {W, H}}; break;
        case nv12:
        case p016: shapes = {{W * sample, H}, {W * sample, H / 2}}; break;
    }
    source_frame s;
    // Seeded per kind, so each source gets fixed content and a failure repeats on every run.
    std::mt19937 rng(static_cast<unsigned>(kind) + 3);
    for (size_t i = 0; i < shapes.size(); ++i) {
        auto plane = std::make_unique<guarded_plane>(shapes[i].row_bytes, shapes[i].rows, shapes[i].row_bytes + 16);
        bytes px(static_cast<size_t>(shapes[i].row_bytes) * shapes[i].rows);
        for (size_t j = 0; j < px.size(); ++j) {
            px[j] = static_cast<uint8_t>(rng());
            if (kind == yuv420p10 && j % 2 == 1) px[j] &= 3;  // 10-bit samples in 16-bit words
        }
        plane->set_pixels(px);
        // Made read-only only after the pixels are set, so the conversion under test cannot write
        // into its source.
        plane->set_read_only(true);
        s.view.data[i] = plane->data();
        s.view.linesize[i] = plane->stride();
        s.planes.push_back(std::move(plane));
    }
    return s;
}

// Lets the deep layouts read their planes as 16-bit samples; the strides are passed on unchanged
// from linesize.
const uint16_t* w16(const uint8_t* p) { return reinterpret_cast<const uint16_t*>(p); }
uint16_t* w16(uint8_t* p) { return reinterpret_cast<uint16_t*>(p); }

TEST(ColorConversion, EverySourceAndDestination) {
    const auto converter = details::make_color_conversion();
    using convert_fn = bool (color_conversion::*)(const decoded_planes&, const codec_video_format&, uint8_t*, int64_t);
    struct source_entry {
        source_kind kind;
        const char* name;
        convert_fn convert;
    };
    const source_entry sources[] = {
        {yuv420p, "yuv420p", &color_conversion::from_yuv420p},
        {yuv422p, "yuv422p", &color_conversion::from_yuv422p},
        {yuva422p, "yuva422p", &color_conversion::from_yuva422p},
        {nv12, "nv12", &color_conversion::from_nv12},
        {yuv420p10, "yuv420p10", &color_conversion::from_yuv420p10},
        {p016, "p016", &color_conversion::from_p016},
    };
    // No kernel branch below handles V210, so every source must refuse it; yuv420p also refuses
    // P216, and both 4:2:2 sources refuse NV12 and P216.
    const char* destinations[] = {"UYVY", "UYVA", "BGRA", "BGRX", "RGBA", "RGBX", "NV12", "P216", "V210"};
    for (const source_entry& src : sources) {
        const source_frame frame = make_source(src.kind);
        const decoded_planes& s = frame.view;
        const uint8_t* const* d = s.data;
        const int* l = s.linesize;
        for (const char* dest : destinations) {
            const std::string to = dest;
            // The stride is 4 x 64 + 24 = 280 bytes, wider than any destination row, so each row
            // leaves padding that must keep the canary; the buffer holds 2 x 32 rows so a second
            // plane fits at `second`, 32 rows in.
            const int T = 4 * W + 24;
            bytes got(static_cast<size_t>(T) * H * 2, canary);
            bytes want(got.size(), canary);
            uint8_t* o = want.data();
            uint8_t* second = o + H * T;
            // Set false when no kernel fits the pair, which is then the answer the converter
            // itself must give.
            bool handled = true;
            const bool rgb_b = to == "BGRA" || to == "BGRX";
            const bool rgb_r = to == "RGBA" || to == "RGBX";
            switch (src.kind) {
                case yuv420p:
                    // UYVY and UYVA share the packed kernel; UYVA's alpha plane is added after
                    // this kernel runs.
                    if (to == "UYVY" || to == "UYVA")
                        k::convert_yuv420p_to_uyvy(d[0], l[0], d[1], l[1], d[2], l[2], o, T, W, H);
                    else if (rgb_b)
                        k::convert_yuv420p_to_bgra_bt709(d[0], l[0], d[1], l[1], d[2], l[2], o, T, W, H);
                    else if (rgb_r)
                        k::convert_yuv420p_to_rgba_bt709(d[0], l[0], d[1], l[1], d[2], l[2], o, T, W, H);
                    else if (to == "NV12")
                        k::i420_to_nv12(d[0], l[0], d[1], l[1], d[2], l[2], o, T, second, T, W, H);
                    else
                        handled = false;
                    break;
                case yuv422p:
                case yuva422p:
                    // For RGB targets the plain yuv422p source uses the kernels without alpha, and
                    // yuva422p uses the ones that also read the fourth plane.
                    if (to == "UYVY" || to == "UYVA")
                        k::convert_yuv422p_to_uyvy(d[0], l[0], d[1], l[1], d[2], l[2], o, T, W, H);
                    else if (rgb_b && src.kind == yuv422p)
                        k::convert_yuv422p_to_bgra_bt709(d[0], l[0], d[1], l[1], d[2], l[2], o, T, W, H);
                    else if (rgb_r && src.kind == yuv422p)
                        k::convert_yuv422p_to_rgba_bt709(d[0], l[0], d[1], l[1], d[2], l[2], o, T, W, H);
                    else if (rgb_b)
                        k::yuv422pa_to_bgra_bt709(d[0], l[0], d[1], l[1], d[2], l[2], d[3], l[3], o, T, W, H);
                    else if (rgb_r)
                        k::yuv422pa_to_rgba_bt709(d[0], l[0], d[1], l[1], d[2], l[2], d[3], l[3], o, T, W, H);
                    else
                        handled = false;
                    // UYVA from yuva422p copies the source alpha into the second plane at half the
                    // stride, 140 bytes.
                    if (to == "UYVA" && src.kind == yuva422p) k::copy_plane(d[3], l[3], second, T / 2, W, H);
                    break;
                case nv12:
                    if (to == "UYVY" || to == "UYVA")
                        k::nv12_to_uyvy(d[0], l[0], d[1], l[1], o, T, W, H);
                    else if (rgb_b)
                        k::nv12_to_bgra_bt709(d[0], l[0], d[1], l[1], o, T, W, H);
                    else if (rgb_r)
                        k::nv12_to_rgba_bt709(d[0], l[0], d[1], l[1], o, T, W, H);
                    else if (to == "NV12")
                        k::copy_nv12(d[0], l[0], d[1], l[1], o, T, second, T, W, H);
                    else if (to == "P216")
                        k::nv12_to_p216(d[0], l[0], d[1], l[1], o, T, second, T, W, H);
                    else
                        handled = false;
                    break;
                case yuv420p10:
                    if (to == "UYVY" || to == "UYVA")
                        k::convert_yuv16p_to_uyvy(w16(d[0]), l[0], w16(d[1]), l[1], w16(d[2]), l[2], o, T, W, H);
                    else if (rgb_b)
                        k::yuv420p10_to_bgra_bt2020(w16(d[0]), l[0], w16(d[1]), l[1], w16(d[2]), l[2], o, T, W, H);
                    else if (rgb_r)
                        k::yuv420p10_to_rgba_bt2020(w16(d[0]), l[0], w16(d[1]), l[1], w16(d[2]), l[2], o, T, W, H);
                    else if (to == "NV12")
                        k::convert_yuv16p_to_nv12(w16(d[0]), l[0], w16(d[1]), l[1], w16(d[2]), l[2], o, second, T, W,
                                                  H);
                    else if (to == "P216")
                        k::yuv420p10_to_p216(w16(d[0]), l[0], w16(d[1]), l[1], w16(d[2]), l[2], w16(o), T, w16(second),
                                             T, W, H);
                    else
                        handled = false;
                    break;
                case p016:
                    if (to == "UYVY" || to == "UYVA")
                        k::p016_to_uyvy(w16(d[0]), l[0], w16(d[1]), l[1], o, T, W, H);
                    else if (rgb_b)
                        k::p016_to_bgra_bt2020(w16(d[0]), l[0], w16(d[1]), l[1], o, T, W, H);
                    else if (rgb_r)
                        k::p016_to_rgba_bt2020(w16(d[0]), l[0], w16(d[1]), l[1], o, T, W, H);
                    else if (to == "NV12")
                        k::p016_to_nv12(w16(d[0]), l[0], w16(d[1]), l[1], o, second, T, W, H);
                    else if (to == "P216")
                        k::p016_to_p216(w16(d[0]), l[0], w16(d[1]), l[1], w16(o), T, w16(second), T, W, H);
                    else
                        handled = false;
                    break;
            }
            // Every other source gets an opaque alpha plane of 255 at the same place and stride.
            if (to == "UYVA" && src.kind != yuva422p) k::fill_plane(second, T / 2, W, H, 255);
            // Views the pointer as a five-char array so fourcc accepts it as it would a literal;
            // every destination name is four letters plus its terminator.
            codec_video_format f = video_format(fourcc(*reinterpret_cast<const char(*)[5]>(dest)), W, H);
            // Calls this source's method through the member pointer, writing into `got` with the
            // same 280-byte stride as `want`.
            const bool result = ((*converter).*src.convert)(s, f, got.data(), T);
            EXPECT_EQ(handled, result) << src.name << " to " << dest;
            if (!handled) want.assign(want.size(), canary);  // a refusal writes nothing
            // The whole buffer is compared, so converted pixels, row padding and unused rows must
            // all match.
            EXPECT_TRUE(want == got) << src.name << " to " << dest;
        }
    }
}

TEST(ColorConversion, BgrxEqualsBgraAndRefusals) {
    const auto converter = details::make_color_conversion();
    const source_frame frame = make_source(yuv420p);
    // bgrx starts filled with 1, so equality with bgra shows the fourth byte of each BGRX pixel is
    // written, not left over.
    bytes bgra(4 * W * H), bgrx(4 * W * H, 1);
    // Rows here are exactly 4 x 64 = 256 bytes with no padding.
    ASSERT_TRUE(converter->from_yuv420p(frame.view, video_format(fourcc("BGRA"), W, H), bgra.data(), 4 * W));
    ASSERT_TRUE(converter->from_yuv420p(frame.view, video_format(fourcc("BGRX"), W, H), bgrx.data(), 4 * W));
    EXPECT_EQ(bgra, bgrx);
    bytes untouched(4 * W * H, canary);
    // A stride of 255 bytes is one short of a 64-pixel BGRA row, so the call must be refused.
    EXPECT_FALSE(converter->from_yuv420p(frame.view, video_format(fourcc("BGRA"), W, H), untouched.data(), 4 * W - 1));
    EXPECT_FALSE(converter->from_yuv420p(frame.view, video_format(fourcc("BGRA"), W, H), nullptr, 4 * W));
    // P216 is a target the 4:2:2 method refuses, as in the table above; the planes passed are
    // those of the yuv420p frame.
    EXPECT_FALSE(converter->from_yuv422p(frame.view, video_format(fourcc("P216"), W, H), untouched.data(), 4 * W));
    // None of the three refused calls may have written a single byte.
    EXPECT_EQ(bytes(4 * W * H, canary), untouched);
}

}  // namespace
}  // namespace zav::testing

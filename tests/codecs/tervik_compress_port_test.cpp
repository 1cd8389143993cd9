/*
 * Tests the Tervik compress port from its settings text to its coded bytes. parse_settings turns a
 * small tagged text into a FourCC and a quality, with -1 standing for automatic quality. Most
 * tests build a port from a video format whose p_metadata carries that text, then call process and
 * get_frame in that order to take the coded picture. Synthetic sources in several pixel layouts
 * are built from one smooth reference picture, coded, decoded back through the decompress port and
 * compared by PSNR. Other cases cover the automatic FourCC choice, settings kept across frames,
 * and refused formats.
 */
#include "codecs/tervik_compress_port.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "codecs/tervik_decompress_port.h"
#include "kernels/colour_matrix/rgb24_to_uyvy.h"
#include "kernels/colour_matrix/rgb32_to_uyvy.h"
#include "kernels/packed/packed_422_repack.h"
#include "kernels/packed/yuva_444.h"
#include "kernels/planar/nv12_repack.h"
#include "tests/codecs/codec_test_support.h"
#include "tests/support/guarded_picture.h"

namespace zav::testing {
namespace {

using namespace Processing::ZAV::Codecs;
using details::video_codec_impl::tervik::compress_port;
using details::video_codec_impl::tervik::decompress_port;
using details::video_codec_impl::tervik::tervik_target_bit_rate;

// The FourCC value parse_settings reports when the settings ask for the automatic choice, as the
// lowercase "tvk" case shows.
constexpr uint32_t automatic = compress_port::automatic_fourcc;

// Each case gives the text, whether it parses, and the FourCC and quality expected afterwards. Q
// 50 and 95 are kept while 49 and 100 become -1. Any spelling of auto, or an empty Q, gives -1.
// FourCC letters are accepted in lowercase, a missing FourCC gives 0, and a leading byte order
// mark is skipped.
TEST(TervikCompressPort, ReadsItsSettings) {
    struct settings_case {
        std::string text;
        bool parses;
        uint32_t fourcc;
        int32_t quality;
    };
    // Wraps a valid element in 300 levels of nesting; the table expects this text to fail, so
    // depth alone must make the parse fail.
    const std::string deep = [] {
        std::string s;
        for (int i = 0; i < 300; ++i) s += "<a>";
        s += "<compress><FourCC>TVK2</FourCC></compress>";
        for (int i = 0; i < 300; ++i) s += "</a>";
        return s;
    }();
    const settings_case cases[] = {
        {"<compress><FourCC>tvk</FourCC></compress>", true, automatic, -1},
        {"<compress><FourCC>TVK2</FourCC><Q>auto</Q></compress>", true, fourcc("TVK2"), -1},
        {"<compress><FourCC>tvk7</FourCC><Q>a</Q></compress>", true, fourcc("TVK7"), -1},
        {"<compress><FourCC>TVK0</FourCC><Q>AUTO</Q></compress>", true, fourcc("TVK0"), -1},
        {"<compress><FourCC>TVK2</FourCC><Q/></compress>", true, fourcc("TVK2"), -1},
        {"<compress><FourCC>TVK2</FourCC><Q>95</Q></compress>", true, fourcc("TVK2"), 95},
        {"<compress><FourCC>TVK2</FourCC><Q>100</Q></compress>", true, fourcc("TVK2"), -1},
        {"<compress><FourCC>TVK2</FourCC><Q>49</Q></compress>", true, fourcc("TVK2"), -1},
        {"<compress><FourCC>TVK2</FourCC><Q>50</Q></compress>", true, fourcc("TVK2"), 50},
        {"<compress><FourCC>TVK2</FourCC><Q>autox</Q></compress>", true, fourcc("TVK2"), -1},
        {"<other/><compress><Q>60</Q><FourCC>TVK3</FourCC></compress>", true, 0, 60},
        {"<compress><Q>60</Q></compress>", true, 0, 60},
        {"<compress/>", true, 0, -1},
        {"\xEF\xBB\xBF<compress><FourCC>TVK2</FourCC><Q>70</Q></compress>", true, fourcc("TVK2"), 70},
        {"<compress><FourCC>TVK2</FourCC>", false, 0, 0},
        {"<Compress><FourCC>TVK2</FourCC></Compress>", false, 0, 0},
        {"", false, 0, 0},
        {deep, false, 0, 0},
    };
    // parse_settings is called on a port built with no source picture and a zero stride.
    compress_port port(video_format(fourcc("UYVY"), 32, 16), nullptr, 0, 0);
    for (const settings_case& c : cases) {
        // Preset to 1, so the checks prove that every case writes both outputs, failures included,
        // since failing cases expect 0 and 0.
        uint32_t f = 1;
        int32_t q = 1;
        EXPECT_EQ(c.parses, port.parse_settings(c.text.c_str(), f, q)) << c.text;
        EXPECT_EQ(c.fourcc, f) << c.text;
        EXPECT_EQ(c.quality, q) << c.text;
    }
    uint32_t f;
    int32_t q;
    // Only the return value is checked here, because f and q start uninitialised.
    EXPECT_FALSE(port.parse_settings(nullptr, f, q));
}

TEST(TervikCompressPort, TargetBitRates) {
    // Exact values, so any change to the rate formula shows here. Setting the last argument raises
    // the 1920x1080 rate from 112500000 to 140625000, a factor of 1.25.
    EXPECT_EQ(112500000u, tervik_target_bit_rate(1920, 1080, 30, false));
    EXPECT_EQ(140625000u, tervik_target_bit_rate(1920, 1080, 30, true));
    EXPECT_EQ(250000000u, tervik_target_bit_rate(3840, 2160, 60, false));
}

// Smooth synthetic content, as luma, chroma and alpha functions of the position.
uint8_t luma(int x, int y) { return static_cast<uint8_t>(40 + x + 2 * y); }
// The sources below sample cb only at even x, and sample cr only at even rows for 4:2:0. With x
// below 64 and y below 32 none of these values wraps past 255 or below 0: luma peaks at 165 and
// alpha at 219.
uint8_t cb(int x, int y) { return static_cast<uint8_t>(100 + x / 2); }
uint8_t cr(int x, int y) { return static_cast<uint8_t>(160 - y); }
uint8_t alpha(int x, int y) { return static_cast<uint8_t>(30 + 3 * x); }

// A source picture in its own layout, plus the 8-bit UYVY picture the port is expected to code
// from it.
struct source {
    bytes data;
    int stride = 0;
    bytes expected_uyvy;  // the picture the port should code
};

// Builds the UYVY reference first, one 4-byte U Y V Y group per pixel pair with chroma taken at
// the pair's even x. It then lays out the same content in the layout of f, and each branch sets
// stride to the row pitch the port will be given.
source make_source(uint32_t f, int W, int H) {
    source s;
    bytes uyvy(static_cast<size_t>(2 * W * H));
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; x += 2) {
            // x steps by 2 and each pair takes 4 bytes, so the pair at x starts at byte 2*x of row
            // y.
            uint8_t* p = &uyvy[static_cast<size_t>(y * 2 * W + 2 * x)];
            p[0] = cb(x, y);
            p[1] = luma(x, y);
            p[2] = cr(x, y);
            p[3] = luma(x + 1, y);
        }
    }
    s.expected_uyvy = uyvy;
    // Writes a 16-bit little-endian sample whose high byte is v and low byte 0, so keeping only
    // the high byte gives back the 8-bit reference exactly.
    auto plane16 = [](bytes& out, size_t at, uint8_t v) {
        out[at] = 0;
        out[at + 1] = v;
    };
    if (f == fourcc("UYVY") || f == fourcc("UYVA")) {
        // Rows are padded by 32 bytes, so the stride is wider than the row. The alpha plane
        // follows the H colour rows at half the colour stride: for W = 64 the colour stride is
        // 160, and alpha rows start at byte 160*H and lie 80 bytes apart.
        s.stride = 2 * W + 32;
        s.data.assign(static_cast<size_t>(s.stride) * H * 2, 0);
        for (int y = 0; y < H; ++y) {
            std::copy(uyvy.begin() + y * 2 * W, uyvy.begin() + (y + 1) * 2 * W, s.data.begin() + y * s.stride);
            for (int x = 0; x < W; ++x)
                s.data[static_cast<size_t>(H * s.stride + y * (s.stride / 2) + x)] = alpha(x, y);
        }
    } else if (f == fourcc("YUY2")) {
        s.stride = 2 * W;
        s.data = uyvy;
        // Swapping each byte pair turns U Y V Y into Y U Y V.
        for (size_t i = 0; i < s.data.size(); i += 2) std::swap(s.data[i], s.data[i + 1]);
    } else if (f == fourcc("P216") || f == fourcc("PA16")) {
        s.stride = 2 * W;
        // Three planes of H rows at 2W bytes each: 16-bit luma, interleaved 16-bit Cb and Cr with
        // one pair per two pixels, and 16-bit alpha. The alpha plane is written even for P216.
        s.data.assign(static_cast<size_t>(s.stride) * H * 3, 0);
        for (int y = 0; y < H; ++y) {
            for (int x = 0; x < W; ++x) {
                plane16(s.data, static_cast<size_t>(y * s.stride + 2 * x), luma(x, y));
                plane16(s.data, static_cast<size_t>((2 * H + y) * s.stride + 2 * x), alpha(x, y));
            }
            for (int x = 0; x < W; x += 2) {
                plane16(s.data, static_cast<size_t>((H + y) * s.stride + 2 * x), cb(x, y));
                plane16(s.data, static_cast<size_t>((H + y) * s.stride + 2 * x + 2), cr(x, y));
            }
        }
    } else if (f == fourcc("NV12") || f == fourcc("YV12")) {
        s.stride = W;
        // 4:2:0 layout: a full luma plane, then W*H/2 chroma bytes, with chroma row y taken from
        // source row 2y. NV12 interleaves Cb and Cr, while YV12 stores a Cr plane and then a Cb
        // plane of (W/2)*(H/2) bytes each.
        s.data.assign(static_cast<size_t>(W * H + W * H / 2), 0);
        for (int y = 0; y < H; ++y) {
            for (int x = 0; x < W; ++x) s.data[static_cast<size_t>(y * W + x)] = luma(x, y);
        }
        for (int y = 0; y < H / 2; ++y) {
            for (int x = 0; x < W; x += 2) {
                if (f == fourcc("NV12")) {
                    s.data[static_cast<size_t>(W * H + y * W + x)] = cb(x, 2 * y);
                    s.data[static_cast<size_t>(W * H + y * W + x + 1)] = cr(x, 2 * y);
                } else {
                    s.data[static_cast<size_t>(W * H + y * (W / 2) + x / 2)] = cr(x, 2 * y);
                    s.data[static_cast<size_t>(W * H + (H / 2) * (W / 2) + y * (W / 2) + x / 2)] = cb(x, 2 * y);
                }
            }
        }
        bytes nv12 = s.data;
        // For YV12 the expected picture is upsampled from the NV12 source with the same content,
        // so both layouts must yield one picture; the round-trip test checks that their coded
        // bytes are equal.
        if (f == fourcc("YV12")) nv12 = make_source(fourcc("NV12"), W, H).data;
        kernels::nv12_to_uyvy(nv12.data(), W, nv12.data() + W * H, W, s.expected_uyvy.data(), 2 * W, W, H);
    } else {
        // RGB sources: a smooth colour picture; the port's own conversion gives the picture it codes.
        const int bpp = f == fourcc("BGR ") ? 3 : 4;
        s.stride = bpp * W;
        s.data.assign(static_cast<size_t>(s.stride) * H, 0);
        for (int y = 0; y < H; ++y) {
            for (int x = 0; x < W; ++x) {
                uint8_t* p = &s.data[static_cast<size_t>(y * s.stride + bpp * x)];
                p[0] = static_cast<uint8_t>(50 + 2 * x);
                p[1] = static_cast<uint8_t>(80 + 3 * y);
                p[2] = static_cast<uint8_t>(200 - x);
                if (bpp == 4) p[3] = alpha(x, y);
            }
        }
        // Takes the alpha output of the kernels and is never compared; only the colour picture
        // feeds expected_uyvy.
        bytes a(static_cast<size_t>(W * H));
        if (f == fourcc("BGR ")) {
            kernels::bgr_to_uyvy_bt709(s.data.data(), s.stride, s.expected_uyvy.data(), 2 * W, W, H);
        } else if (f == fourcc("BGRX")) {
            kernels::bgrx_to_uyvy_bt709(s.data.data(), s.stride, s.expected_uyvy.data(), 2 * W, W, H);
        } else if (f == fourcc("BGRA")) {
            kernels::bgra_to_uyva_bt709(s.data.data(), s.stride, s.expected_uyvy.data(), 2 * W, a.data(), W, W, H,
                                        nullptr);
        } else {
            // In the source list the only FourCC reaching this branch is AYUV, whose same four
            // bytes per pixel are read as packed YUV with alpha.
            kernels::ayuv_to_uyva(s.data.data(), s.stride, s.expected_uyvy.data(), 2 * W, a.data(), W, W, H, nullptr);
        }
    }
    return s;
}

// Peak signal-to-noise ratio in dB over every byte of a, which must not be longer than b.
// Identical buffers give 99. If every byte differs by 1, sum equals a.size() and the result is
// 10*log10(65025), about 48.1.
double psnr(const bytes& a, const bytes& b) {
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += (a[i] - b[i]) * double(a[i] - b[i]);
    if (sum == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 * static_cast<double>(a.size()) / sum);
}

// Codes `in` through a port and returns the coded picture.
bytes code(compress_port& port, const codec_video_format& in, bytes& data, int stride, bool* ok = nullptr) {
    // process takes the picture and reports in out.data_size the bytes get_frame needs, and the
    // coded buffer is sized to exactly that. On failure ok, if given, is set false and the result
    // is empty, which callers assert before reading byte 0.
    codec_video_format out;
    const bool processed = port.process(out, in, data.data(), stride);
    if (ok != nullptr) *ok = processed;
    if (!processed) return {};
    bytes coded(out.data_size);
    codec_video_format next;
    EXPECT_TRUE(port.get_frame(next, out, coded.data(), static_cast<int64_t>(coded.size())));
    return coded;
}

// Decodes through a fresh decompress port, giving process a copy of the payload, and requests the
// picture back as UYVY at a tight stride of 2W.
bytes decode_uyvy(const bytes& coded, uint32_t type_fourcc, int W, int H) {
    const codec_video_format in = video_format(type_fourcc, W, H);
    decompress_port d(in, coded.data(), static_cast<int64_t>(coded.size()));
    bytes p = coded;
    codec_video_format out, next;
    EXPECT_TRUE(d.process(out, in, p.data(), static_cast<int64_t>(p.size())));
    bytes uyvy(static_cast<size_t>(2 * W * H));
    codec_video_format request = in;
    request.FourCC = fourcc("UYVY");
    EXPECT_TRUE(d.get_frame(next, request, uyvy.data(), 2 * W));
    return uyvy;
}

TEST(TervikCompressPort, EverySourceRoundTrips) {
    const char* sources[] = {"UYVY", "UYVA", "P216", "PA16", "YUY2", "BGR ", "BGRX", "BGRA", "AYUV", "NV12", "YV12"};
    const int W = 64, H = 32;
    const std::string settings = "<compress><FourCC>TVK2</FourCC><Q>90</Q></compress>";
    bytes nv12_coded, yv12_coded;
    for (const char* name : sources) {
        // fourcc takes the name as a 5-byte array, the four letters plus the terminator, so each
        // literal is cast to that array type.
        const uint32_t f = fourcc(*reinterpret_cast<const char(*)[5]>(name));
        source s = make_source(f, W, H);
        codec_video_format in = video_format(f, W, H);
        in.p_metadata = settings.c_str();
        // The settings ask for TVK2 at Q 90, and the port reads them from in.p_metadata.
        compress_port port(in, s.data.data(), s.stride, 8);
        ASSERT_FALSE(port.refused()) << name;
        const bytes coded = code(port, in, s.data, s.stride);
        ASSERT_FALSE(coded.empty()) << name;
        EXPECT_EQ(90, coded[0]) << name;  // the quality byte
        // The comparison is against the picture the port should code, so losses from RGB-to-YUV
        // conversion or 4:2:0 upsampling do not count against the 40 dB floor.
        EXPECT_GE(psnr(s.expected_uyvy, decode_uyvy(coded, fourcc("TVK2"), W, H)), 40.0) << name;
        if (f == fourcc("NV12")) nv12_coded = coded;
        if (f == fourcc("YV12")) yv12_coded = coded;
    }
    // NV12 and YV12 hold the same picture in different layouts, so the port must produce
    // byte-identical output for them.
    EXPECT_EQ(nv12_coded, yv12_coded);
}

TEST(TervikCompressPort, AutomaticFourCCAndQuality) {
    struct auto_case {
        int width, height, frame_format;
        bool alpha;
        uint32_t expected;
    };
    // Cases around the TVK2/TVK0 switch. Width 3838 and height 2158 keep TVK2, while width 3840 or
    // height 2160 give TVK0. Frame format 1 with 1080 lines gives TVK0 even at width 32, and alpha
    // gives TVK7.
    const auto_case cases[] = {
        {3838, 16, 0, false, fourcc("TVK2")}, {3840, 16, 0, false, fourcc("TVK0")},
        {32, 2158, 0, false, fourcc("TVK2")}, {32, 2160, 0, false, fourcc("TVK0")},
        {32, 1080, 1, false, fourcc("TVK0")}, {32, 16, 0, true, fourcc("TVK7")},
    };
    const char* settings = "<compress><FourCC>tvk</FourCC></compress>";
    for (const auto_case& c : cases) {
        codec_video_format in = video_format(fourcc("UYVY"), c.width, c.height, c.frame_format);
        in.has_alpha = c.alpha ? 1 : 0;
        in.p_metadata = settings;
        // A flat grey UYVY picture at the tight stride 2*width; only the chosen FourCC is checked,
        // not the coded bytes.
        bytes picture(static_cast<size_t>(2 * c.width * c.height), 128);
        compress_port port(in, picture.data(), 2 * c.width, 8);
        codec_video_format out;
        ASSERT_TRUE(port.process(out, in, picture.data(), 2 * c.width)) << c.width << "x" << c.height;
        EXPECT_EQ(c.expected, out.FourCC) << c.width << "x" << c.height;
    }
    // Quality follows Q; Q 50 is coded at the encoder's lowest, 52; a frame without usable settings keeps
    // those in force.
    const int W = 32, H = 16;
    source s = make_source(fourcc("UYVY"), W, H);
    codec_video_format in = video_format(fourcc("UYVY"), W, H);
    std::string text = "<compress><FourCC>TVK2</FourCC><Q>60</Q></compress>";
    in.p_metadata = text.c_str();
    // This one port codes every frame that follows, so the Q and FourCC of earlier frames carry
    // over.
    compress_port port(in, s.data.data(), s.stride, 8);
    EXPECT_EQ(60, code(port, in, s.data, s.stride)[0]);
    text = "<compress><FourCC>TVK2</FourCC><Q>50</Q></compress>";
    in.p_metadata = text.c_str();
    EXPECT_EQ(52, code(port, in, s.data, s.stride)[0]);
    // Settings naming TVK3, text cut off mid-tag and empty text must each still code a frame.
    for (const char* kept : {"<compress><FourCC>TVK3</FourCC><Q>80</Q></compress>", "<compress", ""}) {
        in.p_metadata = kept;
        const bytes coded = code(port, in, s.data, s.stride);
        ASSERT_FALSE(coded.empty()) << kept;
        EXPECT_EQ(52, coded[0]) << kept;
        EXPECT_EQ(fourcc("TVK2"), port.fourcc_in_force()) << kept;
    }
    // A first frame naming TVK3, or no FourCC, is refused.
    for (const char* refused : {"<compress><FourCC>TVK3</FourCC></compress>", "<compress><Q>80</Q></compress>"}) {
        in.p_metadata = refused;
        // The refusal shows at construction, before any call to process.
        EXPECT_TRUE(compress_port(in, s.data.data(), s.stride, 8).refused()) << refused;
    }
}

TEST(TervikCompressPort, GuardedSourceAndRefusals) {
    const int W = 64, H = 16;
    const char* settings = "<compress><FourCC>TVK2</FourCC><Q>80</Q></compress>";
    source s = make_source(fourcc("BGR "), W, H);
    // The BGR source lives in a guarded plane made read-only, so the port must convert it without
    // writing into the caller's pixels.
    guarded_plane guarded(3 * W, H, 3 * W, 0, true);
    guarded.set_pixels(s.data);
    guarded.set_read_only(true);
    codec_video_format in = video_format(fourcc("BGR "), W, H);
    in.p_metadata = settings;
    compress_port port(in, guarded.data(), 3 * W, 8);
    codec_video_format out, next;
    ASSERT_TRUE(port.process(out, in, guarded.data(), 3 * W));
    // Too small a capacity keeps the picture for a request that fits.
    bytes coded(out.data_size);
    EXPECT_FALSE(port.get_frame(next, out, coded.data(), out.data_size - 1));
    EXPECT_TRUE(port.get_frame(next, out, coded.data(), out.data_size));
    // The previous call already took the pending picture, so a second get fails.
    EXPECT_FALSE(port.get_frame(next, out, coded.data(), out.data_size));
    // Strides shorter than a row, odd widths, frame formats outside 0..3 and unreadable layouts.
    EXPECT_FALSE(port.process(out, in, guarded.data(), 3 * W - 1));
    codec_video_format odd = in;
    odd.xres = W - 1;
    EXPECT_FALSE(port.process(out, odd, guarded.data(), 3 * W));
    codec_video_format bad = in;
    bad.frame_format = 5;
    EXPECT_FALSE(port.process(out, bad, guarded.data(), 3 * W));
    bad = in;
    bad.FourCC = fourcc("V210");
    EXPECT_FALSE(port.process(out, bad, guarded.data(), 3 * W));
    // After a refused process, the reported size is 0.
    EXPECT_EQ(0u, out.size);
}

}  // namespace
}  // namespace zav::testing

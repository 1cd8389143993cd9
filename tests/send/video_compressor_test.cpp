/*
 * Checks the video compressor and the Tervik helper functions around it. These include the FourCC
 * chosen for a picture and a mode, parsing of quality and mode, target bit rates and per-picture
 * sizes, frame-rate rounding and output buffer sizes. The stateful tests drive one
 * video_compressor through setup calls, counting how many encoders it creates, and check that
 * permission changes take effect only after request_reset. Coded pictures are decoded with the
 * codec's own decoder and compared with the source by luma PSNR. A final test places the output
 * against a protected page to check that no capacity is overrun.
 */
#include "send/video_compressor.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "codec/tervik/tvk_decoder.h"
#include "foundation/config.h"
#include "foundation/tvk_picture_form.h"
#include "tests/support/guarded_picture.h"

namespace {

using namespace zav::reference::send;

uint32_t fourcc(const char* text) { return make_fourcc(text[0], text[1], text[2], text[3]); }

std::string text_of(uint32_t f) {
    std::string s(4, ' ');
    // Byte i of the code becomes character i, lowest byte first.
    for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>((f >> (8 * i)) & 0xff);
    return s;
}

// A smooth UYVY test picture with some texture, and its alpha ramp.
struct uyvy_picture {
    int width, height;
    std::vector<uint8_t> uyvy, alpha;
    // Builds a UYVY picture. Byte 2p+1 of each pixel is luma, and byte 2p is U on even x and V on
    // odd x. For x=0, y=0, luma is 60. All samples stay within 60–193, and alpha rises from 0 at
    // the left edge.
    uyvy_picture(int w, int h) : width(w), height(h), uyvy(size_t(w) * h * 2), alpha(size_t(w) * h) {
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const size_t p = size_t(y) * w + x;
                uyvy[2 * p + 1] = static_cast<uint8_t>(60 + 100 * x / w + 30 * y / h + ((x * 7 + y * 3) % 5));
                uyvy[2 * p] = static_cast<uint8_t>(x % 2 == 0 ? 110 + 30 * y / h : 140 - 20 * x / w);
                alpha[p] = static_cast<uint8_t>(255 * x / w);
            }
        }
    }
    // Two bytes per pixel with no row padding.
    uint32_t stride() const { return static_cast<uint32_t>(width * 2); }
};

double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, size_t offset, size_t step) {
    double sum = 0;
    size_t n = 0;
    // With offset 1 and step 2, as every caller here uses, only luma bytes are compared.
    // Comparison stops at the shorter vector.
    for (size_t i = offset; i < a.size() && i < b.size(); i += step, ++n) {
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    // Identical samples would divide by zero, so 99 dB stands in as the ceiling.
    if (sum == 0) return 99.0;
    // Mean squared error 1 gives 10·log10(65025) ≈ 48.1 dB. The 38 dB threshold used below allows
    // a mean squared error of about 10.
    return 10 * std::log10(255.0 * 255.0 * double(n) / sum);
}

// Decodes a coded picture (progressive, or a single field when field >= 0) into UYVY with the codec's
// own decoder.
std::vector<uint8_t> decode_uyvy(const std::vector<uint8_t>& coded, uint32_t type, int width, int height,
                                 bool progressive) {
    // The decoder gets extra zeroed bytes past the end of the input, but coded.size() still passes
    // only the real length.
    std::vector<uint8_t> padded(coded);
    padded.resize(coded.size() + tvk_decoder_input_padding);
    tvk_decoder decoder{};
    // A field is decoded by a decoder set up for the whole frame, so its frame height is twice the
    // field's; out holds just the field's rows.
    const int frame_height = progressive ? height : height * 2;
    EXPECT_TRUE(tvk_decoder_init(&decoder, type, width, frame_height, false, progressive, 0));
    std::vector<uint8_t> out(size_t(width) * height * 2);
    bool ok;
    if (progressive) {
        ok = tvk_decoder_decode_picture(&decoder, padded.data(), coded.size(), out.data(), width * 2, nullptr, 0,
                                        nullptr, 0, 0);
    } else {
        ok = tvk_decoder_decode_field(&decoder, padded.data(), coded.size(), out.data(), width * 2, nullptr, 0, nullptr,
                                      0, 0, 0);
    }
    EXPECT_TRUE(ok);
    tvk_decoder_destroy(&decoder);
    return out;
}

std::vector<uint8_t> encode_packed(video_compressor& c, const uyvy_picture& p, bool alpha, int frame_format) {
    // Sized by tvk_buffer_size, then cut to what was coded; a result of 0 leaves an empty vector.
    std::vector<uint8_t> out(static_cast<size_t>(tvk_buffer_size(p.width, p.height, alpha)));
    const size_t n = c.encode_packed(p.uyvy.data(), p.stride(), alpha ? p.alpha.data() : nullptr,
                                     static_cast<uint32_t>(p.width), frame_format, out.data(), out.size());
    out.resize(n);
    return out;
}

TEST(VideoCompressor, FourccForPictureAndMode) {
    struct row {
        int width, height;
        bool field, alpha;
        const char* mode;
        const char* expected;
    };
    // In auto mode these rows pick TVK2 for 1080- and 540-row pictures but TVK0 for 1088 and 544.
    // An alpha picture gives TVK7 whatever the mode.
    const row rows[] = {
        {1920, 1080, false, false, "auto", "TVK2"},    {1920, 1088, false, false, "auto", "TVK0"},
        {1920, 540, true, false, "auto", "TVK2"},      {1920, 544, true, false, "auto", "TVK0"},
        {640, 360, false, false, "4:2:0", "TVK0"},     {3840, 2160, false, false, "4:2:2", "TVK2"},
        {3840, 2160, false, false, "4:4:4:4", "TVK2"}, {640, 360, false, true, "auto", "TVK7"},
        {640, 360, false, true, "4:2:0:4", "TVK7"},    {3840, 2160, false, true, "4:2:2", "TVK7"},
        {1920, 1080, false, false, "4:2:0 ", "TVK2"},  // compared exactly: a trailing blank is "auto"
    };
    for (const row& r : rows) {
        // Quality "100" is factor 1.0, as the next test shows.
        const tvk_codec_settings settings = tvk_codec_settings_from_text("100", r.mode);
        EXPECT_EQ(r.expected,
                  text_of(tvk_apply_mode(settings, tvk_fourcc_for_picture(r.width, r.height, r.field, r.alpha))))
            << r.width << "x" << r.height << " field " << r.field << " alpha " << r.alpha << " mode " << r.mode;
    }
    // The other Tervik FourCCs follow the mode too; anything else passes unchanged.
    const tvk_codec_settings four_two_zero = tvk_codec_settings_from_text("100", "4:2:0");
    EXPECT_EQ("TVK0", text_of(tvk_apply_mode(four_two_zero, fourcc("TVK4"))));
    EXPECT_EQ("TVK7", text_of(tvk_apply_mode(four_two_zero, fourcc("TVK9"))));
    EXPECT_EQ("TVK9", text_of(tvk_apply_mode(tvk_codec_settings{}, fourcc("TVK9"))));
    EXPECT_EQ("H264", text_of(tvk_apply_mode(four_two_zero, fourcc("H264"))));
}

TEST(VideoCompressor, SettingsFromConfiguration) {
    struct row {
        const char* quality;
        float factor;
    };
    // The factor is quality/100, held within 0.1–5.0. For example, "250" gives 2.5, "1000" is cut
    // to 5.0, "5" (0.05) is raised to 0.1, and text that is not a number gives 0.1.
    const row rows[] = {{"100", 1.0f}, {"250", 2.5f}, {"1000", 5.0f}, {"500", 5.0f},
                        {"5", 0.1f},   {"0", 0.1f},   {"-40", 0.1f},  {"abc", 0.1f}};
    for (const row& r : rows) {
        EXPECT_FLOAT_EQ(r.factor, tvk_codec_settings_from_text(r.quality, "auto").quality_factor) << r.quality;
    }
    // Modes 4:2:0 and 4:2:0:4 share 1, 4:4:4 is 2, and auto is 0.
    EXPECT_EQ(2, tvk_codec_settings_from_text("100", "4:4:4").mode);
    EXPECT_EQ(1, tvk_codec_settings_from_text("100", "4:2:0:4").mode);
    EXPECT_EQ(0, tvk_codec_settings_from_text("100", "auto").mode);

    // Through the configuration: the defaults, then an instance layer.
    tvk_codec_settings settings;
    Processing::ZAV::Config::config defaults(nullptr, true);
    // A configuration with no layer leaves factor 1.0 and mode auto. The JSON layer then
    // overwrites both fields.
    read_tvk_codec_settings(settings, defaults);
    EXPECT_FLOAT_EQ(1.0f, settings.quality_factor);
    EXPECT_EQ(0, settings.mode);
    Processing::ZAV::Config::config layer(R"({"zav": {"codec": {"tvk": {"quality": 250, "mode": "4:2:0"}}}})", true);
    read_tvk_codec_settings(settings, layer);
    EXPECT_FLOAT_EQ(2.5f, settings.quality_factor);
    EXPECT_EQ(1, settings.mode);
}

TEST(VideoCompressor, TargetBitRates) {
    struct row {
        const char* fourcc;
        int width, height;
        int64_t fps;
        int expected;
    };
    // Letter case of the FourCC does not matter, and UYVY, which is not coded, gets 0. A zero size
    // or zero fps still yields a fixed non-zero rate.
    const row rows[] = {
        {"H264", 1920, 1080, 60, 16000000},
        {"HEVC", 1920, 1080, 60, 11000000},
        {"TVK7", 640, 360, 30, 23437500},
        {"UYVY", 1920, 1080, 30, 0},
        {"TVK2", 1920, 1080, 30, 112500000},
        {"tvk2", 1920, 1080, 30, 112500000},
        {"TVK0", 0, 0, 30, 6250000},
        {"h264", 1920, 1080, 0, 2000000},
        // Beyond the last named point the table stays flat.
        {"TVK2", 16384, 16384, 240, 875000000},
    };
    for (const row& r : rows) {
        EXPECT_EQ(r.expected, tvk_target_bit_rate(r.width, r.height, r.fps, fourcc(r.fourcc)))
            << r.fourcc << " " << r.width << "x" << r.height << "@" << r.fps;
    }
    // Quality 500 at 8K60: 625,000,000 x 5 does not fit an int and is clamped.
    const tvk_codec_settings high = tvk_codec_settings_from_text("500", "auto");
    // 625,000,000 × 5 = 3,125,000,000, which exceeds INT_MAX (2,147,483,647), so the result is
    // clamped.
    const int rate = tvk_target_bit_rate(7680, 4320, 60, fourcc_TVK2);
    EXPECT_EQ(625000000, rate);
    EXPECT_EQ(INT_MAX, tvk_apply_quality(high, fourcc_TVK2, rate));
    EXPECT_EQ(rate, tvk_apply_quality(high, fourcc("H264"), rate));
    // Quality 25 gives factor 0.25, and 0.25 × 625,000,000 = 156,250,000.
    EXPECT_EQ(156250000, tvk_apply_quality(tvk_codec_settings_from_text("25", "auto"), fourcc_TVK0, rate));
    const tvk_picture_sizes sizes = tvk_sizes_for_rate(INT_MAX, 60, true);
    // The per-picture target is the rate divided by 8 bits × 60 pictures = 480. INT_MAX / 480 =
    // 4,473,924 bytes.
    EXPECT_EQ(INT_MAX / 480, sizes.target);
    EXPECT_GT(sizes.maximum, sizes.target);
}

TEST(VideoCompressor, FramesPerSecondAndSizes) {
    struct row {
        int n, d;
        int64_t fps;
    };
    const row rows[] = {{30000, 1001, 30}, {60000, 1001, 60}, {24000, 1001, 24}, {25, 1, 25},
                        {30, 0, 0},        {-30, 1, 0},       {1, 2, 1}};
    // Rates are rounded to the nearest whole number: 30000/1001 ≈ 29.97 gives 30, and 1/2 gives 1.
    // A zero denominator or a negative rate gives 0.
    for (const row& r : rows) EXPECT_EQ(r.fps, tvk_frames_per_second(r.n, r.d)) << r.n << "/" << r.d;

    // The worked example: TVK2 1080p at 30000/1001.
    video_compressor c;
    // The rate is 112,500,000 bits/s, and 112,500,000 / (8 × 30) = 468,750 bytes per picture. The
    // maximum is a third larger: 625,000.
    c.setup(picture_form_uyvy, false, 1920, 1080, 30000, 1001, 0, 2, fourcc_TVK2, nullptr);
    EXPECT_EQ(468750, c.sizes().target);
    EXPECT_EQ(625000, c.sizes().maximum);
    // A field halves both.
    c.setup(picture_form_uyvy, false, 1920, 540, 30000, 1001, 1, 2, fourcc_TVK2, nullptr);
    // Frame format 1 marks a field, so frame height is twice the 540 rows given.
    EXPECT_EQ(1080, c.frame_height());
    EXPECT_EQ(468750 / 2, c.sizes().target);
    EXPECT_EQ(625000 / 2, c.sizes().maximum);
    // A zero denominator: fps 0, no target, no maximum.
    c.setup(picture_form_uyvy, false, 64, 32, 30, 0, 0, 2, fourcc_TVK2, nullptr);
    // fps 0 still gets an encoder; only its size limits are 0.
    EXPECT_TRUE(c.has_encoder());
    EXPECT_EQ(0, c.sizes().target);
    EXPECT_EQ(0, c.sizes().maximum);
}

TEST(VideoCompressor, BufferSize) {
    EXPECT_EQ(((1920 + 16) * (1080 + 16) * 4 + 15) / 16 * 16, tvk_buffer_size(1920, 1080, false));
    EXPECT_EQ(((1920 + 16) * (1080 + 16) * 6 + 15) / 16 * 16, tvk_buffer_size(1920, 1080, true));
    EXPECT_EQ(0, tvk_buffer_size(2, 2, false) % 16);
    // 64-bit: the largest int sizes do not wrap.
    EXPECT_GT(tvk_buffer_size(INT_MAX, INT_MAX, true), int64_t{INT_MAX} * INT_MAX);
}

TEST(VideoCompressor, SetupReusesTheEncoderUntilSomethingThatShapesItChanges) {
    video_compressor c;
    EXPECT_FALSE(c.has_encoder());
    EXPECT_EQ(0, c.threads_owned());
    tvk_codec_settings settings = tvk_codec_settings_from_text("100", "auto");
    c.setup(picture_form_uyvy, false, 64, 32, 30, 1, 0, 2, fourcc_TVK2, &settings);
    ASSERT_TRUE(c.has_encoder());
    EXPECT_EQ(1u, c.encoders_created());
    // Each replacement must leave the same number of worker threads, neither more nor fewer.
    EXPECT_EQ(video_compressor::thread_count, c.threads_owned());
    const tvk_picture_sizes first = c.sizes();

    struct step {
        const char* name;
        int form;
        bool alpha;
        int width, height, frame_format, lowest_version;
        uint32_t fourcc;
        bool replaced;
    };
    const step steps[] = {
        {"same picture", 0, false, 64, 32, 0, 2, fourcc_TVK2, false},
        {"lowest version 3", 0, false, 64, 32, 0, 3, fourcc_TVK2, false},
        {"other rate only", 0, false, 64, 32, 0, 2, fourcc_TVK2, false},
        {"wider", 0, false, 96, 32, 0, 2, fourcc_TVK2, true},
        {"a field of the same frame height", 0, false, 96, 16, 1, 2, fourcc_TVK2, true},
        {"the other field", 0, false, 96, 16, 2, 2, fourcc_TVK2, false},
        {"progressive again", 0, false, 96, 32, 0, 2, fourcc_TVK2, true},
        {"4:2:0", 0, false, 96, 32, 0, 2, fourcc_TVK0, true},
        {"alpha", 0, true, 96, 32, 0, 2, fourcc_TVK7, true},
        {"16-bit", 8, true, 96, 32, 0, 2, fourcc_TVK7, true},
        {"a FourCC it cannot code", 8, true, 96, 32, 0, 2, fourcc("H264"), false},
    };
    uint64_t created = c.encoders_created();
    for (const step& s : steps) {
        // A new quality factor only shapes the next encoder.
        settings.quality_factor = 2.0f;
        c.setup(s.form, s.alpha, s.width, s.height, 30, 1, s.frame_format, s.lowest_version, s.fourcc, &settings);
        // Only width, the switch between field and progressive, FourCC, alpha and picture form
        // bring a new encoder. A FourCC the compressor cannot code keeps the old one.
        EXPECT_EQ(created + (s.replaced ? 1 : 0), c.encoders_created()) << s.name;
        created = c.encoders_created();
        EXPECT_EQ(video_compressor::thread_count, c.threads_owned()) << s.name;
        if (std::string(s.name) == "same picture") {
            // The factor of 2.0 set above is not in effect yet, because no new encoder was made.
            EXPECT_EQ(first.target, c.sizes().target) << "the factor waits for a replacement";
        }
        if (std::string(s.name) == "wider") {
            // The new encoder takes the factor of 2.0, so its target is above that of the first
            // encoder.
            const int rate = tvk_apply_quality(settings, fourcc_TVK2, tvk_target_bit_rate(96, 32, 30, fourcc_TVK2));
            EXPECT_EQ(tvk_sizes_for_rate(rate, 30, true).target, c.sizes().target);
            EXPECT_GT(c.sizes().target, first.target);
        }
    }
    // These values belong to the 16-bit TVK7 encoder kept through the refused H264 step.
    EXPECT_EQ(7, c.stream_type());
    EXPECT_EQ(16, c.source_class());

    // A reset request replaces the encoder once.
    c.request_reset();
    c.setup(8, true, 96, 32, 30, 1, 0, 2, fourcc_TVK7, &settings);
    EXPECT_EQ(created + 1, c.encoders_created());
    // The reset request is used up by the first setup; an identical second setup reuses the
    // encoder.
    c.setup(8, true, 96, 32, 30, 1, 0, 2, fourcc_TVK7, &settings);
    EXPECT_EQ(created + 1, c.encoders_created());
}

TEST(VideoCompressor, PermissionsChooseTheForm) {
    const uyvy_picture picture(64, 32);
    video_compressor c;
    c.setup(picture_form_uyvy, false, 64, 32, 30, 1, 0, 2, fourcc_TVK2, nullptr);
    // By default receivers allow both: the skip-block form.
    std::vector<uint8_t> coded = encode_packed(c, picture, false, 0);
    ASSERT_FALSE(coded.empty());
    EXPECT_TRUE(c.skip_block_in_use());
    EXPECT_TRUE(c.short_dc_in_use());
    EXPECT_TRUE(tvk_picture_is_skip_block(coded.data(), coded.size()));
    EXPECT_GE(psnr(decode_uyvy(coded, 2, 64, 32, true), picture.uyvy, 1, 2), 38.0);

    // set_permissions returns true only when it changes something.
    EXPECT_FALSE(c.set_permissions(true, true));  // nothing changed
    EXPECT_TRUE(c.set_permissions(false, false));
    // Until the reset the encoder keeps its form.
    c.setup(picture_form_uyvy, false, 64, 32, 30, 1, 0, 2, fourcc_TVK2, nullptr);
    EXPECT_TRUE(c.skip_block_in_use());
    c.request_reset();
    c.setup(picture_form_uyvy, false, 64, 32, 30, 1, 0, 2, fourcc_TVK2, nullptr);
    EXPECT_FALSE(c.skip_block_in_use());
    EXPECT_FALSE(c.short_dc_in_use());
    coded = encode_packed(c, picture, false, 0);
    ASSERT_FALSE(coded.empty());
    EXPECT_FALSE(tvk_picture_is_skip_block(coded.data(), coded.size()));
    EXPECT_FALSE(tvk_picture_has_short_dc(coded.data(), coded.size()));
    EXPECT_GE(psnr(decode_uyvy(coded, 2, 64, 32, true), picture.uyvy, 1, 2), 38.0);

    EXPECT_TRUE(c.set_permissions(true, false));
    // Asking for the same permissions again changes nothing.
    EXPECT_FALSE(c.set_permissions(true, false));
}

TEST(VideoCompressor, EncodeFormsRoundTrip) {
    const uyvy_picture frame(64, 32);
    // Field pictures in the plain form: each field decodes on its own.
    {
        video_compressor c;
        c.set_permissions(false, false);
        const uyvy_picture field(64, 16);
        // Frame formats 1 and 2 both code a 16-row field, which decodes on its own in a 32-row
        // frame.
        for (int frame_format : {1, 2}) {
            c.setup(picture_form_uyvy, false, 64, 16, 30, 1, frame_format, 2, fourcc_TVK2, nullptr);
            const std::vector<uint8_t> coded = encode_packed(c, field, false, frame_format);
            ASSERT_FALSE(coded.empty()) << frame_format;
            EXPECT_GE(psnr(decode_uyvy(coded, 2, 64, 16, false), field.uyvy, 1, 2), 38.0) << frame_format;
        }
    }
    // UYVY with alpha: the packed form with the alpha plane.
    {
        video_compressor c;
        c.setup(picture_form_uyvy, true, 64, 32, 30, 1, 0, 2, fourcc_TVK7, nullptr);
        // An alpha UYVY source gives class 17, and the 16-bit alpha form above gave 16.
        EXPECT_EQ(17, c.source_class());
        EXPECT_FALSE(encode_packed(c, frame, true, 0).empty());
        // The alpha class needs its plane; the planar call does not apply to a packed encoder.
        std::vector<uint8_t> out(static_cast<size_t>(tvk_buffer_size(64, 32, true)));
        // Without its alpha plane the packed call codes nothing.
        EXPECT_EQ(0u, c.encode_packed(frame.uyvy.data(), frame.stride(), nullptr, 0, 0, out.data(), out.size()));
        EXPECT_EQ(0u, c.encode_planar(frame.uyvy.data(), 128, frame.uyvy.data(), 128, frame.alpha.data(), 64, 0,
                                      out.data(), out.size()));
    }
    // 16-bit semi-planar with alpha.
    {
        const int w = 64, h = 32;
        std::vector<uint16_t> y(size_t(w) * h), uv(size_t(w) * h), a(size_t(w) * h);
        for (size_t i = 0; i < y.size(); ++i) {
            // Each 8-bit sample moves to the high byte, so decoding back to 8 bits can reproduce
            // the same luma.
            y[i] = static_cast<uint16_t>(frame.uyvy[2 * i + 1] << 8);
            uv[i] = static_cast<uint16_t>(frame.uyvy[2 * i] << 8);
            a[i] = static_cast<uint16_t>(frame.alpha[i] << 8);
        }
        video_compressor c;
        c.setup(picture_form_p216, true, w, h, 30, 1, 0, 2, fourcc_TVK7, nullptr);
        std::vector<uint8_t> out(static_cast<size_t>(tvk_buffer_size(w, h, true)));
        const auto* yb = reinterpret_cast<const uint8_t*>(y.data());
        const auto* uvb = reinterpret_cast<const uint8_t*>(uv.data());
        const auto* ab = reinterpret_cast<const uint8_t*>(a.data());
        // The Y and UV planes each hold width×height 16-bit samples, so each stride is 2·w bytes.
        const size_t n = c.encode_planar(yb, 2 * w, uvb, 2 * w, ab, 2 * w, 0, out.data(), out.size());
        ASSERT_GT(n, 0u);
        out.resize(n);
        // Decoder type 7 matches TVK7.
        EXPECT_GE(psnr(decode_uyvy(out, 7, w, h, true), frame.uyvy, 1, 2), 38.0);
        // Without its alpha plane a TVK7 planar encoder codes nothing; nor does the packed call.
        EXPECT_EQ(0u, c.encode_planar(yb, 2 * w, uvb, 2 * w, nullptr, 0, 0, out.data(), out.size()));
        EXPECT_EQ(0u, c.encode_packed(frame.uyvy.data(), frame.stride(), nullptr, 0, 0, out.data(), out.size()));
    }
    // A set-up the compressor refuses keeps the encoder but codes nothing until the next good one.
    {
        video_compressor c;
        std::vector<uint8_t> out(static_cast<size_t>(tvk_buffer_size(64, 32, false)));
        c.setup(picture_form_uyvy, false, 64, 32, 30, 1, 0, 2, fourcc_TVK2, nullptr);
        EXPECT_GT(c.encode_packed(frame.uyvy.data(), frame.stride(), nullptr, 0, 0, out.data(), out.size()), 0u);
        c.setup(picture_form_uyvy, false, 64, 32, 30, 1, 0, 2, fourcc("H264"), nullptr);
        EXPECT_TRUE(c.has_encoder());
        EXPECT_EQ(0u, c.encode_packed(frame.uyvy.data(), frame.stride(), nullptr, 0, 0, out.data(), out.size()));
        c.setup(picture_form_uyvy, false, 0, 32, 30, 1, 0, 2, fourcc_TVK2, nullptr);
        EXPECT_EQ(0u, c.encode_packed(frame.uyvy.data(), frame.stride(), nullptr, 0, 0, out.data(), out.size()));
        c.setup(picture_form_uyvy, false, 64, 32, 30, 1, 0, 2, fourcc_TVK2, nullptr);
        // Going back to the first set-up reuses the first encoder, even after the two refused
        // set-ups in between.
        EXPECT_EQ(1u, c.encoders_created());
        EXPECT_GT(c.encode_packed(frame.uyvy.data(), frame.stride(), nullptr, 0, 0, out.data(), out.size()), 0u);
    }
    // No encoder, or sizes the encoder refuses: nothing is coded.
    {
        video_compressor c;
        std::vector<uint8_t> out(4096);
        EXPECT_EQ(0u, c.encode_packed(frame.uyvy.data(), frame.stride(), nullptr, 0, 0, out.data(), out.size()));
        // A width of 63 leaves no encoder at all, unlike the refused set-ups above, which kept
        // one.
        c.setup(picture_form_uyvy, false, 63, 32, 30, 1, 0, 2, fourcc_TVK2, nullptr);
        EXPECT_FALSE(c.has_encoder());
        EXPECT_EQ(0u, c.encode_packed(frame.uyvy.data(), frame.stride(), nullptr, 0, 0, out.data(), out.size()));
    }
}

TEST(VideoCompressor, NeverWritesPastTheCapacity) {
    // The output ends at a protected page; small capacities must give 0 or a picture inside them.
    const uyvy_picture picture(64, 32);
    for (bool skip : {true, false}) {
        video_compressor c;
        c.set_permissions(skip, skip);
        c.setup(picture_form_uyvy, false, 64, 32, 30, 1, 0, 2, fourcc_TVK2, nullptr);
        for (size_t capacity : {size_t{1}, size_t{16}, size_t{200}, size_t{1000}}) {
            // The protected page lies just past capacity bytes, so any write beyond capacity
            // faults. outside_unchanged checks the bytes around the plane.
            zav::testing::guarded_plane out(static_cast<int64_t>(capacity), 1, static_cast<int>(capacity), 0, true);
            // A capacity of 1 or 16 cannot hold the picture, so the call must give 0 rather than a
            // partial write.
            const size_t n =
                c.encode_packed(picture.uyvy.data(), picture.stride(), nullptr, 0, 0, out.data(), capacity);
            EXPECT_LE(n, capacity) << capacity;
            EXPECT_TRUE(out.outside_unchanged()) << capacity;
        }
    }
}

}  // namespace

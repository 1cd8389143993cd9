/*
 * Tests the receiver's video state and the vertical row smoothing applied to interleaved frames. A
 * message from make_video_message goes through decode_packet, then next_picture until it declines.
 * Each frame is stamped with stamp_timestamp and later returned with free_frame to the test
 * owner's allocator. video_settings_for_colour_format turns a colour format into output settings.
 * These decide between decoding to a pixel format and passing compressed data through, and whether
 * separate fields are woven into one frame. Codec doubles decide which FourCCs decode; a stream
 * that no codec accepts yields placeholder pictures.
 */
#include "recv/receive_video.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "recv/smooth_rows.h"
#include "tests/recv/recv_test_support.h"

namespace zav::testing {
namespace {

using namespace zav::reference::recv;

// Picture bytes handed to the state for placeholder frames. The placeholder test checks that their
// first byte, 42, reaches the frame.
const uint8_t placeholder_bytes[] = {42, 0, 0, 0};

// Builds a receive_video_state from the settings of a colour format. decodable lists the FourCCs
// the codec doubles accept; the others find no codec.
struct video_fixture {
    explicit video_fixture(int32_t colour, std::vector<uint32_t> decodable = {fourcc_TVK2, fourcc_TVK7, fourcc_H264})
        : services(double_services(std::move(decodable))) {
        int32_t audio_level = 0;
        EXPECT_TRUE(video_settings_for_colour_format(colour, settings, audio_level));
        state = std::make_unique<receive_video_state>(owner.video_allocator(), settings, services,
                                                      std::span<const uint8_t>(placeholder_bytes));
    }
    // Builds the state from explicit output settings instead of a colour format, with the default
    // decodable codecs.
    video_fixture(const video_output_settings& s) : services(double_services()), settings(s) {
        state = std::make_unique<receive_video_state>(owner.video_allocator(), settings, services,
                                                      std::span<const uint8_t>(placeholder_bytes));
    }
    // Decodes one message; the frames it produced (empty for none).
    std::vector<ZAVlib_video_frame_v2_t> decode(const video_message_desc& desc) {
        packet_buffer* m = make_video_message(desc);
        std::vector<ZAVlib_video_frame_v2_t> out;
        ZAVlib_video_frame_v2_t f{};
        // The first picture comes from decode_packet, and the rest from next_picture until it
        // declines. Each picture is stamped before it is collected. The message is released only
        // after every picture has been taken.
        if (state->decode_packet(*m, f)) {
            do {
                state->stamp_timestamp(f);
                out.push_back(f);
                f = {};
            } while (state->next_picture(desc.fourcc, f));
        }
        m->release();
        return out;
    }
    void free(std::vector<ZAVlib_video_frame_v2_t>& frames) {
        for (auto& f : frames) state->free_frame(f, false);
        frames.clear();
    }

    test_owner owner;
    codec_services services;
    video_output_settings settings;
    std::unique_ptr<receive_video_state> state;
};

// Each row gives the input and the expected frame for 16 x 8 pictures. Expected strides are 64 for
// four-byte formats (16 * 4) and 32 for UYVY and the 16-bit planar codes. For compressed output
// the stride is the payload's size: 5 for the short payload, 48 for the H264 one.
TEST(ReceiveVideo, ColourFormatMatrix) {
    struct {
        int32_t colour;
        uint32_t fourcc;
        int32_t structure;
        int32_t stream;
        uint32_t out_fourcc;  // 0: no frame
        int32_t stride;       // for 16 x 8 pictures; compressed: the payload size
        int32_t field_mode;
    } const cases[] = {
        {0, fourcc_TVK2, 0, 1, fourcc_BGRX, 64, 1},
        {0, fourcc_TVK7, 0, 1, fourcc_BGRA, 64, 1},
        {1, fourcc_TVK2, 0, 1, fourcc_UYVY, 32, 1},
        {1, fourcc_TVK7, 0, 1, fourcc_BGRA, 64, 1},
        {2, fourcc_TVK2, 0, 1, fourcc_RGBX, 64, 1},
        {3, fourcc_TVK7, 0, 1, fourcc_RGBA, 64, 1},
        {100, fourcc_TVK7, 0, 1, fourcc_UYVA, 32, 1},
        {100, fourcc_TVK2, 1, 1, fourcc_UYVY, 32, 2},
        {100, fourcc_TVK2, 2, 1, fourcc_UYVY, 32, 3},
        {100, fourcc_TVK2, 3, 1, fourcc_UYVY, 32, 0},
        {101, fourcc_TVK2, 0, 1, fourcc_P216, 32, 1},
        {101, fourcc_TVK7, 0, 1, fourcc_PA16, 32, 1},
        {101, fourcc_H264, 0, 1, fourcc_UYVY, 32, 1},  // natural depth: decoded 8-bit stays 8-bit
        {300, fourcc_TVK2, 0, 1, fourcc_TVK2, 5, 1},
        {300, fourcc_TVK2, 0, 0, make_fourcc('t', 'v', 'k', '2'), 5, 1},
        {300, fourcc_TVK7, 1, 0, make_fourcc('t', 'v', 'k', '7'), 5, 2},
        {300, fourcc_H264, 0, 1, 0, 0, 0},
        {301, fourcc_TVK2, 0, 1, fourcc_TVK2, 5, 1},
        {301, fourcc_H264, 0, 1, fourcc_UYVY, 32, 1},
        {302, fourcc_H264, 0, 0, make_fourcc('h', '2', '6', '4'), 48, 1},
        {309, fourcc_TVK2, 0, 1, fourcc_TVK2, 5, 1},
        {309, fourcc_H264, 0, 1, fourcc_UYVY, 32, 1},
    };
    for (const auto& c : cases) {
        video_fixture fx(c.colour);
        video_message_desc desc;
        desc.fourcc = c.fourcc;
        desc.structure = c.structure;
        desc.stream = c.stream;
        // Gated compressed FourCCs get compressed_payload(true). The others get a 5-byte payload
        // whose first byte, 7, must start an uncompressed frame.
        desc.payload = is_gated_compressed(c.fourcc) ? compressed_payload(true) : std::vector<uint8_t>{7, 1, 2, 3, 4};
        desc.metadata = "<m/>";
        auto frames = fx.decode(desc);
        const std::string label = "colour " + std::to_string(c.colour) + " case fourcc " + std::to_string(c.fourcc);
        // An out_fourcc of 0 means the case must give no frame, as H264 does at colour 300.
        if (c.out_fourcc == 0) {
            EXPECT_TRUE(frames.empty()) << label;
            continue;
        }
        ASSERT_EQ(1u, frames.size()) << label;
        const auto& f = frames[0];
        EXPECT_EQ(c.out_fourcc, f.fourcc_code) << label;
        EXPECT_EQ(c.stride, f.stride_bytes) << label;
        EXPECT_EQ(c.field_mode, f.field_mode) << label;
        EXPECT_EQ(16, f.width) << label;
        EXPECT_EQ(8, f.height) << label;
        EXPECT_EQ(5, f.timecode) << label;
        EXPECT_EQ(1000, f.timestamp) << label;
        ASSERT_NE(nullptr, f.metadata) << label;
        EXPECT_STREQ("<m/>", f.metadata) << label;
        // Compressed outputs must carry the payload byte for byte.
        if (video_fourcc_is_compressed(c.out_fourcc)) {
            EXPECT_EQ(0, std::memcmp(f.data, desc.payload.data(), desc.payload.size())) << label;
        } else {
            EXPECT_EQ(desc.payload[0], f.data[0]) << label;
        }
        fx.free(frames);
    }
}

TEST(ReceiveVideo, FieldsAreWovenIntoFrames) {
    video_fixture fx(0);
    video_message_desc f0;
    f0.structure = picture_field_0;
    f0.payload = {10};
    f0.metadata = "<first/>";
    video_message_desc f1 = f0;
    f1.structure = picture_field_1;
    f1.payload = {50};
    f1.metadata = "<second/>";
    f1.timestamp = 1001;

    // A field 1 arriving with no held field 0 is dropped. Field 0 itself gives nothing, because it
    // is held until its partner arrives.
    EXPECT_TRUE(fx.decode(f1).empty()) << "a field 1 without its field 0";
    EXPECT_TRUE(fx.decode(f0).empty());
    auto frames = fx.decode(f1);
    ASSERT_EQ(1u, frames.size());
    const auto& f = frames[0];
    EXPECT_EQ(fourcc_BGRX, f.fourcc_code);
    EXPECT_EQ(16, f.height);
    EXPECT_EQ(ZAVlib_frame_format_type_interleaved, f.field_mode);
    EXPECT_STREQ("<first/>", f.metadata);
    for (int y = 0; y < 16; ++y) {
        const int expected = (y % 2 == 0) ? 10 + y / 2 : 50 + y / 2;
        EXPECT_EQ(expected, f.data[y * f.stride_bytes]) << "line " << y;
        EXPECT_EQ(expected, f.data[y * f.stride_bytes + 63]) << "line " << y;
    }
    fx.free(frames);
    // A field 0 followed by a progressive picture drops the held field.
    EXPECT_TRUE(fx.decode(f0).empty());
    frames = fx.decode(video_message_desc{});
    EXPECT_EQ(1u, frames.size());
    fx.free(frames);
    EXPECT_TRUE(fx.decode(f1).empty());
    EXPECT_EQ(0u, fx.owner.video_allocator().outstanding());
}

// With keep_fields false and a TVK7 stream, a lone field 0 comes out at once as an 8-line UYVA
// frame marked field_0, instead of being held for weaving.
TEST(ReceiveVideo, AlphaFieldsAreNeverWoven) {
    video_output_settings s;
    s.video_format = 0;
    s.video_format_alpha = 0;
    s.keep_fields = false;
    video_fixture fx(s);
    video_message_desc desc;
    desc.fourcc = fourcc_TVK7;
    desc.structure = picture_field_0;
    auto frames = fx.decode(desc);
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(fourcc_UYVA, frames[0].fourcc_code);
    EXPECT_EQ(8, frames[0].height);
    EXPECT_EQ(ZAVlib_frame_format_type_field_0, frames[0].field_mode);
    fx.free(frames);
}

// Only TVK2 decodes here, so each H264 message gives a 1920 x 1080 placeholder starting with byte
// 42. The field stream's 25/1 rate is reported as 50, once for each of two messages.
TEST(ReceiveVideo, PlaceholderWhileNoCodecAcceptsTheStream) {
    video_fixture fx(1, {fourcc_TVK2});
    video_message_desc h264;
    h264.fourcc = fourcc_H264;
    h264.payload = compressed_payload(true);
    h264.structure = picture_field_0;
    h264.rate_num = 25;
    h264.rate_den = 1;
    for (int i = 0; i < 2; ++i) {
        auto frames = fx.decode(h264);
        ASSERT_EQ(1u, frames.size());
        EXPECT_EQ(1920, frames[0].width);
        EXPECT_EQ(1080, frames[0].height);
        EXPECT_EQ(50, frames[0].rate_num) << "a field stream's rate doubles";
        EXPECT_EQ(placeholder_bytes[0], frames[0].data[0]);
        fx.free(frames);
    }
    // A change to a stream that decodes ends the placeholder.
    auto frames = fx.decode(video_message_desc{});
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(16, frames[0].width);
    fx.free(frames);
}

// A first payload of 0xEE gives no frame. The next good message still decodes at its own width of
// 16, not as the placeholder.
TEST(ReceiveVideo, ACorruptFirstFrameDoesNotStopLaterOnes) {
    video_fixture fx(1);
    video_message_desc bad;
    bad.payload = {0xEE};
    EXPECT_TRUE(fx.decode(bad).empty());
    auto frames = fx.decode(video_message_desc{});
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(16, frames[0].width) << "not the placeholder";
    fx.free(frames);
}

// Header values from the wire: zero or negative sizes and a width of 1 << 30 give no frame. A
// version 2 header decodes, but without metadata.
TEST(ReceiveVideo, HeadersFromOutside) {
    video_fixture fx(1);
    struct {
        const char* name;
        int32_t width, height;
        uint16_t version;
        bool frame;
    } const cases[] = {
        {"zero width", 0, 8, 6, false},
        {"negative height", 16, -8, 6, false},
        {"version 2", 16, 8, 2, true},
        {"huge width", 1 << 30, 8, 6, false},
    };
    for (const auto& c : cases) {
        video_message_desc desc;
        desc.width = c.width;
        desc.height = c.height;
        desc.version = c.version;
        auto frames = fx.decode(desc);
        EXPECT_EQ(c.frame, !frames.empty()) << c.name;
        if (!frames.empty()) {
            EXPECT_EQ(nullptr, frames[0].metadata) << c.name;
        }
        fx.free(frames);
    }
    // A first part shorter than the header, and a metadata text without its NUL.
    packet_buffer* m = packet_buffer::create(packet_kind_video, 6, 40, 1, 0);
    m->append_payload_copy("\x01", 1);
    ZAVlib_video_frame_v2_t f{};
    // A header part of one byte is too short to read, so decoding fails.
    EXPECT_FALSE(fx.state->decode_packet(*m, f));
    m->release();
    video_message_desc desc;
    desc.metadata = "<unterminated";
    m = make_video_message(desc);
    m->header_data()[m->header_size() - 1] = '!';  // overwrite the NUL
    // The text is still read, ending at the header's end, so the '!' that replaced the NUL becomes
    // its last character.
    ASSERT_TRUE(fx.state->decode_packet(*m, f));
    EXPECT_STREQ("<unterminated!", f.metadata);
    fx.state->free_frame(f, false);
    m->release();
}

// Two identical messages both carry 1000. The second frame is moved one frame period on, to 1000 +
// 333667 in 100 ns units, so that time stamps do not repeat.
TEST(ReceiveVideo, RepeatedTimestampsAdvanceByAFrame) {
    video_fixture fx(1);
    auto a = fx.decode(video_message_desc{});
    auto b = fx.decode(video_message_desc{});
    ASSERT_EQ(1u, a.size());
    ASSERT_EQ(1u, b.size());
    EXPECT_EQ(1000, a[0].timestamp);
    EXPECT_EQ(1000 + 333667, b[0].timestamp);
    fx.free(a);
    fx.free(b);
}

// With an allocator that refuses every buffer, neither a progressive picture nor a field gives a
// frame. This holds for colour formats 1, 0 and 300, on both the decoded and the passed-through
// paths.
TEST(ReceiveVideo, NoBufferNoFrame) {
    struct refusing {
        static bool allocate(void*, ZAVlib_video_frame_v2_t*) { return false; }
        static bool release(void*, ZAVlib_video_frame_v2_t*) { return true; }
    };
    for (int32_t colour : {1, 0, 300}) {
        video_fixture fx(colour);
        fx.owner.video_allocator().set(nullptr, &refusing::allocate, &refusing::release);
        video_message_desc desc;
        desc.metadata = "<m/>";
        EXPECT_TRUE(fx.decode(desc).empty()) << colour;
        desc.structure = picture_field_0;
        EXPECT_TRUE(fx.decode(desc).empty()) << colour;
    }
}

// Three rows of 0, 100 and 200 filtered 1-2-1 down each column, with the edge rows repeated. Row
// 0: (0 + 2 * 0 + 100) / 4 = 25. Row 1: (0 + 200 + 200) / 4 = 100. Row 2: (100 + 400 + 200) / 4 =
// 175.
TEST(SmoothRows, WorkedValues) {
    uint8_t rows[3][4];
    for (int y = 0; y < 3; ++y) std::memset(rows[y], 100 * y, 4);
    smooth_rows_121(&rows[0][0], 4, 4, 3);
    EXPECT_EQ(25, rows[0][0]);
    EXPECT_EQ(100, rows[1][3]);
    EXPECT_EQ(175, rows[2][2]);
}

// The SIMD and plain versions must give equal bytes over random data. Widths run from 1 to 64 (40
// under emulation), so every tail length after the vector steps is covered, with 1, 2, 3 and 7
// rows.
TEST(SmoothRows, SimdEqualsPlain) {
    std::mt19937 random(7);
    const int max_width = under_emulation() ? 40 : 64;
    for (int width = 1; width <= max_width; ++width) {
        for (int rows : {1, 2, 3, 7}) {
            // The stride is width * 2 + 5, which leaves an odd gap after each row. The 16-bit pass
            // passes stride * 2 because its buffer counts uint16_t elements.
            const int64_t stride = width * 2 + 5;
            std::vector<uint8_t> a(static_cast<size_t>(stride * rows));
            for (auto& v : a) v = static_cast<uint8_t>(random());
            std::vector<uint8_t> b = a;
            smooth_rows_121(a.data(), stride, width, rows);
            smooth_rows_121_plain(b.data(), stride, width, rows);
            ASSERT_EQ(a, b) << "8-bit width " << width << " rows " << rows;

            std::vector<uint16_t> c(static_cast<size_t>(stride * rows));
            for (auto& v : c) v = static_cast<uint16_t>(random());
            std::vector<uint16_t> d = c;
            smooth_rows_121_16(reinterpret_cast<uint8_t*>(c.data()), stride * 2, width, rows);
            smooth_rows_121_16_plain(reinterpret_cast<uint8_t*>(d.data()), stride * 2, width, rows);
            ASSERT_EQ(c, d) << "16-bit width " << width << " rows " << rows;
        }
    }
}

// For each layout, every plane's rows are set to 0, 100 and 200. After smooth_interleaved_frame,
// the first row must read 25, or 25 << 8 for 16-bit samples, and the frame must be marked
// progressive.
TEST(SmoothRows, InterleavedFramesOfEveryPlane) {
    test_owner owner;
    for (uint32_t code : {fourcc_UYVY, fourcc_UYVA, fourcc_BGRA, fourcc_P216, fourcc_PA16}) {
        ZAVlib_video_frame_v2_t f{};
        f.width = 8;
        f.height = 3;
        f.fourcc_code = code;
        f.field_mode = ZAVlib_frame_format_type_interleaved;
        ASSERT_TRUE(owner.video_allocator().allocate(&f));
        uint64_t total = 0;
        int64_t stride = 0;
        ASSERT_TRUE(video_buffer_layout(code, 8, 3, 0, stride, total));
        // Every plane: rows 0, 100, 200 (16-bit samples as 0, 100 << 8, 200 << 8).
        const bool deep = code == fourcc_P216 || code == fourcc_PA16;
        // plane_rows counts the rows of all planes together. With a height of 3, r % 3 gives each
        // plane its own 0, 100, 200 rows.
        const int64_t plane_rows = static_cast<int64_t>(total) / f.stride_bytes;
        for (int64_t r = 0; r < plane_rows; ++r) {
            const int v = 100 * static_cast<int>(r % 3);
            if (deep) {
                for (int x = 0; x < f.stride_bytes / 2; ++x)
                    reinterpret_cast<uint16_t*>(f.data + r * f.stride_bytes)[x] = static_cast<uint16_t>(v << 8);
            } else {
                std::memset(f.data + r * f.stride_bytes, v, static_cast<size_t>(f.stride_bytes));
            }
        }
        // UYVA's alpha plane begins at row 3 and has half the stride. The first 8 bytes of its
        // three rows are set to 0, 100 and 200, so the alpha check reads smoothed alpha values.
        if (code == fourcc_UYVA) {
            for (int r = 0; r < 3; ++r) std::memset(f.data + 3 * f.stride_bytes + r * (f.stride_bytes / 2), 100 * r, 8);
        }
        smooth_interleaved_frame(f);
        EXPECT_EQ(ZAVlib_frame_format_type_progressive, f.field_mode);
        if (deep) {
            // For the 16-bit layouts, the check reads the first sample of the last plane, which
            // begins three rows before the end.
            const auto* last_plane = reinterpret_cast<const uint16_t*>(f.data + (plane_rows - 3) * f.stride_bytes);
            EXPECT_EQ(25 << 8, last_plane[0]) << code;
        } else {
            EXPECT_EQ(25, f.data[0]) << code;
            if (code == fourcc_UYVA) {
                EXPECT_EQ(25, f.data[3 * f.stride_bytes]) << "alpha plane";
            }
        }
        owner.video_allocator().free(&f);
    }
}

}  // namespace
}  // namespace zav::testing

/*
 * Tests the gate that admits compressed frames and the locators that find a compressed packet's
 * data and extra bytes. The gate cases feed frames in order and check which ones pass. A
 * compressed stream must start at a key frame and follow its 16-bit sequence, wrap included, and
 * after a gap or a size change it must wait for a key frame, while Tervik and non-compressed
 * fourccs pass freely. The locator cases write header fields at fixed offsets and check that every
 * bad size yields no payload, no key frame and a sequence break, for video and AAC alike. A last
 * test pins the default format records.
 */
#include "codecs/compressed_packet_header.h"

#include <gtest/gtest.h>

#include "foundation/little_endian.h"
#include "tests/codecs/codec_test_support.h"

namespace zav::testing {
namespace {

using namespace Processing::ZAV::Codecs;

const uint32_t H264 = fourcc("H264");

// One frame offered to the gate and what it must answer.
struct gate_step {
    const char* fourcc;
    int xres;
    bool key;
    uint16_t sequence;
    // Whether accept must return true for this step.
    bool passes;
};

struct gate_case {
    const char* name;
    std::vector<gate_step> steps;
};

TEST(CompressedFrameGate, Sequences) {
    // In "new size needs a key" the refused 96-wide frame does not use up sequence 2, so the next
    // frame, again numbered 2 at the old width, still follows 1.
    const gate_case cases[] = {
        {"starts at a key frame",
         {{"H264", 64, false, 3, false},
          {"H264", 64, false, 4, false},
          {"H264", 64, true, 900, true},
          {"H264", 64, false, 901, true}}},
        {"wraps",
         {{"H264", 64, true, 65533, true},
          {"H264", 64, false, 65534, true},
          {"H264", 64, false, 65535, true},
          {"H264", 64, false, 0, true},
          {"H264", 64, false, 1, true}}},
        {"gap until key",
         {{"HEVC", 64, true, 7, true},
          {"HEVC", 64, false, 8, true},
          {"HEVC", 64, false, 10, false},
          {"HEVC", 64, false, 11, false},
          {"HEVC", 64, true, 12, true},
          {"HEVC", 64, false, 13, true}}},
        {"new size needs a key",
         {{"H264", 64, true, 1, true},
          {"H264", 96, false, 2, false},
          {"H264", 64, false, 2, true},
          {"H264", 96, true, 3, true}}},
        {"Tervik and uncompressed pass",
         {{"TVK2", 64, false, 0, true},
          {"TVK2", 64, false, 0, true},
          {"TVK4", 64, false, 0, true},
          {"TVK9", 64, false, 0, true},
          {"TVK3", 64, false, 0, true},
          {"P216", 64, false, 0, true},
          {"Q9Z!", 64, false, 0, true},
          {"Q9Z!", 64, false, 0, true}}},
        {"Tervik resets the count",
         {{"A264", 64, true, 50, true},
          {"TVK0", 64, false, 0, true},
          {"A264", 64, false, 1, false},
          {"A264", 64, true, 9, true}}},
    };
    for (const gate_case& c : cases) {
        // A fresh gate per case, so no case sees state left by another.
        compressed_frame_gate gate;
        int i = 0;
        for (const gate_step& s : c.steps) {
            const uint32_t f = fourcc(*reinterpret_cast<const char(*)[5]>(s.fourcc));
            // Compressed fourccs get a real header around 8 data bytes; the others get 100 raw
            // bytes with no header to read.
            const bytes payload =
                is_compressed_video_fourcc(f) ? compressed_frame(f, s.key, s.sequence, bytes(8, 1)) : bytes(100, 7);
            const codec_video_format fmt = video_format(f, s.xres, 32);
            EXPECT_EQ(s.passes, gate.accept(fmt, payload.data(), static_cast<int64_t>(payload.size())))
                << c.name << ", step " << i;
            ++i;
        }
    }
    // A refused change leaves the adopted format alone.
    compressed_frame_gate gate;
    const bytes key = compressed_frame(H264, true, 1, bytes(8, 1));
    ASSERT_TRUE(gate.accept(video_format(H264, 64, 32), key.data(), static_cast<int64_t>(key.size())));
    const bytes other = compressed_frame(H264, false, 2, bytes(8, 1));
    EXPECT_FALSE(gate.accept(video_format(H264, 96, 32), other.data(), static_cast<int64_t>(other.size())));
    // The gate still holds the 64-wide format, since the 96-wide non-key frame was refused.
    EXPECT_EQ(64, gate.last_format().xres);
}

// Header sizes and counts a peer may send, against the sizes the frame really has.
TEST(CompressedPacketHeader, LocatorsCheckEverySize) {
    struct header_case {
        const char* name;
        int64_t count;  // bytes handed over (the frame is built with enough bytes, then cut)
        int32_t header_size;
        uint32_t data_size;
        uint32_t extra_size;
        // Whether the locators must find the data and extra; when false they must report nothing.
        bool usable;
    };
    // 44 is the smallest header accepted, and a longer one is allowed; a header_size below 44,
    // negative or past the bytes handed over is refused. In the wrap case 0xFFFFFFF0 + 0x20
    // truncates to 0x10 in 32 bits, yet the frame must still be refused.
    const header_case cases[] = {
        {"plain", 44 + 1000 + 20, 44, 1000, 20, true},
        {"no extra", 44 + 10, 44, 10, 0, true},
        {"longer header", 60 + 10, 60, 10, 0, true},
        {"count below 44", 43, 44, 0, 0, false},
        {"header size 0", 44 + 10, 0, 10, 0, false},
        {"header size 43", 44 + 10, 43, 10, 0, false},
        {"header size negative", 44 + 10, -44, 10, 0, false},
        {"header size huge", 44 + 10, INT32_MAX, 10, 0, false},
        {"data past the end", 44 + 10, 44, 11, 0, false},
        {"extra past the end", 44 + 10 + 5, 44, 10, 6, false},
        {"sizes wrap in 32 bits", 44 + 10, 44, 0xFFFFFFF0u, 0x20, false},
    };
    for (const header_case& c : cases) {
        // At least 44 bytes are allocated so every header field can be written even when count is
        // 43; only count bytes are offered to the code under test.
        bytes payload(static_cast<size_t>(std::max<int64_t>(c.count, 44)), 0);
        // Fields sit at fixed offsets: header size at 0, codec at 4, the word at 32 set to 1, data
        // size at 36 and extra size at 40; every other byte stays 0.
        zav_le::store32(payload.data(), static_cast<uint32_t>(c.header_size));
        zav_le::store32(payload.data() + 4, H264);
        zav_le::store32(payload.data() + 32, 1);
        zav_le::store32(payload.data() + 36, c.data_size);
        zav_le::store32(payload.data() + 40, c.extra_size);
        const codec_video_format f = video_format(H264, 64, 32);
        const located_bytes data = compressed_video_payload(f, payload.data(), c.count);
        const located_bytes extra = compressed_video_extra_data(f, payload.data(), c.count);
        // Previous sequence number for the break check, which may update it.
        uint16_t last = 5;
        if (c.usable) {
            EXPECT_EQ(payload.data() + c.header_size, data.data) << c.name;
            EXPECT_EQ(c.data_size, data.size) << c.name;
            EXPECT_EQ(payload.data() + c.header_size + c.data_size, extra.data) << c.name;
            EXPECT_EQ(c.extra_size, extra.size) << c.name;
            EXPECT_TRUE(is_key_frame(f, payload.data(), c.count)) << c.name;
            // No break is expected with last at 5, since the usable frames are key frames, as
            // checked just above.
            EXPECT_FALSE(is_sequence_break(last, f, payload.data(), c.count)) << c.name;
        } else {
            EXPECT_EQ(nullptr, data.data) << c.name;
            EXPECT_EQ(0u, data.size) << c.name;
            EXPECT_EQ(nullptr, extra.data) << c.name;
            EXPECT_FALSE(is_key_frame(f, payload.data(), c.count)) << c.name;
            EXPECT_TRUE(is_sequence_break(last, f, payload.data(), c.count)) << c.name;
            // A refused frame leaves last as it was.
            EXPECT_EQ(5, last) << c.name;
        }
        // The AAC locators read the same header.
        codec_audio_format a = default_audio_format();
        a.FourCC = aac_fourcc;
        // AAC packets are read through the same header, so they must agree with the video results
        // in every case.
        EXPECT_EQ(data.data, compressed_audio_payload(a, payload.data(), c.count).data) << c.name;
        EXPECT_EQ(extra.size, compressed_audio_extra_data(a, payload.data(), c.count).size) << c.name;
    }
    // Whole-buffer kinds and others.
    bytes tervik(1000, 3);
    // Tervik frames carry no header: the whole buffer is the payload and there is no extra data.
    const located_bytes whole = compressed_video_payload(video_format(fourcc("TVK2"), 64, 32), tervik.data(), 1000);
    EXPECT_EQ(tervik.data(), whole.data);
    EXPECT_EQ(1000u, whole.size);
    EXPECT_EQ(nullptr, compressed_video_extra_data(video_format(fourcc("TVK2"), 64, 32), tervik.data(), 1000).data);
    // UYVY is not compressed, so no payload is located.
    EXPECT_EQ(nullptr, compressed_video_payload(video_format(fourcc("UYVY"), 64, 32), tervik.data(), 1000).data);
    codec_audio_format opus = default_audio_format();
    opus.FourCC = fourcc("Opus");
    // Opus is also taken whole, header or not.
    EXPECT_EQ(1000u, compressed_audio_payload(opus, tervik.data(), 1000).size);
}

TEST(CodecFormats, Defaults) {
    const codec_video_format v = default_video_format();
    // The video default is UYVY at 30000/1001 frames per second, full quality, with no resolution
    // and no metadata pointer set.
    EXPECT_EQ(80u, v.size);
    EXPECT_EQ(fourcc("UYVY"), v.FourCC);
    EXPECT_EQ(30000, v.frame_rate_N);
    EXPECT_EQ(1001, v.frame_rate_D);
    EXPECT_EQ(1u, v.full_quality);
    EXPECT_EQ(0, v.xres);
    EXPECT_EQ(nullptr, v.p_metadata);
    const codec_audio_format a = default_audio_format();
    EXPECT_EQ(48u, a.size);
    EXPECT_EQ(fourcc("FLTp"), a.FourCC);
    EXPECT_EQ(2, a.no_channels);
    EXPECT_EQ(48000, a.sample_rate);
}

}  // namespace
}  // namespace zav::testing

// The sender's audio, metadata and tally entry points: what each builds, and what a receiver gets.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "foundation/little_endian.h"
#include "foundation/packet_header.h"
#include "send/sender.h"
#include "send/video_compressor.h"
#include "tests/send/sender_fakes.h"
#include "tests/send/sender_media.h"

namespace zav::testing {
namespace {

using namespace std::chrono_literals;
using zav::reference::send::make_fourcc;
using zav::reference::send::send_audio_frame;

// Builds a planar float frame over the caller's vector without copying it, so the vector must
// outlive every use of the frame. The channel stride is per_channel × 4 bytes, so channels lie
// back to back: with 4 samples per channel, channel 1 starts 16 bytes in. Rate, timecode and
// timestamp are fixed so the header checks can compare against 48000, 5000 and 6000.
send_audio_frame planar(const std::vector<float>& samples, int channels, int per_channel) {
    send_audio_frame a;
    a.data = samples.data();
    a.stride_or_size = per_channel * 4;
    a.samples = per_channel;
    a.channels = channels;
    a.sample_rate = 48000;
    a.timecode = 5000;
    a.timestamp = 6000;
    return a;
}

// Joins every part of a built message into one byte vector, so a payload compares whole however
// the message splits it.
std::vector<uint8_t> payload_of(const packet_buffer* m) {
    std::vector<uint8_t> out;
    for (uint32_t i = 0; i < m->part_count(); ++i)
        out.insert(out.end(), m->part_data(i), m->part_data(i) + m->part_size(i));
    return out;
}

// Peaks as floats, then 16-bit values.
std::vector<uint8_t> fowt(const std::vector<float>& peaks, const std::vector<int16_t>& values) {
    // Lays out the expected native payload: 4 bytes per peak, then 2 per value, in host byte
    // order. fowt({1.0f, 0.0f}, {16384, -32766, 8192, 0}) comes to 8 + 8 = 16 bytes.
    std::vector<uint8_t> out(peaks.size() * 4 + values.size() * 2);
    std::memcpy(out.data(), peaks.data(), peaks.size() * 4);
    // The check keeps memcpy away from an empty vector's data pointer, as in the silent row.
    if (!values.empty()) std::memcpy(out.data() + peaks.size() * 4, values.data(), values.size() * 2);
    return out;
}

TEST(SenderAudio, NativeAudioPayloads) {
    auto c = make_sender("{}");
    ASSERT_NE(c->s, nullptr);
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct row {
        const char* name;
        std::vector<float> samples;  // channel after channel, 4 per channel
        int channels;
        std::vector<uint8_t> expected;
    };
    // The rows expect one peak per channel, then each sample divided by its channel's peak and
    // scaled to 16 bits, interleaved sample by sample. A channel whose peak is 0 adds no values.
    // In the last row channel 1 has peak 0.5, so -0.5 gives -32766 and 0.25 gives 16384, each
    // placed after channel 0's value for the same sample.
    const std::vector<row> rows = {
        {"the edge vector", {0.5f, -1.0f, 0.25f, 0.0f, 0, 0, 0, 0}, 2, fowt({1.0f, 0.0f}, {16384, -32766, 8192, 0})},
        {"a -0.0 channel is silent", {-0.0f, -0.0f, -0.0f, -0.0f}, 1, fowt({0.0f}, {})},
        {"NaN counts as 0, inf as the finite peak", {nan, inf, -inf, 0.5f}, 1, fowt({0.5f}, {0, 32767, -32766, 32767})},
        {"two channels interleave",
         {1.0f, 0.5f, 0, 0, -0.5f, 0.25f, 0, 0},
         2,
         fowt({1.0f, 0.5f}, {32767, -32766, 16384, 16384, 0, 0, 0, 0})},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Every row uses 4 samples per channel and the metadata "<a/>", which the header read must
        // return unchanged.
        packet_buffer* m = c->s->make_audio_message(planar(r.samples, r.channels, 4), "<a/>");
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(payload_of(m), r.expected);
        audio_first_part f;
        ASSERT_TRUE(read_audio_first_part(m->header_data(), m->header_size(), audio_version_current, f));
        EXPECT_EQ(f.fourcc, make_fourcc('f', 'o', 'w', 't'));
        EXPECT_EQ(f.samples, 4);
        EXPECT_EQ(f.channels, r.channels);
        EXPECT_EQ(f.sample_rate, 48000);
        EXPECT_EQ(f.timecode, 5000);
        EXPECT_EQ(f.timestamp, 6000);
        EXPECT_EQ(f.metadata, "<a/>");
        // flag1 is 0 for native audio, while the compressed test expects 1. rate_pair carries the
        // sample count and the rate.
        EXPECT_EQ(m->flag1(), 0);
        EXPECT_EQ(m->flag2(), 1);
        EXPECT_EQ(m->rate_pair().first, 4u);
        EXPECT_EQ(m->rate_pair().second, 48000u);
        m->release();
    }
    // Refused input: nothing is built.
    std::vector<float> four(4, 0.5f);
    send_audio_frame bad = planar(four, 1, 4);
    bad.channels = 0;
    EXPECT_EQ(c->s->make_audio_message(bad, nullptr), nullptr);
    bad = planar(four, 2, 4);
    bad.stride_or_size = 8;  // channel stride below samples x 4
    EXPECT_EQ(c->s->make_audio_message(bad, nullptr), nullptr);
    bad = planar(four, 1, 4);
    bad.samples = -1;
    EXPECT_EQ(c->s->make_audio_message(bad, nullptr), nullptr);
    bad.data = nullptr;
    EXPECT_EQ(c->s->make_audio_message(bad, nullptr), nullptr);
    // Metadata that is not XML is left out of the header.
    packet_buffer* m = c->s->make_audio_message(planar(four, 1, 4), "not <xml");
    ASSERT_NE(m, nullptr);
    // The malformed text is not written into the header, which the test checks by its size of 33
    // bytes.
    EXPECT_EQ(m->header_size(), 33u);
    m->release();
}

TEST(SenderAudio, CompressedAudioIsReferencedOnlyWithAKeepAlive) {
    auto c = make_sender("{}");
    ASSERT_NE(c->s, nullptr);
    const uint32_t opus = make_fourcc('O', 'p', 'u', 's');
    std::vector<uint8_t> data = {42};
    send_audio_frame a;
    a.data = data.data();
    a.stride_or_size = 1;
    a.samples = 960;
    a.channels = 2;
    a.sample_rate = 48000;
    std::atomic<int> released{0};
    packet_buffer* m = c->s->make_compressed_audio_message(
        opus, a, std::shared_ptr<void>(data.data(), [&](void*) { ++released; }), nullptr);
    ASSERT_NE(m, nullptr);
    // With a keep-alive the message points at the caller's bytes instead of copying them.
    EXPECT_EQ(m->part_data(0), data.data());
    EXPECT_EQ(m->flag1(), 1);
    EXPECT_EQ(released, 0);
    m->release();
    // The deleter has run once the message is released, so the message held the last reference.
    EXPECT_EQ(released, 1);
    // Without a keep-alive the bytes are copied: the part pointer differs but the payload matches.
    m = c->s->make_compressed_audio_message(opus, a, nullptr, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_NE(m->part_data(0), data.data());
    EXPECT_EQ(payload_of(m), data);
    m->release();
    // A compressed size of 0 or below builds nothing.
    for (int32_t size : {0, -1}) {
        a.stride_or_size = size;
        EXPECT_EQ(c->s->make_compressed_audio_message(opus, a, nullptr, nullptr), nullptr);
    }
}

TEST(SenderMetadata, FlagsAndLimits) {
    auto c = make_sender("{}");
    ASSERT_NE(c->s, nullptr);
    // Text starting "<zav_custom" expects flag0 0, and the other text here expects 1.
    for (const auto& [text, flag] :
         std::vector<std::pair<std::string, int>>{{"<zav_custom a=\"1\"/>", 0}, {"<mine/>", 1}}) {
        // The length passed excludes the terminator, yet the payload carries the text with a
        // trailing NUL. The header's first 8 bytes hold the timecode 77, little-endian.
        packet_buffer* m = c->s->make_metadata_message(text.c_str(), text.size(), 77);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->flag0(), flag) << text;
        EXPECT_EQ(zav_le::load64(m->header_data()), 77u);
        const std::vector<uint8_t> p = payload_of(m);
        EXPECT_EQ(std::string(p.begin(), p.end()), text + '\0');
        m->release();
    }
}

// A receiver that takes metadata gets the frames in order, except what is dropped; a text beginning
// "<zav_capabilities " becomes the sender's capabilities instead, which later receivers get too; the
// application's tally reaches the owner once per change.
TEST(SenderMetadata, WhatAReceiverGets) {
    auto c = make_sender("{}");
    ASSERT_NE(c->s, nullptr);
    test_receiver rx;
    ASSERT_TRUE(rx.connect(static_cast<uint16_t>(c->s->port())));
    ASSERT_TRUE(rx.send_opening(true, true));
    // Waits until the owner reports one connection, then until the third entry of the last
    // receiver report, the audio count, reaches 1, before anything is sent.
    ASSERT_TRUE(c->owner.wait([&] { return !c->owner.counts.empty() && c->owner.counts.back() == 1; }, scaled(10s)));
    ASSERT_TRUE(
        c->owner.wait([&] { return !c->owner.receivers.empty() && c->owner.receivers.back()[2] == 1; }, scaled(10s)));
    // Messages from before this index are ignored by the waits and checks below.
    const size_t before = rx.message_count();
    // The malformed text and the null pointer must produce no metadata message. The capabilities
    // text is sent between the two texts that must arrive.
    c->s->send_metadata("not xml <", 1);
    c->s->send_metadata(nullptr, 1);
    c->s->send_metadata("<first/>", 2);
    c->s->send_metadata("<zav_capabilities web_control=\"http://x/\"/>", 3);
    c->s->send_metadata("<zav_second/>", 4);
    std::vector<float> samples = {0.5f, -1.0f, 0.25f, 0.0f};
    c->s->send_audio(planar(samples, 1, 4), nullptr);
    ASSERT_GE(wait_for_kind(rx, packet_kind_audio, before, scaled(10s)), 0);
    // The last metadata text is waited for so the scan below sees the whole batch, relying on
    // in-order delivery.
    ASSERT_GE(rx.wait_for_text("<zav_second/>", scaled(10s), before), 0);
    std::vector<std::string> texts;
    const std::vector<received_message> all = rx.messages();
    for (size_t i = before; i < all.size(); ++i) {
        const auto& m = all[i];
        // Only the two plain texts are collected; the capabilities text is checked through a later
        // receiver instead.
        if (m.header.kind == packet_kind_metadata && (m.text() == "<first/>" || m.text() == "<zav_second/>")) {
            texts.push_back(m.text());
        }
        if (m.header.kind == packet_kind_metadata) {
            EXPECT_EQ(m.text().find("not xml"), std::string::npos);
        }
        if (m.header.kind == packet_kind_audio) {
            // The one-channel frame gives the same bytes as channel 0 of the edge-vector row.
            EXPECT_EQ(m.payload, fowt({1.0f}, {16384, -32766, 8192, 0}));
        }
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"<first/>", "<zav_second/>"}));

    test_receiver later;
    ASSERT_TRUE(later.connect(static_cast<uint16_t>(c->s->port())));
    ASSERT_TRUE(later.send_opening(true, true));
    // No start index is given, because the capabilities message may be among the first this
    // receiver gets.
    EXPECT_GE(later.wait_for_text("<zav_capabilities", scaled(10s)), 0);

    c->s->set_tally_state(true, false);
    // The repeated state must reach the owner only once, so only two entries appear.
    c->s->set_tally_state(true, false);
    c->s->set_tally_state(false, true);
    ASSERT_TRUE(c->owner.wait([&] { return c->owner.tally.size() >= 2; }, scaled(10s)));
    // Reads under the same mutex the recording callbacks take.
    std::lock_guard<std::mutex> lock(c->owner.mutex);
    EXPECT_EQ(c->owner.tally, (std::vector<std::pair<bool, bool>>{{true, false}, {false, true}}));
}

}  // namespace
}  // namespace zav::testing

/*
 * Tests the receiver's audio state. A message built by make_audio_message goes through
 * decode_packet, which either decodes it to planar float (FLTp) or hands the compressed payload
 * over unchanged. Which one happens depends on the level that video_settings_for_colour_format
 * derives from a colour format, and on the message's FourCC. stamp_timestamp then sets the frame's
 * time, and free_frame returns its buffer to the test owner's allocator, whose outstanding() count
 * must end at zero. Codec doubles stand in for decoders, except in the framework test, which
 * compares the receiver against a direct audio_codec_holder.
 */
#include "recv/receive_audio.h"

#include <gtest/gtest.h>

#include "codecs/audio_codec_holder.h"
#include "codecs/ffmpeg_loader.h"
#include "foundation/clock.h"
#include "recv/receive_video.h"
#include "tests/codecs/audio_test_support.h"
#include "tests/recv/recv_test_support.h"

namespace zav::testing {
namespace {

using namespace zav::reference::recv;

// Builds one receive_audio_state for a colour format. The audio level comes from the same settings
// lookup the video side uses. The allocator is the test owner's, so an unfreed frame shows in
// outstanding().
struct audio_fixture {
    explicit audio_fixture(int32_t colour, codec_services with = double_services()) : services(std::move(with)) {
        video_output_settings v;
        int32_t level = 0;
        EXPECT_TRUE(video_settings_for_colour_format(colour, v, level));
        state = std::make_unique<receive_audio_state>(owner.audio_allocator(), level, services);
    }
    // Zeroes f, decodes one message into it and releases the message straight after decoding. The
    // time stamp is set only on a produced frame.
    bool decode(const audio_message_desc& desc, ZAVlib_audio_frame_v3_t& f) {
        packet_buffer* m = make_audio_message(desc);
        f = {};
        const bool produced = state->decode_packet(*m, f);
        m->release();
        if (produced) state->stamp_timestamp(f);
        return produced;
    }
    test_owner owner;
    codec_services services;
    std::unique_ptr<receive_audio_state> state;
};

// Each case pairs a colour format and an input FourCC with the expected output code: FLTp where
// that level decodes the FourCC, otherwise the input code itself, handed over.
TEST(ReceiveAudio, ByLevelAndFourCC) {
    struct {
        int32_t colour;
        uint32_t fourcc;
        uint32_t out;
    } const cases[] = {
        {0, fourcc_fowt, fourcc_FLTp},   {0, fourcc_Opus, fourcc_FLTp},   {0, fourcc_AAC, fourcc_FLTp},
        {304, fourcc_Opus, fourcc_FLTp}, {304, fourcc_AAC, fourcc_AAC},   {308, fourcc_Opus, fourcc_Opus},
        {308, fourcc_AAC, fourcc_AAC},   {308, fourcc_fowt, fourcc_FLTp},
    };
    for (const auto& c : cases) {
        audio_fixture fx(c.colour);
        audio_message_desc desc;
        desc.fourcc = c.fourcc;
        desc.metadata = "<a/>";
        ZAVlib_audio_frame_v3_t f{};
        ASSERT_TRUE(fx.decode(desc, f)) << c.colour << " " << c.fourcc;
        EXPECT_EQ(c.out, f.fourcc_code);
        EXPECT_EQ(4, f.samples);
        EXPECT_EQ(2, f.channels);
        EXPECT_STREQ("<a/>", f.metadata);
        EXPECT_EQ(2000, f.timestamp);
        // Decoded frames are planar, so channel 1 begins one stride (32 bytes) in, and its sample
        // 3 must hold 3.0.
        if (c.out == fourcc_FLTp) {
            EXPECT_EQ(32, f.stride_bytes);
            EXPECT_EQ(3.0f, reinterpret_cast<const float*>(f.data + 32)[3]);
        } else {
            // A handed-over frame carries the payload as is, so stride_bytes is the payload's
            // size, 3, and byte 2 is the payload's.
            EXPECT_EQ(3, f.stride_bytes);
            EXPECT_EQ(9, f.data[2]);
        }
        // Each frame must be freed before the allocator's count can return to zero.
        fx.state->free_frame(f, false);
        EXPECT_EQ(0u, fx.owner.audio_allocator().outstanding());
    }
}

// "fowt", Opus from libopus and the AAC fixture (when FFmpeg loads) through the codec framework's holder,
// decoded or handed over by level: decoded samples equal the holder's own, handed-over bytes the payload.
TEST(ReceiveAudio, ByLevelThroughTheCodecFramework) {
    namespace codecs = Processing::ZAV::Codecs;
    const codecs::details::ffmpeg_dynamic_loading load;
    struct stream {
        uint32_t fourcc;
        int32_t samples, channels, rate;
        std::vector<bytes> payloads;
    };
    std::vector<stream> streams;
    {
        std::vector<std::vector<float>> planar(2, std::vector<float>(480));
        // Both channels carry the same sine, except that sample 7 of channel 1 is set to -0.75, so
        // swapped or misplaced channels fail the comparison.
        for (size_t i = 0; i < 480; ++i) planar[0][i] = planar[1][i] = 0.5f * std::sin(0.01f * float(i));
        planar[1][7] = -0.75f;
        streams.push_back({fourcc_fowt, 480, 2, 48000, {pack_fowt(planar), pack_fowt(planar)}});
    }
    streams.push_back({fourcc_Opus, 960, 2, 48000, opus_packets(2, 3)});
    // The AAC stream is added only when FFmpeg is available, and it uses at most the clip's first
    // four frames.
    if (codecs::details::ffmpeg_available()) {
        const aac_clip clip = read_aac_clip();
        stream aac{fourcc_AAC, 1024, clip.channels, clip.sample_rate, {}};
        for (size_t i = 0; i < 4 && i < clip.frames.size(); ++i)
            aac.payloads.push_back(
                compressed_frame(codecs::aac_fourcc, true, uint16_t(i), clip.frames[i], clip.config));
        streams.push_back(aac);
    }
    for (int32_t colour : {0, 304, 308}) {
        for (const stream& st : streams) {
            ASSERT_FALSE(st.payloads.empty());
            const std::string label = "colour " + std::to_string(colour) + " fourcc " + std::to_string(st.fourcc);
            // The cases that hand the payload over are AAC at 304 and 308, and Opus at 308 only.
            // Every other combination is decoded.
            const bool passed =
                (st.fourcc == fourcc_AAC && colour >= 304) || (st.fourcc == fourcc_Opus && colour == 308);
            // An empty codec_services{} is used instead of the doubles, so the receiver decodes
            // through the real codec framework. direct decodes the same packets on its own, for
            // comparison.
            audio_fixture fx(colour, codec_services{});
            codecs::audio_codec_holder direct(4);
            size_t frames = 0;
            for (size_t i = 0; i < st.payloads.size(); ++i) {
                audio_message_desc desc;
                desc.fourcc = st.fourcc;
                desc.samples = st.samples;
                desc.channels = st.channels;
                desc.rate = st.rate;
                desc.payload = st.payloads[i];
                // Time stamps 1000, 2000, ... let each frame be matched to its message.
                desc.timestamp = 1000 * static_cast<int64_t>(i + 1);
                packet_buffer* m = make_audio_message(desc);
                ZAVlib_audio_frame_v3_t f{};
                bool produced = fx.state->decode_packet(*m, f);
                m->release();
                // A handed-over message gives exactly one frame, whose stride and bytes equal the
                // payload.
                if (passed) {
                    ASSERT_TRUE(produced) << label;
                    EXPECT_EQ(st.fourcc, f.fourcc_code) << label;
                    ASSERT_EQ(static_cast<int32_t>(st.payloads[i].size()), f.stride_bytes) << label;
                    EXPECT_EQ(0, std::memcmp(f.data, st.payloads[i].data(), st.payloads[i].size())) << label;
                    fx.state->free_frame(f, false);
                    ++frames;
                    continue;
                }
                bytes p = st.payloads[i];
                codecs::codec_audio_format out = codecs::default_audio_format();
                const bool accepted = direct.process(out, audio_format(st.fourcc, st.samples, st.channels, st.rate),
                                                     p.data(), static_cast<int64_t>(p.size()));
                // One message can yield several frames. next_frame drains the rest, and each is
                // compared with the holder's output for that packet.
                while (produced) {
                    ASSERT_TRUE(accepted) << label;
                    ASSERT_GT(out.no_samples, 0) << label;
                    EXPECT_EQ(fourcc_FLTp, f.fourcc_code) << label;
                    EXPECT_EQ(out.no_samples, f.samples) << label;
                    EXPECT_EQ(out.no_channels, f.channels) << label;
                    EXPECT_EQ(out.sample_rate, f.rate_hz) << label;
                    // The time stamps of AAC frames are not compared with the message's.
                    if (st.fourcc != fourcc_AAC) {
                        EXPECT_EQ(desc.timestamp, f.timestamp) << label;
                    }
                    EXPECT_EQ(7, f.timecode) << label;
                    // The reference buffer holds one stride per channel. Only samples * 4 bytes of
                    // each plane are compared, so padding past the samples is ignored.
                    std::vector<uint8_t> expected(static_cast<size_t>(f.stride_bytes) * f.channels);
                    codecs::codec_audio_format request = out;
                    request.FourCC = fourcc_FLTp;
                    ASSERT_TRUE(direct.get_planar_float(out, request, expected.data(), f.stride_bytes)) << label;
                    for (int c = 0; c < f.channels; ++c)
                        EXPECT_EQ(0, std::memcmp(f.data + int64_t{c} * f.stride_bytes,
                                                 expected.data() + int64_t{c} * f.stride_bytes, size_t(f.samples) * 4))
                            << label << " channel " << c;
                    fx.state->free_frame(f, false);
                    ++frames;
                    f = {};
                    produced = fx.state->next_frame(f);
                }
                EXPECT_TRUE(!accepted || out.no_samples <= 0) << label;
            }
            EXPECT_GT(frames, 0u) << label;
            EXPECT_EQ(0u, fx.owner.audio_allocator().outstanding()) << label;
        }
    }
}

// A sample or channel count of zero or below must give no frame, for each of the four pairs.
TEST(ReceiveAudio, CountsOfZeroOrBelowGiveNoFrame) {
    audio_fixture fx(0);
    for (auto [samples, channels] : {std::pair{0, 2}, {-1, 2}, {4, 0}, {4, -3}}) {
        audio_message_desc desc;
        desc.samples = samples;
        desc.channels = channels;
        ZAVlib_audio_frame_v3_t f{};
        EXPECT_FALSE(fx.decode(desc, f)) << samples << " " << channels;
    }
}

// A version 1 message is stamped on arrival: its stamp is at least the clock reading taken before
// decoding, and it has no metadata.
TEST(ReceiveAudio, VersionOneIsStampedOnArrivalWithoutMetadata) {
    audio_fixture fx(0);
    audio_message_desc desc;
    desc.version = 1;
    const int64_t before = Processing::ZAV::Plugins::Lib::time_100ns();
    ZAVlib_audio_frame_v3_t f{};
    ASSERT_TRUE(fx.decode(desc, f));
    EXPECT_GE(f.timestamp, before);
    EXPECT_EQ(nullptr, f.metadata);
    fx.state->free_frame(f, false);
}

// The second message repeats the first one's time stamp of 2000 and has 1920 samples. Its frame is
// moved to 2000 + 400000 instead of repeating 2000. 400000 is how long 1920 samples last at 48000
// Hz in 100 ns units.
TEST(ReceiveAudio, RepeatedTimestampsAdvanceBySamples) {
    audio_fixture fx(0);
    audio_message_desc desc;
    ZAVlib_audio_frame_v3_t a{}, b{};
    ASSERT_TRUE(fx.decode(desc, a));
    desc.samples = 1920;
    ASSERT_TRUE(fx.decode(desc, b));
    EXPECT_EQ(2000 + 400000, b.timestamp);
    fx.state->free_frame(a, false);
    fx.state->free_frame(b, false);
}

}  // namespace
}  // namespace zav::testing

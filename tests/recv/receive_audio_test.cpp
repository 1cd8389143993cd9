#include "recv/receive_audio.h"

#include <gtest/gtest.h>

#include "foundation/clock.h"
#include "recv/receive_video.h"
#include "tests/recv/recv_test_support.h"

namespace zav::testing {
namespace {

using namespace zav::reference::recv;

struct audio_fixture {
    explicit audio_fixture(int32_t colour) : services(double_services()) {
        video_output_settings v;
        int32_t level = 0;
        EXPECT_TRUE(video_settings_for_colour_format(colour, v, level));
        state = std::make_unique<receive_audio_state>(owner.audio_allocator(), level, services);
    }
    bool decode(const audio_message_spec& spec, ZAVlib_audio_frame_v3_t& f) {
        packet_buffer* m = make_audio_message(spec);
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
        audio_message_spec spec;
        spec.fourcc = c.fourcc;
        spec.metadata = "<a/>";
        ZAVlib_audio_frame_v3_t f{};
        ASSERT_TRUE(fx.decode(spec, f)) << c.colour << " " << c.fourcc;
        EXPECT_EQ(c.out, f.fourcc_code);
        EXPECT_EQ(4, f.samples);
        EXPECT_EQ(2, f.channels);
        EXPECT_STREQ("<a/>", f.metadata);
        EXPECT_EQ(2000, f.timestamp);
        if (c.out == fourcc_FLTp) {
            EXPECT_EQ(32, f.stride_bytes);
            EXPECT_EQ(3.0f, reinterpret_cast<const float*>(f.data + 32)[3]);
        } else {
            EXPECT_EQ(3, f.stride_bytes);
            EXPECT_EQ(9, f.data[2]);
        }
        fx.state->free_frame(f, false);
        EXPECT_EQ(0u, fx.owner.audio_allocator().outstanding());
    }
}

TEST(ReceiveAudio, CountsOfZeroOrBelowGiveNoFrame) {
    audio_fixture fx(0);
    for (auto [samples, channels] : {std::pair{0, 2}, {-1, 2}, {4, 0}, {4, -3}}) {
        audio_message_spec spec;
        spec.samples = samples;
        spec.channels = channels;
        ZAVlib_audio_frame_v3_t f{};
        EXPECT_FALSE(fx.decode(spec, f)) << samples << " " << channels;
    }
}

TEST(ReceiveAudio, VersionOneIsStampedOnArrivalWithoutMetadata) {
    audio_fixture fx(0);
    audio_message_spec spec;
    spec.version = 1;
    const int64_t before = Processing::ZAV::Plugins::Lib::time_100ns();
    ZAVlib_audio_frame_v3_t f{};
    ASSERT_TRUE(fx.decode(spec, f));
    EXPECT_GE(f.timestamp, before);
    EXPECT_EQ(nullptr, f.metadata);
    fx.state->free_frame(f, false);
}

TEST(ReceiveAudio, RepeatedTimestampsAdvanceBySamples) {
    audio_fixture fx(0);
    audio_message_spec spec;
    ZAVlib_audio_frame_v3_t a{}, b{};
    ASSERT_TRUE(fx.decode(spec, a));
    spec.samples = 1920;
    ASSERT_TRUE(fx.decode(spec, b));
    EXPECT_EQ(2000 + 400000, b.timestamp);
    fx.state->free_frame(a, false);
    fx.state->free_frame(b, false);
}

}  // namespace
}  // namespace zav::testing

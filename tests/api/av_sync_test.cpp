// The A/V synchroniser's logic on a fake clock: the Parts' cases as one table (each on a fresh object
// fed 48 kHz stereo whose channel 0 holds each sample's index, so the first delivered value says where
// the cut began), then smoothing, waiting, gaps and hostile values.
#include "api/av_sync.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/api/sync_fakes.h"

namespace zav::testing {
namespace {

constexpr int64_t a0 = 1000000000;    // the first audio frame's time stamp, 100 ns
constexpr int64_t frame_60 = 166667;  // one 60/1 frame

struct fixture {
    counting_receiver receiver;
    fake_clock clock;
    ZAVlib_avsync_impl sync{receiver, clock};
    int64_t fed = 0;  // samples fed so far (channel 0 counts on)

    void feed(int32_t samples, int64_t timestamp, const char* metadata = nullptr, int32_t rate = 48000) {
        std::vector<float> data(static_cast<size_t>(samples) * 2);
        for (int32_t i = 0; i < samples; ++i) {
            data[i] = static_cast<float>(fed + i);
            data[samples + i] = -1.0f;
        }
        ZAVlib_audio_frame_v3_t f{};
        f.rate_hz = rate;
        f.channels = 2;
        f.samples = samples;
        f.timecode = timestamp + 5;
        f.fourcc_code = ZAVlib_fourcc_FLTp;
        f.data = reinterpret_cast<uint8_t*>(data.data());
        f.stride_bytes = samples * 4;
        f.metadata = metadata;
        f.timestamp = timestamp;
        sync.on_audio_frame(f);
        fed += samples;
    }
};

ZAVlib_video_frame_v2_t video(int64_t timestamp, int32_t num = 60, int32_t den = 1) {
    ZAVlib_video_frame_v2_t v{};
    v.rate_num = num;
    v.rate_den = den;
    v.field_mode = ZAVlib_frame_format_type_progressive;
    v.timestamp = timestamp;
    return v;
}

struct outcome {
    int32_t result;
    int32_t samples;
    float first;
    int32_t rate, channels;
};

outcome run(ZAVlib_avsync_impl& sync, const ZAVlib_video_frame_v2_t* v, int32_t wanted, int32_t rate_hz = 0) {
    ZAVlib_audio_frame_v3_t a{};
    a.samples = wanted;
    a.rate_hz = rate_hz;
    a.fourcc_code = ZAVlib_fourcc_FLTp;
    const int32_t result = sync.synchronize(v, &a);
    const float first = a.data != nullptr ? reinterpret_cast<float*>(a.data)[0] : -2.0f;
    if (a.data != nullptr) {
        EXPECT_EQ(reinterpret_cast<float*>(a.data)[a.samples], -1.0f);  // channel 1 follows
    }
    ZAVlib_avsync_impl::free_audio(&a);
    return {result, a.samples, first, a.rate_hz, a.channels};
}

TEST(AvSync, CutsTable) {
    const struct {
        const char* name;
        int32_t held;  // samples fed at a0 (0: none)
        bool has_video;
        int64_t video_ts;
        int32_t wanted, rate_hz;
        outcome expected;
    } cases[] = {
        {"one frame", 4800, true, a0, 0, 0, {1, 800, 0.0f, 48000, 2}},
        {"audio 2 ms early is kept", 4800, true, a0 + 20000, 0, 0, {1, 896, 0.0f, 48000, 2}},
        {"audio ahead is skipped", 4800, true, a0 + 100000, 0, 0, {1, 800, 480.0f, 48000, 2}},
        {"audio late", 4800, true, a0 - 30000, 0, 0, {-2, 0, -2.0f, 48000, 2}},
        {"wanted 1600 of 1601", 4800, true, a0 + 200, 1600, 0, {1, 1600, 0.0f, 48000, 2}},
        {"wanted 1000 of 1601", 4800, true, a0 + 200, 1000, 0, {2, 1601, 0.0f, 48000, 2}},
        {"no audio", 0, true, a0, 0, 0, {-1, 0, -2.0f, 0, 0}},
        {"rate asked differs", 4800, true, a0, 0, 44100, {-3, 0, -2.0f, 48000, 2}},
        {"no video: everything", 4800, false, 0, 0, 0, {1, 4800, 0.0f, 48000, 2}},
        {"no video: wanted", 4800, false, 0, 100, 0, {1, 100, 0.0f, 48000, 2}},
    };
    for (const auto& c : cases) {
        fixture f;
        if (c.held > 0) f.feed(c.held, a0);
        // "wanted 1600/1000 of 1601" use a 30/1 frame.
        const bool thirty = c.wanted == 1600 || c.wanted == 1000;
        const ZAVlib_video_frame_v2_t v = video(c.video_ts, thirty ? 30 : 60);
        const outcome o = run(f.sync, c.has_video ? &v : nullptr, c.wanted, c.rate_hz);
        EXPECT_EQ(o.result, c.expected.result) << c.name;
        EXPECT_EQ(o.samples, c.expected.samples) << c.name;
        EXPECT_EQ(o.first, c.expected.first) << c.name;
        EXPECT_EQ(o.rate, c.expected.rate) << c.name;
        EXPECT_EQ(o.channels, c.expected.channels) << c.name;
        EXPECT_EQ(f.clock.waits, 0) << c.name;
    }
    ZAVlib_audio_frame_v2_t unused{};
    (void)unused;
    fixture f;
    EXPECT_EQ(f.sync.synchronize(nullptr, nullptr), -4);
}

TEST(AvSync, JitterMovesThePredictionSlightlyAndAJumpReanchors) {
    fixture f;
    f.feed(48000, a0);
    ZAVlib_video_frame_v2_t v = video(a0);
    EXPECT_EQ(run(f.sync, &v, 0).first, 0.0f);
    // 3 ms late: the cut starts where the prediction says (sample 800), not 144 samples later.
    v = video(a0 + frame_60 + 30000);
    const outcome jitter = run(f.sync, &v, 0);
    EXPECT_EQ(jitter.result, 1);
    EXPECT_EQ(jitter.first, 800.0f);
    EXPECT_NEAR(jitter.samples, 800, 1);
    const float next = 800.0f + static_cast<float>(jitter.samples);
    // A jump of more than a frame re-anchors at the frame's own time.
    v = video(a0 + 10 * frame_60);
    const outcome jump = run(f.sync, &v, 0);
    EXPECT_EQ(jump.result, 1);
    EXPECT_NEAR(jump.first, 8000.0f, 1.0f);
    EXPECT_GT(jump.first, next);
}

TEST(AvSync, WaitsForTheWorkerAndGivesUpAfterFourFrames) {
    {
        fixture f;
        f.feed(400, a0);
        f.clock.on_wait = [&] {
            f.feed(600, a0 + 83333);
            return true;
        };
        const ZAVlib_video_frame_v2_t v = video(a0);
        const outcome o = run(f.sync, &v, 0);
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(o.samples, 800);
        EXPECT_EQ(f.clock.waits, 1);
    }
    {
        fixture f;
        f.feed(400, a0);
        const int64_t start = f.clock.time;
        const ZAVlib_video_frame_v2_t v = video(a0);
        EXPECT_EQ(run(f.sync, &v, 0).result, -2);
        EXPECT_GT(f.clock.time - start, 4 * 16666667);  // waited in 8 ms slices past four frames
        EXPECT_LE(f.clock.time - start, 4 * 16666667 + 8000000);
        EXPECT_EQ(f.sync.held_samples(), 400);  // nothing consumed
    }
    {
        fixture f;
        f.feed(4800, a0);
        f.sync.on_no_audio();  // 250 ms without audio
        const ZAVlib_video_frame_v2_t v = video(a0);
        EXPECT_EQ(run(f.sync, &v, 0).result, -1);
        // Compressed audio ends what is held too.
        f.feed(4800, a0);
        ZAVlib_audio_frame_v3_t opus{};
        opus.fourcc_code = ZAVlib_fourcc_Opus;
        f.sync.on_audio_frame(opus);
        EXPECT_EQ(run(f.sync, &v, 0).result, -1);
    }
}

TEST(AvSync, HeldAudioAndHostileValuesStayBounded) {
    fixture f;
    // About one second plus a frame, whole spans.
    for (int i = 0; i < 40; ++i) f.feed(1600, a0 + i * 333333);
    EXPECT_LE(f.sync.held_samples(), 48000 + 1600);
    // Many spans: at most 1,024 held.
    for (int i = 0; i < 1100; ++i) f.feed(1, a0 + i * 208);
    EXPECT_LE(f.sync.held_spans(), 1024u);
    // Large texts: at most about 4 MiB held.
    const std::string text(1 << 20, 'm');
    for (int i = 0; i < 10; ++i) f.feed(1, a0, text.c_str());
    EXPECT_LE(f.sync.held_spans(), 1024u);

    // A video rate of 0 or less: -2 with the format, nothing consumed.
    const int64_t held = f.sync.held_samples();
    for (const auto& [num, den] : {std::pair{0, 1}, std::pair{60, 0}, std::pair{-60, 1}}) {
        const ZAVlib_video_frame_v2_t v = video(a0, num, den);
        const outcome o = run(f.sync, &v, 0);
        EXPECT_EQ(o.result, -2);
        EXPECT_EQ(o.rate, 48000);
        EXPECT_EQ(f.sync.held_samples(), held);
    }
    // Extreme time stamps: no overflow, counts within what is held.
    const int64_t stamps[] = {INT64_MAX, INT64_MIN, a0 + 1, -a0, INT64_MAX - frame_60 / 2};
    for (const int64_t ts : stamps) {
        fixture g;
        g.feed(4800, INT64_MIN + 7);
        g.feed(4800, INT64_MAX - 7);
        const ZAVlib_video_frame_v2_t v = video(ts, 1, 1);
        for (const int32_t wanted : {0, 5, -5, INT32_MAX}) {
            const outcome o = run(g.sync, &v, wanted);
            EXPECT_GE(o.samples, 0);
            EXPECT_LE(o.samples, 9600);
        }
    }
    // Frames out of bounds are dropped like compressed audio.
    f.feed(10, a0, nullptr, 500);
    EXPECT_EQ(f.sync.held_samples(), 0);
}

}  // namespace
}  // namespace zav::testing

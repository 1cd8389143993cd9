// The genlock's clock and waits on a fake clock: periods per frame, field and audio block, blocking a
// fast producer, free-running after a gap, the jump on resume, hostile records; and the exported calls
// over a real receiver with no source.
#include "api/genlock.h"

#include <gtest/gtest.h>

#include "tests/api/c_header/c_header_check.h"
#include "tests/api/sync_fakes.h"
#include "zav/zav.h"

namespace zav::testing {
namespace {

using api::zav_genlock_type;

constexpr int64_t p60 = 16683333;  // 60000/1001 in ticks

TEST(Genlock, PeriodsAndTheLoadTimeConstants) {
    EXPECT_EQ(api::genlock_active_ticks, 250000000);
    EXPECT_EQ(api::genlock_guard_ticks, 950000000);
    counting_receiver receiver;
    fake_clock clock;
    zav_genlock_type g(&receiver, clock);
    g.on_video_frame(60000, 1001, ZAVlib_frame_format_type_progressive);
    EXPECT_EQ(g.genlock_clock(), p60);
    g.on_video_frame(30000, 1001, ZAVlib_frame_format_type_field_0);
    g.on_video_frame(30000, 1001, ZAVlib_frame_format_type_field_1);
    EXPECT_EQ(g.genlock_clock(), 3 * p60);
    EXPECT_TRUE(g.wait_audio(48000, 1600));
    EXPECT_EQ(g.audio_stream().position, 33333333);
}

TEST(Genlock, FastProducerBlocksUntilTheClockCatchesUp) {
    counting_receiver receiver;
    fake_clock clock;
    zav_genlock_type g(&receiver, clock);
    g.on_video_frame(60000, 1001, 1);
    int frames_delivered = 0;
    clock.on_wait = [&] {
        g.on_video_frame(60000, 1001, 1);  // the clock thread's next frame
        ++frames_delivered;
        return true;
    };
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(g.wait_video(60000, 1001, 1));
    // Each wait past the first two needed one more source frame; the producer stays one frame ahead.
    EXPECT_EQ(frames_delivered, 8);
    EXPECT_EQ(g.video_stream().position, 10 * p60);
    EXPECT_EQ(g.genlock_clock(), 9 * p60);
    EXPECT_GT(clock.sleeps, 0);  // paced between waits at 95 % of a period
}

TEST(Genlock, AWaitEndsAfterASliceWithoutAFrame) {
    counting_receiver receiver;
    fake_clock clock;
    zav_genlock_type g(&receiver, clock);
    g.on_video_frame(60000, 1001, 1);
    EXPECT_TRUE(g.wait_video(60000, 1001, 1));
    EXPECT_TRUE(g.wait_video(60000, 1001, 1));
    int broadcasts = 2;
    clock.on_wait = [&] { return broadcasts-- > 0; };  // two signals without a frame, then silence
    EXPECT_TRUE(g.wait_video(60000, 1001, 1));         // ahead: waits three slices, then gives up
    EXPECT_EQ(clock.waits, 3);
    EXPECT_EQ(g.video_stream().position, 3 * p60);
}

TEST(Genlock, FreeRunsAfterAGapAndJumpsOnResume) {
    counting_receiver receiver;
    fake_clock clock;
    clock.time = 0;
    zav_genlock_type g(&receiver, clock);
    EXPECT_FALSE(g.is_active());  // not before the first frame, even at time 0
    EXPECT_FALSE(g.wait_video(60000, 1001, 1));
    g.on_video_frame(60000, 1001, 1);
    EXPECT_TRUE(g.is_active());
    EXPECT_TRUE(g.wait_video(60000, 1001, 1));
    clock.time += 300000000;  // 300 ms without a frame
    EXPECT_FALSE(g.is_active());
    EXPECT_FALSE(g.wait_video(60000, 1001, 1));
    EXPECT_EQ(g.video_stream().position, 0);
    EXPECT_EQ(g.video_stream().next_due, clock.time + p60);
    // Resume with the clock far ahead: the position jumps to it without waiting.
    for (int i = 0; i < 30; ++i) g.on_video_frame(60000, 1001, 1);
    const int waits = clock.waits;
    EXPECT_TRUE(g.wait_video(60000, 1001, 1));
    EXPECT_EQ(clock.waits, waits);
    EXPECT_EQ(g.video_stream().position, g.genlock_clock() + p60);
}

TEST(Genlock, HostileRecordsNeitherCrashNorAdvance) {
    counting_receiver receiver;
    fake_clock clock;
    zav_genlock_type g(&receiver, clock);
    const int32_t rates[][2] = {{0, 0}, {0, 1001}, {60000, 0}, {-60000, 1001}, {60000, -1}, {1, INT32_MAX}, {1, 2}};
    for (const auto& r : rates) g.on_video_frame(r[0], r[1], 1);
    EXPECT_EQ(g.genlock_clock(), 0);
    EXPECT_FALSE(g.is_active());
    for (const auto& r : rates) {
        EXPECT_FALSE(g.wait_video(r[0], r[1], 1));
        EXPECT_FALSE(g.wait_audio(r[0], r[1]));
    }
    g.on_video_frame(60000, 1001, 1);
    for (const auto& r : rates) {
        g.wait_video(r[0], r[1], 1);
        g.wait_audio(r[1], r[0]);
    }
    EXPECT_EQ(g.genlock_clock(), p60);
}

TEST(SyncCalls, NullHandlesFromC) { EXPECT_EQ(zav_c_sync_null_handles(), 0); }

TEST(Genlock, ExportsWithoutASource) {
    ZAVlib_genlock_handle_t g = ZAVlib_genlock_create(nullptr, nullptr);
    ASSERT_NE(g, nullptr);
    EXPECT_FALSE(ZAVlib_genlock_is_active(g));
    ZAVlib_audio_frame_v3_t audio{};
    audio.rate_hz = 48000;
    audio.samples = 48;  // 1 ms: free-running, no real wait
    EXPECT_FALSE(ZAVlib_genlock_wait_audio(g, &audio));
    EXPECT_FALSE(ZAVlib_genlock_wait_video(g, nullptr));
    const ZAVlib_source_t nowhere{nullptr, "127.0.0.1:1"};
    ZAVlib_genlock_connect(g, &nowhere);
    ZAVlib_genlock_destroy(g);
}

}  // namespace
}  // namespace zav::testing

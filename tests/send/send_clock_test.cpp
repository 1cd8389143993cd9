#include "send/send_clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using zav::reference::send::rescale_to_100ns;
using zav::reference::send::send_clock;
using zav::reference::send::ticks_to_100ns;

// A clock whose monotonic reading the test moves by hand; the time of day is a fixed anchor.
struct scripted_clock {
    int64_t local = 5000000000;  // arbitrary: only differences matter
    int64_t time_of_day = 17000000000000000;
    send_clock clock{[this] { return local; }, [this] { return time_of_day; }};
    scripted_clock() { clock.init(); }
    // now_timecode as the clock computes it.
    int64_t now() const { return time_of_day + (local - 5000000000); }
};

TEST(SendClock, RescaleAndTickConversion) {
    struct row {
        int64_t count, rate, expected;
    };
    const row rows[] = {
        {1, 0, 0}, {1001, 30000, 333667}, {1024, 48000, 213333}, {1, 1, 10000000}, {1000, 60000, 166667}, {0, 48000, 0},
    };
    for (const row& r : rows) EXPECT_EQ(r.expected, rescale_to_100ns(r.count, r.rate)) << r.count << "/" << r.rate;

    EXPECT_EQ(0, ticks_to_100ns(0, 1000000000));
    EXPECT_EQ(1, ticks_to_100ns(50, 1000000000));  // 0.5 rounds up
    EXPECT_EQ(0, ticks_to_100ns(49, 1000000000));
    EXPECT_EQ(21474836, ticks_to_100ns(2147483647, 1000000000));
    // Past 2^31 ticks the whole-second split keeps the product in range and the value exact.
    EXPECT_EQ(21474836, ticks_to_100ns(2147483648, 1000000000));
    EXPECT_EQ(int64_t{10000000} * 1000000000 + 5, ticks_to_100ns(int64_t{1000000000} * 1000000000 + 450, 1000000000));
}

TEST(SendClock, AdvanceTable) {
    struct row {
        const char* name;
        int64_t interval;
        int frames;
        int64_t step_between_frames;         // local time moved before each frame after the first
        std::vector<int64_t> expected_gaps;  // between consecutive results
    };
    const row rows[] = {
        {"on time at 30000/1001", 333667, 5, 333667, {333667, 333667, 333667, 333667}},
        {"ten at once at 25 fps",
         400000,
         10,
         0,
         {375000, 375000, 375000, 375000, 375000, 375000, 375000, 375000, 375000}},
    };
    for (const row& r : rows) {
        scripted_clock c;
        std::vector<int64_t> results;
        for (int i = 0; i < r.frames; ++i) {
            if (i > 0) c.local += r.step_between_frames;
            results.push_back(c.clock.next_video_time(r.interval));
        }
        // The first frame lands on the first grid point of last = 0 not before now.
        EXPECT_GE(results[0], c.now() - r.step_between_frames * (r.frames - 1)) << r.name;
        for (size_t i = 1; i < results.size(); ++i) {
            EXPECT_EQ(r.expected_gaps[i - 1], results[i] - results[i - 1]) << r.name << " frame " << i;
        }
    }
}

TEST(SendClock, StallSkipsToTheNextGridPoint) {
    // T - last in (800000, 1200000] gives last + 1200000, at both ends of the range.
    for (int64_t behind : {int64_t{800001}, int64_t{1000000}, int64_t{1200000}}) {
        scripted_clock c;
        const int64_t last = c.clock.next_video_time(400000);
        c.local += last - c.now() + behind;  // now = last + behind
        EXPECT_EQ(last + 1200000, c.clock.next_video_time(400000)) << behind;
    }
    scripted_clock c;
    const int64_t last = c.clock.next_audio_time(400000);
    c.local += last - c.now() + 800000;  // exactly two intervals: the grid point itself
    EXPECT_EQ(last + 800000, c.clock.next_audio_time(400000));
}

TEST(SendClock, IntervalZeroOrNegativeReturnsEarliestWithoutDividing) {
    for (int64_t interval : {int64_t{0}, int64_t{-1}}) {
        scripted_clock c;
        const int64_t first = c.clock.next_video_time(400000);
        c.local += 10000000;
        EXPECT_EQ(first + 375000, c.clock.next_video_time(interval)) << interval;
        // Without an interval the earliest value stays where it is.
        EXPECT_EQ(first + 375000, c.clock.next_video_time(interval)) << interval;
    }
}

TEST(SendClock, CurrentTimecode) {
    {
        // Reset to a time of day with no media since init: both media timecodes are 0, far away.
        scripted_clock c;
        const int64_t t = 17100000000000000;
        c.clock.reset(t);
        c.local += 3;
        EXPECT_EQ(t + 3, c.clock.current_timecode());
    }
    struct row {
        int64_t video_behind, audio_behind;  // how far last video / audio are before now
        bool expect_video, expect_audio;     // else now
    };
    const row rows[] = {
        {1000000, 3000000, true, false},   // 100 ms and 300 ms: video
        {3000000, 4000000, false, false},  // 300 ms and 400 ms: now
        {3000000, 1000000, false, true},   // audio nearer
        {2000000, 2000000, false, true},   // a tie goes to audio
        {2500000, 9000000, true, false},   // exactly 250 ms still snaps
    };
    for (const row& r : rows) {
        scripted_clock c;
        // Hand out one frame of each at a chosen time: a huge interval puts last at now (rounded up to
        // the grid from 0), then move the clock on.
        const int64_t video = c.clock.next_video_time(1);
        const int64_t audio_time_wanted = video + r.video_behind - r.audio_behind;
        c.local += audio_time_wanted - c.now();
        const int64_t audio = c.clock.next_audio_time(1);
        ASSERT_EQ(audio_time_wanted, audio);
        c.local += video + r.video_behind - c.now();
        const int64_t now = c.now();
        const int64_t expected = r.expect_video ? video : r.expect_audio ? audio : now;
        EXPECT_EQ(expected, c.clock.current_timecode()) << r.video_behind << " " << r.audio_behind;
    }
}

TEST(SendClock, RealSourcesMoveForward) {
    send_clock clock;
    clock.init();
    const int64_t a = clock.current_timecode();
    const int64_t b = clock.current_timecode();
    EXPECT_GE(b, a);
    EXPECT_GT(a, int64_t{15000000000000000});  // after 2017 in 100 ns units since 1970
}

}  // namespace

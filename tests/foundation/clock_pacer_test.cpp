/*
 * Checks the nanosecond clock helpers and frame_pacer, mostly against a fake pacer_clock so that
 * deadlines, sleeps and logged messages can be asserted exactly. Ticks are nanoseconds throughout,
 * a frame step is N/D of one period, and wait, advance and advance_and_get_wait move next_deadline
 * one step on from the previous deadline unless the caller has fallen behind, when the schedule is
 * re-anchored to the present.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "foundation/frame_pacer.h"
#include "tests/support/emulation.h"
#include "tests/support/message_capture.h"

using namespace Processing::ZAV::Plugins::Lib;

namespace {

// Time moves only when the pacer sleeps or the test advances it.
class fake_clock final : public pacer_clock {
public:
    int64_t now() override { return now_; }
    // Sleeps are recorded in milliseconds and turned back into ticks, so a test can check both the
    // durations asked for and where time ends up.
    void sleep_ms(int64_t ms) override {
        sleeps.push_back(ms);
        now_ += ms * 1000000;
    }
    void advance(int64_t ticks) { now_ += ticks; }
    int64_t now_ = 1000000000000;
    std::vector<int64_t> sleeps;
};

}  // namespace

TEST(Clock, RoundingOfSleepsToMilliseconds) {
    struct rounding_case {
        int64_t ticks;
        int64_t ms;
    };
    // The expectations match adding half a millisecond and truncating toward zero: -1500000 gives
    // -1, but -5000000 becomes -4500000 and so -4. The INT64_MAX row expects the rounded-up
    // quotient, not a wrapped negative value.
    for (const rounding_case& c : std::vector<rounding_case>{{0, 0},
                                                             {499999, 0},
                                                             {500000, 1},
                                                             {-1000000, 0},
                                                             {-1499999, 0},
                                                             {-1500000, -1},
                                                             {-5000000, -4},
                                                             {3000000000, 3000},
                                                             {3000499999, 3000},
                                                             {3000500000, 3001},
                                                             {INT64_MAX, 9223372036855}}) {
        EXPECT_EQ(c.ms, ticks_to_rounded_ms(c.ticks)) << c.ticks;
    }
}

TEST(Clock, ClocksMoveForwardAndTimeStampsMatchTheWallClock) {
    EXPECT_EQ(1000000000, clock_ticks_per_second());
    const int64_t a = clock_ns();
    sleep_ns(2000000);
    const int64_t b = clock_ns();
    EXPECT_GE(b - a, 1000000) << "a 2 ms sleep slept at least 1 ms";

    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // CLOCK_REALTIME in 100 ns units, the unit time_100ns is compared in.
    const int64_t wall_100ns = static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
    // Two reads in a row: within a second, or what a second stretches to on a slow run.
    const double margin_100ns = 1e7 * zav::testing::time_scale();
    EXPECT_NEAR(static_cast<double>(wall_100ns), static_cast<double>(time_100ns()), margin_100ns);

    // Negative or past deadlines return without sleeping (no timing asserted, only that they return).
    sleep_ns(-5000000);
    sleep_ns_if_positive(-1);
    sleep_until_ns(clock_ns() - 1);
}

TEST(FramePacer, PeriodAndStep) {
    frame_pacer p;
    p.reset(0);
    EXPECT_EQ(1000000000, p.period);
    EXPECT_EQ(0, p.next_deadline);
    // An adjustment of 1 shortens the one-second period by one millisecond.
    p.set_adjustment(1);
    EXPECT_EQ(999000000, p.period);
    EXPECT_DOUBLE_EQ(1.0, p.get_adjustment());
    p.reset(0);
    // A step is N x period / D, truncated: 1001 x 1e9 / 60000 = 16683333.33 gives 16683333.
    EXPECT_EQ(16683333, p.step(1001, 60000));
    EXPECT_EQ(1000000000, p.step(96000, 48000)) << "a step never exceeds one period";
    EXPECT_EQ(1000000000, p.step(5, 0)) << "D = 0 counts as 1";
    EXPECT_EQ(0, p.step(0, 0));
    EXPECT_EQ(20833333, p.step(1000, 48000));
}

TEST(FramePacer, FirstWaitAnchorsEarlyWaitsSleepLateWaitsReset) {
    zav::testing::message_capture messages;
    fake_clock clock;
    frame_pacer p;
    p.reset(0);
    const int64_t start = clock.now_;
    // The first wait only anchors: it returns false, sleeps nothing and sets the deadline one step
    // after the present.
    EXPECT_FALSE(p.wait(1001, 60000, "pace", clock));
    EXPECT_TRUE(clock.sleeps.empty());
    EXPECT_EQ(start + 16683333, p.next_deadline);

    // 0.4 ms early: no sleep, but the schedule keeps its deadline.
    clock.advance(16683333 - 400000);
    // 400000 ticks round to 0 ms, so nothing is slept, yet wait returns true and steps from the
    // old deadline, not from now.
    EXPECT_TRUE(p.wait(1001, 60000, "pace", clock));
    EXPECT_TRUE(clock.sleeps.empty());
    EXPECT_EQ(start + 2 * 16683333, p.next_deadline);

    // 10 ms early: one 10 ms sleep.
    clock.now_ = p.next_deadline - 10000000;
    EXPECT_TRUE(p.wait(1001, 60000, "pace", clock));
    EXPECT_EQ((std::vector<int64_t>{10}), clock.sleeps);
    EXPECT_EQ(start + 3 * 16683333, p.next_deadline);

    // 40 ms late: re-anchored to the present, no catch-up burst.
    clock.now_ = p.next_deadline + 40000000;
    EXPECT_FALSE(p.wait(1001, 60000, "pace", clock));
    EXPECT_EQ(clock.now_ + 16683333, p.next_deadline);

    const std::vector<std::string> lines = messages.lines();
    // Each checked line carries the tag and the rounded milliseconds slept or overrun; the first
    // line is not checked.
    ASSERT_EQ(4u, lines.size());
    EXPECT_EQ("[pace] Sleep 0\n", lines[1]);
    EXPECT_EQ("[pace] Sleep 10\n", lines[2]);
    EXPECT_EQ("[pace] Reset 40\n", lines[3]);

    p.restart();
    EXPECT_EQ(0, p.next_deadline);
}

TEST(FramePacer, NoDriftOver600FramesAt59Point94) {
    fake_clock clock;
    frame_pacer p;
    p.reset(0);
    const int64_t start = clock.now_;
    int64_t worst = 0;
    for (int frame = 0; frame < 600; ++frame) {
        EXPECT_EQ(frame > 0, p.wait(1001, 60000, nullptr, clock));
        // Released within the millisecond rounding of one sleep of the ideal time of this frame.
        const int64_t ideal = start + frame * 1001LL * 1000000000 / 60000;
        worst = std::max<int64_t>(worst, std::llabs(clock.now_ - ideal));
        clock.advance(3000000 + (frame % 7) * 1000000);  // the caller's own work, 3-9 ms
    }
    EXPECT_LE(worst, 501000);
    EXPECT_EQ(start + 600LL * 16683333, p.next_deadline) << "the schedule carries no accumulated error";
}

TEST(FramePacer, AdvanceAndTimeToNext) {
    fake_clock clock;
    frame_pacer p;
    p.reset(0);
    const int64_t start = clock.now_;
    EXPECT_EQ(start, p.advance(1, 50, clock));
    EXPECT_EQ(start + 20000000, p.next_deadline);
    clock.advance(5000000);
    // The wait is measured to the deadline being consumed, start + 20 ms minus start + 5 ms = 15
    // ms, before the deadline moves to start + 40 ms.
    EXPECT_EQ(15000000, p.advance_and_get_wait(1, 50, clock));
    EXPECT_EQ(start + 40000000, p.next_deadline);
    EXPECT_EQ(35, p.time_to_next(1000, clock)) << "35 ms left in units of period/1000";
    clock.advance(100000000);
    EXPECT_EQ(0, p.time_to_next(1000, clock));
    // Past the deadline no wait is reported and the deadline re-anchors to now plus one step.
    EXPECT_EQ(0, p.advance_and_get_wait(1, 50, clock));
    EXPECT_EQ(clock.now_ + 20000000, p.next_deadline);
    p.next_deadline = clock.now_ + 3000000000LL;  // beyond 32 bits of ticks
    EXPECT_EQ(3000, p.time_to_next(1000, clock));
}

// The reading of exported time-outs: the three kinds, deadlines without overflow, millisecond
// rounding, and condition waits that end on the event or at the deadline.
#include "api/timeout.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>

#include "foundation/clock.h"

namespace {

using zav::api::wait_limit;
constexpr int64_t ms = 1000000;
constexpr int64_t forever = std::numeric_limits<int64_t>::max();

TEST(Timeout, KindsDeadlinesAndLeft) {
    const int64_t now = 5 * 1000 * ms;
    const struct {
        uint32_t timeout;
        wait_limit::kind kind;
        int64_t deadline, left_ns_now, left_ms_now, left_ms_later;  // later = now + 0.5 ms
        bool passed_now;
    } cases[] = {
        {0, wait_limit::kind::no_wait, 0, 0, 0, 0, true},
        {1, wait_limit::kind::until, now + ms, ms, 1, 1, false},
        {300, wait_limit::kind::until, now + 300 * ms, 300 * ms, 300, 300, false},
        {0xFFFFFFFEu, wait_limit::kind::until, now + 0xFFFFFFFEll * ms, 0xFFFFFFFEll * ms, 0xFFFFFFFEll, 0xFFFFFFFEll,
         false},
        {0xFFFFFFFFu, wait_limit::kind::no_limit, forever, forever, forever, forever, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "time-out " << c.timeout);
        const wait_limit limit = wait_limit::from_ms(c.timeout, now);
        EXPECT_EQ(limit.what(), c.kind);
        EXPECT_EQ(limit.deadline_ns(), c.deadline);
        EXPECT_EQ(limit.left_ns(now), c.left_ns_now);
        EXPECT_EQ(limit.left_ms(now), c.left_ms_now);
        EXPECT_EQ(limit.left_ms(now + ms / 2), c.left_ms_later);  // a part-millisecond rounds up
        EXPECT_EQ(limit.passed(now), c.passed_now);
        EXPECT_EQ(limit.passed(forever - 1), c.kind != wait_limit::kind::no_limit);
    }
    // Near the top of the clock the deadline saturates instead of wrapping to the past.
    EXPECT_EQ(wait_limit::from_ms(0xFFFFFFFEu, forever - 10).deadline_ns(), forever);
    EXPECT_FALSE(wait_limit::from_ms(1, forever - 10).passed(forever - 11));
}

TEST(Timeout, ConditionWaits) {
    std::mutex mutex;
    std::condition_variable cv;
    bool event = false;
    std::unique_lock lock(mutex);

    // No wait and a short limit end without the event; the limit after about its time.
    EXPECT_FALSE(wait_limit::from_ms(0).wait(cv, lock, [&] { return event; }));
    const int64_t start = Processing::ZAV::Plugins::Lib::clock_ns();
    EXPECT_FALSE(wait_limit::from_ms(30).wait(cv, lock, [&] { return event; }));
    EXPECT_GE(Processing::ZAV::Plugins::Lib::clock_ns() - start, 30 * ms);

    // The two longest limits end only on the event another thread causes.
    for (const uint32_t timeout : {0xFFFFFFFEu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(timeout);
        event = false;
        std::thread other([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::lock_guard guard(mutex);
            event = true;
            cv.notify_all();
        });
        EXPECT_TRUE(wait_limit::from_ms(timeout).wait(cv, lock, [&] { return event; }));
        lock.unlock();
        other.join();
        lock.lock();
    }
}

}  // namespace

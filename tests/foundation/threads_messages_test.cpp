/*
 * Exercises the message-reporting hook, the thread naming and priority helpers, and the profiler,
 * interval and arrival statistics. Each test that expects output installs a message_capture; the
 * callback stays installed for as long as the capture lives. The test then compares the captured
 * lines, each of which is the tag in brackets, a space, the text and one line feed. Times passed
 * to the statistics are nanoseconds, written as multiples of the local ms constant.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "foundation/report_message.h"
#include "foundation/statistics.h"
#include "foundation/thread_utils.h"
#include "tests/support/message_capture.h"

using namespace Processing::ZAV::Plugins::Lib;

TEST(ReportMessage, FormatsTagAndExactlyOneLineFeed) {
    {
        zav::testing::message_capture messages;
        EXPECT_TRUE(has_message_callback());
        // The trailing "\r\n\n" collapses to the single line feed that the first expected line
        // ends with.
        report_message("UDP", "lost %d packets\r\n\n", 3);
        report_message("EMPTY", "%s", "");
        // A 2000-character body comes back whole, so nothing is cut off at this length.
        report_message("LONG", "%s", std::string(2000, 'z').c_str());
        const std::vector<std::string> lines = messages.lines();
        ASSERT_EQ(3u, lines.size());
        EXPECT_EQ("[UDP] lost 3 packets\n", lines[0]);
        EXPECT_EQ("[EMPTY] \n", lines[1]);
        EXPECT_EQ("[LONG] " + std::string(2000, 'z') + "\n", lines[2]);
    }
    EXPECT_FALSE(has_message_callback());
    report_message("NONE", "dropped");  // nothing installed: nothing happens
}

TEST(ReportMessage, CallbacksRunConcurrentlyAndCanBeReplaced) {
    zav::testing::message_capture messages;
    std::vector<std::thread> threads;
    // Four threads of 100 calls each must yield exactly 400 captured lines, with none lost or
    // merged.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 100; ++i) report_message("T", "%d", t);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(400u, messages.lines().size());
    // A throwing callable leaves the lock usable.
    set_message_callback([](const char*) { throw std::runtime_error("boom"); });
    EXPECT_THROW(report_message("X", "y"), std::runtime_error);
    // An empty callable clears the hook, as the next check confirms.
    set_message_callback({});
    EXPECT_FALSE(has_message_callback());
}

TEST(ThreadUtils, NamesAndPriorities) {
    zav::testing::message_capture messages;
    std::thread([&] {
        EXPECT_TRUE(set_thread_name("zavs:accept"));
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        EXPECT_STREQ("zavs:accept", name);
        // The 21-character name does not fit the 16-byte name buffer (15 characters plus the
        // terminator), so it is refused. The attempt is still reported, as the second expected
        // line shows.
        EXPECT_FALSE(set_thread_name("a-name-longer-than-15"));
        pthread_getname_np(pthread_self(), name, sizeof name);
        EXPECT_STREQ("zavs:accept", name) << "a refused name leaves the old one";
        set_thread_priority(0);  // default attributes: the time-sharing policy, which has no range
    }).join();
    const std::vector<std::string> lines = messages.lines();
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ("[THREAD] Name=zavs:accept\n", lines[0]);
    EXPECT_EQ("[THREAD] Name=a-name-longer-than-15\n", lines[1]);
    EXPECT_EQ("[THREAD] Can't change thread priority because there is no priority range.\n", lines[2]);

    // Level 0 maps to 50, the midpoint of 1..99. Levels at or beyond ±100 clamp to the range ends,
    // and INT32_MAX must still come out as 99.
    EXPECT_EQ(50, thread_priority_for_level(0, 1, 99));
    EXPECT_EQ(99, thread_priority_for_level(100, 1, 99));
    EXPECT_EQ(1, thread_priority_for_level(-100, 1, 99));
    EXPECT_EQ(99, thread_priority_for_level(300, 1, 99));
    EXPECT_EQ(1, thread_priority_for_level(-300, 1, 99));
    EXPECT_EQ(99, thread_priority_for_level(INT32_MAX, 1, 99));
}

TEST(Statistics, ProfilerReportsPerWindow) {
    zav::testing::message_capture messages;
    profiler p;
    p.init("decode", 1000);
    const int64_t ms = 1000000;
    // The first tick only opens the window: count becomes 1 and nothing is reported.
    p.tick(5000 * ms);
    EXPECT_EQ(1, p.count);
    EXPECT_TRUE(messages.lines().empty());
    p.tick(5010 * ms);
    p.tick(5030 * ms);
    EXPECT_EQ(3, p.count);
    // Closing the 1000 ms window reports N=3, with Min 10 and Max 20 taken from the two intervals
    // inside it. Avg 343.3 matches the 1030 ms between 5000 and 6030 divided by 3.
    p.tick(6030 * ms + 1);  // more than the period after the window start
    EXPECT_EQ(1, p.count);
    ASSERT_EQ(1u, messages.lines().size());
    EXPECT_EQ("[Profile] decode N=3 Avg=343.3ms Min=10.0ms Max=20.0ms\n", messages.lines()[0]);
    EXPECT_EQ(1000 * ms + 1, p.shortest) << "the closing tick's interval counts in the new window";
}

TEST(Statistics, IntervalStats) {
    interval_stats s;
    s.reset(600);
    const int64_t ms = 1000000;
    // Calls 1 to 600 fill the window set by reset(600), so none of them reports.
    for (int i = 1; i <= 600; ++i) EXPECT_FALSE(s.update(i * 10 * ms)) << i;
    EXPECT_TRUE(s.update(6010 * ms)) << "call 601 of 600 reports";
    double mean = 0, deviation = 0, min = 0, max = 0;
    s.report(mean, deviation, min, max);
    // The expected mean is 6000/601, about 9.98 ms, while min and max both stay exactly 10 ms.
    EXPECT_NEAR(10.0 * 600 / 601, mean, 1e-9);
    EXPECT_DOUBLE_EQ(10.0, max);
    EXPECT_DOUBLE_EQ(10.0, min);
    // Reporting empties the window: count returns to 0 but last_time stays, so the next interval
    // is measured from 6010 ms.
    EXPECT_EQ(0, s.count);
    EXPECT_EQ(6010 * ms, s.last_time) << "the window closes, the last call time stays";
    // Intervals of 20 and 10 ms give a mean of 15 and a deviation of 5, the distance of each from
    // the mean.
    s.update(6030 * ms);
    s.update(6040 * ms);
    s.report(mean, deviation, min, max);
    EXPECT_DOUBLE_EQ(15.0, mean);
    EXPECT_DOUBLE_EQ(5.0, deviation);
}

TEST(Statistics, ArrivalStats) {
    arrival_stats s;
    s.reset(10000);
    // The 10000 ms interval is held as 1e10 ns.
    EXPECT_EQ(10000000000, s.report_interval);
    const int64_t t0 = 1000000000000;
    // At 30000/1001 frames per second the period is 1001/30000 s, which rounds to 33366667 ns, so
    // the next arrival is expected that far after t0.
    EXPECT_FALSE(s.update(1001, 30000, t0));
    EXPECT_EQ(t0 + 33366667, s.expected);
    // Arriving 5 ms after the expected time adds 5 ms to deviation_sum, drives offset to -5 ms and
    // sets max_late.
    EXPECT_FALSE(s.update(1001, 30000, t0 + 33366667 + 5000000));  // 5 ms late
    EXPECT_EQ(5000000, s.deviation_sum);
    EXPECT_EQ(-5000000, s.offset);
    EXPECT_EQ(5000000, s.max_late);
    const int64_t t2 = s.expected - 2000000;  // 2 ms early
    // Arriving 2 ms early moves the offset from -5 to -3 ms.
    EXPECT_FALSE(s.update(1001, 30000, t2));
    EXPECT_EQ(-3000000, s.offset);
    double deepest = 0, offset = 0, deviation = 0, late = 0, early = 0;
    // Results come out in ms. The deviation 7/3 is the 0, 5 and 2 ms deviations of the three
    // arrivals averaged.
    s.report_detailed(deepest, offset, deviation, late, early);
    EXPECT_DOUBLE_EQ(5.0, deepest);
    EXPECT_DOUBLE_EQ(-3.0, offset);
    EXPECT_DOUBLE_EQ(7.0 / 3.0, deviation);
    EXPECT_DOUBLE_EQ(5.0, late);
    EXPECT_DOUBLE_EQ(2.0, early);
    EXPECT_EQ(0, s.offset) << "a negative offset does not carry over";
    s.offset = 7;
    s.clear();
    EXPECT_EQ(7, s.offset) << "a positive offset carries over";
    // This arrival is one ns past the 1e10 ns report interval, so the update asks for a report.
    EXPECT_TRUE(s.update(1001, 30000, t2 + 10000000001)) << "more than the interval since the last report";
}

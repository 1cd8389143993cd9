// The pace of repeated log lines, with times passed in.
#include "foundation/log_pacer.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using Processing::ZAV::Plugins::Lib::log_pacer;

// The first occurrence is logged, then one per interval; each line learns what went unsaid before it,
// and a summary line what went unsaid since the last line once the interval has passed.
TEST(LogPacer, OneLinePerIntervalThatCountsTheUnsaid) {
    log_pacer pacer(10);
    uint64_t unsaid = 99;
    EXPECT_TRUE(pacer.due(100, unsaid));
    EXPECT_EQ(0u, unsaid);
    EXPECT_FALSE(pacer.due(100, unsaid));
    EXPECT_FALSE(pacer.due(109, unsaid));
    EXPECT_TRUE(pacer.due(110, unsaid));
    EXPECT_EQ(2u, unsaid);
    // The interval counts from the last line, not from the first occurrence after it.
    EXPECT_FALSE(pacer.due(119, unsaid));
    EXPECT_TRUE(pacer.due(500, unsaid));
    EXPECT_EQ(1u, unsaid);
    // A first occurrence at time 0 is logged too.
    log_pacer fresh(10);
    EXPECT_TRUE(fresh.due(0, unsaid));

    // A summary line takes what went unsaid once the interval has passed, and counts as a line.
    log_pacer summed(10);
    EXPECT_EQ(0u, summed.overdue(1000));  // nothing logged, nothing unsaid
    EXPECT_TRUE(summed.due(100, unsaid));
    EXPECT_EQ(0u, summed.overdue(105));  // nothing unsaid
    EXPECT_FALSE(summed.due(106, unsaid));
    EXPECT_FALSE(summed.due(107, unsaid));
    EXPECT_EQ(0u, summed.overdue(109));  // not yet
    EXPECT_EQ(2u, summed.overdue(110));
    EXPECT_EQ(0u, summed.overdue(115));     // said
    EXPECT_FALSE(summed.due(116, unsaid));  // within the summary's interval
    EXPECT_TRUE(summed.due(120, unsaid));
    EXPECT_EQ(1u, unsaid);
    EXPECT_FALSE(summed.due(121, unsaid));
    EXPECT_EQ(1u, summed.overdue(INT64_MAX));
}

// A cause that stopped (multicast senders made at last) has its unsaid occurrences flushed at once, the
// flush counting as a line at its time: when the cause comes back (the senders fail again), its line
// is written again an interval later, as after any line.
TEST(LogPacer, FlushedCauseIsLoggedAgainWhenItReturns) {
    log_pacer pacer(10);
    uint64_t unsaid = 0;
    EXPECT_EQ(0u, pacer.flush(50));  // nothing unsaid: no summary, the pace untouched
    EXPECT_TRUE(pacer.due(100, unsaid));
    EXPECT_FALSE(pacer.due(101, unsaid));
    EXPECT_FALSE(pacer.due(102, unsaid));
    EXPECT_EQ(2u, pacer.flush(103));  // within the interval, yet counted now
    EXPECT_EQ(0u, pacer.flush(104));
    EXPECT_EQ(0u, pacer.overdue(200));
    // The cause returns: paced from the flush, then written again.
    EXPECT_FALSE(pacer.due(110, unsaid));
    EXPECT_TRUE(pacer.due(113, unsaid));
    EXPECT_EQ(1u, unsaid);
    // With nothing unsaid a flush leaves the last line's time: the next line is not held back by it.
    EXPECT_EQ(0u, pacer.flush(120));
    EXPECT_TRUE(pacer.due(123, unsaid));
    EXPECT_EQ(0u, unsaid);
}

TEST(LogPacer, IntervalZeroLogsEveryOccurrence) {
    log_pacer pacer(1000);
    uint64_t unsaid = 0;
    EXPECT_TRUE(pacer.due(5, unsaid));
    EXPECT_FALSE(pacer.due(6, unsaid));
    pacer.set_interval(0);
    EXPECT_TRUE(pacer.due(6, unsaid));
    EXPECT_EQ(1u, unsaid);
    EXPECT_TRUE(pacer.due(6, unsaid));
    EXPECT_EQ(0u, unsaid);
}

}  // namespace

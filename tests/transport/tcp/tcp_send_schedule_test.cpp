/*
 * Checks the pacing helpers and the per-record table that `message_schedule` builds for one
 * message. `pacing_span_ns` turns a duration given as a pair of numbers into the span over which a
 * message's records are spread, and `pacing_phase_offset_ns` shifts the first record by a random
 * phase. Each case builds a schedule from a record count, a first sequence number, a packed rate
 * pair, a loopback flag, a start time and a phase. It then compares every slot's sequence number,
 * first/last flags and due time with a hand-written table.
 */
#include "transport/tcp/tcp_send_schedule.h"

#include <gtest/gtest.h>

#include <vector>

#include "transport/tcp/tcp_record.h"

namespace tcp_send_schedule_test {

namespace tcp = ZAV_tcp;

// The pacing span is 7/8 of the message duration.
TEST(TcpSendSchedule, PacingSpanAndPhase) {
    // 1001/60000 s is 16683333.3 ns, and 7/8 of that is 14597916.7, rounded to the nearest
    // nanosecond.
    EXPECT_EQ(14597917, tcp::pacing_span_ns(1001, 60000));
    EXPECT_EQ(29195833, tcp::pacing_span_ns(1001, 30000));
    EXPECT_EQ(17500000, tcp::pacing_span_ns(1, 50));
    // A zero in either half of the pair gives no span at all.
    EXPECT_EQ(0, tcp::pacing_span_ns(0, 60000));
    EXPECT_EQ(0, tcp::pacing_span_ns(1001, 0));
    EXPECT_EQ(1000000000, tcp::pacing_span_ns(0xFFFFFFFFu, 1)) << "capped at one second";
    EXPECT_EQ(0, tcp::pacing_phase_offset_ns(14597917, 0, 4));
    // The largest random value puts the first record almost one record slot in.
    EXPECT_EQ((14597917ll * 32767 + 65535 * 4 / 2) / (65535 * 4), tcp::pacing_phase_offset_ns(14597917, 32767, 4));
}

// Numbers, flags and due times of every record of a message.
TEST(TcpSendSchedule, RecordTable) {
    constexpr uint8_t F = tcp::record_flag_first;
    constexpr uint8_t L = tcp::record_flag_last;
    // The low word (1001) and the high word (60000) are the same two numbers the span test passes
    // to `pacing_span_ns`.
    const uint64_t rate_60 = (uint64_t{60000} << 32) | 1001;
    const int64_t span_60 = tcp::pacing_span_ns(1001, 60000);
    const int64_t start = 1'000'000'000;
    struct schedule_case {
        const char* what;
        uint32_t records;
        uint16_t first_sequence;
        uint64_t rate_pair;
        bool loopback;
        uint32_t phase;
        std::vector<tcp::record_slot> want;
    };
    // Due times round to the nearest nanosecond: with 4 records, record 1 is due at (14597917 + 2)
    // / 4 = 3649479 ns after start.
    const std::vector<schedule_case> cases = {
        {"one record: first and last", 1, 0, 0, false, 0, {{0, F | L, start}}},
        {"two records", 2, 1, 0, false, 0, {{1, F, start}, {2, L, start}}},
        {"three records", 3, 3, 0, false, 0, {{3, F, start}, {4, 0, start}, {5, L, start}}},
        {"numbers wrap 65535 -> 0 inside a message",
         4,
         65534,
         0,
         false,
         0,
         {{65534, F, start}, {65535, 0, start}, {0, 0, start}, {1, L, start}}},
        {"paced at 60 Hz from phase 0: evenly over 7/8 of the frame",
         4,
         0,
         rate_60,
         false,
         0,
         {{0, F, start},
          {1, 0, start + (span_60 + 2) / 4},
          {2, 0, start + (2 * span_60 + 2) / 4},
          {3, L, start + (3 * span_60 + 2) / 4}}},
        {"paced from the largest phase: every record almost one slot later",
         2,
         0,
         rate_60,
         false,
         32767,
         {{0, F, start + tcp::pacing_phase_offset_ns(span_60, 32767, 2)},
          {1, L, start + tcp::pacing_phase_offset_ns(span_60, 32767, 2) + (span_60 + 1) / 2}}},
        {"loopback is never paced", 2, 0, rate_60, true, 32767, {{0, F, start}, {1, L, start}}},
        {"half a rate pair is no duration", 2, 0, uint64_t{60000} << 32, false, 100, {{0, F, start}, {1, L, start}}},
    };
    for (const schedule_case& c : cases) {
        const tcp::message_schedule s(c.records, c.first_sequence, c.rate_pair, c.loopback, start, c.phase);
        // A schedule is paced only off loopback and only when both halves of the rate pair are
        // nonzero.
        EXPECT_EQ(c.rate_pair != 0 && !c.loopback && static_cast<uint32_t>(c.rate_pair) != 0, s.paced()) << c.what;
        for (uint32_t k = 0; k < c.records; ++k) {
            const tcp::record_slot got = s.slot(k);
            EXPECT_EQ(c.want[k].sequence, got.sequence) << c.what << ", record " << k;
            EXPECT_EQ(c.want[k].flags, got.flags) << c.what << ", record " << k;
            EXPECT_EQ(c.want[k].due_ns, got.due_ns) << c.what << ", record " << k;
        }
    }
}

}  // namespace tcp_send_schedule_test

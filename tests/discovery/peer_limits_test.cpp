// The bounds on what one discovery peer may list, the pacing of the lines that report drops, and the
// pace at which a peer's connection is read.
#include "discovery/peer_limits.h"

#include <gtest/gtest.h>

#include "discovery/read_pacer.h"

namespace zav::testing {
namespace {

using zav::reference::mdns::drop_note;
using zav::reference::mdns::source_limits;

TEST(SourceLimits, ReadFromTheConfiguration) {
    struct limits_case {
        const char* json;
        size_t per_peer;
        size_t total;
    };
    const limits_case cases[] = {
        {"{}", 4096, 16384},
        {"{\"zav.discovery.max_sources_per_peer\": 10, \"zav.discovery.max_sources\": 20}", 10, 20},
        {"{\"zav.discovery.max_sources_per_peer\": 0, \"zav.discovery.max_sources\": -5}", 4096, 16384},
    };
    for (const auto& c : cases) {
        Processing::ZAV::Config::config configuration(c.json, true);
        const source_limits l = source_limits::from(configuration);
        EXPECT_EQ(l.per_peer, c.per_peer) << c.json;
        EXPECT_EQ(l.total, c.total) << c.json;
    }
    EXPECT_EQ(source_limits{}.parse_budget(), (size_t{1} << 20) + 4096 * source_limits::parse_bytes_per_source);
    EXPECT_EQ(source_limits{size_t{1} << 40}.parse_budget(), size_t{1} << 30);
}

// One line at once, then at most one an interval, each counting the drops it stands for.
TEST(DropNote, ReportsOnceThenOncePerInterval) {
    constexpr int64_t s = 1000000000;
    struct event {
        uint64_t dropped;
        int64_t at;
        bool line;
        uint64_t unsaid;
    };
    const event events[] = {
        {5, 100 * s, true, 5},  {7, 101 * s, false, 0}, {1, 159 * s, false, 0},
        {2, 160 * s, true, 10}, {3, 161 * s, false, 0}, {4, 500 * s, true, 7},
    };
    drop_note note(60 * s);
    drop_note other_peer(60 * s);
    for (const auto& e : events) {
        uint64_t unsaid = 99;
        EXPECT_EQ(note.add(e.dropped, e.at, unsaid), e.line) << e.at;
        EXPECT_EQ(unsaid, e.unsaid) << e.at;
    }
    EXPECT_EQ(note.total(), 22u);
    // Another peer's note has its own first line.
    uint64_t unsaid = 0;
    EXPECT_TRUE(other_peer.add(1, 161 * s, unsaid));
    EXPECT_EQ(unsaid, 1u);
}

// Reads go on at once while the buckets last; past them the wait is what refills the larger debt.
TEST(ReadPacer, WaitsOutTheLargerDebt) {
    constexpr int64_t ms = 1000000;
    zav::reference::mdns::read_pace pace;
    pace.messages_per_second = 10;
    pace.message_burst = 20;
    pace.bytes_per_second = 1000;
    pace.byte_burst = 2000;
    struct read {
        int64_t at;
        uint64_t messages;
        uint64_t bytes;
        int64_t wait;
    };
    const read reads[] = {
        {0, 20, 100, 0},                 // the whole message burst
        {0, 5, 0, 500 * ms},             // five messages over: half a second
        {500 * ms, 0, 0, 0},             // paid
        {500 * ms, 0, 3000, 1000 * ms},  // 1,000 bytes over (the byte bucket had refilled to its burst)
        {1500 * ms, 1, 0, 0},            // both repaid, the messages with room to spare
        {60000 * ms, 20, 2000, 0},       // a quiet minute refills both, no further than the bursts
        {60000 * ms, 1, 0, 100 * ms},
    };
    zav::reference::mdns::read_pacer pacer(pace);
    for (const read& r : reads) EXPECT_EQ(pacer.charge(r.messages, r.bytes, r.at), r.wait) << r.at;
}

}  // namespace
}  // namespace zav::testing

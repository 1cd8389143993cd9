// The guard rules of the listening servers, with counts and times passed in.
#include "foundation/connection_admission.h"

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Processing::ZAV::Plugins::Lib::admission;
using Processing::ZAV::Plugins::Lib::admission_limits;
using Processing::ZAV::Plugins::Lib::admit_connection;
using Processing::ZAV::Plugins::Lib::admit_or_make_room;
using Processing::ZAV::Plugins::Lib::choose_eviction;
using Processing::ZAV::Plugins::Lib::closing_log;
using Processing::ZAV::Plugins::Lib::closing_rule;
using Processing::ZAV::Plugins::Lib::eviction;
using Processing::ZAV::Plugins::Lib::first_message_deadline;
using Processing::ZAV::Plugins::Lib::held_connection;
using Processing::ZAV::Plugins::Lib::next_read_deadline;

TEST(ConnectionAdmission, ServerCapThenHostShare) {
    struct row {
        size_t max_connections, per_host, total, from_host;
        closing_rule expected;
    };
    const row rows[] = {
        {256, 32, 0, 0, closing_rule::none},           {256, 32, 31, 31, closing_rule::none},  // the host's last slot
        {256, 32, 32, 32, closing_rule::host_share},   // a host at its share is refused
        {256, 32, 200, 3, closing_rule::none},         // another host still gets in
        {256, 32, 256, 0, closing_rule::server_full},  // the cap comes first
        {256, 32, 256, 40, closing_rule::server_full}, {256, 0, 255, 255, closing_rule::none},  // share 0: none
        {2, 32, 2, 0, closing_rule::server_full},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.max_connections << "/" << r.per_host << " total " << r.total
                                        << " from host " << r.from_host);
        EXPECT_EQ(r.expected, admit_connection(admission_limits{r.max_connections, r.per_host}, r.total, r.from_host));
    }
}

TEST(ConnectionAdmission, FirstMessageDeadline) {
    EXPECT_EQ(1000 + 5000 * int64_t{1000000}, first_message_deadline(1000, 5000));
    EXPECT_EQ(INT64_MAX, first_message_deadline(1000, 0));  // no time-out
}

// Hosts are written as letters, a connection as its host and accept order, upper case when it takes a
// stream: "a1 a2 B3" is two idle connections of host a and a receiver of host b taking a stream.
std::vector<held_connection> parse_held(const std::string& text) {
    std::vector<held_connection> held;
    std::istringstream in(text);
    for (std::string word; in >> word;) {
        const char host = static_cast<char>(std::tolower(static_cast<unsigned char>(word[0])));
        held.push_back({static_cast<uint32_t>(host), std::stoull(word.substr(1)), std::isupper(word[0]) != 0});
    }
    return held;
}

// On a full server: which connection gives its slot to a newcomer, by the hosts' counts.
TEST(ConnectionAdmission, EvictionTakesTheNewestIdleConnectionOfTheBiggestHost) {
    struct row {
        const char* what;
        const char* held;
        char new_host;
        int expected;  // index into held, -1 none
        size_t victim_host, new_host_count;
    };
    const row rows[] = {
        {"a host with none takes the newest of the biggest", "a1 a2 a3 b4", 'c', 2, 3, 0},
        {"the newest, not the last listed", "a5 a2 a9 a1", 'c', 2, 4, 0},
        {"two more than the newcomer is enough", "a1 a2 a3 c4", 'c', 2, 3, 1},
        {"one more is not: no back and forth", "a1 a2 a3 c4 c5", 'c', -1, 0, 2},
        {"equal hosts: refused", "a1 a2 c3 c4", 'c', -1, 0, 2},
        {"the newcomer's own host never gives way to it", "c1 c2 c3 c4", 'c', -1, 0, 4},
        {"a receiver taking a stream stays; the host's newest idle one goes", "a1 a2 A3 A4", 'c', 1, 4, 0},
        {"a host that only streams is passed over for the next", "A1 A2 A3 A4 b5 b6 b7", 'c', 6, 3, 0},
        {"nobody idle: refused", "A1 A2 B3 B4", 'c', -1, 0, 0},
        {"the biggest host, not the newest connection", "a1 a2 b3 b4 b5 b6 a7", 'c', 5, 4, 0},
        {"equally big: the newer candidate", "a1 a2 b3 b4", 'c', 3, 2, 0},
        {"equally big, the other order", "b1 b2 a3 a4 b5 a6", 'c', 5, 3, 0},
        {"empty server", "", 'c', -1, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::vector<held_connection> held = parse_held(r.held);
        const eviction e = choose_eviction(held, static_cast<uint32_t>(r.new_host));
        if (r.expected < 0) {
            EXPECT_EQ(eviction::none, e.index);
        } else {
            EXPECT_EQ(static_cast<size_t>(r.expected), e.index);
            EXPECT_EQ(r.victim_host, e.victim_host);
        }
        EXPECT_EQ(r.new_host_count, e.new_host);
    }
}

// The whole admission: room is made only on a full server, and only when choose_eviction finds it.
TEST(ConnectionAdmission, RoomIsMadeOnlyOnAFullServer) {
    struct row {
        const char* what;
        size_t max_connections, per_host;
        const char* held;
        closing_rule expected;
        int made_room;  // index into held, -1 none
    };
    const row rows[] = {
        {"room left: nobody goes", 4, 0, "a1 a2", closing_rule::none, -1},
        {"full: the big host's newest goes", 4, 0, "a1 a2 a3 a4", closing_rule::none, 3},
        {"full, nobody holds enough more", 4, 0, "a1 a2 c3 c4", closing_rule::server_full, -1},
        {"the host's share comes first when there is room", 10, 2, "c1 c2 a3", closing_rule::host_share, -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const admission a =
            admit_or_make_room(admission_limits{r.max_connections, r.per_host}, parse_held(r.held), uint32_t{'c'});
        EXPECT_EQ(r.expected, a.rule);
        EXPECT_EQ(r.made_room < 0 ? eviction::none : static_cast<size_t>(r.made_room), a.made_room.index);
    }
}

// The deadline a read keeps: the first-message one until a receiver message, the stall one while a
// message is under way; the earlier counts.
TEST(ConnectionAdmission, ReadDeadlineIsTheEarlierOfFirstMessageAndStall) {
    constexpr int64_t ms = 1000000;
    struct row {
        const char* what;
        int64_t first_message;  // INT64_MAX: a receiver message arrived
        bool begun;
        int64_t last_progress;
        uint32_t stall_ms;
        int64_t at;
        closing_rule rule;
    };
    const row rows[] = {
        {"between messages of a receiver: none", INT64_MAX, false, 0, 3000, INT64_MAX, closing_rule::none},
        {"no stall limit", INT64_MAX, true, 100 * ms, 0, INT64_MAX, closing_rule::none},
        {"a message under way", INT64_MAX, true, 100 * ms, 3000, 3100 * ms, closing_rule::message_stall},
        {"before any byte: the first message's", 5000 * ms, false, 0, 3000, 5000 * ms,
         closing_rule::first_message_timeout},
        {"begun early, stalls first", 5000 * ms, true, 1000 * ms, 3000, 4000 * ms, closing_rule::message_stall},
        {"begun late, the first-message deadline comes first", 5000 * ms, true, 4000 * ms, 3000, 5000 * ms,
         closing_rule::first_message_timeout},
        {"equal: the first message's", 5000 * ms, true, 2000 * ms, 3000, 5000 * ms,
         closing_rule::first_message_timeout},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const auto d = next_read_deadline(r.first_message, r.begun, r.last_progress, r.stall_ms);
        EXPECT_EQ(r.at, d.at_ns);
        EXPECT_EQ(r.rule, d.rule);
    }
}

// One line per rule and interval; the next line says how many closings it stands for.
TEST(ConnectionAdmission, ClosingLogPacesEachRuleOnItsOwn) {
    closing_log log(10);
    uint64_t unsaid = 99;
    EXPECT_TRUE(log.due(closing_rule::host_share, 100, unsaid));
    EXPECT_EQ(0u, unsaid);
    EXPECT_FALSE(log.due(closing_rule::host_share, 105, unsaid));
    EXPECT_FALSE(log.due(closing_rule::host_share, 109, unsaid));
    // Another rule has its own pace.
    EXPECT_TRUE(log.due(closing_rule::first_message_timeout, 109, unsaid));
    EXPECT_EQ(0u, unsaid);
    EXPECT_TRUE(log.due(closing_rule::host_share, 110, unsaid));
    EXPECT_EQ(2u, unsaid);
    EXPECT_FALSE(log.due(closing_rule::host_share, 111, unsaid));
    EXPECT_EQ(5u, log.count(closing_rule::host_share));
    EXPECT_EQ(1u, log.count(closing_rule::first_message_timeout));
    EXPECT_EQ(0u, log.count(closing_rule::payload_budget));
}

// What the pace left unsaid comes out once the interval has passed, even when no closing follows, and
// counts as the rule's line.
TEST(ConnectionAdmission, ClosingLogHandsOverTheUnsaidOnceTheIntervalPassed) {
    closing_log log(10);
    uint64_t unsaid = 0;
    EXPECT_EQ(0u, log.overdue(closing_rule::made_room, 1000));  // nothing yet
    EXPECT_TRUE(log.due(closing_rule::made_room, 100, unsaid));
    EXPECT_FALSE(log.due(closing_rule::made_room, 101, unsaid));
    EXPECT_FALSE(log.due(closing_rule::made_room, 105, unsaid));
    EXPECT_EQ(0u, log.overdue(closing_rule::made_room, 109));   // the interval has not passed
    EXPECT_EQ(0u, log.overdue(closing_rule::host_share, 500));  // another rule has nothing
    EXPECT_EQ(2u, log.overdue(closing_rule::made_room, 110));
    EXPECT_EQ(0u, log.overdue(closing_rule::made_room, 500));  // handed over once
    // The summary at 110 was the rule's line: a closing within its interval is counted again.
    EXPECT_FALSE(log.due(closing_rule::made_room, 115, unsaid));
    EXPECT_EQ(1u, log.overdue(closing_rule::made_room, INT64_MAX));  // everything, at the end
    EXPECT_EQ(4u, log.count(closing_rule::made_room));
}

}  // namespace

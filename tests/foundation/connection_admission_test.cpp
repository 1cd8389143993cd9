// The guard rules of the listening servers, with counts and times passed in.
#include "foundation/connection_admission.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

using Processing::ZAV::Plugins::Lib::admission_limits;
using Processing::ZAV::Plugins::Lib::admit_connection;
using Processing::ZAV::Plugins::Lib::closing_log;
using Processing::ZAV::Plugins::Lib::closing_rule;
using Processing::ZAV::Plugins::Lib::first_message_deadline;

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

}  // namespace

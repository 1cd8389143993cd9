// A sender without discovery servers announces itself over mDNS through a real avahi-daemon (in a
// sandbox of its own) at its listening port, and the announcement goes when the sender is destroyed.
#include <gtest/gtest.h>

#include <memory>

#include "foundation/config.h"
#include "send/sender.h"
#include "tests/send/sender_fakes.h"
#include "tests/support/emulation.h"
#include "tests/support/mdns_sandbox.h"

namespace zav::testing {
namespace {

using namespace std::chrono_literals;

TEST(SenderMdns, BrowsersSeeTheSenderUntilItIsDestroyed) {
    ZAV_REQUIRE_MDNS_SANDBOX();
    mdns_sandbox sandbox;
    ASSERT_TRUE(sandbox.start()) << "the mDNS sandbox did not start";
    if (!sandbox.use_bus()) GTEST_SKIP() << "this process already used another system bus; run it alone, as ctest does";
    recording_owner owner;
    auto configuration = json_config(R"({"zav.machinename": "zavhost"})");
    auto s = zav::reference::send::sender::create(*configuration, test_logger(), "mdns cam", &owner, 5960, "g1,g2",
                                                  true, false, nullptr, false);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->full_name(), "ZAVHOST (mdns cam)");
    browsed_service found;
    ASSERT_TRUE(sandbox.wait_browsed(s->full_name(), true, scaled(10s), &found));
    EXPECT_EQ(found.type, "_zav._tcp");
    EXPECT_EQ(found.port, s->port());
    std::string groups;
    EXPECT_TRUE(found.find("groups", &groups));
    EXPECT_EQ(groups, "g1,g2");
    s.reset();
    EXPECT_TRUE(sandbox.wait_browsed("ZAVHOST (mdns cam)", false, scaled(10s)));
}

}  // namespace
}  // namespace zav::testing

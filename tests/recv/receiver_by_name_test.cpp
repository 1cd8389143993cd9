// A receiver handle opened by name through the real finder: a source registered with this process's
// source-list server is found over TCP 5960 and followed when it comes back on another port. Runs in
// a private network namespace so port 5960 is not shared with parallel tests; every thread involved
// is started from inside it (the source-list clients' process-wide service included, which no other
// test of this binary starts).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "discovery/discovery_server.h"
#include "discovery/finder.h"
#include "foundation/config.h"
#include "recv/receiver_wrapper.h"
#include "tests/recv/fake_sender.h"
#include "tests/recv/receiver_support.h"
#include "tests/support/netns.h"

namespace zav::testing {
namespace {

using namespace std::chrono_literals;

TEST(ReceiverByName, FindsAndFollowsTheSource) {
    ZAV_REQUIRE_NETNS();
    network_namespace ns("rname");
    ASSERT_TRUE(ns.ok());
    ASSERT_TRUE(ns.run_here([] {
        zav::reference::mdns::discovery_client_timing quick;
        quick.reconnect_delays = {std::chrono::milliseconds(50)};
        zav::reference::mdns::finder::set_client_timing(quick);
        Processing::ZAV::Config::config server_config("{}", true);
        auto server = std::make_unique<zav::reference::mdns::discovery_server>(server_config);
        ASSERT_TRUE(server->listening());
        auto first = std::make_unique<fake_sender>();
        const int id = server->add_service("NAMED (s)", first->port(), {}, false, false);

        const rcv::codec_services codecs = double_services();
        const ZAVlib_source_t source{"named (S)", nullptr};
        rcv::receiver_wrapper w(&source, "By Name", R"({"zav.networks.ips":"127.0.0.1"})", {}, nullptr, &codecs);
        ASSERT_TRUE(first->wait_accepted(1, 20000ms));
        ASSERT_TRUE(eventually([&] { return texts_of(first->received(), 1).size() >= 5; }, 10000ms));

        // The sender comes back on another port: the receiver looks the name up again.
        fake_sender second;
        server->remove_service(id);
        server->add_service("NAMED (s)", second.port(), {}, false, false);
        first.reset();
        ASSERT_TRUE(second.wait_accepted(1, 20000ms));
        ASSERT_TRUE(eventually([&] { return texts_of(second.received(), 1).size() >= 5; }, 10000ms));
        w.destroy();
        zav::reference::mdns::finder::set_client_timing(zav::reference::mdns::discovery_client_timing{});
    }));
}

}  // namespace
}  // namespace zav::testing

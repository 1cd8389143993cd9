// Discovery-server query, announcement and the finder's shared contexts, against fake servers.
#include "discovery/tdns_client.h"

#include <gtest/gtest.h>

#include "discovery/finder.h"
#include "discovery/finder_tdns.h"
#include "tests/discovery/discovery_fakes.h"
#include "tests/support/netns.h"

namespace zav::testing {
namespace {

using Processing::ZAV::Config::config;
using zav::reference::mdns::finder;
using namespace std::chrono_literals;

asio::ip::tcp::endpoint closed_port() {
    uint16_t port = 0;
    {
        fake_tcp_server s(1, false);
        port = s.port();
    }
    return {asio::ip::address_v4::loopback(), port};
}

std::vector<std::string> names(ZAV_tdns::client::query& q) {
    std::vector<tdns_source> list;
    q.snapshot(list);
    std::vector<std::string> n;
    for (const auto& s : list) n.push_back(s.name);
    return n;
}

std::string src(const std::string& name, const std::string& extra = "<address>10.0.0.1</address><port>1</port>") {
    return "<source><name>" + name + "</name>" + extra + "</source>";
}

TEST(TdnsQuery, AppliesRepliesAsOneUnit) {
    int calls = 0;
    ZAV_tdns::client::query q(closed_port(), [&] { ++calls; });
    struct step {
        std::string reply;
        std::vector<std::string> after;
        int calls;
    };
    const step steps[] = {
        {"<sources>" + src("A") + src("B") + src("C") + "</sources>", {"A", "B", "C"}, 1},
        {"<add_source>" + src("A") + "</add_source>", {"B", "C", "A"}, 2},
        {"<add_source>" + src("D") + "</add_source>", {"B", "C", "A", "D"}, 3},
        {"<remove_source>" + src("nobody") + "</remove_source>", {"B", "C", "A", "D"}, 4},
        {"<SOURCES>" + src("X") + src("X", "<port>2</port>") + "</SOURCES>", {"X", "X"}, 5},
        {"<remove_source>" + src("X") + "</remove_source>", {"X"}, 6},
        {"<sources>" + src("A") + src("bad", "<address>not.an.address</address>") + src("") + src("C") + "</sources>",
         {"A", "C"},
         7},
        {"<source>" + src("echo") + "</source>", {"A", "C"}, 8},  // not a reply root: no change
        {"<sourcesx/>", {"A", "C"}, 9},
        {"not xml", {"A", "C"}, 9},
        {"<add_source/>", {"A", "C"}, 10},
        {"<sources/>", {}, 11},
    };
    for (const step& s : steps) {
        q.on_message(s.reply.c_str());
        EXPECT_EQ(names(q), s.after) << s.reply;
        EXPECT_EQ(calls, s.calls) << s.reply;
    }
    std::vector<tdns_source> list;
    EXPECT_EQ(q.snapshot(list), 11u);  // one per handled reply
    EXPECT_EQ(q.wait_for_update(11, 0), 11u);
}

TEST(TdnsConnection, SendsTheFirstMessageOnEveryConnection) {
    fake_tcp_server server;
    ZAV_tdns::connection::timing t;
    t.after_read_error = scaled(20ms);
    std::atomic<int> replies{0};
    ZAV_tdns::client::query q(
        {asio::ip::address_v4::loopback(), server.port()}, [&] { ++replies; }, t);
    ASSERT_TRUE(server.wait_texts(1));
    EXPECT_EQ(server.texts()[0], "<query/>");
    server.send("<sources>" + src("A") + "</sources>" + std::string(1, '\0') + "<add_source>" + src("B") +
                "</add_source>" + std::string(1, '\0'));
    EXPECT_EQ(q.wait_for_update(1, static_cast<uint32_t>(event_deadline().count())), 2u);
    EXPECT_EQ(names(q), (std::vector<std::string>{"A", "B"}));
    server.close_clients();
    ASSERT_TRUE(server.wait_texts(2));  // asked again on the new connection; the list stays meanwhile
    EXPECT_EQ(server.texts()[1], "<query/>");
    EXPECT_EQ(names(q), (std::vector<std::string>{"A", "B"}));

    tdns_source me;
    me.name = "M (one)";
    me.port = 6001;
    ZAV_tdns::client::announce a({asio::ip::address_v4::loopback(), server.port()}, me, t);
    ASSERT_TRUE(server.wait_texts(3));
    EXPECT_EQ(server.texts()[2], ZAV_tdns::write_source_xml(me));
}

TEST(TdnsContexts, EndpointsAreParsedAndShared) {
    const auto endpoints =
        finder::tdns::parse_servers("10.0.0.1,10.0.0.1:5959,10.0.0.2:1,0.0.0.0,10.0.0.3:0,10.0.0.4:70000");
    std::vector<std::string> text;
    for (const auto& e : endpoints) text.push_back(e.address().to_string() + ":" + std::to_string(e.port()));
    EXPECT_EQ(text, (std::vector<std::string>{"10.0.0.1:5959", "10.0.0.2:1"}));

    fake_tcp_server one, two;
    ZAV_tdns::connection::timing t;
    t.after_read_error = scaled(20ms);
    finder::tdns::set_connection_timing(t);
    const std::string json = "{\"zav.networks.discovery\": \"127.0.0.1:" + std::to_string(one.port()) +
                             ",127.0.0.1:" + std::to_string(two.port()) + "\"}";
    config c(json.c_str(), true);
    {
        auto first = std::make_unique<finder>(c, "_zav._tcp", false, "", false, "", true, true, false, false);
        auto second = std::make_unique<finder>(c, "_zav._tcp", false, "", false, "", true, true, false, false);
        ASSERT_TRUE(one.wait_texts(1));
        ASSERT_TRUE(two.wait_texts(1));
        EXPECT_EQ(one.connections(), 1u);  // both finders share one connection per server
        const std::string list = "<sources>" + src("Cam", "<address>127.0.0.1</address><port>7</port>") +
                                 src("cam", "<address>127.0.0.1</address><port>7</port>") +
                                 src("v6", "<address>::1</address><port>7</port>") + "</sources>" +
                                 std::string(1, '\0');
        one.send(list);
        two.send(list);
        const auto deadline = std::chrono::steady_clock::now() + event_deadline();
        while (second->get_current_sources().size() < 2 && std::chrono::steady_clock::now() < deadline) {
            second->wait_for_change(10);
        }
        const auto sources = second->get_current_sources();
        ASSERT_EQ(sources.size(), 2u);  // the two servers' copies once each, the case variant kept, IPv6 left out
        EXPECT_NE(sources[0].name, sources[1].name);
        EXPECT_EQ(sources[0].address, "127.0.0.1:7");
        first.reset();
        second.reset();
    }
    // After both are gone a new finder opens a new connection.
    finder third(c, "_zav._tcp", false, "", false, "", true, true, false, false);
    ASSERT_TRUE(one.wait_connections(2));
    finder::tdns::set_connection_timing({});
}

TEST(TdnsConnection, RetriesAfterTheServerClosesAndNotAfterDestruction) {
    std::mutex lock;
    std::vector<std::chrono::steady_clock::time_point> accepted;
    fake_tcp_server server(16, true, [&](int fd) {
        ::shutdown(fd, SHUT_RDWR);
        std::lock_guard<std::mutex> guard(lock);
        accepted.push_back(std::chrono::steady_clock::now());
    });
    ZAV_tdns::connection::timing t;
    t.after_read_error = scaled(50ms);
    {
        ZAV_tdns::client::query q({asio::ip::address_v4::loopback(), server.port()}, nullptr, t);
        ASSERT_TRUE(server.wait_connections(3));
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        for (size_t i = 1; i < 3; ++i) EXPECT_GE(accepted[i] - accepted[i - 1], t.after_read_error - 2ms) << i;
    }
    // A pending reconnect dies with its connection.
    t.after_read_error = std::chrono::hours(1);
    const size_t before = server.connections();
    {
        ZAV_tdns::client::query q({asio::ip::address_v4::loopback(), server.port()}, nullptr, t);
        ASSERT_TRUE(server.wait_connections(before + 1));
    }
    EXPECT_EQ(server.connections(), before + 1);
}

// A connect that the server refuses is tried again after the delay, for as long as it is refused; the
// first attempt after the server listens connects and sends the first message.
TEST(TdnsConnection, RetriesAfterARefusedConnect) {
    struct socket_closer {
        int fd;
        ~socket_closer() {
            if (fd >= 0) ::close(fd);
        }
    };
    // Bound but not listening: every connect is refused until listen().
    const socket_closer listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    ASSERT_GE(listener.fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t length = sizeof a;
    ASSERT_EQ(::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&a), &length), 0);

    ZAV_tdns::connection::timing t;
    t.after_failed_connect = scaled(20ms);
    const auto start = std::chrono::steady_clock::now();
    ZAV_tdns::connection c({asio::ip::address_v4::loopback(), ntohs(a.sin_port)}, "<query/>", nullptr, t);
    ASSERT_TRUE(eventually_true([&] { return c.attempts() >= 3; }, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * t.after_failed_connect);

    ASSERT_EQ(::listen(listener.fd, 4), 0);
    pollfd ready{listener.fd, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, static_cast<int>(event_deadline().count())), 1);
    const socket_closer accepted{::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC)};
    ASSERT_GE(accepted.fd, 0);
    std::string text;
    char byte = 1;
    pollfd readable{accepted.fd, POLLIN, 0};
    while (::poll(&readable, 1, static_cast<int>(event_deadline().count())) == 1 &&
           ::recv(accepted.fd, &byte, 1, 0) == 1 && byte != '\0')
        text += byte;
    EXPECT_EQ(byte, '\0');
    EXPECT_EQ(text, "<query/>");
}

TEST(TdnsContexts, RepeatedEndpointGivesOneContext) {
    ZAV_REQUIRE_NETNS();
    network_namespace ns("tc1");  // only lo: nothing leaves the machine
    ASSERT_TRUE(ns.ok());
    config c("{\"zav.networks.discovery\": \"10.0.0.1,10.0.0.1:5959\"}", true);
    ns.run_here([&] {
        finder::tdns holder(c, false, {"public"}, true, true, nullptr);
        EXPECT_EQ(holder.context_count(), 1u);
        EXPECT_EQ(holder.count_sources(), 0u);
    });
}

}  // namespace
}  // namespace zav::testing

// Discovery-server query, announcement and the finder's shared contexts, against fake servers.
#include "discovery/tdns_client.h"

#include <gtest/gtest.h>

#include "discovery/finder.h"
#include "discovery/finder_tdns.h"
#include "discovery/tdns_source_list.h"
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

// Every handled reply counts; only one that changed the list wakes the finders.
TEST(TdnsQuery, AppliesRepliesAsOneUnit) {
    int calls = 0;
    ZAV_tdns::client::query q(closed_port(), [&] { ++calls; });
    struct step {
        std::string reply;
        std::vector<std::string> after;
        int calls;
        uint64_t updates;
    };
    const step steps[] = {
        {"<sources>" + src("A") + src("B") + src("C") + "</sources>", {"A", "B", "C"}, 1, 1},
        {"<add_source>" + src("A") + "</add_source>", {"B", "C", "A"}, 1, 2},  // the same record moves
        {"<add_source>" + src("A", "<address>10.0.0.2</address><port>1</port>") + "</add_source>",
         {"B", "C", "A"},
         2,
         3},
        {"<add_source>" + src("D") + "</add_source>", {"B", "C", "A", "D"}, 3, 4},
        {"<remove_source>" + src("nobody") + "</remove_source>", {"B", "C", "A", "D"}, 3, 5},
        {"<SOURCES>" + src("X") + src("X", "<port>2</port>") + "</SOURCES>", {"X", "X"}, 4, 6},
        {"<remove_source>" + src("X") + "</remove_source>", {"X"}, 5, 7},
        {"<sources>" + src("A") + src("bad", "<address>not.an.address</address>") + src("") + src("C") + "</sources>",
         {"A", "C"},
         6,
         8},
        {"<source>" + src("echo") + "</source>", {"A", "C"}, 6, 9},  // not a reply root: no change
        {"<sourcesx/>", {"A", "C"}, 6, 10},
        {"not xml", {"A", "C"}, 6, 10},
        {"<add_source/>", {"A", "C"}, 6, 11},
        {"\xEF\xBB\xBF<sources/>", {}, 7, 12},
    };
    for (const step& s : steps) {
        q.on_message(s.reply.c_str());
        EXPECT_EQ(names(q), s.after) << s.reply;
        EXPECT_EQ(calls, s.calls) << s.reply;
        std::vector<tdns_source> list;
        EXPECT_EQ(q.snapshot(list), s.updates) << s.reply;
    }
    EXPECT_EQ(q.wait_for_update(12, 0), 12u);
}

// The list's own rules, with a bound of three: order, the first of a name, duplicates, the bound.
TEST(TdnsSourceList, OrderNamesAndBound) {
    const auto named = [](const std::string& name, uint16_t port = 1) {
        tdns_source s;
        s.name = name;
        s.port = port;
        return s;
    };
    ZAV_tdns::source_list list(3);
    using added = ZAV_tdns::source_list::added;
    const auto order = [&] {
        std::vector<std::string> n;
        for (const tdns_source& s : list) n.push_back(s.name + ":" + std::to_string(s.port));
        return n;
    };
    EXPECT_EQ(list.assign({named("A"), named("B"), named("A", 2), named("C"), named("D")}), 2u);
    EXPECT_EQ(order(), (std::vector<std::string>{"A:1", "B:1", "A:2"}));
    EXPECT_EQ(list.add(named("C")), added::refused);     // a new name while full
    EXPECT_EQ(list.add(named("A", 3)), added::changed);  // the first A goes, the new one is appended
    EXPECT_EQ(order(), (std::vector<std::string>{"B:1", "A:2", "A:3"}));
    EXPECT_EQ(list.add(named("A", 2)), added::unchanged);
    EXPECT_EQ(order(), (std::vector<std::string>{"B:1", "A:3", "A:2"}));
    EXPECT_TRUE(list.remove("A"));
    EXPECT_EQ(order(), (std::vector<std::string>{"B:1", "A:2"}));
    EXPECT_FALSE(list.remove("a"));  // names compare exactly
    EXPECT_EQ(list.add(named("C")), added::changed);
    EXPECT_EQ(order(), (std::vector<std::string>{"B:1", "A:2", "C:1"}));
    list.clear();
    EXPECT_TRUE(list.empty());
}

// A server that keeps adding sources of new names fills its share and no more; every name it
// already listed can still be replaced or removed.
TEST(TdnsSourceList, EndlessAdditionsStopAtTheBound) {
    ZAV_tdns::source_list list(4096);
    size_t refused = 0;
    tdns_source s;
    s.port = 1;
    for (int i = 0; i < 100000; ++i) {
        s.name = "flood " + std::to_string(i);
        if (list.add(tdns_source(s)) == ZAV_tdns::source_list::added::refused) ++refused;
    }
    EXPECT_EQ(list.size(), 4096u);
    EXPECT_EQ(refused, 100000u - 4096u);
    s.name = "flood 7";
    s.port = 2;
    EXPECT_EQ(list.add(tdns_source(s)), ZAV_tdns::source_list::added::changed);
    EXPECT_TRUE(list.remove("flood 4095"));
    EXPECT_FALSE(list.remove("flood 4096"));
    EXPECT_EQ(list.size(), 4095u);
}

// A query keeps its server's share: a full list is cut, new names past the bound are refused without
// waking anyone, and a reply too large to parse whole is read a source at a time, to the bound.
TEST(TdnsQuery, KeepsItsServersShare) {
    int calls = 0;
    ZAV_tdns::client::query q(
        closed_port(), [&] { ++calls; }, {}, 2);
    q.on_message(("<sources>" + src("A") + src("B") + src("C") + "</sources>").c_str());
    EXPECT_EQ(names(q), (std::vector<std::string>{"A", "B"}));
    q.on_message(("<add_source>" + src("D") + "</add_source>").c_str());
    EXPECT_EQ(names(q), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(calls, 1);
    q.on_message(("<add_source>" + src("A", "<address>10.0.0.9</address><port>1</port>") + "</add_source>").c_str());
    EXPECT_EQ(names(q), (std::vector<std::string>{"B", "A"}));
    EXPECT_EQ(calls, 2);
    // About 1 KiB of nodes a source: far more than the 1 MiB and 4 KiB a two-source share may take.
    std::string big = "<sources>" + src("");
    for (int i = 0; i < 5000; ++i) big += src("S" + std::to_string(i));
    q.on_message((big + "</sources>").c_str());
    EXPECT_EQ(names(q), (std::vector<std::string>{"S0", "S1"}));
    EXPECT_EQ(calls, 3);
    // So is a large addition; one cut short is ignored.
    const std::string padding(1 << 20, '<');
    q.on_message(("<add_source>" + src("S0", "<address>10.0.0.9</address><port>1</port>") + "<x>" +
                  std::string(200000, ' ') + "</x><!--" + padding + "--></add_source>")
                     .c_str());
    EXPECT_EQ(names(q), (std::vector<std::string>{"S1", "S0"}));
    q.on_message(("<sources>" + src("T") + "<!--" + padding).c_str());
    EXPECT_EQ(names(q), (std::vector<std::string>{"S1", "S0"}));
    EXPECT_EQ(calls, 4);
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

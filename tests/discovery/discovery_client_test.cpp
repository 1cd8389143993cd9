// Source-list clients against a fake server on loopback.
#include "discovery/discovery_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/discovery/discovery_fakes.h"
#include "tests/support/child_process.h"
#include "tests/support/emulation.h"

namespace zav::testing {
namespace {

using zav::reference::mdns::discovery_client;
using namespace std::chrono_literals;

std::string doc(const std::string& services) {
    return "<zav><services>" + services + "</services></zav>" + std::string(1, '\0');
}

asio::ip::tcp::endpoint loopback(uint16_t port) { return {asio::ip::address_v4::loopback(), port}; }

std::vector<std::string> names(const discovery_client& c) {
    std::vector<finder_source> out;
    c.get_sources(out);
    std::vector<std::string> n;
    for (const auto& s : out) n.push_back(s.name);
    return n;
}

bool wait_names(const discovery_client& c, const std::vector<std::string>& wanted) {
    const auto deadline = std::chrono::steady_clock::now() + event_deadline();
    while (names(c) != wanted) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

discovery_client::timing quick() {
    discovery_client::timing t;
    t.reconnect_delays = {scaled(20ms)};
    return t;
}

TEST(DiscoveryClient, SplitsDocumentsAndReportsOnlyChanges) {
    fake_tcp_server server;
    update_counter owner;
    discovery_client client(&owner, loopback(server.port()), false, {"public"}, quick());
    ASSERT_TRUE(server.wait_connections(1));

    server.send(doc("<service name=\"A\" port=\"1\"/>") +
                doc("<service name=\"B\" port=\"2\"/><service name=\"C\" port=\"3\"/>"));
    ASSERT_TRUE(owner.wait_count(2));  // both applied, in order
    EXPECT_TRUE(wait_names(client, {"B", "C"}));

    const std::string third = doc("<service name=\"D\" port=\"4\"/>");
    server.send(third.substr(0, 5));
    server.send(third.substr(5, 10));
    server.send(third.substr(15));
    ASSERT_TRUE(owner.wait_count(3));
    EXPECT_EQ(names(client), (std::vector<std::string>{"D"}));

    // The same sources in another order wake nobody; the marker document after them proves they were read.
    server.send(doc("<service name=\"E\" port=\"5\"/><service name=\"D\" port=\"4\"/>"));
    ASSERT_TRUE(owner.wait_count(4));
    server.send(doc("<service name=\"D\" port=\"4\"/><service name=\"E\" port=\"5\"/>"));
    server.send(doc("<service name=\"F\" port=\"6\"/>"));
    ASSERT_TRUE(owner.wait_count(5));
    EXPECT_EQ(owner.count(), 5);

    // A close drops the partial bytes and empties the list with one report; the next connection's
    // first document is read whole.
    server.send("<zav><services><service name=\"G\"");
    server.close_clients();
    ASSERT_TRUE(owner.wait_count(6));
    EXPECT_TRUE(names(client).empty());
    ASSERT_TRUE(server.wait_connections(2));
    server.send(doc("<service name=\"H\" port=\"8\"/>"));
    ASSERT_TRUE(owner.wait_count(7));
    EXPECT_EQ(names(client), (std::vector<std::string>{"H"}));
}

// The kernel's view of the client's end of a connection to `server_port`: its timer field is 2
// while a keep-alive timer runs.
bool client_keeps_alive(uint16_t server_port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", server_port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer;
        fields >> slot >> local >> remote >> state >> queues >> timer;
        if (remote.size() >= 5 && remote.compare(remote.size() - 5, 5, wanted) == 0 && state == "01") {
            return timer.rfind("02:", 0) == 0;
        }
    }
    return false;
}

TEST(DiscoveryClient, KeepsTheConnectionAlive) {
    fake_tcp_server server;
    update_counter owner;
    discovery_client client(&owner, loopback(server.port()), false, {}, quick());
    ASSERT_TRUE(server.wait_connections(1));
    // The option is set right after the connect completes; wait for it to show.
    const auto deadline = std::chrono::steady_clock::now() + event_deadline();
    while (!client_keeps_alive(server.port()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(client_keeps_alive(server.port()));
}

TEST(DiscoveryClient, OversizeDocumentEndsTheConnection) {
    fake_tcp_server server;
    update_counter owner;
    discovery_client::timing t = quick();
    t.max_document = 1024;
    discovery_client client(&owner, loopback(server.port()), false, {}, t);
    ASSERT_TRUE(server.wait_connections(1));
    server.send(std::string(4096, ' '));
    ASSERT_TRUE(server.wait_connections(2));  // it reconnected
}

// Moments of the first `n` connect attempts after creation, as the client took them.
std::vector<std::chrono::steady_clock::duration> attempt_times(const discovery_client& client,
                                                               std::chrono::steady_clock::time_point start, size_t n) {
    const auto deadline = start + event_deadline();
    while (client.attempts() < n && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    std::vector<std::chrono::steady_clock::duration> at;
    for (const auto moment : client.attempt_start_times()) {
        if (at.size() < n) at.push_back(moment - start);
    }
    return at;
}

// A listener whose accept queue is full: further connects get no answer.
struct stalled_server {
    stalled_server() : server(0, false) {
        for (int i = 0; i < 4; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(server.port());
            ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers.push_back(fd);
        }
    }
    ~stalled_server() {
        for (int fd : fillers) ::close(fd);
    }
    fake_tcp_server server;
    std::vector<int> fillers;
};

TEST(DiscoveryClient, FailedAttemptsFollowTheBackOffInOrder) {
    // A port nobody listens on refuses at once; a full accept queue never answers, so each attempt
    // lasts its time-out before the delay starts.
    uint16_t refusing = 0;
    {
        fake_tcp_server closed(1, false);
        refusing = closed.port();
    }
    stalled_server stalled;
    discovery_client::timing t;
    t.connect_timeout = scaled(20ms);
    t.reconnect_delays = {scaled(10ms), scaled(20ms), scaled(40ms)};
    for (const auto& [port, attempt_length] :
         {std::pair{refusing, std::chrono::milliseconds(0)}, std::pair{stalled.server.port(), t.connect_timeout}}) {
        update_counter owner;
        const auto start = std::chrono::steady_clock::now();
        discovery_client client(&owner, loopback(port), false, {}, t);
        const auto at = attempt_times(client, start, 5);
        ASSERT_EQ(at.size(), 5u) << port;
        const std::chrono::milliseconds gaps[] = {t.reconnect_delays[0], t.reconnect_delays[1], t.reconnect_delays[2],
                                                  t.reconnect_delays[2]};
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_GE(at[i + 1] - at[i], attempt_length + gaps[i] - 2ms) << "port " << port << " gap " << i;
        }
    }
}

TEST(DiscoveryClient, DestroyDuringAPendingConnectReturns) {
    stalled_server stalled;
    update_counter owner;
    auto client = std::make_unique<discovery_client>(&owner, loopback(stalled.server.port()), false,
                                                     std::vector<std::string>{}, discovery_client::timing{});
    client.reset();  // returns once the aborted connect's and the time-out's handlers have run
    EXPECT_EQ(owner.count(), 0);
}

// The clients' I/O service runs on threads a forked child does not have, and its epoll set is shared with
// the parent's. A client the child makes gets a service of its own: it reads its server's list and ends
// at once, and the parent's clients go on (a child's socket in the parent's epoll set would hand the
// parent's threads an event for memory that is not theirs).
TEST(DiscoveryClient, ForkedChildsOwnClientWorksAndEndsWhileTheParentsGoesOn) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer ends a forked child of a threaded process that starts a thread";
#endif
    // The same tool limit under qemu-user: its own assertion aborts such a child.
    if (under_emulation()) GTEST_SKIP() << "qemu-user aborts a forked child of a threaded process that starts a thread";
    // Every connection is sent the list at once, the child's too.
    fake_tcp_server server(16, true, [](int fd) {
        const std::string first = doc("<service name=\"A\" port=\"1\"/>");
        ::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
    });
    update_counter owner;
    discovery_client client(&owner, loopback(server.port()), false, {}, quick());
    ASSERT_TRUE(wait_names(client, {"A"}));

    const child_end end = end_in_child(
        [&] {
            update_counter child_owner;
            discovery_client child_client(&child_owner, loopback(server.port()), false, {}, quick());
            return wait_names(child_client, {"A"}) ? 0 : 4;
        },
        scaled(std::chrono::seconds(5)));
    EXPECT_TRUE(end.ended) << "the child's end hung: killed after " << end.took.count() << " us";
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.exit_code, 0) << "the child's client did not read its list";
    EXPECT_EQ(server.connections(), 2u);

    server.send(doc("<service name=\"B\" port=\"2\"/>"));
    EXPECT_TRUE(wait_names(client, {"B"}));
}

TEST(DiscoveryClient, CreateAllReadsTheAddressList) {
    Processing::ZAV::Config::config configuration(
        "{\"zav.networks.ips\": \"192.0.2.5,,192.0.2.6:6000, 192.0.2.7 ,1.2.3.4:0,1.2.3.4:70000,::1\"}", true);
    update_counter owner;
    auto clients = discovery_client::create_all(&owner, configuration, "", false, {});
    std::vector<std::string> endpoints;
    for (const auto& c : clients)
        endpoints.push_back(c->server().address().to_string() + ":" + std::to_string(c->server().port()));
    EXPECT_EQ(endpoints, (std::vector<std::string>{"192.0.2.5:5960", "192.0.2.6:6000", "192.0.2.7:5960"}));
    discovery_client::destroy_all(clients);
    // An address text of the finder's own replaces the key entirely.
    clients = discovery_client::create_all(&owner, configuration, "127.0.0.1:1", false, {});
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0]->server().port(), 1);
    discovery_client::destroy_all(clients);
    EXPECT_TRUE(clients.empty());
}

}  // namespace
}  // namespace zav::testing

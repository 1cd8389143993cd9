// The source-list server, each test in a network namespace of its own so port 5960 is private.
#include "discovery/discovery_server.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include "tests/discovery/discovery_fakes.h"
#include "tests/support/netns.h"

namespace zav::testing {
namespace {

using Processing::ZAV::Config::config;
using zav::reference::mdns::discovery_server;

size_t open_descriptors() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

int connect_in(const network_namespace& ns) {
    int fd = -1;
    ns.run_here([&] {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(5960);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            fd = -1;
        }
    });
    return fd;
}

// The next whole document, or "" at the deadline or when the server closed.
std::string read_document(int fd, std::chrono::milliseconds limit = event_deadline()) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
        char c = 0;
        if (::recv(fd, &c, 1, 0) != 1) return {};
        if (c == '\0') return text;
        text += c;
    }
}

// Reads whatever is still queued until the peer's close.
bool closed_by_peer(int fd) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(event_deadline().count())) <= 0) return false;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0) return true;
        if (n < 0) return errno == ECONNRESET;
    }
}

TEST(DiscoveryServer, PushesDocumentsInRegistrationOrder) {
    ZAV_REQUIRE_NETNS();
    network_namespace ns("ds1");
    ASSERT_TRUE(ns.ok());
    config c("{}", true);
    const size_t descriptors = open_descriptors();
    std::unique_ptr<discovery_server> server;
    ns.run_here([&] { server = std::make_unique<discovery_server>(c); });
    ASSERT_TRUE(server->listening());
    EXPECT_EQ(server->port(), 5960);

    const int early = connect_in(ns);
    ASSERT_GE(early, 0);
    EXPECT_EQ(read_document(early, scaled(std::chrono::milliseconds(100))), "");  // nothing before the first change

    EXPECT_EQ(server->add_service("M (one)", 6001, {"public"}, false, false), 0);
    EXPECT_EQ(server->add_service("M (two)", 6002, {}, true, false), 1);
    std::string d = read_document(early);
    if (d.find("two") == std::string::npos) d = read_document(early);  // the first pass may have seen only one
    EXPECT_EQ(d,
              "<zav><services><service name=\"M (one)\" port=\"6001\"><groups><group>public</group></groups>"
              "</service><service name=\"M (two)\" port=\"6002\" routing=\"true\"/></services></zav>");

    // A later client gets the current document at once; bytes it sends are discarded.
    const int late = connect_in(ns);
    ASSERT_GE(late, 0);
    EXPECT_EQ(read_document(late), d);
    ASSERT_EQ(::send(late, "hello", 5, 0), 5);

    server->remove_service(7);  // unknown: nothing is sent
    server->remove_service(0);
    EXPECT_EQ(read_document(late),
              "<zav><services><service name=\"M (two)\" port=\"6002\" routing=\"true\"/></services></zav>");

    // Destroying with clients closes them and ends every thread and descriptor.
    server.reset();
    EXPECT_TRUE(closed_by_peer(early));
    ::close(early);
    ::close(late);
    EXPECT_EQ(open_descriptors(), descriptors);
}

TEST(DiscoveryServer, RefusesConnectionsBeyondTheCap) {
    ZAV_REQUIRE_NETNS();
    network_namespace ns("ds2");
    ASSERT_TRUE(ns.ok());
    config c("{}", true);
    zav::reference::mdns::source_list_server_settings s;
    s.max_connections = 4;
    std::unique_ptr<discovery_server> server;
    ns.run_here([&] { server = std::make_unique<discovery_server>(c, s); });
    server->add_service("M (one)", 6001, {}, false, false);
    std::vector<int> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(connect_in(ns));
        EXPECT_NE(read_document(clients.back()), "") << i;  // accepted and served
    }
    const int fifth = connect_in(ns);
    EXPECT_TRUE(closed_by_peer(fifth));
    EXPECT_EQ(server->connection_count(), 4u);
    server.reset();
    for (int fd : clients) ::close(fd);
    ::close(fifth);
}

TEST(DiscoveryServer, APlainSocketOnThePortLeavesNoListener) {
    ZAV_REQUIRE_NETNS();
    network_namespace ns("ds3");
    ASSERT_TRUE(ns.ok());
    config c("{}", true);
    std::unique_ptr<discovery_server> first, second, blocked;
    int plain = -1;
    ns.run_here([&] {
        first = std::make_unique<discovery_server>(c);
        second = std::make_unique<discovery_server>(c);  // port reuse lets a second server bind too
    });
    EXPECT_TRUE(first->listening());
    EXPECT_TRUE(second->listening());
    first.reset();
    second.reset();
    ns.run_here([&] {
        plain = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(5960);
        ::bind(plain, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(plain, 1);
        blocked = std::make_unique<discovery_server>(c);
    });
    EXPECT_FALSE(blocked->listening());
    EXPECT_EQ(blocked->port(), 5960);
    EXPECT_EQ(blocked->add_service("x", 1, {}, false, false), 0);  // still stored
    blocked.reset();
    ::close(plain);
}

}  // namespace
}  // namespace zav::testing

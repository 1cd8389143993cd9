// The source-list server, each test in a network namespace of its own so port 5960 is private.
#include "discovery/discovery_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "tests/discovery/discovery_fakes.h"
#include "tests/support/child_process.h"
#include "tests/support/emulation.h"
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

// from: the client's own address (another loopback address is another host to the server).
int connect_in(const network_namespace& ns, const char* from = nullptr) {
    int fd = -1;
    ns.run_here([&] {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (from != nullptr) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, from, &local.sin_addr);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
                ::close(fd);
                fd = -1;
                return;
            }
        }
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

// Reads documents until one equals `wanted` (earlier passes may still be on their way).
bool read_until(int fd, const std::string& wanted) {
    for (std::string d; !(d = read_document(fd)).empty();) {
        if (d == wanted) return true;
    }
    return false;
}

// Reads documents until none comes for a while.
void drain(int fd) {
    while (!read_document(fd, scaled(std::chrono::milliseconds(100))).empty()) {}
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

// A server in ns listing one sender, "M (one)" on 6001.
std::unique_ptr<discovery_server> serve_one_sender(const network_namespace& ns, const config& c,
                                                   const zav::reference::mdns::source_list_server_settings& s) {
    std::unique_ptr<discovery_server> server;
    ns.run_here([&] { server = std::make_unique<discovery_server>(c, s); });
    server->add_service("M (one)", 6001, {}, false, false);
    return server;
}

// n clients from `from` (null: 127.0.0.1), each accepted and served a document.
std::vector<int> served_clients(const network_namespace& ns, int n, const char* from = nullptr) {
    std::vector<int> clients;
    for (int i = 0; i < n; ++i) {
        clients.push_back(connect_in(ns, from));
        EXPECT_NE(read_document(clients.back()), "") << i;
    }
    return clients;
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
    const std::string both =
        "<zav><services><service name=\"M (one)\" port=\"6001\"><groups><group>public</group>"
        "</groups></service><service name=\"M (two)\" port=\"6002\" routing=\"true\"/></services></zav>";
    EXPECT_TRUE(read_until(early, both));

    // A later client gets the current document at once; bytes it sends are discarded.
    const int late = connect_in(ns);
    ASSERT_GE(late, 0);
    EXPECT_TRUE(read_until(late, both));
    ASSERT_EQ(::send(late, "hello", 5, 0), 5);
    drain(late);

    server->remove_service(7);  // unknown: nothing is sent
    EXPECT_EQ(read_document(late, scaled(std::chrono::milliseconds(100))), "");
    server->remove_service(0);
    EXPECT_EQ(read_document(late),
              "<zav><services><service name=\"M (two)\" port=\"6002\" routing=\"true\"/></services></zav>");

    // Destroying with ten clients closes them and ends every thread and descriptor.
    std::vector<int> more;
    for (int i = 0; i < 8; ++i) more.push_back(connect_in(ns));
    for (int fd : more) EXPECT_NE(read_document(fd), "");
    server.reset();
    EXPECT_TRUE(closed_by_peer(early));
    ::close(early);
    ::close(late);
    for (int fd : more) {
        EXPECT_TRUE(closed_by_peer(fd));
        ::close(fd);
    }
    EXPECT_EQ(open_descriptors(), descriptors);
}

TEST(DiscoveryServer, RefusesConnectionsBeyondTheCap) {
    ZAV_REQUIRE_NETNS();
    network_namespace ns("ds2");
    ASSERT_TRUE(ns.ok());
    config c("{}", true);
    zav::reference::mdns::source_list_server_settings s;
    s.max_connections = 4;
    std::unique_ptr<discovery_server> server = serve_one_sender(ns, c, s);
    std::vector<int> clients = served_clients(ns, 4);
    const int fifth = connect_in(ns);
    EXPECT_TRUE(closed_by_peer(fifth));
    EXPECT_EQ(server->connection_count(), 4u);
    server.reset();
    for (int fd : clients) ::close(fd);
    ::close(fifth);
}

// A stranger holding idle connections from one address gets its share; other machines' finders are
// still served.
TEST(DiscoveryServer, OneHostHoldsItsShareAnotherHostStillGetsIn) {
    ZAV_REQUIRE_NETNS();
    network_namespace ns("dsh");
    ASSERT_TRUE(ns.ok());
    config c("{}", true);
    zav::reference::mdns::source_list_server_settings s;
    s.max_connections_per_host = 2;
    std::unique_ptr<discovery_server> server = serve_one_sender(ns, c, s);
    std::vector<int> clients = served_clients(ns, 2);
    const int third = connect_in(ns);
    EXPECT_TRUE(closed_by_peer(third));
    const int other = connect_in(ns, "127.0.0.2");
    ASSERT_GE(other, 0);
    EXPECT_NE(read_document(other), "");
    EXPECT_EQ(server->connection_count(), 3u);
    server.reset();
    for (int fd : clients) ::close(fd);
    ::close(third);
    ::close(other);
}

// Clients never speak here, so idle ones stay: when the server is full of one host's, a finder from a
// host that holds fewer takes the slot of that host's newest client, and that host cannot take it back.
TEST(DiscoveryServer, AFullServerMakesRoomForAHostThatHoldsFewer) {
    ZAV_REQUIRE_NETNS();
    network_namespace ns("dsf");
    ASSERT_TRUE(ns.ok());
    config c("{}", true);
    zav::reference::mdns::source_list_server_settings s;
    s.max_connections = 4;
    std::unique_ptr<discovery_server> server = serve_one_sender(ns, c, s);
    std::vector<int> idle = served_clients(ns, 4, "127.0.0.2");
    const int finder = connect_in(ns, "127.0.0.3");
    ASSERT_GE(finder, 0);
    EXPECT_NE(read_document(finder), "");
    EXPECT_TRUE(closed_by_peer(idle[3]));  // the newest
    const int again = connect_in(ns, "127.0.0.2");
    EXPECT_TRUE(closed_by_peer(again));
    // The others are still served.
    server->add_service("M (two)", 6002, {}, false, false);
    const std::string both =
        "<zav><services><service name=\"M (one)\" port=\"6001\"/><service name=\"M (two)\" port=\"6002\"/>"
        "</services></zav>";
    EXPECT_TRUE(read_until(finder, both));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(read_until(idle[i], both)) << i;
    EXPECT_TRUE(eventually_true([&] { return server->connection_count() == 4; }, std::chrono::seconds(5)));
    server.reset();
    for (int fd : idle) ::close(fd);
    ::close(finder);
    ::close(again);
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

TEST(DiscoveryServer, ListsThisMachinesOtherSourcesButNotItsOwnAgain) {
    ZAV_REQUIRE_NETNS();
    network_namespace ns("ds4");
    ASSERT_TRUE(ns.ok());
    // The server's finder reads a fake discovery server that lists one of our senders (port 6001),
    // another local source and a remote one.
    const std::string list =
        "<sources><source><name>M (one)</name><address>127.0.0.1</address><port>6001</port></source>"
        "<source><name>Other (x)</name><address>127.0.0.1</address><port>7000</port></source>"
        "<source><name>Remote (y)</name><address>10.1.2.3</address><port>7001</port></source></sources>";
    std::unique_ptr<fake_tcp_server> fake;
    ns.run_here([&] {
        fake = std::make_unique<fake_tcp_server>(
            16, true, [list](int fd) { ::send(fd, list.c_str(), list.size() + 1, MSG_NOSIGNAL); });
    });
    const std::string json = "{\"zav.networks.discovery\": \"127.0.0.1:" + std::to_string(fake->port()) + "\"}";
    config c(json.c_str(), true);
    std::unique_ptr<discovery_server> server;
    ns.run_here([&] { server = std::make_unique<discovery_server>(c); });
    server->add_service("M (one)", 6001, {}, false, false);
    const int client = connect_in(ns);
    const std::string wanted =
        "<zav><services><service name=\"M (one)\" port=\"6001\"/>"
        "<service name=\"Other (x)\" port=\"7000\"/></services></zav>";
    EXPECT_TRUE(read_until(client, wanted));
    server.reset();
    ::close(client);
    fake.reset();
}

TEST(DiscoveryServer, ANonReadingClientHoldsOnlyTheNewestDocument) {
    ZAV_REQUIRE_NETNS();
    network_namespace ns("ds5");
    ASSERT_TRUE(ns.ok());
    config c("{}", true);
    std::unique_ptr<discovery_server> server;
    ns.run_here([&] { server = std::make_unique<discovery_server>(c); });
    int client = -1;
    ns.run_here([&] {
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int small = 4096;
        setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(5960);
        ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    });
    const int services = under_emulation() ? 200 : 1000;
    for (int i = 0; i < services; ++i) {
        server->add_service("MACHINE (source number " + std::to_string(i) + ")", 6000 + i, {"public"}, false, false);
    }
    int id = -1;
    for (int i = 0; i < services; ++i) {  // changes while the client reads nothing
        if (id >= 0) server->remove_service(id);
        id = server->add_service("LAST (" + std::to_string(i) + ")", 5000, {}, false, false);
    }
    const std::string last = "LAST (" + std::to_string(services - 1) + ")";
    int documents = 0;
    std::string d;
    while (d.find(last) == std::string::npos) {
        d = read_document(client);
        if (d.empty()) break;
        ++documents;
    }
    EXPECT_NE(d.find(last), std::string::npos);
    // Whatever sat in the socket buffers before the sender stalled, then the one in flight and the
    // newest: far fewer than the changes made.
    EXPECT_LT(documents, 20) << documents;
    // Anything after it is a repeat of the newest (a pass that collapsed the last changes).
    for (std::string more; !(more = read_document(client, scaled(std::chrono::milliseconds(50)))).empty();) {
        EXPECT_TRUE(more == d) << "a later document differs from the newest";
        ASSERT_LT(++documents, 25);
    }
    server.reset();
    ::close(client);
}

TEST(DiscoveryServer, ServingGoesOnAfterDescriptorsRunOut) {
    ZAV_REQUIRE_NETNS();
    network_namespace ns("ds6");
    ASSERT_TRUE(ns.ok());
    const child_result result = ns.run([]() -> std::string {
        // Both limits low; a new library context raises the soft one to the hard one.
        const size_t open_now = open_descriptors();
        rlimit limit{static_cast<rlim_t>(open_now + 16), static_cast<rlim_t>(open_now + 48)};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return "setrlimit failed";
        config c("{}", true);
        discovery_server server(c);
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur != limit.rlim_max) return "soft limit not raised";
        if (!server.listening()) return "not listening";
        server.add_service("M (one)", 6001, {}, false, false);
        // First clients see the document built before descriptors run out, and are served to their end,
        // their threads gone: whatever serving a client does has then been done once with descriptors to
        // spare. The undefined-behaviour checker needs a descriptor the first time it checks the dynamic
        // type of an object of a class (it probes the memory through a pipe); without one it reports a
        // sound object as not of its type. Two, because the accept loop clears an ended client away only
        // when the next one comes.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(5960);
        for (int i = 0; i < 2; ++i) {
            const int first = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(first, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "first connect failed";
            const bool served = read_document(first).find("M (one)") != std::string::npos;
            ::close(first);
            if (!served) return "no first document";
            if (!eventually_true([&] {
                    return server.connection_count() == 0 && thread_names("disc:send").empty() &&
                           thread_names("disc:recv").empty();
                }))
                return "a first client's threads still run: " + thread_names();
        }
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        std::vector<int> fillers;
        for (int fd; (fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) >= 0;) fillers.push_back(fd);
        if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "connect failed";
        // The accept fails now; this pause only makes that likely, the test cannot pass wrongly by it.
        std::this_thread::sleep_for(scaled(std::chrono::milliseconds(150)));
        for (int fd : fillers) ::close(fd);
        const std::string d = read_document(client);
        ::close(client);
        return d.find("M (one)") != std::string::npos ? "" : "no document after descriptors were freed";
    });
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, "");
}

// The process's server held by a static, as a library handle may be: a forked child's exit releases the
// last share there. The child keeps it as it is, so it ends at once and shuts down neither the listening
// socket nor the connections it shares with the parent: the parent's client still gets the next
// document and a new client is still served. A sender the child makes is not listed by it: the
// inherited server takes no new service (its listing is the parent's threads' work).
TEST(DiscoveryServer, ForkedChildsEndLeavesTheParentsServerServing) {
    ZAV_REQUIRE_NETNS();
    network_namespace ns("ds6");
    ASSERT_TRUE(ns.ok());
    static std::shared_ptr<discovery_server> held_until_exit;  // its destructor runs in the child's exit
    ns.run_here([&] { held_until_exit = discovery_server::instance(); });
    ASSERT_TRUE(held_until_exit->listening());
    held_until_exit->add_service("M (one)", 6001, {}, false, false);
    const int client = connect_in(ns);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(read_until(client, "<zav><services><service name=\"M (one)\" port=\"6001\"/></services></zav>"));

    const child_end end = end_in_child(
        [] {
            const int id = discovery_server::instance()->add_service("M (child)", 6003, {}, false, false);
            discovery_server::instance()->remove_service(id);
            return id == -1 ? 0 : 1;
        },
        scaled(std::chrono::seconds(3)));
    EXPECT_TRUE(end.ended) << "the child's end hung: killed after " << end.took.count() << " us";
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.exit_code, 0);

    held_until_exit->add_service("M (two)", 6002, {}, false, false);
    const std::string both =
        "<zav><services><service name=\"M (one)\" port=\"6001\"/><service name=\"M (two)\" port=\"6002\"/>"
        "</services></zav>";
    EXPECT_TRUE(read_until(client, both));
    const int later = connect_in(ns);
    ASSERT_GE(later, 0);
    EXPECT_TRUE(read_until(later, both));
    ::close(later);
    ::close(client);
    held_until_exit.reset();
}

}  // namespace
}  // namespace zav::testing

// Process-wide behaviour of send servers: the port counter, descriptor exhaustion at accept, and
// that stopping leaves no thread or descriptor behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "send/server.h"
#include "tests/send/send_fakes.h"
#include "tests/send/test_receiver.h"
#include "tests/support/child_process.h"
#include "tests/support/emulation.h"
#include "tests/support/file_logger.h"
#include "tests/support/netns.h"
#include "tests/support/temp_dir.h"

namespace zav::testing {
namespace {

using namespace std::chrono_literals;
using zav::reference::send::server;
using zav::reference::send::server_options;

std::unique_ptr<server> make_server(fake_owner& owner, fake_transports& fakes, server_options options = {}) {
    options.transports = &fakes;
    return std::make_unique<server>(
        std::make_shared<Processing::ZAV::Config::logger>("send_test", Processing::ZAV::Config::log_settings{}), &owner,
        true, "src", "HOST (src)", nullptr, true, options);
}

size_t directory_entries(const char* path) {
    size_t n = 0;
    if (DIR* d = opendir(path)) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

TEST(SendServerProcess, PortCounterInOwnNamespace) {
    ZAV_REQUIRE_NETNS();
    network_namespace ns("snd");
    ASSERT_TRUE(ns.ok());
    const child_result r = ns.run([]() -> std::string {
        server::port_counter().store(5961);
        fake_owner owner;
        fake_transports fakes;
        auto first = make_server(owner, fakes);
        auto second = make_server(owner, fakes);
        if (first->port() != 5961 || second->port() != 5962) return "first ports " + std::to_string(first->port());
        // Another process's socket on the next port is skipped.
        const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(5963);
        if (::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(taken, 1) != 0) return "bind";
        auto third = make_server(owner, fakes);
        if (third->port() != 5964) return "third port " + std::to_string(third->port());
        // A stopped server hands its port back.
        first.reset();
        auto fourth = make_server(owner, fakes);
        if (fourth->port() != 5961) return "fourth port " + std::to_string(fourth->port());
        ::close(taken);
        return "ok";
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.output, "ok");
}

// A restarted sender takes its port again although the previous one's connections linger in TIME_WAIT
// (in its own namespace, so that no other test's server takes the port meanwhile).
TEST(SendServerProcess, PortIsTakenAgainAtOnceAfterStopWithReceivers) {
    ZAV_REQUIRE_NETNS();
    network_namespace ns("rst");
    ASSERT_TRUE(ns.ok());
    const child_result r = ns.run([]() -> std::string {
        server::port_counter().store(5961);
        fake_owner owner;
        fake_transports fakes;
        auto first = make_server(owner, fakes);
        const uint16_t port = first->port();
        test_receiver rx;
        if (!rx.connect(port)) return "connect";
        if (!owner.wait([&] { return !owner.counts.empty() && owner.counts.back() == 1u; }, scaled(10s)))
            return "no connection";
        first->stop();  // the server closes first, so its side of the connection waits in TIME_WAIT
        if (!rx.wait_for_close(scaled(5s))) return "not closed";
        rx.close();
        first.reset();
        server::port_counter().store(port);
        auto second = make_server(owner, fakes);
        if (second->port() != port) return "port " + std::to_string(second->port());
        return "ok";
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.output, "ok");
}

// The opening message arrives on a client's socket in time.
bool opening_message_arrives(int fd) {
    uint8_t header[packet_header_size];
    timeval tv{static_cast<time_t>(10 * time_scale()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return ::recv(fd, header, sizeof header, MSG_WAITALL) == static_cast<ssize_t>(sizeof header);
}

// Two clients connect while no descriptor is left: at most the first is accepted, the second once
// descriptors are free again. With `when_accept_waits` the limit drops only once the accept thread is
// blocked in accept4, which took its descriptor before the limit dropped: the first client is then
// accepted, and its connection set up, under the limit for certain.
std::string accept_under_exhaustion(bool when_accept_waits) {
    fake_owner owner;
    fake_transports fakes;
    auto srv = make_server(owner, fakes);
    if (!srv->is_listening()) return "not listening";
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(srv->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // One connection is served to its end, its threads gone, before the limit drops, so that whatever
    // a connection does has been done once with descriptors to spare. The undefined-behaviour checker
    // needs a descriptor the first time it checks the dynamic type of an object of a class (it probes
    // the memory through a pipe); without one it reports a sound object as not of its type.
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return "socket";
        const bool served = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                            opening_message_arrives(fd);
        ::close(fd);
        if (!served) return "first connection not served";
    }
    if (!owner.wait([&] { return !owner.counts.empty() && owner.counts.back() == 0; }, scaled(10s)))
        return "first connection not ended";
    if (!eventually_true([] { return thread_names("zavs:send").empty() && thread_names("zavs:recv").empty(); }, 10s))
        return "first connection's threads still run: " + thread_names();
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    const rlimit normal = limit;
    // Both clients' descriptors are taken before the limit drops.
    const int fds[2] = {::socket(AF_INET, SOCK_STREAM, 0), ::socket(AF_INET, SOCK_STREAM, 0)};
    if (fds[0] < 0 || fds[1] < 0) return "socket";
    if (when_accept_waits && !eventually_true([] { return thread_blocked_in("zavs:accept", SYS_accept4); }, 10s))
        return "accept thread not blocked in accept4";
    // Below every free descriptor: accept cannot get one, what is open stays usable.
    limit.rlim_cur = 3;
    setrlimit(RLIMIT_NOFILE, &limit);
    const int probe = ::dup(0);
    if (probe >= 0 || errno != EMFILE) return "descriptors not exhausted";
    // An accept already waiting holds the descriptor it took before the limit dropped, so the first
    // client may get in; every accept after that meets the limit. The second client waits in the
    // backlog while accept retries. Under the thread sanitizer and the emulator the lowered limit
    // does not always reach accept, so only the resumption is checked there.
    for (const int fd : fds) {
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return "connect";
    }
    bool check_refusal = !under_emulation();
#if defined(__SANITIZE_THREAD__)
    check_refusal = false;
#endif
    if (check_refusal && owner.wait([&] { return !owner.counts.empty() && owner.counts.back() >= 2; }, scaled(300ms)))
        return "accepted without a descriptor";
    setrlimit(RLIMIT_NOFILE, &normal);
    if (!owner.wait([&] { return !owner.counts.empty() && owner.counts.back() == 2; }, scaled(10s)))
        return "not accepted after descriptors were freed";
    for (const int fd : fds) {
        if (!opening_message_arrives(fd)) return "no opening message";
        ::close(fd);
    }
    srv->stop();
    return "ok";
}

// Runs the case in a child of its own, in a private namespace where there is one: on the host's loopback
// a receiver of a parallel test process may reach the server's port (5961 and up) and be counted.
void expect_accept_under_exhaustion(bool when_accept_waits) {
    const auto body = [when_accept_waits] { return accept_under_exhaustion(when_accept_waits); };
    std::unique_ptr<network_namespace> ns;
    if (netns_unavailable_reason().empty()) {
        ns = std::make_unique<network_namespace>("acc");
        ASSERT_TRUE(ns->ok());
    }
    const child_result r = ns != nullptr ? ns->run(body) : run_in_child(body);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output, "ok");
}

TEST(SendServerProcess, AcceptSurvivesDescriptorExhaustion) { expect_accept_under_exhaustion(false); }

TEST(SendServerProcess, AcceptSurvivesDescriptorExhaustionWhileAcceptWaits) {
    if (under_emulation()) GTEST_SKIP() << "the emulator's threads show its own system calls, not the test's";
    expect_accept_under_exhaustion(true);
}

// The file's error-level lines, each with the logger's prefix cut off.
std::vector<std::string> logged_error_lines(const std::string& log) {
    std::vector<std::string> lines;
    const std::string tag = "[error] ";
    for (size_t at = log.find(tag); at != std::string::npos; at = log.find(tag, at + 1)) {
        const size_t begin = at + tag.size();
        lines.push_back(log.substr(begin, log.find('\n', begin) - begin));
    }
    return lines;
}

// The descriptor of this process's listening TCP socket on that port, or -1.
int listening_socket_on_port(uint16_t port) {
    int found = -1;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const int fd = std::atoi(e->d_name);
            sockaddr_in a{};
            socklen_t n = sizeof a;
            int listening = 0;
            socklen_t m = sizeof listening;
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0 && a.sin_family == AF_INET &&
                ntohs(a.sin_port) == port && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &m) == 0 &&
                listening != 0) {
                found = fd;
            }
        }
        closedir(d);
    }
    return found;
}

// Takes CAP_NET_BIND_SERVICE out of this process's effective capabilities.
bool drop_bind_service_capability() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    data[CAP_NET_BIND_SERVICE / 32].effective &= ~(1u << (CAP_NET_BIND_SERVICE % 32));
    return ::syscall(SYS_capset, &header, data) == 0;
}

bool write_proc_value(const char* path, const char* text) {
    FILE* f = std::fopen(path, "w");
    if (f == nullptr) return false;
    const bool ok = std::fputs(text, f) >= 0;
    return std::fclose(f) == 0 && ok;
}

// Every error line of the server, from the situation that causes it, and nothing else at that level.
TEST(SendServerProcess, ErrorLines) {
    ZAV_REQUIRE_NETNS();
    struct row {
        const char* name;
        const char* line;
        // Brings the situation about for a server logging to `logger`; "ok" or what went wrong.
        std::function<std::string(const std::shared_ptr<Processing::ZAV::Config::logger>&)> body;
    };
    auto server_with = [](const std::shared_ptr<Processing::ZAV::Config::logger>& logger, fake_owner& owner,
                          fake_transports& fakes) {
        server_options options;
        options.transports = &fakes;
        return std::make_unique<server>(logger, &owner, true, "src", "HOST (src)", nullptr, true, options);
    };
    const row rows[] = {
        {"no descriptor for the socket", "server failed to create socket",
         [&](const auto& logger) -> std::string {
             fake_owner owner;
             fake_transports fakes;
             // A first server and a written line set up what a process keeps (the sanitizers' type
             // checks and the log writer's time zone each open descriptors of their own at first
             // use); then every descriptor is used up.
             server_with(logger, owner, fakes).reset();
             logger->printf(Processing::ZAV::Config::log_info, "descriptors are used up next");
             const std::string path = logger->file_path();
             if (!eventually_true([&] { return read_file(path).find("used up next") != std::string::npos; }, 10s))
                 return "not written";
             std::unique_ptr<server> srv;
             {
                 exhausted_descriptors exhausted(64);
                 if (!exhausted.ok()) return "setrlimit";
                 srv = server_with(logger, owner, fakes);
             }
             return srv->is_listening() ? "listening" : "ok";
         }},
        {"no port may be bound", "server failed to find a bindable port",
         [&](const auto& logger) -> std::string {
             // In this namespace only port 65535, which the counter never gives, is free to bind
             // without the capability.
             if (!write_proc_value("/proc/sys/net/ipv4/ip_local_port_range", "65535 65535") ||
                 !write_proc_value("/proc/sys/net/ipv4/ip_unprivileged_port_start", "65535"))
                 return "sysctl";
             if (!drop_bind_service_capability()) return "capset";
             fake_owner owner;
             fake_transports fakes;
             auto srv = server_with(logger, owner, fakes);
             return srv->is_listening() ? "listening" : "ok";
         }},
        {"accept fails", "server failed to accept new connection",
         [&](const auto& logger) -> std::string {
             fake_owner owner;
             fake_transports fakes;
             auto srv = server_with(logger, owner, fakes);
             if (!srv->is_listening()) return "not listening";
             const int fd = listening_socket_on_port(srv->port());
             if (fd < 0) return "no listening socket";
             ::shutdown(fd, SHUT_RDWR);  // its accept fails from now on
             const std::string path = logger->file_path();
             if (!eventually_true([&] { return !logged_error_lines(read_file(path)).empty(); }, 10s)) return "no line";
             test_receiver rx;
             if (rx.connect(srv->port())) return "still accepting";
             srv->stop();
             return "ok";
         }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        temp_dir logs;
        ASSERT_FALSE(logs.path().empty());
        network_namespace ns("sel");
        ASSERT_TRUE(ns.ok());
        const child_result result = ns.run([&]() -> std::string {
            auto logger = make_file_logger("send_errors", logs.path());
            const std::string outcome = r.body(logger);
            if (outcome != "ok") return outcome;
            // The last holder of the logger writes out every line queued.
            const std::string path = logger->file_path();
            logger.reset();
            std::string joined;
            for (const std::string& line : logged_error_lines(read_file(path))) joined += line + "|";
            return joined;
        });
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.output, std::string(r.line) + "|");
    }
}

TEST(SendServerProcess, StopLeavesNothingBehind) {
    fake_owner owner;
    fake_transports fakes;
    // A sanitizer's own helper thread starts with the process's first thread: let it start first.
    std::thread([] {}).join();
    const size_t tasks = directory_entries("/proc/self/task");
    const size_t fds = directory_entries("/proc/self/fd");
    {
        auto srv = make_server(owner, fakes);
        std::vector<std::unique_ptr<test_receiver>> receivers;
        for (int i = 0; i < 10; ++i) {
            receivers.push_back(std::make_unique<test_receiver>());
            ASSERT_TRUE(receivers.back()->connect(srv->port()));
            ASSERT_TRUE(receivers.back()->send_opening(true, true));
            ASSERT_TRUE(receivers.back()->send_text("<zav_tally on_program=\"true\"/>"));
        }
        ASSERT_TRUE(owner.wait([&] { return !owner.counts.empty() && owner.counts.back() == 10; }, scaled(10s)));
        ASSERT_TRUE(owner.wait([&] { return !owner.tally.empty() && !owner.versions.empty(); }, scaled(10s)));
        srv->stop();
        std::lock_guard<std::mutex> lock(owner.mutex);
        EXPECT_EQ(owner.counts.back(), 0u);
        EXPECT_EQ(owner.versions.back(), (std::array<int32_t, 3>{2, 1, 1}));
        EXPECT_EQ(owner.tally.back(), std::make_pair(false, false));
        EXPECT_EQ(owner.receivers, (std::array<int32_t, 3>{0, 0, 0}));
        for (auto& rx : receivers) rx->close();
    }
    EXPECT_TRUE(eventually_true([&] { return directory_entries("/proc/self/task") <= tasks; }, 10s)) << thread_names();
    EXPECT_TRUE(eventually_true([&] { return directory_entries("/proc/self/fd") <= fds; }, 10s));
}

TEST(SendServerProcess, ReceiversComingAndGoingAtRandom) {
    fake_owner owner;
    fake_transports fakes;
    auto srv = make_server(owner, fakes);
    const int per_thread = under_emulation() ? 12 : 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::minstd_rand random(static_cast<unsigned>(t + 1));
            for (int i = 0; i < per_thread; ++i) {
                test_receiver rx;
                if (!rx.connect(srv->port())) continue;
                switch (random() % 4) {
                    case 0: break;
                    case 1: rx.wait_for_messages(1, scaled(5s)); break;
                    case 2:
                        rx.send_opening(true, random() % 2 == 0);
                        rx.send_text("<zav_tally on_program=\"true\" on_preview=\"true\"/>");
                        break;
                    default:
                        rx.send_text("<zav_video quality=\"low\" request_keyframe=\"\"/>");
                        rx.wait_for_messages(2, scaled(5s));
                        break;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(owner.wait([&] { return !owner.counts.empty() && owner.counts.back() == 0; }, scaled(20s)));
    EXPECT_TRUE(eventually_true([&] { return srv->connection_count() == 0; }, 10s));
    {
        std::lock_guard<std::mutex> lock(owner.mutex);
        EXPECT_EQ(owner.receivers, (std::array<int32_t, 3>{0, 0, 0}));
        if (!owner.tally.empty()) {
            EXPECT_EQ(owner.tally.back(), std::make_pair(false, false));
        }
    }
    srv->stop();
}

}  // namespace
}  // namespace zav::testing

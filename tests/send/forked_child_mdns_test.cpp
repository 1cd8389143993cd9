// A forked child of a process whose library entered the Avahi client never enters it: the child's
// senders, publishers and finders are made without it, even with a thread of the parent stuck inside
// the client at the fork. A process forked before its library entered the client keeps mDNS.
//
// The system bus here is a mute one: a unix socket that accepts and never answers. A client that
// connects to it stays inside avahi_client_new until the test closes the connection, which puts a
// parent's thread inside the client at the fork on cue; and a connection tells that a process entered
// the client. Needs no daemon and no root.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "discovery/avahi_entry.h"
#include "discovery/finder.h"
#include "discovery/mdns_publisher.h"
#include "send/sender.h"
#include "tests/send/sender_fakes.h"
#include "tests/support/child_process.h"
#include "tests/support/emulation.h"
#include "tests/support/mdns_sandbox.h"
#include "tests/support/temp_dir.h"

namespace zav::testing {
namespace {

using namespace std::chrono_literals;
using zav::reference::mdns::finder;
using zav::reference::mdns::mdns_publisher;

// A system bus that takes connections and never speaks; this process's Avahi clients use it.
class mute_bus {
public:
    mute_bus() {
        if (dir_.path().empty()) return;
        const std::string path = dir_.path() + "bus";
        sockaddr_un a{};
        if (path.size() >= sizeof a.sun_path) return;
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (listener_ < 0) return;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 64) != 0) return;
        address_ = "unix:path=" + path;
        held_.reserve(16);
        if (!claim_system_bus(address_)) return;  // libdbus keeps the first bus a process used
        if (const char* p = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) previous_ = p, had_previous_ = true;
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
        used_ = true;
    }
    ~mute_bus() {
        release();
        if (listener_ >= 0) ::close(listener_);
        if (!used_) return;
        if (had_previous_) {
            setenv("DBUS_SYSTEM_BUS_ADDRESS", previous_.c_str(), 1);
        } else {
            unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        }
    }
    mute_bus(const mute_bus&) = delete;
    mute_bus& operator=(const mute_bus&) = delete;

    // This process's Avahi clients use this bus.
    bool used() const { return used_; }

    // Waits for a connection and holds it open; false when none came within the limit.
    bool wait_connection(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (take_pending() > 0) return true;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{listener_, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
        }
    }
    // Accepts, without waiting, what connected meanwhile; how many. Allocates only past 16 in all.
    int take_pending() {
        int taken = 0;
        for (int fd; (fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++taken) held_.push_back(fd);
        return taken;
    }
    // Closes the held connections: a client waiting on one fails and returns.
    void release() {
        for (const int fd : held_) ::close(fd);
        held_.clear();
    }

private:
    temp_dir dir_;
    int listener_ = -1;
    std::string address_;
    std::vector<int> held_;
    bool used_ = false;
    bool had_previous_ = false;
    std::string previous_;
};

std::unique_ptr<Processing::ZAV::Config::config> quiet_configuration() {
    return json_config(R"({"zav.machinename": "forkhost", "zav.rudp.send.enable": false})");
}

size_t thread_count() {
    const std::string names = thread_names();
    return static_cast<size_t>(std::count(names.begin(), names.end(), '\n'));
}

// What a child makes; 0 when it went as it should, else which step failed.
struct made_in_child {
    const char* what;
    bool starts_threads;
    std::function<int()> body;
};

// Whether a forked child of a process with other threads may start threads of its own here: the thread
// sanitizer ends such a child, and qemu-user's own assertion aborts it.
bool threads_after_threaded_fork() {
#if defined(__SANITIZE_THREAD__)
    return false;
#else
    return !under_emulation();
#endif
}

const std::vector<made_in_child>& child_rows() {
    static const std::vector<made_in_child> rows = {
        {"a sender: running, reachable by address", true,
         [] {
             auto configuration = quiet_configuration();
             recording_owner owner;
             auto s = zav::reference::send::sender::create(*configuration, test_logger(), "child cam", &owner, 0, "",
                                                           true, false, nullptr, false);
             if (s == nullptr) return 10;
             if (!s->is_running()) return 11;
             if (s->port() <= 0 || !loopback_port_accepts(static_cast<uint16_t>(s->port()))) return 12;
             s.reset();
             return 0;
         }},
        {"a publisher: not announced, no thread", false,
         [] {
             const size_t threads = thread_count();
             mdns_publisher* p = nullptr;
             mdns_publisher::create(&p, "FORKHOST (child)", "_zav._tcp", 5961, 0, "", false, nullptr);
             if (p == nullptr) return 20;
             if (!p->gave_up()) return 21;
             if (thread_count() != threads) return 22;
             if (mdns_publisher::full_name(p) != "FORKHOST (child)") return 23;
             mdns_publisher::destroy(p);
             return 0;
         }},
        {"a finder: browses nothing, no thread", false,
         [] {
             auto configuration = quiet_configuration();
             const size_t threads = thread_count();
             auto f =
                 std::make_unique<finder>(*configuration, "_zav._tcp", false, "", false, "", true, true, false, false);
             if (thread_count() != threads) return 30;
             if (!f->get_current_sources().empty()) return 31;
             if (f->wait_for_change(0)) return 32;
             f.reset();
             return 0;
         }},
    };
    return rows;
}

// Whether the thread of that name waits in a poll (libdbus waits for the bus there). A thread that
// allocates at a fork leaves the sanitizer's allocator locked in the child; under an emulator there is no
// sanitizer, and /proc shows the emulator's calls.
bool waits_in_poll(const char* name) {
    if (under_emulation()) return true;
    return eventually_true([name] {
#if defined(SYS_poll)
        if (thread_blocked_in(name, SYS_poll)) return true;
#endif
        return thread_blocked_in(name, SYS_ppoll);
    });
}

// The parent's library entered the client, and a thread of the parent is inside it at each fork: a
// publisher being made, waiting on the mute bus with D-Bus's locks held. Each child still makes what its
// row makes, at once, without a connection to the bus.
TEST(ForkedChildMdns, ChildOfAProcessInsideTheAvahiClientNeverEntersIt) {
    // libdbus keeps the bus of its first client.
    if (zav::reference::mdns::avahi_entered()) GTEST_SKIP() << "this process entered the Avahi client before";
    mute_bus bus;
    if (!bus.used()) GTEST_SKIP() << "this process already used another system bus; run it alone, as ctest does";
    mdns_publisher* parents = nullptr;
    std::thread making([&] {
        pthread_setname_np(pthread_self(), "zavt:publish");
        mdns_publisher::create(&parents, "FORKHOST (parent)", "_zav._tcp", 5960, 0, "", false, nullptr);
    });
    const bool inside = bus.wait_connection(scaled(10s)) && waits_in_poll("zavt:publish");
    if (inside) {
        for (const made_in_child& row : child_rows()) {
            SCOPED_TRACE(row.what);
            if (row.starts_threads && !threads_after_threaded_fork()) continue;
            const child_end end = end_in_child(row.body, scaled(5s));
            EXPECT_TRUE(end.ended) << "the child hung: killed after " << end.took.count() << " us";
            EXPECT_TRUE(end.exited);
            EXPECT_EQ(end.exit_code, 0);
            EXPECT_EQ(bus.take_pending(), 0) << "the child entered the Avahi client";
        }
    }
    // The parent's client fails: its publisher gives up.
    bus.release();
    making.join();
    ASSERT_TRUE(inside) << "the parent's publisher never waited on the bus";
    ASSERT_NE(parents, nullptr);
    EXPECT_TRUE(parents->gave_up());
    mdns_publisher::destroy(parents);
    EXPECT_TRUE(zav::reference::mdns::avahi_entered());
}

// A process forked before its library entered the client (a daemon that forks at start-up) keeps mDNS:
// the child's publisher makes its client. That child's own child is refused in turn. A helper process
// lets the child's client go once it has connected, so that this process has no other thread at the
// forks (the thread sanitizer stops watching the locks of a child of a threaded process).
TEST(ForkedChildMdns, ChildOfAProcessThatNeverEnteredTheAvahiClientKeepsIt) {
    if (zav::reference::mdns::avahi_entered()) GTEST_SKIP() << "this process entered the Avahi client before";
    mute_bus bus;
    if (!bus.used()) GTEST_SKIP() << "this process already used another system bus; run it alone, as ctest does";
    std::fflush(nullptr);
    const pid_t releasing = ::fork();
    ASSERT_GE(releasing, 0);
    if (releasing == 0) {
        alarm(static_cast<unsigned>(scaled(30s).count() / 1000 + 1));
        _exit(bus.wait_connection(scaled(20s)) ? 0 : 1);  // the connection closes with this process
    }
    const child_end end = end_in_child(
        [] {
            mdns_publisher* p = nullptr;
            mdns_publisher::create(&p, "FORKHOST (keeps)", "_zav._tcp", 5961, 0, "", false, nullptr);
            if (p == nullptr) return 40;
            // The bus let go of its client after it connected.
            if (!p->gave_up()) return 41;
            mdns_publisher::destroy(p);
            const child_end grandchild = end_in_child(
                [] {
                    mdns_publisher* q = nullptr;
                    mdns_publisher::create(&q, "FORKHOST (refused)", "_zav._tcp", 5962, 0, "", false, nullptr);
                    if (q == nullptr || !q->gave_up()) return 50;
                    mdns_publisher::destroy(q);
                    return 0;
                },
                scaled(5s));
            if (!grandchild.ended) return 43;
            return grandchild.exit_code == 0 ? 0 : 44;
        },
        scaled(20s));
    int status = 0;
    while (::waitpid(releasing, &status, 0) < 0 && errno == EINTR) {}
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's publisher made no client";
    EXPECT_TRUE(end.ended) << "the child hung: killed after " << end.took.count() << " us";
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.exit_code, 0) << "43: the grandchild hung; 44: it failed";
    EXPECT_EQ(bus.take_pending(), 0) << "the grandchild entered the Avahi client";
    EXPECT_FALSE(zav::reference::mdns::avahi_entered());
}

}  // namespace
}  // namespace zav::testing

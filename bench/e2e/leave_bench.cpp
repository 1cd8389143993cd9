// What leaving a source costs the caller. Sixteen receivers of the pattern sender (proxy video, over
// the control connection), each with a frame; then eight ZAVlib_recv_destroy calls and eight
// ZAVlib_recv_connect(handle, NULL) calls, one after another, each timed. Three states of the sender:
// live; stopped (SIGSTOP: a hung program, whose host still acknowledges what arrives, as a pulled
// cable's would not); and live behind a link of 20 ms round trip (a relay in this process that holds
// every chunk 10 ms each way). The peer, tcp_socket, is the same sixteen plain TCP connections to a
// peer in the same state, closed one after another: what leaving costs when nothing waits.
//
// Each case runs once with manual time (the sum of the sixteen calls); counters give the mean and
// the slowest call of each kind in milliseconds. The library stays initialised throughout, as in an
// application that keeps other handles.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zav/zav.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/e2e/sender_process.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// The first half of the receivers (0 to 7) leave by destroy and the second half (8 to 15) by
// connecting to nothing, so each kind gets eight timings.
constexpr int receiver_count = 16;
// Bounds both the finder's search for the sender and each receiver's wait for its first video
// frame.
constexpr auto first_frame_limit = 15s;
constexpr auto one_way_delay = 10ms;

// live: the sender runs untouched; stopped: SIGSTOP once every receiver has a frame, SIGCONT after
// the timed calls; behind_round_trip: all traffic passes through a delaying_relay.
enum class sender_state { live, stopped, behind_round_trip };

int listen_on_loopback(uint16_t* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// Turns Nagle off so small writes, such as the relay's chunks, go out at once; returns -1 when
// socket or connect fails.
int connect_to_loopback(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// A TCP relay on loopback that holds every chunk for a fixed time in each direction, ends and all, so
// that connections through it see that round trip.
class delaying_relay {
public:
    // The acceptor starts only when listening succeeded; otherwise port() stays 0 and nothing is
    // relayed.
    delaying_relay(uint16_t target_port, std::chrono::milliseconds one_way) : target_(target_port), delay_(one_way) {
        listener_ = listen_on_loopback(&port_);
        if (listener_ >= 0) acceptor_ = std::thread([this] { accept_loop(); });
    }
    // The stop flag and the listener shutdown end accept_loop within one 100 ms poll, so no new
    // pipes are added; shutting every socket then ends the blocked recv calls, and marking each
    // pipe closed wakes its writer.
    ~delaying_relay() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        if (acceptor_.joinable()) acceptor_.join();
        {
            std::lock_guard lock(mutex_);
            for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
            for (auto& p : pipes_) {
                std::lock_guard l(p->mutex);
                p->closed = true;
                p->changed.notify_all();
            }
        }
        // Threads are joined before their descriptors are closed, so none writes to a closed or
        // reused fd number.
        for (auto& t : threads_) t.join();
        for (int fd : fds_) ::close(fd);
        if (listener_ >= 0) ::close(listener_);
    }
    uint16_t port() const { return port_; }

private:
    // due is the arrival time plus the one-way delay, the earliest moment the chunk may be
    // written.
    struct chunk {
        clock_type::time_point due;
        std::vector<uint8_t> bytes;  // empty: the end
    };
    // Holds one direction of one connection: the reader thread appends chunks and the writer takes
    // them in order. Only the destructor sets closed, and the writer then quits, dropping any
    // chunks still queued.
    struct pipe_state {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<chunk> chunks;
        bool closed = false;
    };

    // Each accepted client gets its own connection to the target, and the two forward calls start
    // four threads, a reader and a writer for each direction.
    void accept_loop() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            // The timeout lets the loop see stop_ even when no connection arrives.
            if (::poll(&p, 1, 100) <= 0) continue;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            const int server = connect_to_loopback(target_);
            if (server < 0) {
                ::close(client);
                continue;
            }
            const int one = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // The lock guards fds_, pipes_ and threads_, which the destructor walks.
            std::lock_guard lock(mutex_);
            fds_.push_back(client);
            fds_.push_back(server);
            forward(client, server);
            forward(server, client);
        }
    }
    // Mutex held.
    void forward(int from, int to) {
        // Shared by both threads of this direction and by pipes_, so it outlives whichever of them
        // finishes first.
        auto state = std::make_shared<pipe_state>();
        pipes_.push_back(state);
        threads_.emplace_back([this, from, state] {
            std::vector<uint8_t> buffer(65536);
            for (;;) {
                // An end (0) or an error other than EINTR is queued as an empty chunk, so ends are
                // delayed like data. For example, a request read at t=0 is written at t=10 ms, and
                // its reply, read at t=10, is written back at t=20: the 20 ms round trip.
                const ssize_t got = ::recv(from, buffer.data(), buffer.size(), 0);
                if (got < 0 && errno == EINTR) continue;
                std::lock_guard lock(state->mutex);
                state->chunks.push_back(
                    {clock_type::now() + delay_,
                     got > 0 ? std::vector<uint8_t>(buffer.begin(), buffer.begin() + got) : std::vector<uint8_t>()});
                state->changed.notify_all();
                // The reader stops after queueing the end marker; the writer still delivers
                // everything queued before it.
                if (got <= 0) return;
            }
        });
        threads_.emplace_back([to, state] {
            for (;;) {
                chunk next;
                {
                    std::unique_lock lock(state->mutex);
                    state->changed.wait(lock, [&] { return !state->chunks.empty() || state->closed; });
                    // Reached empty only when closed, so the writer quits.
                    if (state->chunks.empty()) return;
                    const auto due = state->chunks.front().due;
                    // The predicate form returns true on close, so the destructor wakes the writer
                    // at once instead of letting it wait for due. Every chunk gets the same delay
                    // in arrival order, so the front chunk is always the next one due.
                    if (state->changed.wait_until(lock, due, [&] { return state->closed; })) return;
                    next = std::move(state->chunks.front());
                    state->chunks.pop_front();
                }
                // The empty end marker becomes a half-close toward the far side, which then sees
                // the end one delay later.
                if (next.bytes.empty()) {
                    ::shutdown(to, SHUT_WR);
                    return;
                }
                size_t done = 0;
                // Partial sends are looped over; MSG_NOSIGNAL turns a vanished peer into an error
                // return instead of SIGPIPE, and any error ends this writer.
                while (done < next.bytes.size()) {
                    const ssize_t r = ::send(to, next.bytes.data() + done, next.bytes.size() - done, MSG_NOSIGNAL);
                    if (r < 0 && errno == EINTR) continue;
                    if (r <= 0) return;
                    done += static_cast<size_t>(r);
                }
            }
        });
    }

    const uint16_t target_;
    const std::chrono::milliseconds delay_;
    int listener_ = -1;
    uint16_t port_ = 0;
    // Written by the destructor and read by the acceptor thread.
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> fds_;
    std::vector<std::shared_ptr<pipe_state>> pipes_;
    std::vector<std::thread> threads_;
};

// The address the sender listens on, as a finder lists it ("a.b.c.d:port"); empty when not found.
std::string find_address(const std::string& name) {
    // The source list this machine's senders serve, as the receivers of bench_e2e find them.
    ZAVlib_find_create_t settings = ZAVLIB_FIND_CREATE_DEFAULTS;
    // Also queries loopback directly, in addition to what the finder discovers on its own.
    settings.extra_addresses = "127.0.0.1";
    ZAVlib_find_handle_t finder = ZAVlib_find_create_v2(&settings);
    if (finder == nullptr) return {};
    std::string address;
    const auto deadline = clock_type::now() + first_frame_limit;
    // Each ZAVlib_find_get_sources call waits up to 500 ms, so the loop polls about twice a second
    // until the name appears or 15 s pass.
    while (address.empty() && clock_type::now() < deadline) {
        uint32_t count = 0;
        const ZAVlib_source_t* sources = ZAVlib_find_get_sources(finder, &count, 500);
        for (uint32_t i = 0; i < count && sources != nullptr; ++i)
            if (sources[i].name != nullptr && name == sources[i].name && sources[i].address != nullptr)
                address = sources[i].address;
    }
    ZAVlib_find_destroy(finder);
    const size_t scheme = address.find("://");
    if (scheme != std::string::npos) address = address.substr(scheme + 3);
    return address;
}

uint16_t port_of(const std::string& address) {
    const size_t colon = address.rfind(':');
    return colon == std::string::npos ? 0 : static_cast<uint16_t>(std::atoi(address.c_str() + colon + 1));
}

// The iteration time is the sum of every timed call, in seconds: eight destroys of 2 ms and eight
// disconnects of 1 ms give 24 ms, so 0.024 s. Each mean and maximum is 0 for an empty list.
void report(benchmark::State& state, const std::vector<double>& destroy_ms, const std::vector<double>& disconnect_ms) {
    double total = 0;
    for (double ms : destroy_ms) total += ms;
    for (double ms : disconnect_ms) total += ms;
    state.SetIterationTime(total / 1000.0);
    auto mean = [](const std::vector<double>& v) {
        double sum = 0;
        for (double x : v) sum += x;
        return v.empty() ? 0.0 : sum / static_cast<double>(v.size());
    };
    auto slowest = [](const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); };
    state.counters["destroy_mean_ms"] = mean(destroy_ms);
    state.counters["destroy_max_ms"] = slowest(destroy_ms);
    state.counters["connect_none_mean_ms"] = mean(disconnect_ms);
    state.counters["connect_none_max_ms"] = slowest(disconnect_ms);
    state.counters["total_ms"] = total;
}

double elapsed_ms(clock_type::time_point since) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - since).count();
}

void bm_leave_zav(benchmark::State& state, sender_state how) {
    // The pid and the case counter make each case's source name its own, e.g. "leave-4242-2",
    // since the sender fails to start when its name is taken.
    static int case_number = 0;
    const std::string name = "leave-" + std::to_string(getpid()) + "-" + std::to_string(++case_number);
    // Every send transport off: the video comes over the control connection, through the relay too.
    const std::string sender_config =
        "{\"zav.tcp.send.enable\": false, \"zav.unicast.send.enable\": false, \"zav.rudp.send.enable\": false, "
        "\"zav.multicast.send.enable\": false}";
    const std::string receiver_config = "{\"zav.networks.ips\": \"127.0.0.1\", \"zav.multicast.recv.enable\": false}";
    for (auto _ : state) {
        // A fresh sender for each case; its destructor sends SIGTERM and reaps it when the
        // iteration ends.
        zav_bench::sender_process sender(name, sender_config);
        if (!sender.error().empty()) {
            state.SkipWithError(sender.error().c_str());
            break;
        }
        // Looks the sender up by the full source name it printed, not by the name it was given.
        const std::string address = find_address(sender.source());
        if (address.empty()) {
            state.SkipWithError("the sender was not found");
            break;
        }
        std::unique_ptr<delaying_relay> relay;
        std::string url = address;
        // Behind the relay, the receivers' URL names the relay's port, so every byte, video
        // included, crosses both 10 ms hops.
        if (how == sender_state::behind_round_trip) {
            relay = std::make_unique<delaying_relay>(port_of(address), one_way_delay);
            url = "127.0.0.1:" + std::to_string(relay->port());
        }
        std::vector<ZAVlib_recv_handle_t> receivers;
        for (int i = 0; i < receiver_count; ++i) {
            ZAVlib_recv_create_v3_t settings = ZAVLIB_RECV_CREATE_DEFAULTS;
            // The source is given only by URL, with the name left null.
            settings.source = {nullptr, url.c_str()};
            settings.bandwidth_request = ZAVlib_recv_bandwidth_lowest;
            settings.receiver_name = "bench_leave";
            receivers.push_back(ZAVlib_recv_create_v4(&settings, receiver_config.c_str()));
        }
        // Nothing is timed until each receiver has shown one video frame, so the timed calls tear
        // down live connections; a null handle counts as not framed.
        bool all_framed = true;
        for (ZAVlib_recv_handle_t r : receivers) {
            bool framed = false;
            const auto deadline = clock_type::now() + first_frame_limit;
            while (r != nullptr && !framed && clock_type::now() < deadline) {
                ZAVlib_video_frame_v2_t video;
                // Captures with a 100 ms timeout until video arrives and frees the frame at once,
                // since only its arrival matters.
                if (ZAVlib_recv_capture_v3(r, &video, nullptr, nullptr, 100) == ZAVlib_frame_type_video) {
                    ZAVlib_recv_free_video_v2(r, &video);
                    framed = true;
                }
            }
            all_framed = all_framed && framed;
        }
        if (!all_framed) {
            for (ZAVlib_recv_handle_t r : receivers) ZAVlib_recv_destroy(r);
            state.SkipWithError("a receiver got no frame");
            break;
        }
        // The sender is stopped only after every receiver is connected, so the timed calls meet a
        // sender that reads nothing.
        if (how == sender_state::stopped) kill(sender.pid(), SIGSTOP);
        std::vector<double> destroy_ms, disconnect_ms;
        // The calls run one after another on this thread, each timed from just before the call to
        // its return.
        for (int i = 0; i < receiver_count / 2; ++i) {
            const auto start = clock_type::now();
            ZAVlib_recv_destroy(receivers[i]);
            destroy_ms.push_back(elapsed_ms(start));
        }
        for (int i = receiver_count / 2; i < receiver_count; ++i) {
            const auto start = clock_type::now();
            // Connecting to nothing ends the receiver's source but keeps the handle; these eight
            // are destroyed later, untimed.
            ZAVlib_recv_connect(receivers[i], nullptr);
            disconnect_ms.push_back(elapsed_ms(start));
        }
        // Resumed before the untimed destroys and before the sender's destructor stops it.
        if (how == sender_state::stopped) kill(sender.pid(), SIGCONT);
        for (int i = receiver_count / 2; i < receiver_count; ++i) ZAVlib_recv_destroy(receivers[i]);
        report(state, destroy_ms, disconnect_ms);
    }
}

// Both halves are plain closes, reported under the receiver's names so the rows line up.
void bm_leave_tcp(benchmark::State& state, sender_state how) {
    for (auto _ : state) {
        uint16_t port = 0;
        const int listener = listen_on_loopback(&port);
        if (listener < 0) {
            state.SkipWithError("cannot listen on loopback");
            break;
        }
        // The peer: reads to the end and ends its side, as a sender does; stopped, it reads nothing.
        std::vector<std::thread> peers;
        std::vector<int> accepted;
        std::mutex accepted_mutex;
        // Accepts exactly receiver_count connections. When the state is stopped, the accepted
        // sockets are kept open but never read, like a hung peer.
        std::thread acceptor([&] {
            for (int i = 0; i < receiver_count; ++i) {
                const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;
                {
                    std::lock_guard lock(accepted_mutex);
                    accepted.push_back(fd);
                }
                if (how == sender_state::stopped) continue;
                peers.emplace_back([fd] {
                    char sink[4096];
                    while (::recv(fd, sink, sizeof sink, 0) > 0) {}
                    ::shutdown(fd, SHUT_WR);
                });
            }
        });
        std::unique_ptr<delaying_relay> relay;
        uint16_t target = port;
        if (how == sender_state::behind_round_trip) {
            relay = std::make_unique<delaying_relay>(port, one_way_delay);
            target = relay->port();
        }
        std::vector<int> clients;
        // With the relay, each client connects to the relay, which opens the matching connection
        // to the listener.
        for (int i = 0; i < receiver_count; ++i) clients.push_back(connect_to_loopback(target));
        // Joining waits until all connections are accepted, or until an accept fails, so the peers
        // exist before any close is timed.
        acceptor.join();
        std::vector<double> first, second;
        // Uses the same split as the receivers: the first eight closes are reported as destroy and
        // the last eight as connect_none.
        for (int i = 0; i < receiver_count; ++i) {
            const auto start = clock_type::now();
            if (clients[i] >= 0) ::close(clients[i]);
            (i < receiver_count / 2 ? first : second).push_back(elapsed_ms(start));
        }
        // The relay goes first: its shutdowns end its connections to the peers, so their recv
        // loops return and the joins finish.
        relay.reset();
        for (auto& t : peers) t.join();
        for (int fd : accepted) ::close(fd);
        ::close(listener);
        report(state, first, second);
    }
}

// Runs during static initialisation and registers, for each of the three states, a zav row and a
// tcp_socket row, e.g. "leave_stopped_sender_n16/zav". Each row runs one iteration, timed by its
// own clock.
const int registered = [] {
    struct named {
        const char* name;
        sender_state how;
    } const cases[] = {{"leave_live_sender_n16/", sender_state::live},
                       {"leave_stopped_sender_n16/", sender_state::stopped},
                       {"leave_sender_rtt20ms_n16/", sender_state::behind_round_trip}};
    for (const named& c : cases) {
        benchmark::RegisterBenchmark((std::string(c.name) + "zav").c_str(), bm_leave_zav, c.how)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string(c.name) + "tcp_socket").c_str(), bm_leave_tcp, c.how)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    return 0;
}();

}  // namespace

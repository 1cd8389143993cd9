// The receiver handle on loopback against plain sockets:
//  recv_1080p60_tvk2   a 1080p60 TVK2 stream from the sender object in this process to a receiver handle,
//                      media on the control connection (zav_single_tcp), multi-TCP (zav_tcp), UDP
//                      (zav_udp) or QUIC (zav_quic) / the same messages over a connected TCP socket pair,
//                      read on a thread and decoded by the Tervik decoder (tcp_socket). One frame is in
//                      flight at a time. Counters: latency_p50_us and latency_p99_us from the send call
//                      to the capture's return, and recv_cpu_ms_per_frame: the CPU time of the receiving
//                      threads per frame (every thread but the sender's "zavs:" ones and the timing
//                      thread, which only sends and collects; transport threads shared by both sides
//                      count as receiving).
//  recv_reconnect_after_restart  from a restarted sender listening again on the same port to the next
//                      frame its receiver captures (zav) / a plain connect to a port listening again
//                      (tcp_connect). Items = reconnections. The zav figure is mostly the receiver's
//                      wait for its next reconnection pass (passes start at least 100 ms apart, and the
//                      one right after the loss found nobody listening): up to about 100 ms, varying.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tervik/tervik_bench_frame.h"
#include "codec/tervik/tvk_decoder.h"
#include "codec/tervik/tvk_encoder.h"
#include "foundation/config.h"
#include "foundation/logger.h"
#include "recv/fourcc.h"
#include "recv/receiver_wrapper.h"
#include "send/sender.h"

namespace {

using namespace std::chrono_literals;
using tervik_bench::height;
using tervik_bench::pixels;
using tervik_bench::width;
using zav::reference::send::sender;
using zav::reference::send::video_frame;

const std::vector<uint8_t>& coded_picture() {
    static const std::vector<uint8_t> payload = [] {
        const auto& f = tervik_bench::test_frame();
        tvk_encoder* e = tvk_encoder_create();
        std::vector<uint8_t> out;
        if (tvk_encoder_init(e, width, height, 90, 0, 0, tvk_source_uyvy, 2, tvk_flag_simd, 0, nullptr)) {
            tvk_encoder_picture p{};
            p.width = width;
            p.height = height;
            p.planes[0] = f.uyvy.data();
            p.strides[0] = width * 2;
            out.resize(static_cast<size_t>(pixels) * 4);
            out.resize(tvk_encoder_encode_progressive(e, &p, out.data(), out.size()));
        }
        tvk_encoder_destroy(e);
        return out;
    }();
    return payload;
}

class quiet_publication : public zav::reference::send::publication_service {
public:
    std::unique_ptr<zav::reference::send::publication> publish_mdns(const std::string&, const char*, uint16_t, uint16_t,
                                                                    const std::string&, bool) override {
        return nullptr;
    }
    std::unique_ptr<zav::reference::send::publication> announce(const asio::ip::tcp::endpoint&,
                                                                const tdns_source&) override {
        return nullptr;
    }
};

class quiet_owner : public zav::reference::send::callbacks {};

// Lists the bench's one source at the address of its current sender.
class one_source : public zav::reference::recv::source_finder {
public:
    void set(const std::string& url) {
        std::lock_guard lock(mutex_);
        url_ = url;
    }
    bool find_source(const std::string& name, finder_source& out) override {
        std::lock_guard lock(mutex_);
        out.name = name;
        out.url = url_;
        return !url_.empty();
    }
    std::vector<finder_source> get_current_sources() override {
        finder_source s;
        return find_source(source_name, s) ? std::vector<finder_source>{s} : std::vector<finder_source>{};
    }
    // Short naps, so a stop is seen soon without a wake.
    bool wait_for_change(int64_t timeout_ms, const std::atomic<bool>&) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(timeout_ms, 20)));
        return false;
    }
    void wake_waiters() override {}
    static constexpr const char* source_name = "BENCH (bench)";

private:
    std::mutex mutex_;
    std::string url_;
};

enum class medium { control, tcp, udp, quic };

// Every sender calls itself one_source::source_name, the name the receiver finds it under.
const char* sender_json(medium m) {
    switch (m) {
        case medium::tcp:
            return R"({"zav.machinename": "BENCH", "zav.tcp.send.enable": true, )"
                   R"("zav.unicast.send.enable": false, "zav.rudp.send.enable": false})";
        case medium::udp:
            return R"({"zav.machinename": "BENCH", "zav.tcp.send.enable": false, )"
                   R"("zav.unicast.send.enable": true, "zav.rudp.send.enable": false})";
        case medium::quic:
            return R"({"zav.machinename": "BENCH", "zav.tcp.send.enable": false, )"
                   R"("zav.unicast.send.enable": false, "zav.rudp.send.enable": true})";
        default:
            return R"({"zav.machinename": "BENCH", "zav.tcp.send.enable": false, )"
                   R"("zav.unicast.send.enable": false, "zav.rudp.send.enable": false})";
    }
}

// Receivers use the media transports over loopback only when told to.
constexpr const char* receiver_json =
    R"({"zav.tcp.recv.loopback": true, "zav.unicast.recv.loopback": true, "zav.rudp.recv.loopback": true})";

struct sending_side {
    explicit sending_side(medium m) : configuration(sender_json(m), true) {
        zav::reference::send::sender_environment environment;
        environment.publication = &publication;
        s = sender::create(configuration, std::make_shared<Processing::ZAV::Config::logger>("bench"), "bench", &owner,
                           0, nullptr, true, false, nullptr, true, environment);
    }
    void send() {
        const auto& coded = coded_picture();
        video_frame f;
        f.parts = {{coded.data(), static_cast<uint32_t>(coded.size())}};
        f.data_size = static_cast<int32_t>(coded.size());
        f.width = width;
        f.height = height;
        f.frame_rate_n = 60;
        f.frame_rate_d = 1;
        s->send_video_compressed(zav::reference::recv::fourcc_TVK2, &f, nullptr, nullptr, nullptr, false, nullptr);
    }
    Processing::ZAV::Config::config configuration;
    quiet_publication publication;
    quiet_owner owner;
    std::unique_ptr<sender> s;
};

// A restarted sender listens on its old port unless the old one's connections still hold it; the
// receiver, opened by name and address, then finds it through its finder.
std::unique_ptr<zav::reference::recv::receiver_wrapper> open_receiver(int port, one_source** listed = nullptr) {
    zav::reference::recv::capture_settings settings;
    settings.video_format = 0;  // UYVY
    settings.video_format_alpha = 0;
    const std::string address = "127.0.0.1:" + std::to_string(port);
    const ZAVlib_source_t source{one_source::source_name, address.c_str()};
    auto finder = std::make_unique<one_source>();
    finder->set(address);
    if (listed != nullptr) *listed = finder.get();
    return std::make_unique<zav::reference::recv::receiver_wrapper>(&source, nullptr, receiver_json, settings,
                                                                    std::move(finder));
}

// One video frame within the time-out; false when none came.
bool capture_video(zav::reference::recv::receiver_wrapper& w, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        ZAVlib_video_frame_v2_t v{};
        if (w.capture_v3(&v, nullptr, nullptr, 20) == ZAVlib_frame_type_video) {
            w.free_video_v2(&v, false);
            return true;
        }
    }
    return false;
}

// CPU time (ms) of this process's threads but the excluded ones.
double receiving_cpu_ms(pid_t timing_thread) {
    double total = 0;
    const double tick_ms = 1000.0 / double(sysconf(_SC_CLK_TCK));
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        if (std::atoi(e->d_name) == timing_thread) continue;
        char path[320];
        std::snprintf(path, sizeof path, "/proc/self/task/%s/stat", e->d_name);
        FILE* f = std::fopen(path, "r");
        if (f == nullptr) continue;
        char line[1024] = {};
        const bool read = std::fgets(line, sizeof line, f) != nullptr;
        std::fclose(f);
        if (!read) continue;
        const char* open = std::strchr(line, '(');
        const char* close = std::strrchr(line, ')');
        if (open == nullptr || close == nullptr) continue;
        if (std::string(open + 1, close).rfind("zavs:", 0) == 0) continue;
        // Fields after the name: state is the 3rd, utime the 14th, stime the 15th.
        unsigned long utime = 0, stime = 0;
        if (std::sscanf(close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) == 2)
            total += double(utime + stime) * tick_ms;
    }
    closedir(d);
    return total;
}

void report_latency(benchmark::State& state, std::vector<double>& latencies_us, double cpu_ms) {
    if (latencies_us.empty()) return;
    std::sort(latencies_us.begin(), latencies_us.end());
    state.counters["latency_p50_us"] = latencies_us[latencies_us.size() / 2];
    state.counters["latency_p99_us"] = latencies_us[std::min(latencies_us.size() - 1, latencies_us.size() * 99 / 100)];
    state.counters["recv_cpu_ms_per_frame"] = cpu_ms / double(latencies_us.size());
    state.SetItemsProcessed(static_cast<int64_t>(latencies_us.size()));
}

void recv_1080p60_zav(benchmark::State& state, medium m) {
    coded_picture();
    sending_side side(m);
    if (side.s == nullptr) {
        state.SkipWithError("no sender");
        return;
    }
    auto w = open_receiver(side.s->port());
    // Settled: frames arrive on the transport the sender chose.
    bool settled = false;
    for (int i = 0; i < 500 && !settled; ++i) {
        side.send();
        settled = capture_video(*w, 100ms);
    }
    for (int i = 0; i < 20 && settled; ++i) {
        side.send();
        settled = capture_video(*w, 1000ms);
    }
    if (!settled) {
        state.SkipWithError("no frames");
        return;
    }
    const pid_t self = static_cast<pid_t>(gettid());
    std::vector<double> latencies;
    const double cpu_before = receiving_cpu_ms(self);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        side.send();
        if (!capture_video(*w, 5000ms)) {
            state.SkipWithError("a frame was lost");
            break;
        }
        latencies.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    report_latency(state, latencies, receiving_cpu_ms(self) - cpu_before);
    w.reset();
}

// The peer: the messages' bytes over a connected loopback TCP pair, read and decoded on a thread.
void recv_1080p60_tcp_socket(benchmark::State& state) {
    const auto& coded = coded_picture();
    int pair[2] = {-1, -1};
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    pair[0] = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(pair[0], reinterpret_cast<sockaddr*>(&address), sizeof address);
    pair[1] = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    const int on = 1;
    ::setsockopt(pair[0], IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    // A message: 12-byte header, 32-byte video header, the picture.
    std::vector<uint8_t> message(12 + 32 + coded.size());
    const uint32_t total = static_cast<uint32_t>(message.size());
    std::memcpy(message.data(), &total, 4);
    std::memcpy(message.data() + 12 + 32, coded.data(), coded.size());

    std::atomic<int64_t> decoded{0};
    const pid_t self = static_cast<pid_t>(gettid());
    std::thread reader([&] {
        tvk_decoder d{};
        tvk_decoder_init(&d, 2, width, height, false, true);
        std::vector<uint8_t> in;
        std::vector<uint8_t> out(static_cast<size_t>(pixels) * 2);
        for (;;) {
            uint8_t head[12];
            if (::recv(pair[1], head, sizeof head, MSG_WAITALL) != sizeof head) break;
            uint32_t size = 0;
            std::memcpy(&size, head, 4);
            in.resize(size - 12 + tvk_decoder_input_padding);
            if (::recv(pair[1], in.data(), size - 12, MSG_WAITALL) != static_cast<ssize_t>(size - 12)) break;
            tvk_decoder_decode_picture(&d, in.data() + 32, size - 12 - 32, out.data(), width * 2, nullptr, 0, nullptr,
                                       0, 0);
            decoded.fetch_add(1, std::memory_order_release);
        }
        tvk_decoder_destroy(&d);
    });
    std::vector<double> latencies;
    const double cpu_before = receiving_cpu_ms(self);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int64_t want = decoded.load(std::memory_order_acquire) + 1;
        if (::send(pair[0], message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size())) {
            state.SkipWithError("send");
            break;
        }
        while (decoded.load(std::memory_order_acquire) < want) std::this_thread::yield();
        latencies.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    report_latency(state, latencies, receiving_cpu_ms(self) - cpu_before);
    ::shutdown(pair[0], SHUT_RDWR);
    reader.join();
    ::close(pair[0]);
    ::close(pair[1]);
}

void recv_reconnect_zav(benchmark::State& state) {
    coded_picture();
    auto side = std::make_unique<sending_side>(medium::control);
    if (side->s == nullptr) {
        state.SkipWithError("no sender");
        return;
    }
    one_source* listed = nullptr;
    auto w = open_receiver(side->s->port(), &listed);
    int64_t same_port = 0;
    bool ok = false;
    for (int i = 0; i < 500 && !ok; ++i) {
        side->send();
        ok = capture_video(*w, 100ms);
    }
    for (auto _ : state) {
        if (!ok) break;
        state.PauseTiming();
        const int old_port = side->s->port();
        side.reset();
        // The receiver has seen its connection end.
        for (int i = 0; i < 5000 && w->get_no_connections() != 0; ++i) std::this_thread::sleep_for(1ms);
        state.ResumeTiming();
        side = std::make_unique<sending_side>(medium::control);
        if (side->s == nullptr) {
            state.SkipWithError("no sender");
            return;
        }
        same_port += side->s->port() == old_port;
        listed->set("127.0.0.1:" + std::to_string(side->s->port()));
        ok = false;
        for (int i = 0; i < 2000 && !ok; ++i) {
            side->send();
            ok = capture_video(*w, 5ms);
        }
    }
    if (!ok) state.SkipWithError("no frame after the restart");
    state.SetItemsProcessed(state.iterations());
    // Restarts that found their old port free (the others were found through the finder).
    state.counters["same_port_share"] = double(same_port) / double(state.iterations());
    w.reset();
}

void recv_reconnect_tcp_connect(benchmark::State& state) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int listener = -1;
    for (auto _ : state) {
        state.PauseTiming();
        if (listener >= 0) ::close(listener);
        state.ResumeTiming();
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        socklen_t length = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 8) != 0) {
            state.SkipWithError("listen");
            break;
        }
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            state.SkipWithError("connect");
            ::close(fd);
            break;
        }
        const int accepted = ::accept(listener, nullptr, nullptr);
        state.PauseTiming();
        ::close(fd);
        ::close(accepted);
        state.ResumeTiming();
    }
    if (listener >= 0) ::close(listener);
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK_CAPTURE(recv_1080p60_zav, single_tcp, medium::control)
    ->Name("recv_1080p60_tvk2/zav_single_tcp")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(recv_1080p60_zav, tcp, medium::tcp)
    ->Name("recv_1080p60_tvk2/zav_tcp")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(recv_1080p60_zav, udp, medium::udp)
    ->Name("recv_1080p60_tvk2/zav_udp")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(recv_1080p60_zav, quic, medium::quic)
    ->Name("recv_1080p60_tvk2/zav_quic")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(recv_1080p60_tcp_socket)->Name("recv_1080p60_tvk2/tcp_socket")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(recv_reconnect_zav)
    ->Name("recv_reconnect_after_restart/zav")
    ->UseRealTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(recv_reconnect_tcp_connect)
    ->Name("recv_reconnect_after_restart/tcp_connect")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

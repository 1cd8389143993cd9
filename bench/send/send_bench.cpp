// The send server's control connection against plain sockets on loopback, in the same run:
// - control_connection_1mib: 1 MiB video messages through a connection's queue and "zavs:send", read
//   by a plain reader; the peer writes the same bytes with one writev per message over a socket pair.
// - connect_first_message: connect until the version message is read; the peer is a plain listener
//   writing 100 bytes to each connection.
// Counters: bytes per second (items_per_second), heap allocations per message.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "../foundation/allocation_counter.h"
#include "foundation/buffer_item.h"
#include "foundation/little_endian.h"
#include "foundation/packet_buffer.h"
#include "send/connection.h"
#include "send/server.h"

namespace {

using zav::reference::buffer_item;
using zav::reference::send::connection;
using zav::reference::send::server;

constexpr uint32_t payload_bytes = 1 << 20;
constexpr uint64_t wire_bytes = packet_header_size + 57 + payload_bytes;

class quiet_owner : public server::callbacks {
public:
    void on_versions(int32_t, int32_t, int32_t) override {}
    void on_feature_support(bool, bool) override {}
    void on_maintenance() override {}
    uint32_t maintenance_period_ms() override { return 300000; }
    bool tcp_enabled() override { return false; }
    bool tcp_congestion_control() override { return false; }
    bool unicast_enabled() override { return false; }
    bool unicast_congestion_control() override { return false; }
    bool quic_enabled() override { return false; }
    bool multicast_enabled() override { return false; }
    bool multicast_congestion_control() override { return false; }
    const Processing::ZAV::Plugins::Lib::net_address* video_multicast_stream(int32_t, int32_t*) override {
        return nullptr;
    }
    const Processing::ZAV::Plugins::Lib::net_address* audio_multicast_stream(int32_t*) override { return nullptr; }
    const std::vector<Processing::ZAV::Plugins::Lib::subnet_entry>* allowed_adapters() override { return nullptr; }
};

std::unique_ptr<server> make_server(quiet_owner& owner) {
    return std::make_unique<server>(
        std::make_shared<Processing::ZAV::Config::logger>("bench", Processing::ZAV::Config::log_settings{}), &owner,
        true, "bench", "BENCH (bench)", nullptr, true);
}

int connect_loopback(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool read_exact(int fd, void* at, size_t n) {
    auto* p = static_cast<uint8_t*>(at);
    while (n > 0) {
        const ssize_t r = recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

void set_counters(benchmark::State& state, uint64_t bytes_per_iteration, uint64_t allocations) {
    const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(bytes_per_iteration);
    state.SetItemsProcessed(static_cast<int64_t>(bytes));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["allocs_per_msg"] =
        state.iterations() == 0 ? 0.0 : static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

void control_connection_zav(benchmark::State& state) {
    quiet_owner owner;
    auto srv = make_server(owner);
    const int fd = connect_loopback(srv->port());
    if (fd < 0) return state.SkipWithError("connect");
    std::atomic<uint64_t> received{0};
    std::thread drain([&] {
        std::vector<uint8_t> buffer(1 << 16);
        for (;;) {
            const ssize_t r = recv(fd, buffer.data(), buffer.size(), 0);
            if (r <= 0) return;
            received += static_cast<uint64_t>(r);
        }
    });
    // The opening messages come first.
    while (received.load() == 0) std::this_thread::yield();
    packet_buffer* message = packet_buffer::create(packet_kind_video, 0, 0, payload_bytes, 0);
    std::memset(message->resize_payload(payload_bytes), 0x5A, payload_bytes);
    const uint64_t start = received.load();
    uint64_t sent = 0;
    auto push_one = [&] {
        buffer_item* item = buffer_item::create(message);
        item->transport = buffer_item::control;
        item->stream = buffer_item::full_video;
        // Stamped and scrambled as frame distribution does for a receiver of the current versions.
        connection::stamp_item(*item, video_version_current);
        item->prepared = connection::prepare_item(*item) ? 1 : 0;
        srv->for_each_connection([&](connection& c) { c.push(item); });
        ++sent;
    };
    // At most two messages queued: the connection thins video queued deeper than that on average.
    auto wait_window = [&] {
        while (received.load() - start + 2 * wire_bytes < sent * wire_bytes) std::this_thread::yield();
    };
    for (int i = 0; i < 8; ++i) {
        wait_window();
        push_one();
    }
    const uint64_t allocations_before = zav_bench::allocations();
    uint64_t measured = 0;
    for (auto _ : state) {
        wait_window();
        push_one();
        ++measured;
    }
    while (received.load() - start < sent * wire_bytes) std::this_thread::yield();
    set_counters(state, wire_bytes, zav_bench::allocations() - allocations_before);
    message->release();
    shutdown(fd, SHUT_RDWR);
    drain.join();
    close(fd);
    srv->stop();
}

void control_connection_tcp_socket(benchmark::State& state) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 1);
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
    const int writer = connect_loopback(ntohs(a.sin_port));
    const int reader = accept(listener, nullptr, nullptr);
    close(listener);
    const int one = 1;
    setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::atomic<uint64_t> received{0};
    std::thread drain([&] {
        std::vector<uint8_t> buffer(1 << 16);
        for (;;) {
            const ssize_t r = recv(reader, buffer.data(), buffer.size(), 0);
            if (r <= 0) return;
            received += static_cast<uint64_t>(r);
        }
    });
    std::vector<uint8_t> header(packet_header_size + 57, 0x11);
    std::vector<uint8_t> payload(payload_bytes, 0x5A);
    const uint64_t allocations_before = zav_bench::allocations();
    uint64_t sent = 0;
    for (auto _ : state) {
        iovec pieces[2] = {{header.data(), header.size()}, {payload.data(), payload.size()}};
        size_t left = wire_bytes;
        int first = 0;
        while (left > 0) {
            const ssize_t w = writev(writer, pieces + first, 2 - first);
            if (w <= 0) break;
            left -= static_cast<size_t>(w);
            size_t done = static_cast<size_t>(w);
            while (done > 0) {
                if (done >= pieces[first].iov_len) {
                    done -= pieces[first].iov_len;
                    ++first;
                } else {
                    pieces[first].iov_base = static_cast<uint8_t*>(pieces[first].iov_base) + done;
                    pieces[first].iov_len -= done;
                    done = 0;
                }
            }
        }
        sent += wire_bytes;
    }
    while (received.load() < sent) std::this_thread::yield();
    set_counters(state, wire_bytes, zav_bench::allocations() - allocations_before);
    shutdown(writer, SHUT_RDWR);
    close(writer);
    drain.join();
    close(reader);
}

void connect_first_message_zav(benchmark::State& state) {
    quiet_owner owner;
    auto srv = make_server(owner);
    const uint64_t allocations_before = zav_bench::allocations();
    uint64_t bytes = 0;
    for (auto _ : state) {
        const int fd = connect_loopback(srv->port());
        uint8_t wire[packet_header_size];
        if (fd < 0 || !read_exact(fd, wire, sizeof wire)) return state.SkipWithError("no version message");
        const packet_header h = packet_header::read(wire);
        std::vector<uint8_t> rest(h.first_part_size + h.payload_size);
        if (!read_exact(fd, rest.data(), rest.size())) return state.SkipWithError("short version message");
        bytes = sizeof wire + rest.size();
        close(fd);
        // Connections end asynchronously; keep well below the server's limit.
        if (state.iterations() % 64 == 0) {
            while (srv->connection_count() > 32) std::this_thread::yield();
        }
    }
    set_counters(state, bytes, zav_bench::allocations() - allocations_before);
    srv->stop();
}

void connect_first_message_tcp_socket(benchmark::State& state) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 128);
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
    std::atomic<bool> stop{false};
    std::thread acceptor([&] {
        const std::vector<uint8_t> hundred(100, 0x33);
        for (;;) {
            const int fd = accept(listener, nullptr, nullptr);
            if (fd < 0 || stop.load()) {
                if (fd >= 0) close(fd);
                return;
            }
            send(fd, hundred.data(), hundred.size(), MSG_NOSIGNAL);
            close(fd);
        }
    });
    const uint64_t allocations_before = zav_bench::allocations();
    for (auto _ : state) {
        const int fd = connect_loopback(ntohs(a.sin_port));
        uint8_t bytes[100];
        if (fd < 0 || !read_exact(fd, bytes, sizeof bytes)) return state.SkipWithError("no bytes");
        close(fd);
    }
    set_counters(state, 100, zav_bench::allocations() - allocations_before);
    stop = true;
    shutdown(listener, SHUT_RDWR);
    acceptor.join();
    close(listener);
}

}  // namespace

// One receiver's copy of a video message: item, stamp at version 5, stream word and quality
// timestamp, scrambling of the 12-byte header and the 57-byte first part.
void stamp_video_header_zav(benchmark::State& state) {
    packet_buffer* m = packet_buffer::create(packet_kind_video, 0, 0, 64, 0);
    m->resize_payload(64);
    std::memset(m->header_data(), 7, m->header_size());
    const uint64_t allocations_before = zav_bench::allocations();
    for (auto _ : state) {
        buffer_item* item = buffer_item::create(m);
        connection::stamp_item(*item, 5);
        zav_le::store32(item->first_part_copy.data() + 28, 0);
        zav_le::store64(item->first_part_copy.data() + 32, 12345);
        benchmark::DoNotOptimize(connection::prepare_item(*item));
        buffer_item::finish(item);
    }
    set_counters(state, packet_header_size + 57, zav_bench::allocations() - allocations_before);
    m->release();
}

void stamp_video_header_memcpy(benchmark::State& state) {
    uint8_t source[packet_header_size + 57] = {};
    uint8_t destination[packet_header_size + 57];
    const uint64_t allocations_before = zav_bench::allocations();
    for (auto _ : state) {
        benchmark::DoNotOptimize(source);
        std::memcpy(destination, source, sizeof destination);
        benchmark::ClobberMemory();
    }
    set_counters(state, sizeof destination, zav_bench::allocations() - allocations_before);
}

BENCHMARK(stamp_video_header_zav)->Name("stamp_video_header/zav");
BENCHMARK(stamp_video_header_memcpy)->Name("stamp_video_header/memcpy");
BENCHMARK(control_connection_zav)->Name("control_connection_1mib/zav")->UseRealTime()->MinTime(1.0);
BENCHMARK(control_connection_tcp_socket)->Name("control_connection_1mib/tcp_socket")->UseRealTime()->MinTime(1.0);
BENCHMARK(connect_first_message_zav)->Name("connect_first_message/zav")->UseRealTime()->MinTime(1.0);
BENCHMARK(connect_first_message_tcp_socket)->Name("connect_first_message/tcp_socket")->UseRealTime()->MinTime(1.0);

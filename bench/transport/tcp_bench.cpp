// Loopback throughput of the multi-TCP transport for 1 and 4 MiB messages without pacing, against a plain
// connected TCP socket pair moving the same bytes in the same run. Counters: bytes per second
// (items_per_second), process CPU seconds per GB, heap allocations per message in steady state.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../foundation/allocation_counter.h"
#include "counting_sink.h"
#include "transport/tcp/tcp_receive.h"
#include "transport/tcp/tcp_send.h"

namespace {

using zav_bench::counting_sink;

// Tries ports 41000 to 41999 in turn and keeps the first receiver that is not closed after
// construction. If none opens, the benchmark is skipped. The sender then targets that port on
// 127.0.0.1.
void loopback_zav_tcp(benchmark::State& state, size_t message_bytes) {
    std::atomic<uint64_t> failed{0};  // outlives the sender, whose end completes what it still holds
    counting_sink sink;
    std::unique_ptr<ZAV_tcp::receive> receiver;
    for (uint16_t port = 41000; port < 42000 && !receiver; ++port) {
        ZAV_tcp::receive::settings settings;
        settings.port = port;
        receiver = std::make_unique<ZAV_tcp::receive>(settings, sink);
        if (receiver->is_closed()) receiver.reset();
    }
    if (!receiver) return state.SkipWithError("no receiver port");
    ZAV_tcp::send::settings s;
    s.destination = asio::ip::make_address("127.0.0.1");
    s.port = receiver->port();
    ZAV_tcp::send sender(s);
    if (sender.is_closed()) return state.SkipWithError("sender closed");
    ZAV_tcp::send::packetize cut(sender);

    // The whole buffer is one message: the header is written at its start, the first part is the
    // 57 bytes after byte 12, and the payload is the rest. For 1 MiB, payload_size is 1048576 - 12
    // - 57 = 1048507, so the three parts cover every byte.
    std::vector<uint8_t> message(message_bytes, 0x5A);
    packet_header h;
    h.version = video_version_current;
    h.first_part_size = 57;
    h.payload_size = static_cast<uint32_t>(message_bytes - 12 - 57);
    h.write(message.data());
    const packet_part parts[] = {
        {message.data(), 12}, {message.data() + 12, 57}, {message.data() + 69, h.payload_size}};
    // Counts failed completions only. The count feeds just the diagnostic text, so relaxed
    // ordering is used.
    auto completion = [&failed](bool ok) {
        if (!ok) failed.fetch_add(1, std::memory_order_relaxed);
    };
    // Gathers the receiver and sender counters into one string, which wait_or_skip gets to
    // describe the state when a wait does not complete.
    auto seen = [&] {
        const ZAV_tcp::receive::statistics st = receiver->stats();
        return "receiver: records " + std::to_string(st.records) + ", delivered " + std::to_string(st.delivered) +
               ", dropped (overload " + std::to_string(st.dropped_overload) + ", gap " +
               std::to_string(st.dropped_gap) + ", refused " + std::to_string(st.dropped_refused) + ", oversize " +
               std::to_string(st.dropped_oversize) + "), connections " + std::to_string(receiver->connection_count()) +
               "; sender: failed sends " + std::to_string(failed.load()) + ", connections " +
               std::to_string(sender.connection_count()) + ", lost " + std::to_string(sender.connections_lost());
    };

    // Warm the pools and connections.
    for (int i = 0; i < 16; ++i) sender.queue_message(cut(parts), 0, completion);
    // Sixteen messages must reach the sink before timing begins, so the first use of pools and
    // connections falls outside the measurement. If they do not arrive, the benchmark returns
    // unmeasured.
    if (!zav_bench::wait_or_skip(state, sink, 16, "warm-up", seen)) return;
    // The sink counts cumulatively, so the final target includes the sixteen warm-up messages.
    uint64_t sent = 16;
    zav_bench::stream_measure measure;
    // Each iteration only queues a message and does not wait for it. Delivery of all messages is
    // checked once, after the loop.
    for (auto _ : state) {
        sender.queue_message(cut(parts), 0, completion);
        ++sent;
    }
    if (!zav_bench::wait_or_skip(state, sink, sent, "stream", seen)) return;
    measure.finish(state, message_bytes, static_cast<uint64_t>(state.iterations()));
}

// The listener is bound to loopback with port 0, so the kernel picks a free port. getsockname
// writes that port back into a before the writer connects.
void loopback_tcp_socket(benchmark::State& state, size_t message_bytes) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 1);
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
    int writer = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(writer, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return state.SkipWithError("connect");
    int reader = accept(listener, nullptr, nullptr);
    close(listener);
    const int one = 1;
    // The send timeout of wait_limit seconds makes a stalled send return an error instead of
    // blocking, and that error ends the write loop below.
    setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const timeval limit{zav_bench::wait_limit.count(), 0};
    setsockopt(writer, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

    std::atomic<uint64_t> received{0};
    // Reads and counts bytes until recv returns 0 or an error. The shutdown after the measurement
    // brings that about.
    std::thread drain([&] {
        std::vector<uint8_t> buffer(65536);
        for (;;) {
            const ssize_t r = recv(reader, buffer.data(), buffer.size(), 0);
            if (r <= 0) return;
            received += static_cast<uint64_t>(r);
        }
    });
    std::vector<uint8_t> message(message_bytes, 0x5A);
    zav_bench::stream_measure measure;
    uint64_t sent = 0;
    std::string error;
    // send may accept fewer bytes than asked, so each message is written in a loop. The loop stops
    // when all bytes are out or a call returns 0 or less.
    for (auto _ : state) {
        size_t done = 0;
        while (done < message.size()) {
            const ssize_t w = send(writer, message.data() + done, message.size() - done, MSG_NOSIGNAL);
            if (w <= 0) break;
            done += static_cast<size_t>(w);
        }
        sent += done;
        if (done < message.size()) {
            error = "send stopped after " + std::to_string(sent) + " bytes, " + std::to_string(received.load()) +
                    " received";
            break;
        }
    }
    // Waits up to wait_limit for the drain thread to catch up. A timeout sets error, which ends
    // the loop on its next test.
    const auto deadline = std::chrono::steady_clock::now() + zav_bench::wait_limit;
    while (error.empty() && received.load() < sent) {
        if (std::chrono::steady_clock::now() >= deadline) {
            error = std::to_string(received.load()) + " of " + std::to_string(sent) + " bytes received after " +
                    std::to_string(zav_bench::wait_limit.count()) + " s";
        }
        std::this_thread::yield();
    }
    if (error.empty()) {
        measure.finish(state, message_bytes, static_cast<uint64_t>(state.iterations()));
    } else {
        state.SkipWithError(error.c_str());
    }
    // Shutting the writer down makes the reader's recv return 0, which ends the drain thread.
    // reader is closed only after join, because the thread still uses it.
    shutdown(writer, SHUT_RDWR);
    close(writer);
    drain.join();
    close(reader);
}

}  // namespace

// 1 MiB, and 4 MiB as a compressed 4K frame can be.
BENCHMARK_CAPTURE(loopback_zav_tcp, 1mb, size_t{1} << 20)
    ->Name("stream_1mb_loopback/zav_tcp")
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK_CAPTURE(loopback_tcp_socket, 1mb, size_t{1} << 20)
    ->Name("stream_1mb_loopback/tcp_socket")
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK_CAPTURE(loopback_zav_tcp, 4mb, size_t{4} << 20)
    ->Name("stream_4mb_loopback/zav_tcp")
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK_CAPTURE(loopback_tcp_socket, 4mb, size_t{4} << 20)
    ->Name("stream_4mb_loopback/tcp_socket")
    ->UseRealTime()
    ->MinTime(2.0);

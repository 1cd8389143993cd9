// One input event from a receiver's call to the source application's capture, one event in flight, in
// one process over loopback: ZAVlib_recv_kvm_send_mouse_position to ZAVlib_send_capture returning it,
// against the same framed message bytes written on a plain loopback TCP connection to a reader thread
// that hands them over through a condition variable. The difference is the library's road both ways:
// the XML check, the receiver's outgoing queue, scrambling, the sender's parse and its received queue.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/send_context_sender.h"
#include "api/send_handle.h"
#include "foundation/base64.h"
#include "foundation/little_endian.h"
#include "zav/zav.h"

namespace {

using bench_clock = std::chrono::steady_clock;

// Sorts the samples in place and takes nearest-rank percentiles by index: with 1,000 samples p50
// is micros[500] and p99 is micros[990]. The min keeps p99 in range for tiny counts; one sample
// gives min(0, 0) = 0. An empty vector, as after a skip before the first sample, leaves the
// counters unset.
void report(benchmark::State& state, std::vector<double>& micros) {
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    state.counters["latency_p50_us"] = micros[micros.size() / 2];
    state.counters["latency_p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    state.SetItemsProcessed(static_cast<int64_t>(micros.size()));
}

void kvm_event_latency_zav(benchmark::State& state) {
    // Turns source-list registration off for the run and keeps the previous setting, which both
    // return paths below restore.
    const bool registration = zav::api::set_source_list_registration(false);
    // The process id in the name keeps concurrent runs on one host from creating sources under the
    // same name.
    const std::string name = "kvm bench " + std::to_string(getpid());
    ZAVlib_send_create_t settings = ZAVLIB_SEND_CREATE_DEFAULTS;
    settings.name = name.c_str();
    // The JSON configuration limits the source's networks to loopback, so the receiver below
    // connects over 127.0.0.1.
    ZAVlib_send_handle_t source = ZAVlib_send_create_v2(&settings, R"({"zav.networks.ips": "127.0.0.1"})");
    if (source == nullptr) {
        state.SkipWithError("no source");
        zav::api::set_source_list_registration(registration);
        return;
    }
    // Reaches through the handle into the sender for the port it actually bound, and gives the
    // receiver that address directly rather than a source name to look up.
    const std::string url = "127.0.0.1:" + std::to_string(send_handle_impl_of(source)->context->sender->port());
    ZAVlib_recv_create_v3_t recv_settings = ZAVLIB_RECV_CREATE_DEFAULTS;
    recv_settings.source = {"", url.c_str()};
    // Metadata-only bandwidth, so the connection is set up for metadata such as the KVM events
    // rather than media.
    recv_settings.bandwidth_request = ZAVlib_recv_bandwidth_metadata_only;
    ZAVlib_recv_handle_t receiver = ZAVlib_recv_create_v3(&recv_settings);
    // Waits up to 10 seconds for the source to count a connection; each poll blocks up to 100 ms.
    const auto deadline = bench_clock::now() + std::chrono::seconds(10);
    while (ZAVlib_send_get_no_connections(source, 100) == 0 && bench_clock::now() < deadline) {}
    // Whatever the receiver says on connecting is read first.
    ZAVlib_metadata_frame_t frame{};
    // Each capture waits up to 200 ms, and the loop ends at the first call that returns anything
    // but a metadata frame, such as when 200 ms pass with nothing left, so later captures see only
    // the measured events.
    while (ZAVlib_send_capture(source, &frame, 200) == ZAVlib_frame_type_metadata)
        ZAVlib_send_free_metadata(source, &frame);

    std::vector<double> micros;
    const float position[2] = {0.5f, 0.25f};
    // One iteration is one full round trip: the clock starts before the receiver's call and stops
    // once the source has captured the event.
    for (auto _ : state) {
        const auto start = bench_clock::now();
        if (!ZAVlib_recv_kvm_send_mouse_position(receiver, position)) {
            state.SkipWithError("not sent");
            break;
        }
        bool got = false;
        // Other metadata captured in between is freed and skipped until a text starts with
        // "<zav_kvm ". Every captured frame is freed, the matching one included. If a second
        // passes with no metadata frame, the loop ends with got still false.
        while (!got && ZAVlib_send_capture(source, &frame, 1000) == ZAVlib_frame_type_metadata) {
            got = std::strncmp(frame.text, "<zav_kvm ", 9) == 0;
            ZAVlib_send_free_metadata(source, &frame);
        }
        if (!got) {
            state.SkipWithError("event lost");
            break;
        }
        // Stored as a double in microseconds, so fractions of a microsecond survive into the
        // percentiles.
        micros.push_back(std::chrono::duration<double, std::micro>(bench_clock::now() - start).count());
    }
    report(state, micros);
    ZAVlib_recv_destroy(receiver);
    ZAVlib_send_destroy(source);
    zav::api::set_source_list_registration(registration);
}

// The same message as the receiver frames it: 12-byte header, 8-byte first part, the text with its NUL.
std::vector<uint8_t> framed_event() {
    // These ten event bytes are base64-encoded into the u attribute of the text.
    const uint8_t event[10] = {3, 0, 0, 0, 0x3F, 0, 0, 0x80, 0x3E, 1};
    const std::string text = "<zav_kvm u=\"" + Processing::ZAV::Config::base64_encode(event, 10) + "\"/>";
    // Twelve header bytes, eight zero bytes for the first part, then the text and its NUL: for a
    // text of n characters the buffer is 21 + n bytes.
    std::vector<uint8_t> bytes(12 + 8 + text.size() + 1, 0);
    // Little-endian header: two 16-bit values, then the first part's size (8) at offset 4 and the
    // payload size at offset 8, which the reader thread uses to know how many bytes follow.
    zav_le::store16(bytes.data(), 3);
    zav_le::store16(bytes.data() + 2, 2);
    zav_le::store32(bytes.data() + 4, 8);
    zav_le::store32(bytes.data() + 8, static_cast<uint32_t>(text.size() + 1));
    std::memcpy(bytes.data() + 20, text.c_str(), text.size() + 1);
    return bytes;
}

// Loops because a stream recv may return fewer bytes than asked. It returns false on an error or
// when the peer closes (recv returns 0), which is how the reader thread learns to stop.
bool read_exact(int fd, uint8_t* at, size_t n) {
    while (n > 0) {
        const ssize_t got = ::recv(fd, at, n, 0);
        if (got <= 0) return false;
        at += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

void kvm_event_latency_tcp_socket(benchmark::State& state) {
    // The zeroed address means port 0, so the system picks a free port; getsockname reads it back
    // into address, which connect then uses.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener);
        state.SkipWithError("no listener");
        return;
    }
    const int writer = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(writer);
        ::close(listener);
        state.SkipWithError("no connection");
        return;
    }
    // The connect has already completed against the listen backlog, so accept returns the server
    // side at once.
    const int reader_fd = ::accept(listener, nullptr, nullptr);

    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> texts;
    // The reader thread takes each message's sizes from its header, reads the whole body, keeps
    // only the text after the first part and wakes the benchmark thread. It exits when a read
    // fails, as happens after the writer is shut down.
    std::thread reader([&] {
        for (;;) {
            uint8_t header[12];
            if (!read_exact(reader_fd, header, sizeof header)) return;
            const uint32_t first = zav_le::load32(header + 4), payload = zav_le::load32(header + 8);
            std::vector<uint8_t> body(first + payload);
            if (!read_exact(reader_fd, body.data(), body.size())) return;
            std::lock_guard<std::mutex> l(mutex);
            // The char-pointer constructor stops at the NUL that framed_event writes, so the
            // string is the text without its terminator.
            texts.emplace_back(reinterpret_cast<const char*>(body.data() + first));
            arrived.notify_one();
        }
    });

    const std::vector<uint8_t> message = framed_event();
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = bench_clock::now();
        if (::send(writer, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size())) {
            state.SkipWithError("send failed");
            break;
        }
        // Waits under the mutex until the reader has queued a text. Clearing under the same lock
        // leaves the queue empty for the next iteration, since only one message is in flight.
        std::unique_lock<std::mutex> l(mutex);
        arrived.wait(l, [&] { return !texts.empty(); });
        texts.clear();
        micros.push_back(std::chrono::duration<double, std::micro>(bench_clock::now() - start).count());
    }
    report(state, micros);
    ::shutdown(writer, SHUT_RDWR);
    ::close(writer);
    // The shutdown above makes the reader's recv return 0, so the thread leaves its loop and join
    // returns.
    reader.join();
    ::close(reader_fd);
    ::close(listener);
}

}  // namespace

// Real time rather than CPU time, since most of each round trip is spent waiting on other threads
// and the network stack.
BENCHMARK(kvm_event_latency_zav)->Name("kvm_event_latency/zav")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(kvm_event_latency_tcp_socket)
    ->Name("kvm_event_latency/tcp_socket")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

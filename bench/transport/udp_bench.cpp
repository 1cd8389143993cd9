// The UDP transport on loopback against plain UDP sockets moving the same datagrams, and the cost of
// cutting a message with its parity against copying its bytes.
//
//   udp_message_<size>/zav_udp     sender -> receiver -> sink, one message in flight
//   udp_message_<size>/udp_socket  the same datagrams through a plain socket pair (sendmmsg/recvmmsg)
//   udp_parity_<size>/zav_udp      packetizing with every parity payload computed
//   udp_parity_<size>/memcpy       copying the message once
// items_per_second counts message bytes; counters: messages per second, Gbit/s, sendmmsg calls per
// group. Loopback destinations go without parity, so the parity cost is measured on its own.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/ip/address.hpp>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "counting_sink.h"
#include "tests/transport/udp/udp_test_support.h"
#include "transport/udp/udp_group_writer.h"
#include "transport/udp/udp_packetizer.h"
#include "transport/udp/udp_receiver.h"
#include "transport/udp/udp_sender.h"

namespace {

using namespace ZAV_multicast;
using bytes = std::vector<uint8_t>;

// Fills the message with a varying byte pattern: byte i is the low 8 bits of i * 131 + 7. Byte 0
// is 7, byte 1 is 138 and byte 2 is 13.
bytes make_message(size_t size) {
    bytes message(size);
    for (size_t i = 0; i < size; ++i) message[i] = static_cast<uint8_t>(i * 131 + 7);
    return message;
}

using zav_bench::counting_sink;

// Reports message bytes as items, plus two rate counters that the library divides by elapsed time.
// For example, 1000000-byte messages at 1000 per second give 0.008 Gbit per message, which is 8
// Gbit/s.
void set_rates(benchmark::State& state, size_t size) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * size));
    state.counters["messages_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["gbit_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations() * size) * 8 / 1e9, benchmark::Counter::kIsRate);
}

void zav_udp(benchmark::State& state, size_t size) {
    const bytes message = make_message(size);
    counting_sink sink;
    auto receiver = receive::receive_unicast(asio::ip::make_address("0.0.0.0"), 0, 77, {}, sink);
    if (receiver->failed()) {
        state.SkipWithError("receiver failed");
        return;
    }
    auto sender = send::send_unicast(asio::ip::make_address("127.0.0.1"), receiver->local_port(), 77, {});
    // The message is cut once, outside the loop, so every iteration sends the same packetized
    // message.
    const auto packetized = details::packetize::cut_pieces({{message.data(), message.size()}});
    uint64_t sent = 0;
    uint64_t lost = 0;
    uint64_t lost_in_a_row = 0;
    zav_bench::stream_measure measure;
    for (auto _ : state) {
        (*sender)(packetized, {0, 0}, nullptr);
        // Only one message is in flight: each send waits up to 2 s for the sink's count to reach
        // sent.
        if (sink.wait_for(++sent, std::chrono::seconds(2))) {
            lost_in_a_row = 0;
            continue;
        }
        ++lost;  // a message lost on loopback; the window drops it when the next completes
        // Removing the loss from sent keeps the next wait's target equal to what the sink can
        // reach.
        --sent;
        // One loss now and then is loopback's; three in a row is a stream that stopped.
        if (++lost_in_a_row == 3) {
            const auto& r = receiver->statistics();
            const std::string text = "3 messages in a row not delivered within 2 s each; delivered " +
                                     std::to_string(sink.messages()) + ", lost " + std::to_string(lost) +
                                     "; receiver: datagrams " + std::to_string(r.datagrams.load()) +
                                     ", messages delivered " + std::to_string(r.messages_delivered.load()) +
                                     ", failed " + std::to_string(r.messages_failed.load()) + ", ring full " +
                                     std::to_string(r.event(udp_event::ring_full));
            state.SkipWithError(text.c_str());
            break;
        }
    }
    if (lost_in_a_row == 3) return;
    // The iteration count includes lost messages, so their bytes still count toward the rates.
    measure.finish(state, size, static_cast<uint64_t>(state.iterations()));
    set_rates(state, size);
    const auto& statistics = sender->statistics();
    state.counters["sendmmsg_per_group"] =
        static_cast<double>(statistics.sendmmsg_calls.load()) / static_cast<double>(statistics.groups.load());
    state.counters["lost_messages"] = static_cast<double>(lost);
}

// Sends the same datagrams the transport would, and receives them back on the same thread through
// a connected pair of plain sockets.
void udp_socket(benchmark::State& state, size_t size) {
    const bytes message = make_message(size);
    // The datagrams the transport sends for this message on loopback: 15 per group, no parity.
    uint16_t sequence = 0;
    std::vector<bytes> datagrams = zav::testing::datagrams_of(
        *details::packetize::cut_pieces({{message.data(), message.size()}}), 77, sequence, false);
    // SO_RCVBUFFORCE is refused without privilege. The SO_RCVBUF request after it still sets a
    // buffer, capped by the system limit.
    const int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int buffer = 8 << 20;
    ::setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
    ::setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    // rx is bound to loopback port 0 and its chosen port is read back. tx is connected to that
    // port, so sendmmsg needs no address per datagram.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(rx, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(rx, reinterpret_cast<sockaddr*>(&address), &length);
    ::connect(tx, reinterpret_cast<sockaddr*>(&address), sizeof address);

    // The send headers are built once, each pointing at one datagram. datagrams is not changed
    // afterwards, so the pointers stay valid.
    std::vector<iovec> send_vectors(datagrams.size());
    std::vector<mmsghdr> send_messages(datagrams.size());
    for (size_t i = 0; i < datagrams.size(); ++i) {
        send_vectors[i] = {datagrams[i].data(), datagrams[i].size()};
        std::memset(&send_messages[i], 0, sizeof(mmsghdr));
        send_messages[i].msg_hdr.msg_iov = &send_vectors[i];
        send_messages[i].msg_hdr.msg_iovlen = 1;
    }
    // Takes up to 64 datagrams per recvmmsg call, and each slot holds 1459 bytes.
    constexpr size_t batch = 64;
    std::vector<bytes> receive_buffers(batch, bytes(1459));
    std::vector<iovec> receive_vectors(batch);
    std::vector<mmsghdr> receive_messages(batch);
    uint64_t short_messages = 0;
    zav_bench::stream_measure measure;
    for (auto _ : state) {
        // Sends in groups of 15, as the transport does. For 100 datagrams the groups start at 0,
        // 15, ..., 90, and the last group holds 10. A failing sendmmsg abandons only the rest of
        // its group.
        for (size_t at = 0; at < datagrams.size(); at += 15) {
            const size_t n = std::min<size_t>(15, datagrams.size() - at);
            size_t done = 0;
            while (done < n) {
                const int r = ::sendmmsg(tx, send_messages.data() + at + done, static_cast<unsigned>(n - done), 0);
                if (r <= 0) break;
                done += static_cast<size_t>(r);
            }
        }
        uint64_t bytes_received = 0;
        size_t received = 0;
        // MSG_WAITFORONE blocks until one datagram arrives, then takes whatever is queued. A call
        // that times out or fails ends the wait and leaves received short.
        while (received < datagrams.size()) {
            // The headers are rebuilt before every call because recvmmsg writes into them, msg_len
            // among other fields.
            for (size_t i = 0; i < batch; ++i) {
                receive_vectors[i] = {receive_buffers[i].data(), receive_buffers[i].size()};
                std::memset(&receive_messages[i], 0, sizeof(mmsghdr));
                receive_messages[i].msg_hdr.msg_iov = &receive_vectors[i];
                receive_messages[i].msg_hdr.msg_iovlen = 1;
            }
            timespec wait{0, 200000000};
            const int r = ::recvmmsg(rx, receive_messages.data(), batch, MSG_WAITFORONE, &wait);
            if (r <= 0) break;
            for (int i = 0; i < r; ++i) bytes_received += receive_messages[i].msg_len;
            received += static_cast<size_t>(r);
        }
        // A short receive counts as one lost message. Receiving nothing at all means the socket
        // pair stopped, and the run ends.
        if (received < datagrams.size()) ++short_messages;
        if (received == 0) {
            state.SkipWithError("no datagram came back within 200 ms: the loopback socket pair stopped");
            break;
        }
        benchmark::DoNotOptimize(bytes_received);
    }
    measure.finish(state, size, static_cast<uint64_t>(state.iterations()));
    ::close(rx);
    ::close(tx);
    set_rates(state, size);
    state.counters["lost_messages"] = static_cast<double>(short_messages);
}

// Times the packetizer alone. The callback hands over the whole message for piece (0, 0) and an
// empty piece for any other index pair.
void parity_zav(benchmark::State& state, size_t size) {
    const bytes message = make_message(size);
    details::packetize packetizer;
    const uint8_t* data = message.data();
    for (auto _ : state) {
        const auto& results = packetizer([&](size_t i, size_t j) -> std::pair<const void*, uint64_t> {
            if (i != 0 || j != 0) return {nullptr, 0};
            return {data, size};
        });
        // Reading the first parity byte of the first group keeps the compiler from dropping the
        // work that produced it.
        benchmark::DoNotOptimize(results.front()->first_group->parity_buffer[0]);
    }
    set_rates(state, size);
}

// Makes one plain copy of the message per iteration. ClobberMemory keeps the copy from being
// elided.
void parity_memcpy(benchmark::State& state, size_t size) {
    const bytes message = make_message(size);
    bytes copy(size);
    for (auto _ : state) {
        std::memcpy(copy.data(), message.data(), size);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    set_rates(state, size);
}

// Sizes are decimal, 200000 and 1000000 bytes, unlike the binary sizes in the TCP benchmark.
constexpr size_t kb200 = 200 * 1000;
constexpr size_t mb1 = 1000 * 1000;

}  // namespace

// The transport pairs use wall-clock time, which includes the waits for delivery. The parity pairs
// keep the default CPU time of the benchmark thread.
BENCHMARK_CAPTURE(zav_udp, 200KB, kb200)->Name("udp_message_200KB/zav_udp")->UseRealTime();
BENCHMARK_CAPTURE(udp_socket, 200KB, kb200)->Name("udp_message_200KB/udp_socket")->UseRealTime();
BENCHMARK_CAPTURE(zav_udp, 1MB, mb1)->Name("udp_message_1MB/zav_udp")->UseRealTime();
BENCHMARK_CAPTURE(udp_socket, 1MB, mb1)->Name("udp_message_1MB/udp_socket")->UseRealTime();
BENCHMARK_CAPTURE(parity_zav, 200KB, kb200)->Name("udp_parity_200KB/zav_udp");
BENCHMARK_CAPTURE(parity_memcpy, 200KB, kb200)->Name("udp_parity_200KB/memcpy");
BENCHMARK_CAPTURE(parity_zav, 1MB, mb1)->Name("udp_parity_1MB/zav_udp");
BENCHMARK_CAPTURE(parity_memcpy, 1MB, mb1)->Name("udp_parity_1MB/memcpy");

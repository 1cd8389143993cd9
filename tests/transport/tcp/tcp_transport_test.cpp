#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/little_endian.h"
#include "tests/support/child_process.h"
#include "tests/support/emulation.h"
#include "tests/support/message_capture.h"
#include "tests/support/packet_sinks.h"
#include "tests/transport/tcp/tcp_test_support.h"
#include "transport/tcp/tcp_receive.h"
#include "transport/tcp/tcp_send.h"

using namespace zav::testing;
using ZAV_tcp::tcp_details::message_header_t;

namespace {

int ten_seconds_scaled() { return static_cast<int>(scaled(std::chrono::seconds(10)).count()); }

// Settings of a sender to a receiver port on this machine.
ZAV_tcp::send::settings loopback_sender(uint16_t port) {
    ZAV_tcp::send::settings s;
    s.destination = asio::ip::make_address("127.0.0.1");
    s.port = port;
    return s;
}

// A plain TCP client or server socket for speaking the wire format by hand.
class raw_socket {
public:
    raw_socket() = default;
    explicit raw_socket(int fd) : fd_(fd) {}
    ~raw_socket() {
        if (fd_ >= 0) close(fd_);
    }
    raw_socket(raw_socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    raw_socket(const raw_socket&) = delete;
    raw_socket& operator=(const raw_socket&) = delete;
    raw_socket& operator=(raw_socket&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }

    static raw_socket connect_to(uint16_t port) { return connect_from(nullptr, port); }
    // From a given source address on lo (127.0.0.2 is another host to whoever checks the address).
    static raw_socket connect_from(const char* source, uint16_t port) {
        raw_socket s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (source != nullptr) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            inet_pton(AF_INET, source, &local.sin_addr);
            if (bind(s.fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return raw_socket();
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(s.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return raw_socket();
        return s;
    }
    // A listener on 127.0.0.1 with a free port.
    static raw_socket listen_any(uint16_t& port) {
        raw_socket s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (bind(s.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s.fd_, 8) != 0 ||
            getsockname(s.fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
            return raw_socket();
        }
        port = ntohs(a.sin_port);
        return s;
    }
    // A connection to the receiver on `port` whose greeting has been read; not ok() when either failed.
    static raw_socket greeted_by(uint16_t port) {
        raw_socket s = connect_to(port);
        uint8_t greeting[6];
        if (!s.ok() || !s.read_exact(greeting, sizeof greeting)) return raw_socket();
        return s;
    }
    raw_socket accept_one() const {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ten_seconds_scaled()) != 1) return raw_socket();
        return raw_socket(accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
    }

    bool ok() const { return fd_ >= 0; }
    bool send_all(const void* data, size_t n) const {
        const auto* p = static_cast<const uint8_t*>(data);
        while (n > 0) {
            const ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }
    bool send_all(const std::vector<uint8_t>& bytes) const { return send_all(bytes.data(), bytes.size()); }
    // Exactly n bytes within the deadline.
    bool read_exact(void* data, size_t n, int timeout_ms = ten_seconds_scaled()) const {
        auto* p = static_cast<uint8_t*>(data);
        while (n > 0) {
            pollfd pf{fd_, POLLIN, 0};
            if (poll(&pf, 1, timeout_ms) != 1) return false;
            const ssize_t r = recv(fd_, p, n, 0);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    // True when the peer closed the connection within the deadline (data before that is skipped, and
    // counted in *skipped when given).
    bool closed_by_peer(int timeout_ms = ten_seconds_scaled(), size_t* skipped = nullptr) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        uint8_t buffer[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd pf{fd_, POLLIN, 0};
            if (poll(&pf, 1, 100) != 1) continue;
            const ssize_t r = recv(fd_, buffer, sizeof buffer, 0);
            if (r <= 0) return true;
            if (skipped != nullptr) *skipped += static_cast<size_t>(r);
        }
        return false;
    }

private:
    int fd_ = -1;
};

std::vector<uint8_t> record(uint16_t sequence, uint8_t flags, const uint8_t* data, size_t n, int32_t length = -1) {
    std::vector<uint8_t> out(6 + n);
    message_header_t{static_cast<uint16_t>(length >= 0 ? length : static_cast<int32_t>(6 + n)), sequence, 0, flags}
        .write(out.data());
    if (n > 0) std::memcpy(out.data() + 6, data, n);
    return out;
}

}  // namespace

// Two processes over loopback: every size arrives byte-identical and in order, built by the
// receiver's sink rules; sizes below a packet header through the raw sink.
TEST(TcpTransport, TwoProcessesExchangeMessagesOverLoopback) {
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer ends a child that starts a thread when other threads ran in its parent at the
    // fork; the QUIC library's, once a test before this one in the process started them, run to its end.
    if (zav::testing::quic_threads_run())
        GTEST_SKIP() << "QUIC threads already run here, and under the thread sanitizer the forked sender could "
                        "not start its own; run it alone, as ctest does";
#endif
    std::vector<size_t> sizes = {12, 13, 69, 70, 1000, 16378, 16379, 16384, 32756, 32757, 65536, 1 << 20};
    sizes.push_back(under_emulation() ? (4u << 20) : (16u << 20));
    const std::vector<size_t> raw_sizes = {1, 5, 11, 12, 300, 16379};

    // The sending process is forked before this process starts any thread (a child forked from a
    // threaded process may inherit a lock held by another thread); it learns the ports by a pipe.
    // Each message waits for the receiver's acknowledgement: a receiving side that falls behind drops
    // messages by design, and this test is about the bytes.
    int ports_pipe[2];
    int result_pipe[2];
    int ack_pipe[2];
    ASSERT_EQ(0, pipe(ports_pipe));
    ASSERT_EQ(0, pipe(result_pipe));
    ASSERT_EQ(0, pipe(ack_pipe));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ports_pipe[1]);
        close(result_pipe[0]);
        close(ack_pipe[1]);
        uint16_t ports[2] = {};
        std::string outcome = "no ports";
        if (read(ports_pipe[0], ports, sizeof ports) == static_cast<ssize_t>(sizeof ports)) {
            outcome = "ok";
            const std::vector<std::pair<uint16_t, const std::vector<size_t>*>> targets = {{ports[0], &sizes},
                                                                                          {ports[1], &raw_sizes}};
            for (const auto& [target, list] : targets) {
                ZAV_tcp::send::settings s = loopback_sender(target);
                // A loaded machine can keep the receiving process from reading for longer than a
                // healthy peer would.
                s.write_timeout_ms = scaled(std::chrono::milliseconds(ZAV_tcp::send::default_write_timeout_ms)).count();
                ZAV_tcp::send sender(s);
                if (sender.is_closed() || !sender.is_loopback()) {
                    outcome = "sender closed";
                    break;
                }
                ZAV_tcp::send::packetize cut(sender);
                for (size_t i = 0; i < list->size() && outcome == "ok"; ++i) {
                    char ack = 0;
                    if (!send_and_wait(sender, cut, make_stream_message((*list)[i], static_cast<uint32_t>(i)))) {
                        outcome = "send failed at " + std::to_string(i);
                    } else if (read(ack_pipe[0], &ack, 1) != 1) {
                        outcome = "no acknowledgement";
                    }
                }
            }
        }
        const ssize_t written = write(result_pipe[1], outcome.data(), outcome.size());
        _exit(written > 0 ? 0 : 1);
    }
    close(ports_pipe[0]);
    close(result_pipe[1]);
    close(ack_pipe[0]);

    assembling_sink sink;
    raw_sink raw(7);  // takes at most 7 bytes per offer
    auto receiver = open_receiver(sink);
    auto raw_receiver = open_receiver(raw);
    const uint16_t ports[2] = {receiver ? receiver->port() : uint16_t{0},
                               raw_receiver ? raw_receiver->port() : uint16_t{0}};
    EXPECT_EQ(static_cast<ssize_t>(sizeof ports), write(ports_pipe[1], ports, sizeof ports));
    close(ports_pipe[1]);
    std::thread acknowledge([&] {
        for (auto [s, n] : {std::pair<waiting_sink*, size_t>{&sink, sizes.size()}, {&raw, raw_sizes.size()}}) {
            for (size_t i = 1; i <= n; ++i) {
                if (!s->wait_for(i, scaled(std::chrono::seconds(60))) || write(ack_pipe[1], "a", 1) != 1) return;
            }
        }
    });
    std::string outcome;
    char buffer[256];
    for (ssize_t n; (n = read(result_pipe[0], buffer, sizeof buffer)) > 0;)
        outcome.append(buffer, static_cast<size_t>(n));
    close(result_pipe[0]);
    int status = 0;
    waitpid(child, &status, 0);
    acknowledge.join();
    close(ack_pipe[1]);
    ASSERT_TRUE(receiver && raw_receiver);
    ASSERT_EQ("ok", outcome);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const bool all_arrived = sink.wait_for(sizes.size(), scaled(std::chrono::seconds(60)));
    const auto st = receiver->stats();
    ASSERT_TRUE(all_arrived) << sink.committed() << " messages; records " << st.records << " delivered " << st.delivered
                             << " refused " << st.dropped_refused << " overload " << st.dropped_overload << " gap "
                             << st.dropped_gap << " oversize " << st.dropped_oversize;
    ASSERT_TRUE(raw.wait_for(raw_sizes.size(), scaled(std::chrono::seconds(60))));
    const auto got = sink.messages();
    ASSERT_EQ(sizes.size(), got.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_TRUE(got[i] == make_stream_message(sizes[i], static_cast<uint32_t>(i)))
            << "message " << i << " of " << sizes[i];
    }
    const auto raw_got = raw.messages();
    ASSERT_EQ(raw_sizes.size(), raw_got.size());
    for (size_t i = 0; i < raw_sizes.size(); ++i) {
        EXPECT_EQ(raw_sizes[i], raw_got[i].announced);
        EXPECT_TRUE(raw_got[i].bytes == make_stream_message(raw_sizes[i], static_cast<uint32_t>(i)))
            << "raw message " << i;
    }
    EXPECT_EQ(0u, receiver->stats().dropped_gap);
}

// The sender's records as a hand-made receiver sees them: lengths, sequence numbers, flags, the
// piece limit, and what happens when the only connection fails.
TEST(TcpTransport, SenderRecordsOnTheWire) {
    uint16_t port = 0;
    raw_socket listener = raw_socket::listen_any(port);
    ASSERT_TRUE(listener.ok());
    ZAV_tcp::send::settings s = loopback_sender(port);
    s.connect_timeout_us = 0;  // this test greets the connection itself
    ZAV_tcp::send sender(s);
    ASSERT_FALSE(sender.is_closed());
    raw_socket peer = listener.accept_one();
    ASSERT_TRUE(peer.ok());
    uint8_t hello[6];
    ZAV_tcp::tcp_details::write_hello(hello);
    ASSERT_TRUE(peer.send_all(hello, 6));
    ASSERT_TRUE(sender.wait_for_connection(10000000));
    EXPECT_EQ(1u, sender.connection_count());
    ZAV_tcp::send::packetize cut(sender);

    struct expected_record {
        uint16_t length;
        uint16_t sequence;
        uint8_t flags;
    };
    auto check = [&](const std::vector<uint8_t>& message, const std::vector<packet_part>& parts,
                     const std::vector<expected_record>& records) {
        std::promise<bool> done;
        auto result = done.get_future();
        sender.queue_message(cut(parts), 0, [&](bool ok) { done.set_value(ok); });
        std::vector<uint8_t> data;
        for (const expected_record& e : records) {
            uint8_t header[6];
            ASSERT_TRUE(peer.read_exact(header, 6));
            const message_header_t h = message_header_t::read(header);
            EXPECT_EQ(e.length, h.length);
            EXPECT_EQ(e.sequence, h.sequence);
            EXPECT_EQ(e.flags, h.flags);
            EXPECT_EQ(0, h.reserved);
            std::vector<uint8_t> body(h.length - 6u);
            ASSERT_TRUE(peer.read_exact(body.data(), body.size()));
            data.insert(data.end(), body.begin(), body.end());
        }
        EXPECT_TRUE(result.get());
        EXPECT_TRUE(data == message);
    };

    const auto one = make_stream_message(16378, 1);
    check(one, split_parts(one), {{16384, 0, 3}});
    const auto two = make_stream_message(16379, 2);
    check(two, split_parts(two), {{16384, 1, 1}, {7, 2, 2}});
    const auto three = make_stream_message(2 * 16378 + 5, 3);
    check(three, split_parts(three), {{16384, 3, 1}, {16384, 4, 0}, {11, 5, 2}});
    // Twenty one-byte parts: a record holds its header and 15 pieces, then the next one starts.
    const auto small = make_stream_message(20, 4);
    std::vector<packet_part> tiny;
    for (size_t i = 0; i < small.size(); ++i) tiny.push_back({small.data() + i, 1});
    check(small, tiny, {{21, 6, 1}, {11, 7, 2}});

    // The only connection fails: the message completes with false, and so does the next, at once.
    peer = raw_socket();
    const auto big = make_stream_message(8 << 20, 5);
    bool failed = false;
    for (int i = 0; i < 20 && !failed; ++i) failed = !send_and_wait(sender, cut, big);
    EXPECT_TRUE(failed);
    EXPECT_EQ(0u, sender.connection_count());
    EXPECT_FALSE(send_and_wait(sender, cut, one));
}

// The sender's port is open to anyone, and a connection that joined would take its turn in the record
// rotation. Strangers are closed at once and counted, and the receiver gets every record: one from
// another address (127.0.0.2 on lo), and one from the receiver's own address after the receiver has
// made the one connection back it makes for each of the sender's.
TEST(TcpTransport, StrangersOnTheSendersPortAreClosedAndTheReceiverKeepsEveryRecord) {
    struct stranger_case {
        const char* what;
        const char* source;
    };
    const stranger_case cases[] = {{"another address", "127.0.0.2"},
                                   {"the receiver's address, beyond its share", "127.0.0.1"}};
    for (const stranger_case& c : cases) {
        assembling_sink sink;
        ZAV_tcp::receive::settings rs;
        rs.sender = asio::ip::make_address("127.0.0.1");
        auto receiver = open_receiver(sink, rs);
        ASSERT_TRUE(receiver) << c.what;
        ZAV_tcp::send sender(loopback_sender(receiver->port()));
        ASSERT_FALSE(sender.is_closed()) << c.what;
        // The sender's own connection and the receiver's connection back.
        ASSERT_TRUE(eventually_true([&] { return sender.connection_count() == 2; })) << c.what;

        raw_socket stranger = raw_socket::connect_from(c.source, sender.listening_port());
        ASSERT_TRUE(stranger.ok()) << c.what;
        size_t taken = 0;
        EXPECT_TRUE(stranger.closed_by_peer(ten_seconds_scaled(), &taken)) << c.what;
        EXPECT_EQ(0u, taken) << c.what;
        EXPECT_TRUE(eventually_true([&] { return sender.refused_connections() == 1; })) << c.what;
        EXPECT_EQ(2u, sender.connection_count()) << c.what;

        ZAV_tcp::send::packetize cut(sender);
        std::vector<std::vector<uint8_t>> sent;
        for (uint32_t i = 0; i < 20; ++i) {
            sent.push_back(make_stream_message(5 * 16378, i));
            ASSERT_TRUE(send_and_wait(sender, cut, sent.back())) << c.what << ", message " << i;
        }
        ASSERT_TRUE(sink.wait_for(sent.size(), scaled(std::chrono::seconds(20))))
            << c.what << ": " << sink.committed() << " messages";
        EXPECT_TRUE(sink.messages() == sent) << c.what;
        EXPECT_EQ(0u, receiver->stats().dropped_gap) << c.what;
        EXPECT_EQ(0u, sender.connections_lost()) << c.what;
    }
}

// The receiver's port is open to anyone too, and whatever a connection brings would be taken as the
// sender's records. A receiver that knows the sender's address closes a connection from any other at
// once, before its hello, and what it sent goes nowhere; the sender's messages arrive as sent.
TEST(TcpTransport, TheReceiverClosesConnectionsFromAnotherAddressThanTheSenders) {
    assembling_sink sink;
    ZAV_tcp::receive::settings rs;
    rs.sender = asio::ip::make_address("127.0.0.1");
    auto receiver = open_receiver(sink, rs);
    ASSERT_TRUE(receiver);

    // A record that would be the stream's first message.
    const auto forged = make_stream_message(100, 99);
    raw_socket stranger = raw_socket::connect_from("127.0.0.2", receiver->port());
    ASSERT_TRUE(stranger.ok());
    stranger.send_all(record(0, 3, forged.data(), forged.size()));
    size_t greeting = 0;
    EXPECT_TRUE(stranger.closed_by_peer(ten_seconds_scaled(), &greeting));
    EXPECT_EQ(0u, greeting) << "no hello for a stranger";
    EXPECT_EQ(1u, receiver->stats().refused_connections);

    ZAV_tcp::send sender(loopback_sender(receiver->port()));
    ASSERT_FALSE(sender.is_closed());
    ZAV_tcp::send::packetize cut(sender);
    std::vector<std::vector<uint8_t>> sent;
    for (uint32_t i = 0; i < 5; ++i) {
        sent.push_back(make_stream_message(3 * 16378, i));
        ASSERT_TRUE(send_and_wait(sender, cut, sent.back())) << i;
    }
    ASSERT_TRUE(sink.wait_for(sent.size(), scaled(std::chrono::seconds(20)))) << sink.committed() << " messages";
    EXPECT_TRUE(sink.messages() == sent);
    EXPECT_EQ(1u, receiver->stats().refused_connections);
    EXPECT_EQ(0u, sender.refused_connections());
}

// A closed port: no connection can come, and the sender says so within its connect time-out.
TEST(TcpTransport, ClosedReceiverPortIsReported) {
    uint16_t port = 0;
    { raw_socket probe = raw_socket::listen_any(port); }
    ZAV_tcp::send::settings s = loopback_sender(port);
    const auto start = std::chrono::steady_clock::now();
    ZAV_tcp::send sender(s);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(sender.is_closed());
    EXPECT_LT(elapsed, std::chrono::microseconds(s.connect_timeout_us) + scaled(std::chrono::seconds(2)));
    EXPECT_FALSE(sender.wait_for_connection(1000));
}

// Records over several connections, in any arrival order, become one message in sequence order;
// hellos between records are ignored; a read holding several records and part of another works.
TEST(TcpTransport, ReceiverPutsRecordsInSequenceOrder) {
    assembling_sink sink;
    auto receiver = open_receiver(sink);
    ASSERT_TRUE(receiver);
    const auto message = make_stream_message(300, 9);
    const uint8_t* m = message.data();
    uint8_t hello[6];
    ZAV_tcp::tcp_details::write_hello(hello);

    // Message 1: records 0, 1, 2 on three connections, sent 0, 2, 1.
    raw_socket a = raw_socket::connect_to(receiver->port());
    raw_socket b = raw_socket::connect_to(receiver->port());
    raw_socket c = raw_socket::connect_to(receiver->port());
    uint8_t greeting[6];
    for (raw_socket* s : {&a, &b, &c}) {
        ASSERT_TRUE(s->read_exact(greeting, 6));
        EXPECT_TRUE(ZAV_tcp::tcp_details::is_hello(greeting));
    }
    ASSERT_TRUE(a.send_all(record(0, 1, m, 100)));
    ASSERT_TRUE(c.send_all(record(2, 2, m + 150, 150)));
    ASSERT_TRUE(b.send_all(hello, 6));
    ASSERT_TRUE(b.send_all(record(1, 0, m + 100, 50)));

    // Message 2 (records 3..5) on one connection in one write holding two whole records and half of
    // the third, then the rest.
    std::vector<uint8_t> stream = record(3, 1, m, 10);
    const auto r4 = record(4, 0, m + 10, 90);
    const auto r5 = record(5, 2, m + 100, 200);
    stream.insert(stream.end(), r4.begin(), r4.end());
    stream.insert(stream.end(), hello, hello + 6);
    stream.insert(stream.end(), r5.begin(), r5.end());
    const size_t half = stream.size() - r5.size() / 2;
    ASSERT_TRUE(a.send_all(stream.data(), half));
    ASSERT_TRUE(sink.wait_for(1, scaled(std::chrono::seconds(10))));
    ASSERT_TRUE(a.send_all(stream.data() + half, stream.size() - half));

    ASSERT_TRUE(sink.wait_for(2, scaled(std::chrono::seconds(10))));
    const auto got = sink.messages();
    ASSERT_EQ(2u, got.size());
    EXPECT_TRUE(got[0] == message);
    EXPECT_TRUE(got[1] == message);
    EXPECT_EQ(6u, receiver->stats().records);
}

// A connection whose records are all ahead of their turn is read on into the window; when the window is
// full it stops, and once the missing record comes on another connection every record follows in
// order and the stopped connection reads again.
TEST(TcpTransport, EarlyRecordsWaitInAWindowWhileTheirConnectionReadsOn) {
    assembling_sink sink;
    auto receiver = open_receiver(sink);
    ASSERT_TRUE(receiver);
    raw_socket a = raw_socket::connect_to(receiver->port());
    raw_socket b = raw_socket::connect_to(receiver->port());
    uint8_t greeting[6];
    ASSERT_TRUE(a.read_exact(greeting, 6));
    ASSERT_TRUE(b.read_exact(greeting, 6));

    // One message of 300 records of 10 bytes: record 0 on b, the rest on a, more than the window holds.
    constexpr uint16_t count = 300;
    static_assert(count - 1 > ZAV_tcp::receive::window_records);
    const auto message = make_stream_message(count * 10, 3);
    std::vector<uint8_t> early;
    for (uint16_t i = 1; i < count; ++i) {
        const auto r = record(i, i == count - 1 ? 2 : 0, message.data() + i * 10, 10);
        early.insert(early.end(), r.begin(), r.end());
    }
    ASSERT_TRUE(a.send_all(early));
    // The window fills from a alone, while record 0 has not come.
    const auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(10));
    while (receiver->stats().waiting_records < ZAV_tcp::receive::window_records &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(ZAV_tcp::receive::window_records, receiver->stats().waiting_records);
    EXPECT_EQ(0u, receiver->stats().records);

    ASSERT_TRUE(b.send_all(record(0, 1, message.data(), 10)));
    ASSERT_TRUE(sink.wait_for(1, scaled(std::chrono::seconds(10))));
    // a reads again: a second message entirely on it.
    const auto second = make_stream_message(100, 4);
    ASSERT_TRUE(a.send_all(record(count, 3, second.data(), second.size())));
    ASSERT_TRUE(sink.wait_for(2, scaled(std::chrono::seconds(10))));
    const auto got = sink.messages();
    ASSERT_EQ(2u, got.size());
    EXPECT_TRUE(got[0] == message);
    EXPECT_TRUE(got[1] == second);
    const auto st = receiver->stats();
    EXPECT_EQ(count + 1u, st.records);
    EXPECT_EQ(0u, st.waiting_records);
    EXPECT_EQ(0u, st.dropped_gap);
}

// Gives a gap up 20 ms after no live connection can bring the missing record any more, and waits out a
// stall on a live one for longer than any test runs.
ZAV_tcp::receive::settings gives_up_only_what_cannot_come() {
    ZAV_tcp::receive::settings settings;
    settings.gap_timeout_ms = 20;
    settings.stall_timeout_ms = static_cast<int64_t>(scaled(std::chrono::seconds(60)).count());
    return settings;
}

// A record late on a live connection (TCP retransmitting it) is waited for well past the gap time-out;
// one whose connection ended is given up after it, and the stream goes on.
TEST(TcpTransport, AMissingRecordIsWaitedForWhileItsConnectionLivesAndGivenUpWhenItEnds) {
    assembling_sink sink;
    const ZAV_tcp::receive::settings settings = gives_up_only_what_cannot_come();
    auto receiver = open_receiver(sink, settings);
    ASSERT_TRUE(receiver);
    raw_socket a = raw_socket::greeted_by(receiver->port());
    raw_socket b = raw_socket::greeted_by(receiver->port());
    ASSERT_TRUE(a.ok() && b.ok());
    const auto first = make_stream_message(300, 5);
    const auto second = make_stream_message(300, 6);
    const auto third = make_stream_message(100, 7);
    auto waiting = [&](uint64_t n) {
        return eventually_true([&] { return receiver->stats().waiting_records == n; }, std::chrono::seconds(10));
    };

    // Message 1: record 0 late on b, which has brought nothing yet; records 1 and 2 wait on a.
    ASSERT_TRUE(a.send_all(record(1, 0, first.data() + 100, 100)));
    ASSERT_TRUE(a.send_all(record(2, 2, first.data() + 200, 100)));
    ASSERT_TRUE(waiting(2));
    // Ten gap time-outs: long enough that the old rule would have dropped it.
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * settings.gap_timeout_ms));
    EXPECT_EQ(2u, receiver->stats().waiting_records);
    ASSERT_TRUE(b.send_all(record(0, 1, first.data(), 100)));
    ASSERT_TRUE(sink.wait_for(1, scaled(std::chrono::seconds(10))));

    // Message 2: record 3 would have come on b, which ends without it; a has brought records past it.
    ASSERT_TRUE(a.send_all(record(4, 0, second.data() + 100, 100)));
    ASSERT_TRUE(a.send_all(record(5, 2, second.data() + 200, 100)));
    ASSERT_TRUE(waiting(2));
    b = raw_socket();
    ASSERT_TRUE(eventually_true([&] { return receiver->stats().dropped_gap == 1; }, std::chrono::seconds(10)));
    // Message 3 on a follows.
    ASSERT_TRUE(a.send_all(record(6, 3, third.data(), third.size())));
    ASSERT_TRUE(sink.wait_for(2, scaled(std::chrono::seconds(10))));
    const auto got = sink.messages();
    ASSERT_EQ(2u, got.size());
    EXPECT_TRUE(got[0] == first);
    EXPECT_TRUE(got[1] == third);
    EXPECT_EQ(0u, receiver->stats().waiting_records);

    // Record 3 still comes, on a path slower than the give-up: it is dropped and counted, not kept for
    // the record that will carry its number next, and the stream goes on.
    raw_socket c = raw_socket::greeted_by(receiver->port());
    ASSERT_TRUE(c.send_all(record(3, 1, second.data(), 100)));
    ASSERT_TRUE(eventually_true([&] { return receiver->stats().late_records == 1; }, std::chrono::seconds(10)));
    EXPECT_EQ(0u, receiver->stats().waiting_records);
    ASSERT_TRUE(a.send_all(record(7, 3, first.data(), first.size())));
    ASSERT_TRUE(sink.wait_for(3, scaled(std::chrono::seconds(10))));
    EXPECT_TRUE(sink.messages().back() == first);
    EXPECT_EQ(1u, receiver->stats().dropped_gap);
}

// A full window and a connection stopped with a record it refused (held), in the three ways they meet
// the missing record 0, which c was to bring. Message 1 is records 1 to 257: the window holds 256 of
// them from a, and one is held. Whether record 0 comes at last or c ends without it (and only it is
// given up), message 1 arrives whole, and the held record's connection then reads on normally (two
// messages in two separate writes, each whole).
TEST(TcpTransport, RecordsHeldByAFullWindowAreNeverLost) {
    constexpr uint16_t window = ZAV_tcp::receive::window_records;
    struct held_case {
        const char* what;
        uint16_t held;    // the record the full window refuses; a brings the others of message 1
        bool on_a;        // it comes on a after a's records, or on b
        bool zero_comes;  // c brings record 0 (a message of its own) after all, or ends without it
    };
    const held_case cases[] = {
        {"held on b, nearer than every record in the window; record 0 never comes", 1, false, false},
        {"held on b, nearer than every record in the window; record 0 comes, the window still full", 1, false, true},
        {"held on a, after every record in the window; record 0 never comes", window + 1, true, false},
    };
    for (const held_case& hc : cases) {
        SCOPED_TRACE(hc.what);
        assembling_sink sink;
        auto receiver = open_receiver(sink, gives_up_only_what_cannot_come());
        ASSERT_TRUE(receiver);
        raw_socket a = raw_socket::greeted_by(receiver->port());
        raw_socket c = raw_socket::greeted_by(receiver->port());
        raw_socket b = hc.on_a ? raw_socket() : raw_socket::greeted_by(receiver->port());
        ASSERT_TRUE(a.ok() && c.ok() && (hc.on_a || b.ok()));
        const raw_socket& holder = hc.on_a ? a : b;

        const auto zero = make_stream_message(100, 7);
        const auto message = make_stream_message((window + 1) * 10, 8);
        auto record_of_message = [&](uint16_t i) {
            const uint8_t flags = static_cast<uint8_t>(i == 1            ? ZAV_tcp::record_flag_first
                                                       : i == window + 1 ? ZAV_tcp::record_flag_last
                                                                         : 0);
            return record(i, flags, message.data() + (i - 1) * 10, 10);
        };
        std::vector<uint8_t> early;
        for (uint16_t i = 1; i <= window + 1; ++i) {
            if (i == hc.held) continue;
            const auto r = record_of_message(i);
            early.insert(early.end(), r.begin(), r.end());
        }
        // c, live and silent, may still bring record 0: nothing is given up while the window fills.
        ASSERT_TRUE(a.send_all(early));
        ASSERT_TRUE(eventually_true([&] { return receiver->stats().waiting_records == window; }));
        ASSERT_TRUE(holder.send_all(record_of_message(hc.held)));
        ASSERT_TRUE(eventually_true([&] { return receiver->stats().held_records == 1; }));
        std::vector<std::vector<uint8_t>> want;
        if (hc.zero_comes) {
            ASSERT_TRUE(c.send_all(record(0, 3, zero.data(), zero.size())));
            want.push_back(zero);
        } else {
            c = raw_socket();
        }
        want.push_back(message);

        // Every record of message 1 is accounted for, taken in order or dropped as late.
        ASSERT_TRUE(eventually_true([&] {
            const auto st = receiver->stats();
            return st.records + st.late_records >= window + 1u;
        }));
        EXPECT_EQ(0u, receiver->stats().late_records);
        ASSERT_TRUE(sink.wait_for(want.size(), scaled(std::chrono::seconds(10))));
        for (uint32_t seed : {9u, 10u}) {
            want.push_back(make_stream_message(1000 * seed, seed));
            const auto next = static_cast<uint16_t>(window + seed - 7);
            ASSERT_TRUE(holder.send_all(record(next, 3, want.back().data(), want.back().size())));
            ASSERT_TRUE(sink.wait_for(want.size(), scaled(std::chrono::seconds(10))))
                << "record " << next << "; malformed connections " << receiver->stats().malformed_connections;
        }
        const auto got = sink.messages();
        ASSERT_EQ(want.size(), got.size());
        for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(got[i] == want[i]) << "message " << i;
        const auto st = receiver->stats();
        EXPECT_EQ(hc.zero_comes ? 0u : 1u, st.dropped_gap);
        EXPECT_EQ(0u, st.malformed_connections);
        EXPECT_EQ(window + (hc.zero_comes ? 4u : 3u), st.records);
        EXPECT_EQ(0u, st.waiting_records);
        EXPECT_EQ(0u, st.held_records);
    }
}

// Malformed records end only their own connection; the stream on the others goes on.
TEST(TcpTransport, MalformedRecordsEndOnlyTheirConnection) {
    assembling_sink sink;
    auto receiver = open_receiver(sink);
    ASSERT_TRUE(receiver);
    const auto message = make_stream_message(100, 2);
    raw_socket good = raw_socket::connect_to(receiver->port());
    uint8_t greeting[6];
    ASSERT_TRUE(good.read_exact(greeting, 6));
    ASSERT_TRUE(good.send_all(record(0, 3, message.data(), message.size())));
    ASSERT_TRUE(sink.wait_for(1, scaled(std::chrono::seconds(10))));

    struct bad_case {
        const char* what;
        uint16_t length;
        uint8_t flags;
    };
    const std::vector<bad_case> cases = {
        {"length 0", 0, 3},      {"length 5", 5, 3},         {"length 16385", 16385, 3}, {"length 65535", 65535, 3},
        {"unknown flag", 20, 8}, {"hello with data", 20, 4}, {"hello and first", 6, 5},
    };
    for (const bad_case& c : cases) {
        raw_socket bad = raw_socket::connect_to(receiver->port());
        ASSERT_TRUE(bad.read_exact(greeting, 6)) << c.what;
        const uint8_t filler[32] = {};
        ASSERT_TRUE(bad.send_all(record(1, c.flags, filler, sizeof filler, c.length))) << c.what;
        EXPECT_TRUE(bad.closed_by_peer()) << c.what;
    }
    EXPECT_EQ(cases.size(), receiver->stats().malformed_connections);

    ASSERT_TRUE(good.send_all(record(1, 3, message.data(), message.size())));
    ASSERT_TRUE(sink.wait_for(2, scaled(std::chrono::seconds(10))));
    EXPECT_TRUE(sink.messages()[1] == message);
}

// A sink that stalls while a burst of 1 MiB messages arrives behind it loses nothing: the records pile
// up in the receiver's queue (many more than one message's worth, far less than the overload limit)
// and every message is delivered once the sink goes on.
TEST(TcpTransport, BurstBehindAStalledSinkIsDeliveredWhole) {
    // Holds the reassembly in its first message until released.
    class gated_sink : public raw_sink {
    public:
        bool begin_message(uint64_t size) override {
            {
                std::unique_lock<std::mutex> lock(gate_);
                entered_ = true;
                opened_.notify_all();
                opened_.wait(lock, [this] { return released_; });
            }
            return raw_sink::begin_message(size);
        }
        bool wait_entered() {
            std::unique_lock<std::mutex> lock(gate_);
            return opened_.wait_for(lock, scaled(std::chrono::seconds(10)), [this] { return entered_; });
        }
        void release() {
            std::lock_guard<std::mutex> lock(gate_);
            released_ = true;
            opened_.notify_all();
        }

    private:
        std::mutex gate_;
        std::condition_variable opened_;
        bool entered_ = false;
        bool released_ = false;
    } sink;
    auto receiver = open_receiver(sink);
    ASSERT_TRUE(receiver);
    ZAV_tcp::send::settings s = loopback_sender(receiver->port());
    ZAV_tcp::send sender(s);
    ASSERT_FALSE(sender.is_closed());
    ZAV_tcp::send::packetize cut(sender);

    constexpr uint32_t count = 10;
    const size_t size = 1 << 20;  // 65 records
    std::vector<std::vector<uint8_t>> messages;
    std::mutex mutex;
    std::condition_variable changed;
    uint32_t completed = 0;
    uint32_t failed = 0;
    for (uint32_t i = 0; i < count; ++i) {
        messages.push_back(make_stream_message(size, i));
        sender.queue_message(cut(split_parts(messages.back())), 0, [&](bool ok) {
            std::lock_guard<std::mutex> lock(mutex);
            ++completed;
            failed += ok ? 0 : 1;
            changed.notify_all();
        });
        if (i == 0) {
            ASSERT_TRUE(sink.wait_entered());
        }
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, scaled(std::chrono::seconds(20)), [&] { return completed == count; }));
        EXPECT_EQ(0u, failed);
    }
    // Every record is in the receiver's hands while the sink still holds the first message.
    const uint64_t records = count * 65;
    const auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(20));
    while (receiver->stats().records < records && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(records, receiver->stats().records);
    EXPECT_EQ(0u, sink.committed());
    sink.release();

    ASSERT_TRUE(sink.wait_for(count, scaled(std::chrono::seconds(20))));
    const auto got = sink.messages();
    ASSERT_EQ(count, got.size());
    for (uint32_t i = 0; i < count; ++i) EXPECT_TRUE(got[i].bytes == messages[i]) << "message " << i;
    EXPECT_EQ(0u, receiver->stats().dropped_overload);
}

// A sink that stalls twice, each time while a burst arrives behind it: the reading goes on through
// both stalls, the sink is never entered by two threads at once, and every message arrives whole and
// in order.
TEST(TcpTransport, ReadingGoesOnThroughRepeatedStallsAndTheSinkIsNeverShared) {
    // Holds the chosen messages in begin_message until released; notes any overlap of two deliveries.
    class stalling_sink : public raw_sink {
    public:
        bool begin_message(uint64_t size) override {
            if (inside_.fetch_add(1) != 0) overlapped_ = true;
            std::unique_lock<std::mutex> lock(gate_);
            const uint32_t index = begun_++;
            if (index == stall_at_) {
                stalled_ = true;
                changed_.notify_all();
                changed_.wait(lock, [this] { return !stalled_; });
            }
            lock.unlock();
            return raw_sink::begin_message(size);
        }
        void commit() override {
            inside_.fetch_sub(1);
            raw_sink::commit();
        }
        // Stalls on the index-th message (counted from 0 over the sink's life).
        void stall_at(uint32_t index) {
            std::lock_guard<std::mutex> lock(gate_);
            stall_at_ = index;
        }
        bool wait_stalled() {
            std::unique_lock<std::mutex> lock(gate_);
            return changed_.wait_for(lock, scaled(std::chrono::seconds(10)), [this] { return stalled_; });
        }
        void release() {
            std::lock_guard<std::mutex> lock(gate_);
            stalled_ = false;
            changed_.notify_all();
        }
        bool overlapped() const { return overlapped_.load(); }

    private:
        std::atomic<int> inside_{0};
        std::atomic<bool> overlapped_{false};
        std::mutex gate_;
        std::condition_variable changed_;
        uint32_t begun_ = 0;
        uint32_t stall_at_ = UINT32_MAX;
        bool stalled_ = false;
    } sink;
    auto receiver = open_receiver(sink);
    ASSERT_TRUE(receiver);
    ZAV_tcp::send::settings s = loopback_sender(receiver->port());
    ZAV_tcp::send sender(s);
    ASSERT_FALSE(sender.is_closed());
    ZAV_tcp::send::packetize cut(sender);

    constexpr uint32_t per_burst = 5;
    const size_t size = 1 << 20;  // 65 records
    std::vector<std::vector<uint8_t>> messages;
    for (uint32_t burst = 0; burst < 2; ++burst) {
        const uint32_t first = burst * per_burst;
        sink.stall_at(first);
        for (uint32_t i = first; i < first + per_burst; ++i) {
            messages.push_back(make_stream_message(size, i));
            sender.queue_message(cut(split_parts(messages.back())), 0, nullptr);
        }
        ASSERT_TRUE(sink.wait_stalled()) << "burst " << burst;
        // The whole burst is read while the sink holds its first message.
        const uint64_t records = uint64_t{first + per_burst} * 65;
        EXPECT_TRUE(eventually_true([&] { return receiver->stats().records >= records; })) << "burst " << burst;
        EXPECT_EQ(first, sink.committed()) << "burst " << burst;
        sink.release();
        ASSERT_TRUE(sink.wait_for(first + per_burst, scaled(std::chrono::seconds(20)))) << "burst " << burst;
    }
    const auto got = sink.messages();
    ASSERT_EQ(messages.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i].bytes == messages[i]) << "message " << i;
    EXPECT_FALSE(sink.overlapped());
    EXPECT_EQ(0u, receiver->stats().dropped_overload);
}

// After the last receiver ends, the receive pools keep no blocks.
TEST(TcpTransport, ReceivePoolsEmptyAfterLastReceiver) {
    {
        assembling_sink sink;
        auto receiver = open_receiver(sink);
        ASSERT_TRUE(receiver);
        raw_socket a = raw_socket::connect_to(receiver->port());
        uint8_t greeting[6];
        ASSERT_TRUE(a.read_exact(greeting, 6));
        const auto message = make_stream_message(5000, 1);
        ASSERT_TRUE(a.send_all(record(0, 3, message.data(), message.size())));
        ASSERT_TRUE(sink.wait_for(1, scaled(std::chrono::seconds(10))));
    }
    EXPECT_EQ(0u, ZAV_tcp::tcp_details::receive_pools_cached_blocks());
}

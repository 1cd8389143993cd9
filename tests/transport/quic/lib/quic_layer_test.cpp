// The QUIC layer over loopback, driven through the API table as the wrapper drives it.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <numeric>
#include <random>
#include <thread>

#include "tests/transport/quic/quic_layer_harness.h"
#include "transport/quic/lib/quic_binding.h"
#include "transport/quic/lib/quic_objects.h"

namespace {

using zav::testing::connection_state;
using zav::testing::eventually_true;
using zav::testing::layer;
using zav::testing::stream_state;

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> bytes(n);
    std::mt19937 generator(seed);
    for (auto& b : bytes) b = static_cast<uint8_t>(generator());
    return bytes;
}

// The first stream the listener's first connection accepted, once it holds at least `bytes` bytes;
// null when none came.
std::shared_ptr<stream_state> received_at_server(layer& l, size_t bytes) {
    auto server = l.wait_accepted();
    if (!server || !server->wait([&] { return !server->peer_streams.empty(); })) return nullptr;
    auto peer = server->peer_streams.front();
    return peer->wait([&] { return peer->received.size() >= bytes; }) ? peer : nullptr;
}

TEST(QuicLayer, HandshakeNegotiatesAlpnAndCarriesStreamBytes) {
    layer l;
    ASSERT_TRUE(l.open());
    const uint16_t port = l.listen();
    ASSERT_NE(port, 0);
    auto client = l.connect("127.0.0.1", port);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->wait([&] { return client->connected || client->shutdown_complete; }));
    ASSERT_TRUE(client->connected) << client->by_transport << " status " << client->transport_status << " peer "
                                   << client->by_peer;

    char alpn[64];
    uint32_t length = 4;
    EXPECT_EQ(l.api->GetParam(client->handle, QUIC_PARAM_TLS_NEGOTIATED_ALPN, &length, alpn),
              QUIC_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 10u);
    length = sizeof alpn;
    ASSERT_EQ(l.api->GetParam(client->handle, QUIC_PARAM_TLS_NEGOTIATED_ALPN, &length, alpn), QUIC_STATUS_SUCCESS);
    EXPECT_EQ(std::string(alpn, length), "ZAV_SDK_v5");

    auto s = l.open_stream(*client);
    ASSERT_TRUE(s);
    const std::vector<uint8_t> data = pattern(1 << 20, 7);
    QUIC_BUFFER buffers[2] = {{100, const_cast<uint8_t*>(data.data())},
                              {static_cast<uint32_t>(data.size() - 100), const_cast<uint8_t*>(data.data() + 100)}};
    ASSERT_EQ(l.api->StreamSend(s->handle, buffers, 2, QUIC_SEND_FLAG_ALLOW_0_RTT, &l), QUIC_STATUS_SUCCESS);
    ASSERT_TRUE(s->wait([&] { return s->send_completes == 1; }));
    EXPECT_EQ(s->send_cancelled, 0u);

    auto peer = received_at_server(l, data.size());
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->received, data);

    ASSERT_EQ(l.api->StreamShutdown(s->handle, QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL, 0), QUIC_STATUS_SUCCESS);
    ASSERT_TRUE(s->wait([&] { return s->send_shutdown_complete; }));
    EXPECT_TRUE(s->send_shutdown_graceful);
    ASSERT_TRUE(peer->wait([&] { return peer->peer_send_shutdown; }));
}

}  // namespace

namespace {

// A client of the layer's own listener once it is connected; null when opening, listening or the
// handshake failed.
std::shared_ptr<connection_state> connected_client(layer& l) {
    if (!l.open()) return nullptr;
    auto client = l.connect("127.0.0.1", l.listen());
    if (!client || !client->wait([&] { return client->connected || client->shutdown_complete; })) return nullptr;
    std::lock_guard<std::mutex> lock(client->mutex);
    return client->connected ? client : nullptr;
}

// Sends total bytes in 256 KiB sends, at most 20 in flight, and checks every byte at the far end.
void bulk_transfer(size_t total, uint32_t drop_interval) {
    layer l;
    auto client = connected_client(l);
    ASSERT_TRUE(client);
    auto s = l.open_stream(*client);
    ASSERT_TRUE(s);
    quic_lib::udp_binding::set_receive_drop_interval(drop_interval);
    const size_t chunk = 256 * 1024;
    const std::vector<uint8_t> data = pattern(chunk * 4, 11);
    const auto start = std::chrono::steady_clock::now();
    size_t sent = 0;
    size_t issued = 0;
    while (sent < total) {
        ASSERT_TRUE(s->wait([&] { return issued - s->send_completes < 20; }));
        const size_t n = std::min(chunk, total - sent);
        QUIC_BUFFER b{static_cast<uint32_t>(n), const_cast<uint8_t*>(data.data() + (issued % 4) * chunk)};
        ASSERT_EQ(l.api->StreamSend(s->handle, &b, 1, QUIC_SEND_FLAG_NONE, nullptr), QUIC_STATUS_SUCCESS);
        ++issued;
        sent += n;
    }
    ASSERT_TRUE(s->wait([&] { return s->send_completes == issued; }, std::chrono::seconds(120)));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    auto peer = received_at_server(l, total);
    ASSERT_TRUE(peer);
    quic_lib::udp_binding::set_receive_drop_interval(0);
    EXPECT_EQ(s->send_cancelled, 0u);
    ASSERT_EQ(peer->received.size(), total);
    for (size_t i = 0, k = 0; i < total; i += chunk, ++k) {
        const size_t n = std::min(chunk, total - i);
        ASSERT_EQ(std::memcmp(peer->received.data() + i, data.data() + (k % 4) * chunk, n), 0) << "at " << i;
    }
    ::testing::Test::RecordProperty("mbit_per_s", static_cast<int>(total * 8 / seconds / 1e6));
}

TEST(QuicLayer, BulkTransferIsByteExact) { bulk_transfer(8 << 20, 0); }

TEST(QuicLayer, BulkTransferRecoversFromOnePercentLoss) { bulk_transfer(4 << 20, 100); }

uint64_t packets_sent(const connection_state& c) {
    QUIC_STATISTICS_V2 statistics{};
    uint32_t length = sizeof statistics;
    if (c.api->GetParam(c.handle, QUIC_PARAM_CONN_STATISTICS_V2, &length, &statistics) != QUIC_STATUS_SUCCESS) return 0;
    return statistics.SendTotalPackets;
}

// Short sends of several small buffers, each in a packet of its own, all lost; when the path comes
// back, the frames of the lost packets are merged into fuller packets. The state machine's own
// bookkeeping loses the records of merged frames that held four or more buffers; the connection gives
// back what the state machine still held when it ends (the sanitizer's leak check fails this test
// otherwise).
TEST(QuicLayer, LostShortSendsOfSmallBuffersLeaveNothingBehind) {
    layer l;
    auto client = connected_client(l);
    ASSERT_TRUE(client);
    auto s = l.open_stream(*client);
    ASSERT_TRUE(s);
    const size_t piece = 50, per_send = 5, sends = 12;
    const std::vector<uint8_t> data = pattern(piece * per_send * sends, 5);
    quic_lib::udp_binding::set_receive_drop_interval(1);
    for (size_t i = 0; i < sends; ++i) {
        QUIC_BUFFER buffers[per_send];
        for (size_t k = 0; k < per_send; ++k)
            buffers[k] = {static_cast<uint32_t>(piece), const_cast<uint8_t*>(data.data() + (i * per_send + k) * piece)};
        const uint64_t before = packets_sent(*client);
        ASSERT_EQ(l.api->StreamSend(s->handle, buffers, per_send, QUIC_SEND_FLAG_NONE, nullptr), QUIC_STATUS_SUCCESS);
        ASSERT_TRUE(eventually_true([&] { return packets_sent(*client) > before; }));
    }
    quic_lib::udp_binding::set_receive_drop_interval(0);
    ASSERT_TRUE(s->wait([&] { return s->send_completes == sends; }));
    EXPECT_EQ(s->send_cancelled, 0u);
    auto peer = received_at_server(l, data.size());
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->received, data);
}

// A peer that stops answering while data waits for it ends the connection after the disconnect
// time-out, long before the 30 s idle time-out; nothing is declared lost while it still answers.
TEST(QuicLayer, UnansweredDataEndsTheConnectionAfterTheDisconnectTimeOut) {
    layer l;
    auto client = connected_client(l);
    ASSERT_TRUE(client);
    QUIC_SETTINGS settings{};
    settings.IsSetFlags = uint64_t{1} << QUIC_SETTING_BIT_DISCONNECT_TIMEOUT;
    settings.DisconnectTimeoutMs = 2000;
    ASSERT_EQ(l.api->SetParam(client->handle, QUIC_PARAM_CONN_SETTINGS, sizeof settings, &settings),
              QUIC_STATUS_SUCCESS);
    auto s = l.open_stream(*client);
    ASSERT_TRUE(s);
    const std::vector<uint8_t> data = pattern(64 * 1024, 3);
    QUIC_BUFFER b{static_cast<uint32_t>(data.size()), const_cast<uint8_t*>(data.data())};

    // Answered: no time-out, however long the exchange takes.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(l.api->StreamSend(s->handle, &b, 1, QUIC_SEND_FLAG_NONE, nullptr), QUIC_STATUS_SUCCESS);
        ASSERT_TRUE(s->wait([&] { return s->send_completes == static_cast<size_t>(i + 1); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
    EXPECT_FALSE(client->wait([&] { return client->shutdown_complete; }, std::chrono::milliseconds(10)));

    // Unanswered: every datagram is lost from here on.
    quic_lib::udp_binding::set_receive_drop_interval(1);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(l.api->StreamSend(s->handle, &b, 1, QUIC_SEND_FLAG_NONE, nullptr), QUIC_STATUS_SUCCESS);
    const bool ended = client->wait([&] { return client->shutdown_complete; }, std::chrono::seconds(20));
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    quic_lib::udp_binding::set_receive_drop_interval(0);
    ASSERT_TRUE(ended);
    EXPECT_GE(waited, 1.9);
    std::lock_guard<std::mutex> lock(client->mutex);
    EXPECT_TRUE(client->by_transport);
    EXPECT_EQ(client->transport_status, QUIC_STATUS_CONNECTION_TIMEOUT);
}

// A peer whose socket is gone (its process killed) answers with ICMP "port unreachable": the connection
// ends on that, confirmed by the peer's silence, rather than after the disconnect or idle time-outs. Both
// ends: the listener's shared socket reads the report from its error queue, the client's connected socket
// gets it as ECONNREFUSED. The status tells the rules apart: the time-outs end it with another one.
TEST(QuicLayer, APeerWhoseSocketClosedIsDroppedAsUnreachable) {
    struct side {
        const char* name;
        bool client_vanishes;  // else the server's listener and connection vanish
    };
    for (const side& c : {side{"client vanishes", true}, side{"server vanishes", false}}) {
        SCOPED_TRACE(c.name);
        layer l;
        auto client = connected_client(l);
        ASSERT_TRUE(client);
        auto s = l.open_stream(*client);
        ASSERT_TRUE(s);
        const std::vector<uint8_t> data = pattern(4096, 5);
        QUIC_BUFFER b{static_cast<uint32_t>(data.size()), const_cast<uint8_t*>(data.data())};
        ASSERT_EQ(l.api->StreamSend(s->handle, &b, 1, QUIC_SEND_FLAG_NONE, nullptr), QUIC_STATUS_SUCCESS);
        auto server = l.wait_accepted();
        ASSERT_TRUE(server);
        ASSERT_TRUE(server->wait([&] { return !server->peer_streams.empty(); }));
        auto peer = server->peer_streams.front();
        ASSERT_TRUE(peer->wait([&] { return peer->received.size() >= data.size(); }));

        // Closing a handle without a shutdown tells the peer nothing; the socket goes with it.
        connection_state& gone = c.client_vanishes ? *client : *server;
        connection_state& left = c.client_vanishes ? *server : *client;
        if (!c.client_vanishes) {
            l.api->ListenerClose(l.listener);
            l.listener = nullptr;
        }
        l.close_stream(c.client_vanishes ? *s : *peer);
        l.api->ConnectionClose(gone.handle);
        gone.handle = nullptr;

        // The side that is left sends on a new stream (the old ones may have been reset by the closes),
        // which draws the report.
        auto fresh = l.open_stream(left);
        ASSERT_TRUE(fresh);
        ASSERT_EQ(l.api->StreamSend(fresh->handle, &b, 1, QUIC_SEND_FLAG_NONE, nullptr), QUIC_STATUS_SUCCESS);
        ASSERT_TRUE(left.wait([&] { return left.shutdown_complete; }));
        std::lock_guard<std::mutex> lock(left.mutex);
        EXPECT_TRUE(left.by_transport);
        EXPECT_EQ(left.transport_status, QUIC_STATUS_UNREACHABLE);
    }
}

// A UDP relay on loopback between one client and a server: it keeps the last datagram of short-header
// (1-RTT) packets the client sent, and sends a datagram to the server as the client would.
class quic_test_relay {
public:
    explicit quic_test_relay(uint16_t server_port) {
        server_.sin_family = AF_INET;
        server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        server_.sin_port = htons(server_port);
        port_ = zav::testing::loopback_udp_port(&front_);
        zav::testing::loopback_udp_port(&back_);
        thread_ = std::thread([this] { run(); });
    }
    ~quic_test_relay() {
        stop_ = true;
        thread_.join();
        ::close(front_);
        ::close(back_);
    }
    uint16_t port() const { return port_; }
    std::vector<uint8_t> last_short_from_client() {
        std::lock_guard<std::mutex> lock(mutex_);
        return last_short_;
    }
    void send_to_server(const std::vector<uint8_t>& datagram) {
        ::sendto(back_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&server_),
                 sizeof server_);
    }

private:
    void run() {
        std::vector<uint8_t> buffer(65536);
        while (!stop_) {
            pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
            if (::poll(fds, 2, 10) <= 0) continue;
            if ((fds[0].revents & POLLIN) != 0) {
                sockaddr_in from{};
                socklen_t length = sizeof from;
                const ssize_t n = ::recvfrom(front_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                             reinterpret_cast<sockaddr*>(&from), &length);
                if (n > 0) {
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        client_ = from;
                        if ((buffer[0] & 0x80) == 0) last_short_.assign(buffer.begin(), buffer.begin() + n);
                    }
                    send_to_server({buffer.begin(), buffer.begin() + n});
                }
            }
            if ((fds[1].revents & POLLIN) != 0) {
                const ssize_t n = ::recv(back_, buffer.data(), buffer.size(), MSG_DONTWAIT);
                sockaddr_in to{};
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    to = client_;
                }
                if (n > 0 && to.sin_port != 0)
                    ::sendto(front_, buffer.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&to),
                             sizeof to);
            }
        }
    }

    int front_ = -1;
    int back_ = -1;
    uint16_t port_ = 0;
    sockaddr_in server_{};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    sockaddr_in client_{};
    std::vector<uint8_t> last_short_;
    std::thread thread_;
};

QUIC_STATISTICS_V2 statistics_of(const connection_state& c) {
    QUIC_STATISTICS_V2 statistics{};
    uint32_t length = sizeof statistics;
    c.api->GetParam(c.handle, QUIC_PARAM_CONN_STATISTICS_V2, &length, &statistics);
    return statistics;
}

// The state machine discards a packet whose protection does not check out without a word to its
// caller; the connection's statistics count it as dropped and as a decryption failure, and the
// connection goes on.
TEST(QuicLayer, AnUndecryptablePacketCountsAsDropped) {
    layer l(false);  // 1-RTT packets keep their tag, so a changed one fails to decrypt
    ASSERT_TRUE(l.open());
    const uint16_t server_port = l.listen();
    ASSERT_NE(server_port, 0);
    quic_test_relay relay(server_port);
    auto client = l.connect("127.0.0.1", relay.port(), false);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->wait([&] { return client->connected || client->shutdown_complete; }));
    auto s = l.open_stream(*client);
    ASSERT_TRUE(s);
    const std::vector<uint8_t> data = pattern(4096, 9);
    QUIC_BUFFER b{static_cast<uint32_t>(data.size()), const_cast<uint8_t*>(data.data())};
    ASSERT_EQ(l.api->StreamSend(s->handle, &b, 1, QUIC_SEND_FLAG_NONE, nullptr), QUIC_STATUS_SUCCESS);
    auto peer = received_at_server(l, data.size());
    ASSERT_TRUE(peer);
    auto server = l.wait_accepted();
    const QUIC_STATISTICS_V2 before = statistics_of(*server);

    std::vector<uint8_t> forged = relay.last_short_from_client();
    ASSERT_GT(forged.size(), 16u);
    forged[forged.size() - 16] ^= 0xFF;  // the tag's first byte
    relay.send_to_server(forged);
    ASSERT_TRUE(
        eventually_true([&] { return statistics_of(*server).RecvDecryptionFailures > before.RecvDecryptionFailures; }));
    const QUIC_STATISTICS_V2 after = statistics_of(*server);
    EXPECT_EQ(after.RecvDecryptionFailures - before.RecvDecryptionFailures, 1u);
    EXPECT_EQ(after.RecvDroppedPackets - before.RecvDroppedPackets, 1u);

    ASSERT_EQ(l.api->StreamSend(s->handle, &b, 1, QUIC_SEND_FLAG_NONE, nullptr), QUIC_STATUS_SUCCESS);
    ASSERT_TRUE(peer->wait([&] { return peer->received.size() >= 2 * data.size(); }));
    std::lock_guard<std::mutex> lock(server->mutex);
    EXPECT_FALSE(server->shutdown_complete);
}

}  // namespace

namespace {

TEST(QuicLayer, SettingsMergeOnlyWhatIsSet) {
    QUIC_SETTINGS base{};
    base.KeepAliveIntervalMs = 20000;
    quic_setting_mark(base, QUIC_SETTING_BIT_KEEP_ALIVE_INTERVAL);
    base.IdleTimeoutMs = 5000;
    quic_setting_mark(base, QUIC_SETTING_BIT_IDLE_TIMEOUT);
    QUIC_SETTINGS later{};
    later.IdleTimeoutMs = 7000;
    later.KeepAliveIntervalMs = 1;  // not marked: ignored
    later.SendBufferingEnabled = 1;
    quic_setting_mark(later, QUIC_SETTING_BIT_IDLE_TIMEOUT);
    quic_setting_mark(later, QUIC_SETTING_BIT_SEND_BUFFERING);
    quic_lib::quic_settings_merge(base, later);
    EXPECT_EQ(base.KeepAliveIntervalMs, 20000u);
    EXPECT_EQ(base.IdleTimeoutMs, 7000u);
    EXPECT_EQ(base.SendBufferingEnabled, 1);
    quic_lib::quic_effective_settings effective;
    effective.apply(base);
    EXPECT_EQ(effective.keep_alive_interval_ms, 20000u);
    EXPECT_EQ(effective.idle_timeout_ms, 7000u);
    EXPECT_EQ(effective.handshake_idle_timeout_ms, 10000u);  // library default stays
    EXPECT_EQ(effective.peer_bidi_stream_count, 0u);
}

}  // namespace

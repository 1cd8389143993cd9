// What the wire carries: the tag shim on crafted datagrams, and real datagrams captured by a relay
// between two ends of our layer (the records in clear, the ALPN, the 0xBAAD parameter, tagless 1-RTT).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/transport/quic/quic_layer_harness.h"
#include "transport/quic/lib/quic_tag_shim.h"

namespace {

using quic_lib::quic_shim_restore;
using quic_lib::quic_shim_short_packet_offset;
using quic_lib::quic_shim_strip;

// Builds a long-header packet: the type sits in bits 4 and 5 of 0xC3, then version 1, an 8-byte
// DCID and an 8-byte SCID, a zero token length only for type 0, a two-byte varint length that
// counts just the payload, and the payload itself. long_packet(0, 40) is 1 + 4 + 1 + 8 + 1 + 8 + 1
// + 2 + 40 = 66 bytes. The payload must stay below 16384 for the two-byte varint.
std::vector<uint8_t> long_packet(uint8_t type, size_t payload, bool token_field = true) {
    std::vector<uint8_t> p = {static_cast<uint8_t>(0xC3 | (type << 4)), 0, 0, 0, 1, 8};
    p.insert(p.end(), 8, 0x11);  // DCID
    p.push_back(8);
    p.insert(p.end(), 8, 0x22);                    // SCID
    if (type == 0 && token_field) p.push_back(0);  // empty token
    p.push_back(static_cast<uint8_t>(0x40 | (payload >> 8)));
    p.push_back(static_cast<uint8_t>(payload));
    p.insert(p.end(), payload, 0x33);
    return p;
}

// A short-header packet with an 8-byte DCID; short_packet(60) is 1 + 8 + 60 = 69 bytes.
std::vector<uint8_t> short_packet(size_t body) {
    std::vector<uint8_t> p = {0x43};
    p.insert(p.end(), 8, 0x11);
    p.insert(p.end(), body, 0x44);
    return p;
}

TEST(QuicTagShim, CraftedDatagrams) {
    const std::vector<uint8_t> initial = long_packet(0, 40);
    const std::vector<uint8_t> handshake = long_packet(2, 30);
    const std::vector<uint8_t> one_rtt = short_packet(60);
    struct row {
        const char* what;
        std::vector<uint8_t> datagram;
        // The offset of the first short-header packet, or -1 when the datagram has none.
        ptrdiff_t short_offset;
    };
    std::vector<uint8_t> coalesced = initial;
    coalesced.insert(coalesced.end(), handshake.begin(), handshake.end());
    coalesced.insert(coalesced.end(), one_rtt.begin(), one_rtt.end());
    std::vector<uint8_t> long_only = initial;
    long_only.insert(long_only.end(), handshake.begin(), handshake.end());
    std::vector<uint8_t> overrun = long_packet(2, 30);
    // Cutting 5 bytes leaves the declared length of 30 past the datagram's end, so the walk finds
    // no short packet.
    overrun.resize(overrun.size() - 5);  // its length runs past the datagram
    // A Retry (type bits 3) has no length field, so nothing after it is taken for a short packet.
    std::vector<uint8_t> retry = {0xF0, 0, 0, 0, 1, 8};
    retry.insert(retry.end(), 40, 0x55);
    // Version 0 marks version negotiation, which also reports no short packet.
    const std::vector<uint8_t> version_negotiation = {0x80, 0, 0, 0, 0, 0, 0, 0x43, 0x44};
    const row rows[] = {
        {"long only", long_only, -1},
        {"long, long and short", coalesced, static_cast<ptrdiff_t>(initial.size() + handshake.size())},
        {"short only", one_rtt, 0},
        {"long length past the end", overrun, -1},
        {"retry", retry, -1},
        {"version negotiation", version_negotiation, -1},
        {"empty", {}, -1},
    };
    for (const row& r : rows) {
        EXPECT_EQ(quic_shim_short_packet_offset(r.datagram.data(), r.datagram.size()), r.short_offset) << r.what;
        const size_t stripped = quic_shim_strip(r.datagram.data(), r.datagram.size());
        // Strip removes 16 bytes only when a short packet is found; for example, the 190-byte
        // coalesced datagram becomes 174.
        EXPECT_EQ(stripped, r.short_offset >= 0 ? r.datagram.size() - 16 : r.datagram.size()) << r.what;
        // Round trip: the tag comes back as 16 zero bytes after everything else, untouched.
        std::vector<uint8_t> buffer(r.datagram.begin(), r.datagram.begin() + static_cast<long>(stripped));
        // The 32 spare bytes give restore room to append the 16-byte tag.
        buffer.resize(stripped + 32);
        const size_t restored = quic_shim_restore(buffer.data(), stripped, buffer.size());
        EXPECT_EQ(restored, r.datagram.size()) << r.what;
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + static_cast<long>(stripped), r.datagram.begin()))
            << r.what;
        if (r.short_offset >= 0) {
            EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<long>(stripped),
                                    buffer.begin() + static_cast<long>(restored), [](uint8_t b) { return b == 0; }))
                << r.what;
        }
    }
    // A short packet with no room for a tag is left alone; restoring needs room.
    const std::vector<uint8_t> tiny = short_packet(4);
    // A 4-byte body is too short to hold a 16-byte tag, so nothing is removed.
    EXPECT_EQ(quic_shim_strip(tiny.data(), tiny.size()), tiny.size());
    std::vector<uint8_t> full = one_rtt;
    // With room for only 8 more bytes, restore leaves the length as it was.
    EXPECT_EQ(quic_shim_restore(full.data(), full.size(), full.size() + 8), full.size());
}

// Forwards datagrams between a client and a server and keeps a copy of each.
class relay {
public:
    // front_ gets an ephemeral loopback port for the client to dial; back_ is connected to the
    // server, so the server's replies arrive on back_. The thread starts last, once both sockets
    // are set up.
    explicit relay(uint16_t server_port) {
        front_ = socket(AF_INET, SOCK_DGRAM, 0);
        back_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(front_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t length = sizeof a;
        getsockname(front_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        server.sin_port = htons(server_port);
        connect(back_, reinterpret_cast<sockaddr*>(&server), sizeof server);
        thread_ = std::thread([this] { run(); });
    }
    // Stopping and joining before the sockets close means run never polls a closed descriptor; the
    // 20 ms poll timeout bounds how long the join waits.
    ~relay() {
        stop_ = true;
        thread_.join();
        close(front_);
        close(back_);
    }
    uint16_t port() const { return port_; }
    // Returns a copy under the lock, because the relay thread may still be appending.
    std::vector<std::vector<uint8_t>> to_server() {
        std::lock_guard<std::mutex> lock(mutex_);
        return to_server_;
    }
    std::vector<std::vector<uint8_t>> to_client() {
        std::lock_guard<std::mutex> lock(mutex_);
        return to_client_;
    }

private:
    void run() {
        sockaddr_in client{};
        socklen_t client_length = 0;
        uint8_t buffer[65536];
        while (!stop_) {
            pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
            // The 20 ms timeout lets the loop see stop_ even when no traffic arrives.
            if (poll(fds, 2, 20) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                // The client address is taken from the latest datagram, and replies go back to
                // that address.
                client_length = sizeof client;
                const ssize_t n =
                    recvfrom(front_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&client), &client_length);
                if (n > 0) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    // Each datagram is recorded before it is forwarded, under the same lock the
                    // accessors take.
                    to_server_.emplace_back(buffer, buffer + n);
                    send(back_, buffer, static_cast<size_t>(n), 0);
                }
            }
            if (fds[1].revents & POLLIN) {
                const ssize_t n = recv(back_, buffer, sizeof buffer, 0);
                // Server datagrams that arrive before any client has sent are dropped, because
                // there is no address to send them to.
                if (n > 0 && client_length > 0) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    to_client_.emplace_back(buffer, buffer + n);
                    sendto(front_, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&client),
                           client_length);
                }
            }
        }
    }

    int front_ = -1;
    int back_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::vector<uint8_t>> to_server_;
    std::vector<std::vector<uint8_t>> to_client_;
};

bool contains(const std::vector<uint8_t>& haystack, const std::vector<uint8_t>& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

bool ends_with(const std::vector<uint8_t>& d, const std::vector<uint8_t>& tail) {
    return d.size() >= tail.size() && std::equal(tail.begin(), tail.end(), d.end() - static_cast<long>(tail.size()));
}

// Runs a handshake through the relay and sends a recognisable payload from the client.
struct captured {
    std::vector<std::vector<uint8_t>> to_server;
    std::vector<std::vector<uint8_t>> to_client;
    std::vector<uint8_t> payload;
};

// The order matters: the server listens, the relay points at the server's port, and the client
// dials the relay, so every datagram passes through the relay. The captures are copied after
// teardown but while the relay is still alive.
captured capture(bool client_disables, bool server_disables) {
    captured c;
    zav::testing::layer l(server_disables);
    EXPECT_TRUE(l.open());
    const uint16_t server_port = l.listen();
    relay r(server_port);
    auto client = l.connect("127.0.0.1", r.port(), client_disables);
    EXPECT_TRUE(client && client->wait([&] { return client->connected; }));
    auto s = l.open_stream(*client);
    c.payload.resize(64);
    // A fixed, irregular 64-byte pattern that the tests can find in the captured datagrams.
    for (size_t i = 0; i < c.payload.size(); ++i) c.payload[i] = static_cast<uint8_t>(0xA0 ^ (i * 13));
    QUIC_BUFFER b{64, c.payload.data()};
    EXPECT_EQ(l.api->StreamSend(s->handle, &b, 1, QUIC_SEND_FLAG_NONE, nullptr), QUIC_STATUS_SUCCESS);
    EXPECT_TRUE(s->wait([&] { return s->send_completes == 1; }));
    l.teardown();
    c.to_server = r.to_server();
    c.to_client = r.to_client();
    return c;
}

const std::vector<uint8_t> alpn_extension = {0, 16, 0, 13, 0, 11, 10, 'Z', 'A', 'V', '_', 'S', 'D', 'K', '_', 'v', '5'};
// The 0xBAAD parameter id as a four-byte varint (prefix 0x80), followed by a zero length.
const std::vector<uint8_t> disable_parameter = {0x80, 0x00, 0xBA, 0xAD, 0x00};

TEST(QuicWire, HandshakeRecordsTravelInClearAnd1rttGoesWithoutTag) {
    const captured c = capture(true, true);
    ASSERT_FALSE(c.to_server.empty());
    ASSERT_FALSE(c.to_client.empty());
    // The client's first datagram: a padded Initial carrying the ClientInitial with the ALPN and 0xBAAD.
    const std::vector<uint8_t>& first = c.to_server.front();
    // Masking with 0xB0 keeps the long-header bit and the two type bits; type 0 is Initial.
    EXPECT_EQ(first[0] & 0xB0, 0x80 | 0x00);  // long header, Initial (fixed bit not relied on)
    // A client's first Initial datagram is padded to at least 1200 bytes.
    EXPECT_GE(first.size(), 1200u);
    EXPECT_TRUE(contains(first, alpn_extension));
    EXPECT_TRUE(contains(first, disable_parameter));
    // The server's flight names the ALPN in the ServerHandshake and sends 0xBAAD too.
    bool server_alpn = false, server_disable = false;
    for (const auto& d : c.to_client) {
        server_alpn = server_alpn || contains(d, alpn_extension);
        server_disable = server_disable || contains(d, disable_parameter);
    }
    EXPECT_TRUE(server_alpn);
    EXPECT_TRUE(server_disable);
    // The payload rides in a short-header packet that ends right after it: no tag.
    bool found = false;
    for (const auto& d : c.to_server) {
        // A datagram that ends with the payload carries no tag after it; this requires a
        // short-header packet in it.
        if (!ends_with(d, c.payload)) continue;
        found = true;
        EXPECT_GE(quic_shim_short_packet_offset(d.data(), d.size()), 0);
    }
    EXPECT_TRUE(found);
}

TEST(QuicWire, OneEndKeepingEncryptionKeepsTheTag) {
    const captured c = capture(true, false);
    bool server_disable = false;
    for (const auto& d : c.to_client) server_disable = server_disable || contains(d, disable_parameter);
    // A server that keeps encryption doesn't send the disable parameter.
    EXPECT_FALSE(server_disable);
    bool found = false;
    for (const auto& d : c.to_server) {
        auto at = std::search(d.begin(), d.end(), c.payload.begin(), c.payload.end());
        if (at == d.end()) continue;
        // The 16-byte tag follows: 8 key bytes, then 8 zero bytes.
        const size_t after = static_cast<size_t>(d.end() - at) - c.payload.size();
        if (after != 16) continue;
        found = true;
        // The tag's last 8 bytes are zero, after its 8 key bytes, as in TagProtection.
        EXPECT_TRUE(std::all_of(d.end() - 8, d.end(), [](uint8_t b) { return b == 0; }));
    }
    EXPECT_TRUE(found);
}

}  // namespace

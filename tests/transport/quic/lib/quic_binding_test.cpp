// The bindings' receive path: coalesced receives cut back into datagrams (a table on crafted buffers),
// and whole transfers with and without coalescing on the sockets.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "tests/transport/quic/quic_layer_harness.h"
#include "transport/quic/lib/quic_binding.h"

#ifndef UDP_GRO
// Defined only when the system headers lack UDP_GRO, so kernel_coalesces() still builds.
#define UDP_GRO 104
#endif

namespace {

using quic_lib::quic_split_coalesced;
using quic_lib::quic_tag_size;

// The bytes are copied when handed over, before the callback writes into the room after them.
struct seen_datagram {
    std::vector<uint8_t> bytes;
    size_t capacity;
};

TEST(QuicBinding, CoalescedReceiveIsCutIntoDatagrams) {
    struct row {
        const char* what;
        size_t length;
        size_t segment;
        size_t slack;  // bytes of the slot after the receive
        std::vector<size_t> expected;
    };
    // One datagram when the segment size is 0 or not below the length; otherwise full segments and
    // a shorter last one, e.g. 2500 / 1200 gives 1200, 1200, 100.
    const row rows[] = {
        {"no segment size: one datagram", 1200, 0, 64, {1200}},
        {"segment size not below the length: one datagram", 1200, 1200, 64, {1200}},
        {"segment size above the length", 700, 1200, 64, {700}},
        {"equal segments", 3600, 1200, 64, {1200, 1200, 1200}},
        {"short last segment", 2500, 1200, 64, {1200, 1200, 100}},
        {"last segment shorter than the tag", 2405, 1200, 64, {1200, 1200, 5}},
        {"last segment shorter than the tag, no slack", 2405, 1200, 0, {1200, 1200, 5}},
        {"one-byte segments", 5, 1, 16, {1, 1, 1, 1, 1}},
        {"a full batch of 64", 64 * 1200, 1200, 64, std::vector<size_t>(64, 1200)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<uint8_t> slot(r.length + r.slack);
        // Values start at 1 and wrap mod 256, so every datagram boundary shows in the comparisons.
        std::iota(slot.begin(), slot.end(), uint8_t{1});
        const std::vector<uint8_t> original = slot;
        std::vector<seen_datagram> seen;
        size_t at = 0;
        quic_split_coalesced(slot.data(), r.length, r.segment, slot.size(),
                             [&](uint8_t* data, size_t length, size_t capacity) {
                                 // Datagrams must arrive in order and in place, each starting
                                 // where the previous one ended.
                                 ASSERT_EQ(data, slot.data() + at);
                                 seen.push_back({std::vector<uint8_t>(data, data + length), capacity});
                                 // What the tag shim does with the room after a datagram.
                                 const size_t room = std::min(quic_tag_size, capacity - length);
                                 // This overwrites the first bytes of the next datagram; the
                                 // checks below pass only if those bytes read as received again
                                 // when that datagram is handed over and after the split.
                                 std::memset(data + length, 0xEE, room);
                                 at += length;
                             });
        ASSERT_EQ(seen.size(), r.expected.size());
        size_t offset = 0;
        for (size_t i = 0; i < seen.size(); ++i) {
            SCOPED_TRACE(i);
            ASSERT_EQ(seen[i].bytes.size(), r.expected[i]);
            EXPECT_EQ(seen[i].bytes,
                      std::vector<uint8_t>(original.begin() + static_cast<ptrdiff_t>(offset),
                                           original.begin() + static_cast<ptrdiff_t>(offset + r.expected[i])));
            const size_t left = slot.size() - offset - r.expected[i];
            // A datagram that is not the last may use the room up to the tag size past its end;
            // the last gets all of the slot that is left. For "short last segment" (slot 2564) the
            // last one is 100 + 64 = 164.
            EXPECT_EQ(seen[i].capacity, r.expected[i] + (i + 1 < seen.size() ? std::min(quic_tag_size, left) : left));
            offset += r.expected[i];
        }
        // Every datagram reads as received; only the slack after the receive may have been written.
        EXPECT_TRUE(std::equal(slot.begin(), slot.begin() + static_cast<ptrdiff_t>(r.length), original.begin()));
    }
}

// Coalescing counts as available when the kernel accepts UDP_GRO on a fresh socket.
bool kernel_coalesces() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    const bool ok = setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
    close(fd);
    return ok;
}

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> bytes(n);
    // The i >> 11 term shifts the values every 2048 bytes, so blocks that repeat i * 7 mod 256
    // still differ. For example, byte 2048 is 1 where byte 0 is 0.
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
    return bytes;
}

// 4 MiB over a connection of the layer with coalescing asked for or not; every byte checked.
void transfer(bool offload) {
    // The offload switch is process-wide; the guard below puts back the default even when an
    // ASSERT returns early.
    quic_lib::udp_binding::set_receive_offload(offload);
    struct restore {
        ~restore() { quic_lib::udp_binding::set_receive_offload(true); }
    } restore_default;
    // The counter is process-wide too, so only the increase during this transfer is judged.
    const uint64_t coalesced_before = quic_lib::udp_binding::coalesced_receives();
    zav::testing::layer l;
    ASSERT_TRUE(l.open());
    auto client = l.connect("127.0.0.1", l.listen());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->wait([&] { return client->connected || client->shutdown_complete; }));
    ASSERT_TRUE(client->connected);
    auto s = l.open_stream(*client);
    ASSERT_TRUE(s);
    const std::vector<uint8_t> data = pattern(4 << 20);
    QUIC_BUFFER b{static_cast<uint32_t>(data.size()), const_cast<uint8_t*>(data.data())};
    ASSERT_EQ(l.api->StreamSend(s->handle, &b, 1, QUIC_SEND_FLAG_NONE, nullptr), QUIC_STATUS_SUCCESS);
    ASSERT_TRUE(s->wait([&] { return s->send_completes == 1; }));
    auto server = l.wait_accepted();
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->wait([&] { return !server->peer_streams.empty(); }));
    auto peer = server->peer_streams.front();
    ASSERT_TRUE(peer->wait([&] { return peer->received.size() >= data.size(); }));
    // The received bytes are filled by callback threads, so they are read under the stream's
    // mutex.
    std::lock_guard<std::mutex> lock(peer->mutex);
    EXPECT_EQ(peer->received, data);
    const uint64_t coalesced = quic_lib::udp_binding::coalesced_receives() - coalesced_before;
    ::testing::Test::RecordProperty("coalesced_receives", static_cast<int>(coalesced));
    // With offload asked for, coalescing is required only where the kernel offers it.
    if (!offload) {
        EXPECT_EQ(coalesced, 0u);
    } else if (kernel_coalesces()) {
        // 4 MiB leave in batches of many datagrams, and a batch over loopback arrives whole.
        EXPECT_GT(coalesced, 0u);
    }
}

TEST(QuicBinding, TransferWithCoalescedReceives) { transfer(true); }

TEST(QuicBinding, TransferWithOneDatagramPerReceive) { transfer(false); }

}  // namespace

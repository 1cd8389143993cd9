// The QUIC transport: stream identity, the receiver's dispatcher and framing, the sender, the server's
// port search, and the failure paths.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "foundation/abandon_signal.h"
#include "foundation/string_utils.h"
#include "foundation/unique_name.h"
#include "kernels/neon.h"
#include "tests/support/child_process.h"
#include "tests/support/emulation.h"
#include "tests/support/quic_sink.h"
#include "tests/transport/quic/quic_layer_harness.h"
#include "tests/transport/quic/quic_test_settings.h"
#include "transport/quic/lib/quic_library.h"
#include "transport/quic/quic_device.h"
#include "transport/quic/quic_receiver.h"
#include "transport/quic/quic_sender.h"
#include "transport/quic/quic_server.h"
#include "transport/quic/quic_stream_prefix.h"

namespace {

using zav::testing::recording_sink;
using ZAV_quic::derive_id;
using ZAV_quic::receive_type;
using ZAV_quic::send_type;
using ZAV_quic::stream_prefix;

// Tests that fork need a process in which the QUIC layer has not started threads yet (each test runs
// in a process of its own under ctest).
#define REQUIRE_FRESH_PROCESS() \
    if (quic_lib::library::get() != nullptr) GTEST_SKIP() << "needs a fresh process (ctest runs one per test)"

// Sends the bytes as separate stream sends, each acknowledged before the next, so that they arrive
// as separate pieces.
void send_in_pieces(zav::testing::layer& l, zav::testing::stream_state& s, const std::vector<uint8_t>& bytes,
                    const std::vector<size_t>& pieces) {
    // Walks `at` through `bytes` as an offset: each piece sends the next `piece` bytes from there.
    // The pieces must add up to at most bytes.size(), or the buffer reads past the vector. For
    // pieces {5, 7, 4}, the sends start at offsets 0, 5 and 12.
    size_t at = 0;
    for (size_t piece : pieces) {
        // QUIC_BUFFER takes a non-const pointer. The bytes stay alive through each send because
        // the loop waits for that send's completion before moving on.
        QUIC_BUFFER b{static_cast<uint32_t>(piece), const_cast<uint8_t*>(bytes.data() + at)};
        // Snapshot of the completion counter before sending. The helper waits for the counter to
        // rise past this value, not to reach a fixed number, so it also works on a stream that
        // already completed earlier sends.
        const size_t before = s.send_completes;
        // An ASSERT failure here returns from this helper only; the calling test goes on with the
        // failure recorded.
        ASSERT_EQ(l.api->StreamSend(s.handle, &b, 1, QUIC_SEND_FLAG_NONE, nullptr), QUIC_STATUS_SUCCESS);
        ASSERT_TRUE(s.wait([&] { return s.send_completes > before; }));
        at += piece;
    }
}

// Prefixes the body with its length as four little-endian bytes, the framing the receiver parses
// after the stream prefix. A 10-byte body gives 0A 00 00 00 and then the ten bytes. An empty body
// gives only four zero bytes, a message announced with length 0.
std::vector<uint8_t> framed(const std::vector<uint8_t>& body) {
    std::vector<uint8_t> out(4);
    const uint32_t n = static_cast<uint32_t>(body.size());
    // Byte i takes bits 8i to 8i+7 of the length, lowest byte first.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(n >> (8 * i));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Joins the parts in order into one buffer, used to build exact wire images: the stream prefix
// followed by framed messages.
std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Deterministic test pattern: byte i is seed + 7i modulo 256, so seed 1 gives 1, 8, 15, 22 and so
// on. Different seeds give different contents to compare against.
std::vector<uint8_t> bytes_of(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

// A raw client of the process's QUIC server, as a sender of another system would be.
struct raw_client {
    // The harness's own QUIC layer, separate from the one the code under test uses, so bytes reach
    // the real server as they would from another system.
    zav::testing::layer layer;
    std::shared_ptr<zav::testing::connection_state> connection;
    std::shared_ptr<zav::testing::stream_state> stream;

    // Opens the layer, connects to loopback at `port` and opens one stream, returning false at the
    // first step that fails. The wait ends on either connected or shutdown_complete, so a refused
    // handshake returns false at once instead of running out the wait.
    bool connect(uint16_t port) {
        if (!layer.open()) return false;
        connection = layer.connect("127.0.0.1", port);
        if (!connection || !connection->wait([&] { return connection->connected || connection->shutdown_complete; })) {
            return false;
        }
        if (!connection->connected) return false;
        stream = layer.open_stream(*connection);
        // Cleared so that tests can keep waiting on the stream's state after a send-side shutdown.
        if (stream) stream->close_on_send_shutdown = false;
        return stream != nullptr;
    }
};

// ---- stream identity ------------------------------------------------------------------------------------------

TEST(QuicStreamPrefix, PinnedVectors) {
    // Fixed expected prefixes for two ids. A sender and a receiver must derive the same 16 bytes
    // from one id, so any change to derive_id shows up here. Bytes 4 to 15 are the same in both
    // vectors; only the first four change with the id.
    const stream_prefix zero = derive_id(0);
    const stream_prefix expected_zero = {0x5A, 0xA7, 0x3C, 0xC9, 0x5A, 0x41, 0x56, 0x2D,
                                         0x51, 0x55, 0x49, 0x43, 0x2D, 0x76, 0x35, 0x0A};
    EXPECT_EQ(zero, expected_zero);
    const stream_prefix id = derive_id(0x12345678);
    const stream_prefix expected_id = {0x22, 0xF1, 0x08, 0xDB, 0x5A, 0x41, 0x56, 0x2D,
                                       0x51, 0x55, 0x49, 0x43, 0x2D, 0x76, 0x35, 0x0A};
    EXPECT_EQ(id, expected_id);
    // Ids that differ only in their lowest byte give prefixes that differ only in byte 0.
    const stream_prefix a = derive_id(0xABCDEF00);
    const stream_prefix b = derive_id(0xABCDEF7F);
    // Only byte 0 has to differ; the equal check over bytes 1 to 15 shows the rest is untouched by
    // the low byte.
    EXPECT_NE(a[0], b[0]);
    EXPECT_TRUE(std::equal(a.begin() + 1, a.end(), b.begin() + 1));
}

TEST(QuicDevice, SharedWhileHeldAndFreshAfterRelease) {
    REQUIRE_FRESH_PROCESS();
    // Runs in a child process, so the device starts from nothing and its destruction cannot touch
    // the device other tests in this process use.
    const auto result = zav::testing::run_in_child([] {
        // Two calls made while both handles live must return the same object. Once both are
        // dropped, the weak pointer shows the device was destroyed rather than kept alive by
        // something else, and a third call must build a new one that works.
        auto first = ZAV_quic::details::get_device();
        auto second = ZAV_quic::details::get_device();
        if (first != second || first->has_failed()) return std::string("not shared or failed");
        std::weak_ptr<ZAV_quic::details::device_impl_type> weak = first;
        first.reset();
        second.reset();
        if (!weak.expired()) return std::string("still alive");
        auto third = ZAV_quic::details::get_device();
        return std::string(third && !third->has_failed() ? "ok" : "no fresh device");
    });
    // The child returns the description of the first check that went wrong, so the parent's
    // EXPECT_EQ shows which step failed.
    EXPECT_TRUE(result.exited && result.exit_code == 0);
    EXPECT_EQ(result.output, "ok");
}

// ---- packetizing ----------------------------------------------------------------------------------------------

TEST(QuicSender, PacketizeBuildsLengthAndPartBuffers) {
    // Three parts of 12, 57 and 1000 bytes; the packetizer is expected to put a fourth buffer in
    // front carrying the length.
    const std::vector<uint8_t> header = bytes_of(12, 1);
    const std::vector<uint8_t> first = bytes_of(57, 2);
    const std::vector<uint8_t> payload = bytes_of(1000, 3);
    std::vector<std::shared_ptr<send_type::send_message_t>> messages;
    // The callback answers for part p of message m, with a null pointer meaning no such part.
    // Returning null for every m > 0 makes this a single message of three parts.
    send_type::packetize_type{}(messages, [&](size_t m, size_t p) -> std::pair<const uint8_t*, uint32_t> {
        if (m > 0) return {nullptr, 0};
        switch (p) {
            case 0: return {header.data(), 12};
            case 1: return {first.data(), 57};
            case 2: return {payload.data(), 1000};
            default: return {nullptr, 0};
        }
    });
    ASSERT_EQ(messages.size(), 1u);
    const auto& m = *messages[0];
    EXPECT_EQ(m.buffer_count, 4u);
    EXPECT_EQ(m.buffer_lengths[0], 4u);
    EXPECT_EQ(m.buffer_lengths[1], 12u);
    EXPECT_EQ(m.buffer_lengths[2], 57u);
    EXPECT_EQ(m.buffer_lengths[3], 1000u);
    // The length counts only the parts: 12 + 57 + 1000 = 1069, without the 4 length bytes
    // themselves. 1069 is 0x042D, written little-endian as 2D 04 00 00 in buffer 0.
    EXPECT_EQ(m.length, 1069u);
    EXPECT_EQ(std::vector<uint8_t>(m.buffers[0], m.buffers[0] + 4), (std::vector<uint8_t>{0x2D, 0x04, 0, 0}));
    EXPECT_FALSE(m.oversized);

    // A callback with no parts yields no message. The call replaces the earlier contents of
    // `messages` rather than appending to them, since the one message from before is gone.
    send_type::packetize_type{}(messages, [](size_t, size_t) -> std::pair<const uint8_t*, uint32_t> {
        return {nullptr, 0};
    });
    EXPECT_TRUE(messages.empty());

    // Eight parts do not fit in one record: the message is marked and its send is refused.
    send_type::packetize_type{}(messages, [&](size_t m, size_t p) -> std::pair<const uint8_t*, uint32_t> {
        if (m > 0 || p >= 8) return {nullptr, 0};
        return {header.data(), 1};
    });
    // Packetizing still yields the message; only the oversized flag sets it apart.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0]->oversized);
}

// ---- receiver and dispatcher ----------------------------------------------------------------------------------

class QuicReceiverStream : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets a fresh receiver for prefix_ and a raw client connected to its server
        // port. The port must be nonzero, since a failed receiver reports 0.
        receiver_ = std::make_unique<receive_type>(prefix_, sink_);
        ASSERT_FALSE(receiver_->has_failed());
        ASSERT_NE(receiver_->port(), 0u);
        ASSERT_TRUE(client_.connect(static_cast<uint16_t>(receiver_->port())));
    }
    // The client's layer goes down before the receiver, so its streams end while the receiver and
    // sink are still alive to see them.
    void TearDown() override {
        client_.layer.teardown();
        receiver_.reset();
    }

    // Every test of this fixture sends these 16 bytes first on its stream.
    stream_prefix prefix_ = derive_id(0x00C0FFEE);
    recording_sink sink_;
    std::unique_ptr<receive_type> receiver_;
    raw_client client_;
};

TEST_F(QuicReceiverStream, PrefixSplit574ThenMessagesSplitAnywhere) {
    const std::vector<uint8_t> prefix(prefix_.begin(), prefix_.end());
    const std::vector<uint8_t> one = bytes_of(10, 9);
    const std::vector<uint8_t> two = bytes_of(300, 4);
    // Wire layout: 16 prefix bytes, 14 for `one` (4 + 10), 4 for the empty message, and 304 for
    // `two` (4 + 300), 338 bytes in all.
    const std::vector<uint8_t> wire = concat({prefix, framed(one), framed({}), framed(two)});
    // Prefix in three pieces, the first header split 1/3, the rest in one piece.
    send_in_pieces(client_.layer, *client_.stream, wire, {5, 7, 4, 1, 3, wire.size() - 20});
    // Three ends, the empty message included: it gets a begin and an end with no bytes in between.
    ASSERT_TRUE(sink_.wait([&] { return sink_.ends == 3; }));
    // The sink's fields are written on the library's thread, so they are read under the sink's
    // mutex to keep them stable during the checks.
    std::lock_guard<std::mutex> lock(sink_.mutex());
    ASSERT_EQ(sink_.messages.size(), 3u);
    EXPECT_EQ(sink_.messages[0].announced, 10u);
    EXPECT_EQ(sink_.messages[0].bytes, one);
    EXPECT_TRUE(sink_.messages[0].complete);
    EXPECT_EQ(sink_.messages[1].announced, 0u);
    EXPECT_TRUE(sink_.messages[1].complete);
    EXPECT_EQ(sink_.messages[2].bytes, two);
    EXPECT_TRUE(sink_.messages[2].complete);
    EXPECT_EQ(sink_.begins, 3u);
}

TEST_F(QuicReceiverStream, RefusedMessageIsSkippedAndPartialWritesRepeat) {
    // The sink refuses the first message and takes at most 7 bytes per write, so the receiver has
    // to offer the rest again. The 50 refused bytes must still be consumed from the stream without
    // reaching the sink, or the next length would be read from inside them.
    sink_.refuse_next = 1;
    sink_.chunk = 7;
    const std::vector<uint8_t> prefix(prefix_.begin(), prefix_.end());
    const std::vector<uint8_t> skipped = bytes_of(50, 1);
    const std::vector<uint8_t> kept = bytes_of(64, 2);
    const std::vector<uint8_t> wire = concat({prefix, framed(skipped), framed(kept)});
    send_in_pieces(client_.layer, *client_.stream, wire, {wire.size()});
    ASSERT_TRUE(sink_.wait([&] { return sink_.ends == 1; }));
    std::lock_guard<std::mutex> lock(sink_.mutex());
    EXPECT_EQ(sink_.refused, 1u);
    ASSERT_EQ(sink_.messages.size(), 1u);
    EXPECT_EQ(sink_.messages[0].bytes, kept);
    // 64 bytes at 7 per write take ceil(64 / 7) = 10 writes: nine of 7 bytes and one of 1. (64 +
    // 6) / 7 is that ceiling in integer arithmetic.
    EXPECT_EQ(sink_.writes, (64u + 6) / 7);
}

TEST_F(QuicReceiverStream, ClosingMidMessageEndsItIncomplete) {
    const std::vector<uint8_t> prefix(prefix_.begin(), prefix_.end());
    // 16 prefix + 4 length + 100 body = 120 bytes. Erasing the last 40 leaves 80, of which 60 body
    // bytes reach the sink while the header announced 100.
    std::vector<uint8_t> wire = concat({prefix, framed(bytes_of(100, 5))});
    wire.erase(wire.end() - 40, wire.end());
    send_in_pieces(client_.layer, *client_.stream, wire, {wire.size()});
    // Waits for all 60 bytes before the teardown, so the message is known to have begun and to be
    // partly written when the stream goes.
    ASSERT_TRUE(sink_.wait([&] { return sink_.total_bytes == 60; }));
    // The sender goes away in the middle of the message.
    client_.layer.teardown();
    ASSERT_TRUE(sink_.wait([&] { return sink_.ends == 1; }));
    std::lock_guard<std::mutex> lock(sink_.mutex());
    EXPECT_FALSE(sink_.messages[0].complete);
    // A stream cut in the middle of a message also leaves the receiver marked failed.
    EXPECT_TRUE(receiver_->has_failed());
}

TEST_F(QuicReceiverStream, LengthBeyondTheMessageLimitEndsTheStream) {
    const std::vector<uint8_t> prefix(prefix_.begin(), prefix_.end());
    // Length FF FF FF FF announces 4294967295 bytes, beyond the receiver's message limit. The 8
    // bytes after it are never delivered.
    const std::vector<uint8_t> wire = concat({prefix, std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}, bytes_of(8, 0)});
    send_in_pieces(client_.layer, *client_.stream, wire, {wire.size()});
    auto& s = *client_.stream;
    // Our side stops reading: the client's sending side is cut off.
    ASSERT_TRUE(s.wait([&] { return s.send_shutdown_complete; }));
    EXPECT_TRUE(receiver_->has_failed());
    std::lock_guard<std::mutex> lock(sink_.mutex());
    // The length is rejected before the sink hears of the message, so no begin is recorded.
    EXPECT_EQ(sink_.begins, 0u);
}

TEST(QuicReceiver, UnknownAndRepeatedPrefixesAreShutDown) {
    recording_sink sink;
    const stream_prefix prefix = derive_id(77);
    receive_type receiver(prefix, sink);
    ASSERT_FALSE(receiver.has_failed());
    raw_client client;
    ASSERT_TRUE(client.connect(static_cast<uint16_t>(receiver.port())));
    const stream_prefix other = derive_id(78);
    // The stream's first 16 bytes are the prefix of another id, which no receiver waits for. The
    // receiver shuts it down, and the client sees that as the peer's send shutdown.
    send_in_pieces(client.layer, *client.stream, std::vector<uint8_t>(other.begin(), other.end()), {16});
    ASSERT_TRUE(client.stream->wait([&] { return client.stream->peer_send_shutdown; }));

    // The waiting prefix serves one stream; a second stream with it is shut down too.
    auto first = client.layer.open_stream(*client.connection);
    // Two new streams on the same connection carry the same registered prefix and one 5-byte
    // message.
    auto second = client.layer.open_stream(*client.connection);
    ASSERT_TRUE(first && second);
    first->close_on_send_shutdown = second->close_on_send_shutdown = false;
    const std::vector<uint8_t> bytes =
        concat({std::vector<uint8_t>(prefix.begin(), prefix.end()), framed(bytes_of(5, 1))});
    send_in_pieces(client.layer, *first, bytes, {bytes.size()});
    // Delivery on `first` is awaited before `second` sends anything, so the order of the two
    // claims on the prefix is fixed.
    ASSERT_TRUE(sink.wait([&] { return sink.ends == 1; }));
    send_in_pieces(client.layer, *second, bytes, {bytes.size()});
    ASSERT_TRUE(second->wait([&] { return second->peer_send_shutdown; }));
    // `second` is shut down while `first` stays open, and no second message reaches the sink.
    EXPECT_FALSE(first->peer_send_shutdown);
    std::lock_guard<std::mutex> lock(sink.mutex());
    EXPECT_EQ(sink.ends, 1u);
}

TEST(QuicReceiver, StreamWithoutPrefixIsDroppedAfterTheTimeLimit) {
    // The prefix time-out is one static setting shared by every receiver in the process, so the
    // test puts back 10 seconds at its end. 200 ms keeps the wait short.
    ZAV_quic::details::receiver_impl_type::set_prefix_timeout(std::chrono::milliseconds(200));
    recording_sink sink;
    receive_type receiver(derive_id(5), sink);
    ASSERT_FALSE(receiver.has_failed());
    raw_client client;
    ASSERT_TRUE(client.connect(static_cast<uint16_t>(receiver.port())));
    // Three bytes are fewer than the 16 of a prefix, so the stream stays waiting until the time
    // limit drops it.
    send_in_pieces(client.layer, *client.stream, bytes_of(3, 0), {3});
    // Holding the dispatcher keeps it alive for the pending_count check below.
    auto dispatcher = ZAV_quic::details::get_receiver();
    ASSERT_TRUE(client.stream->wait([&] { return client.stream->peer_send_shutdown; }));
    // After the shutdown the dispatcher must also have forgotten the stream, leaving nothing
    // pending.
    ASSERT_TRUE(client.stream->wait([&] { return dispatcher->pending_count() == 0; }));
    ZAV_quic::details::receiver_impl_type::set_prefix_timeout(std::chrono::seconds(10));
}

// Threads of this process with the name.
int threads_named(const std::string& name) {
    // Counts the entries of /proc/self/task whose comm file reads exactly `name`, one entry per
    // thread of this process. On Linux comm holds the thread's name, at most 15 characters, so a
    // longer name never matches.
    int count = 0;
    const std::string self = "/proc/self/task";
    for (const auto& task : std::filesystem::directory_iterator(self)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) ++count;
    }
    return count;
}

// The sweeper runs only while a stream waits for its prefix, and neither it nor the dispatcher (with
// the layer it holds) outlives the last endpoint, however long the prefix time limit is.
TEST(QuicReceiver, SweeperEndsWithTheWaitingStreamsAndTheLastEndpoint) {
    // With an hour-long limit no stream is dropped by time during the test. Any end of the sweeper
    // thread must therefore come from the waiting set emptying or from the last endpoint going.
    ZAV_quic::details::receiver_impl_type::set_prefix_timeout(std::chrono::hours(1));
    struct sweeper_case {
        const char* label;
        bool whole_prefix;
    };
    // Two cases. Either the whole prefix arrives and the stream is taken, or only 3 bytes arrive
    // and the stream is still waiting when the receiver is destroyed.
    for (const sweeper_case& c : {sweeper_case{"taken stream", true}, sweeper_case{"stream still waiting", false}}) {
        SCOPED_TRACE(c.label);
        recording_sink sink;
        const stream_prefix prefix = derive_id(91);
        auto receiver = std::make_unique<receive_type>(prefix, sink);
        ASSERT_FALSE(receiver->has_failed());
        // A weak reference, so the test itself does not keep the dispatcher alive; its expiry
        // below shows that nothing else does either.
        const std::weak_ptr<ZAV_quic::details::receiver_impl_type> dispatcher = ZAV_quic::details::get_receiver();
        raw_client client;
        ASSERT_TRUE(client.connect(static_cast<uint16_t>(receiver->port())));
        if (c.whole_prefix) {
            send_in_pieces(client.layer, *client.stream,
                           concat({std::vector<uint8_t>(prefix.begin(), prefix.end()), framed(bytes_of(5, 1))}),
                           {16 + 4 + 5});
            ASSERT_TRUE(sink.wait([&] { return sink.ends == 1; }));
            // Nothing waits any more: the sweeper ends while the endpoint is still there.
            EXPECT_TRUE(zav::testing::eventually_true([] { return threads_named("quic:pending") == 0; }));
        } else {
            send_in_pieces(client.layer, *client.stream, bytes_of(3, 0), {3});
            // Polled, since the three bytes are handled on the QUIC layer's own thread.
            EXPECT_TRUE(zav::testing::eventually_true([&] {
                auto d = dispatcher.lock();
                return d && d->pending_count() == 1;
            }));
            // The sweeper names itself once it runs.
            EXPECT_TRUE(zav::testing::eventually_true([] { return threads_named("quic:pending") == 1; }));
        }
        // Destroying the only receiver removes the last endpoint. The dispatcher must go and the
        // sweeper must stop, even in the second case, where a stream is still waiting.
        receiver.reset();
        EXPECT_TRUE(
            zav::testing::eventually_true([&] { return dispatcher.expired() && threads_named("quic:pending") == 0; }));
    }
    // Restores the shared time-out for later tests in this process.
    ZAV_quic::details::receiver_impl_type::set_prefix_timeout(std::chrono::seconds(10));
}

// ---- sender -------------------------------------------------------------------------------------------------

send_type::config_unicast_type loopback_config(uint32_t port, const stream_prefix& prefix) {
    // Builds a unicast sender config aimed at 127.0.0.1. The port is narrowed to 16 bits, so
    // callers pass ports that receivers reported.
    send_type::config_unicast_type config;
    config.address = asio::ip::make_address("127.0.0.1");
    config.port = static_cast<uint16_t>(port);
    config.prefix = prefix;
    return config;
}

// Packetizes one message whose parts are the given vectors, in order, and returns null if the
// packetizer produced nothing. Every caller here keeps the vectors alive for as long as the
// message is in use.
std::shared_ptr<send_type::send_message_t> message_of(const std::vector<const std::vector<uint8_t>*>& parts) {
    std::vector<std::shared_ptr<send_type::send_message_t>> messages;
    send_type::packetize_type{}(messages, [&](size_t m, size_t p) -> std::pair<const uint8_t*, uint32_t> {
        if (m > 0 || p >= parts.size()) return {nullptr, 0};
        return {parts[p]->data(), static_cast<uint32_t>(parts[p]->size())};
    });
    return messages.empty() ? nullptr : messages[0];
}

TEST(QuicSender, LocalAddressChoice) {
    using Processing::ZAV::Plugins::Lib::interface_entry;
    using Processing::ZAV::Plugins::Lib::subnet_entry;
    interface_entry eth;
    eth.address = asio::ip::make_address("10.1.2.3");
    eth.netmask = asio::ip::make_address("255.255.255.0");
    const std::vector<interface_entry> interfaces = {eth};
    const auto loopback = asio::ip::make_address("127.0.0.1");
    // A loopback destination, IPv4 or IPv6, gets the IPv4 loopback address as its source.
    EXPECT_EQ(send_type::choose_local_address(asio::ip::make_address("127.0.0.7"), {}, interfaces), loopback);
    EXPECT_EQ(send_type::choose_local_address(asio::ip::make_address("::1"), {}, interfaces), loopback);
    // A destination equal to this host's own interface address is reached over loopback too.
    EXPECT_EQ(send_type::choose_local_address(asio::ip::make_address("10.1.2.3"), {}, interfaces), loopback);
    const auto any = asio::ip::address_v4::any();
    // A peer on the interface's own subnet still gets the unspecified address when no subnet list
    // is given.
    EXPECT_EQ(send_type::choose_local_address(asio::ip::make_address("10.1.2.9"), {}, interfaces), any);
    subnet_entry other{asio::ip::make_address("192.168.0.0"), asio::ip::make_address("255.255.0.0")};
    EXPECT_EQ(send_type::choose_local_address(asio::ip::make_address("10.1.2.9"), {other}, interfaces), any);
    subnet_entry mine{asio::ip::make_address("10.1.2.0"), asio::ip::make_address("255.255.255.0")};
    EXPECT_EQ(send_type::choose_local_address(asio::ip::make_address("10.1.2.9"), {mine}, interfaces), eth.address);
}

TEST(QuicSender, ThreePartMessageReachesTheReceiver) {
    // Each of the three sends carries the same 12-, 57- and 1000-byte parts, so every message must
    // arrive whole with 1069 bytes announced.
    const std::vector<uint8_t> a = bytes_of(12, 1), b = bytes_of(57, 2), c = bytes_of(1000, 3);
    recording_sink sink;
    const stream_prefix prefix = derive_id(4242);
    receive_type receiver(prefix, sink);
    ASSERT_FALSE(receiver.has_failed());
    // The sender reaches the receiver through the port it reports and uses the same prefix; a
    // stream with any other prefix would be shut down by the server.
    send_type sender(loopback_config(receiver.port(), prefix));
    ASSERT_FALSE(sender.has_failed());
    zav::testing::recorder done;
    // completions and all_ok are written from the completion callback, so they are changed and
    // read under done's mutex.
    int completions = 0;
    bool all_ok = true;
    for (int i = 0; i < 3; ++i) {
        auto m = message_of({&a, &b, &c});
        ASSERT_TRUE(sender(m, {0, 0}, [&](bool ok) {
            std::lock_guard<std::mutex> lock(done.mutex);
            ++completions;
            all_ok = all_ok && ok;
            done.notify();
        }));
    }
    // The sender's completions and the sink's ends are awaited separately, since they are reported
    // on the two different sides.
    ASSERT_TRUE(done.wait([&] { return completions == 3; }));
    EXPECT_TRUE(all_ok);
    ASSERT_TRUE(sink.wait([&] { return sink.ends == 3; }));
    std::lock_guard<std::mutex> lock(sink.mutex());
    for (const auto& m : sink.messages) {
        EXPECT_EQ(m.announced, 1069u);
        EXPECT_EQ(m.bytes, concat({a, b, c}));
        EXPECT_TRUE(m.complete);
    }
}

TEST(QuicSender, TwentyFirstSendWaitsThenFails) {
    // Everything the sends use outlives the sender.
    const std::vector<uint8_t> body = bytes_of(100, 1);
    // Atomic, because the callback runs on the library's thread and also within the call that
    // fails. failures is already 1 right after that call returns.
    std::atomic<int> failures{0};
    std::atomic<int> successes{0};
    auto count = [&](bool ok) { (ok ? successes : failures)++; };
    recording_sink sink;
    sink.hold_first_begin = true;  // blocks the library thread: nothing completes meanwhile
    const stream_prefix prefix = derive_id(21);
    receive_type receiver(prefix, sink);
    send_type sender(loopback_config(receiver.port(), prefix));
    ASSERT_FALSE(sender.has_failed());
    ASSERT_TRUE(sender(message_of({&body}), {0, 0}, count));
    // Only once the sink holds the library thread are the remaining sends sure to stay unfinished,
    // each keeping its credit.
    ASSERT_TRUE(sink.wait([&] { return sink.holding; }));
    // Together with the first send, this uses all quic_send_credits credits; with 20 credits,
    // sends 1 to 19 are made here.
    for (int i = 1; i < ZAV_quic::quic_send_credits; ++i) ASSERT_TRUE(sender(message_of({&body}), {0, 0}, count));
    const auto start = std::chrono::steady_clock::now();
    // The next send finds no credit. It waits quic_send_credit_wait_ms, then gives up: it returns
    // false, reports false through its callback and leaves the sender failed.
    EXPECT_FALSE(sender(message_of({&body}), {0, 0}, count));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(ZAV_quic::quic_send_credit_wait_ms));
    EXPECT_EQ(failures.load(), 1);
    EXPECT_TRUE(sender.has_failed());
    // Once failed, every send completes with false at once.
    EXPECT_FALSE(sender(message_of({&body}), {0, 0}, count));
    EXPECT_EQ(failures.load(), 2);
    // Releasing the hold lets the library thread go on, so the held sends can end before the
    // sender and receiver are destroyed, in reverse order of declaration.
    sink.release_hold();
}

// A sender's end never waits for a receiver that stopped answering, yet frees nothing the QUIC library
// still reads: by the time its destruction returns every send has reported its outcome (failed for what
// the receiver did not acknowledge), while the parts of the sends whose bytes the library holds are
// released only once it lets go of them, here once the path is back. Each part is a heap block of its
// own freed by its release, so AddressSanitizer sees any read of it after that. A second sender keeps
// the connection, so only the stream's own end lets go.
TEST(QuicSender, OutcomesByItsEndPartsOnceTheLibraryLetsGo) {
    auto device = ZAV_quic::details::get_device();
    ASSERT_FALSE(device->has_failed());
    // Long library time-outs for this scope keep the connection from ending by itself during the
    // cut, so the outcomes below come from the sender's end.
    zav::testing::long_library_time_outs time_outs(device->core->api);
    zav::testing::close_grace_for_scope grace(std::chrono::milliseconds(50));
    recording_sink sink;
    const stream_prefix prefix = derive_id(4343);
    receive_type receiver(prefix, sink);
    recording_sink keeper_sink;
    // Receivers of one process share the server's port, so the relay below reaches keeper_receiver
    // as well. Its sender, keeper, keeps the shared connection up when `sender` goes.
    receive_type keeper_receiver(derive_id(4344), keeper_sink);
    ASSERT_FALSE(receiver.has_failed());
    // The relay forwards from its own port to the server port. Both senders connect through it, so
    // cutting it stops the traffic of both.
    zav::testing::udp_relay path(receiver.port());
    send_type keeper(loopback_config(path.port(), derive_id(4344)));
    ASSERT_FALSE(keeper.has_failed());
    auto sender = std::make_unique<send_type>(loopback_config(path.port(), prefix));
    ASSERT_FALSE(sender->has_failed());

    zav::testing::recorder r;
    int outcomes = 0, failed = 0, released = 0;
    const auto count_outcome = [&](bool ok) {
        std::lock_guard<std::mutex> lock(r.mutex);
        ++outcomes;
        if (!ok) ++failed;
        r.notify();
    };
    const std::vector<uint8_t> first = bytes_of(1000, 5);
    // This send is acknowledged before the cut, so the connection is up and working when the path
    // goes.
    ASSERT_TRUE((*sender)(message_of({&first}), {0, 0}, count_outcome));
    ASSERT_TRUE(r.wait([&] { return outcomes == 1; }));
    path.cut();
    // Six sends of 48 KiB each, 288 KiB in all, far more than is acknowledged while cut.
    constexpr int cut_sends = 6;
    for (int i = 0; i < cut_sends; ++i) {
        const size_t n = 48 * 1024;
        // Each part is a separate new[] block, filled with i and freed only by its release
        // callback. Under AddressSanitizer, any library read after the delete is reported.
        auto* block = new uint8_t[n];
        std::memset(block, i, n);
        std::vector<std::shared_ptr<send_type::send_message_t>> messages;
        send_type::packetize_type{}(messages, [&](size_t m, size_t p) -> std::pair<const uint8_t*, uint32_t> {
            if (m > 0 || p > 0) return {nullptr, 0};
            return {block, static_cast<uint32_t>(n)};
        });
        // The fourth argument is the release callback. It captures `block` by value, so each
        // callback frees its own block, and it counts under r's mutex.
        ASSERT_TRUE((*sender)(messages[0], {0, 0}, count_outcome, [&, block] {
            delete[] block;
            std::lock_guard<std::mutex> lock(r.mutex);
            ++released;
            r.notify();
        }));
    }
    // Some of the bytes are in the library's hands (sent into the cut) before the end.
    ASSERT_TRUE(zav::testing::eventually_true([&] { return path.dropped_while_cut() >= 4; }));
    // Destroying the sender must not wait for the cut path. When reset returns, every send has
    // reported: the first as success, the six cut ones as failures.
    sender.reset();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        EXPECT_EQ(outcomes, 1 + cut_sends);
        EXPECT_EQ(failed, cut_sends);
        // The bytes handed over before the end are still the library's.
        EXPECT_LT(released, cut_sends);
    }
    // With the path back, the library can finish with what it holds and release the remaining
    // parts.
    path.restore();
    // All six release callbacks have run by the end of this wait.
    EXPECT_TRUE(r.wait([&] { return released == cut_sends; }));
    std::lock_guard<std::mutex> lock(r.mutex);
    EXPECT_EQ(outcomes, 1 + cut_sends);  // nothing reported twice
}

// ---- server ---------------------------------------------------------------------------------------------------

TEST(QuicServer, ReceiversOfOneProcessAnnounceOnePort) {
    recording_sink s1, s2;
    // Receivers with different prefixes share the process's one server, hence one port, at or
    // above quic_server_first_port.
    receive_type r1(derive_id(1), s1);
    receive_type r2(derive_id(2), s2);
    ASSERT_FALSE(r1.has_failed());
    EXPECT_EQ(r1.port(), r2.port());
    EXPECT_GE(r1.port(), ZAV_quic::details::quic_server_first_port);
    // A prefix already waiting keeps its first registration.
    recording_sink s3;
    receive_type duplicate(derive_id(1), s3);
    EXPECT_FALSE(duplicate.has_failed());
}

TEST(QuicServer, SecondProcessTakesAnotherPortAndTakenPortsAreSkipped) {
    REQUIRE_FRESH_PROCESS();
    // A child holds a server while a second child searches.
    int ready[2], done[2];
    // `ready` carries the first child's port to the parent. `done` keeps that child, and its
    // server, alive until the second child has searched.
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t first = fork();
    if (first == 0) {
        close(ready[0]);
        close(done[1]);
        // The first child starts a server of its own, which takes a port, reports it and then
        // blocks until the parent writes to `done`.
        uint32_t port = ZAV_quic::details::get_server()->port();
        [[maybe_unused]] ssize_t w = write(ready[1], &port, sizeof port);
        char c;
        [[maybe_unused]] ssize_t r = read(done[0], &c, 1);
        // _exit ends the child without running the static destructors and atexit handlers it
        // inherited through fork.
        _exit(0);
    }
    // Each side closes the pipe ends it does not use, so a read sees end-of-file if the other side
    // goes away.
    close(ready[1]);
    close(done[0]);
    uint32_t first_port = 0;
    // This read blocks until the first child's server is up, so the second child searches while
    // that port is held.
    ASSERT_EQ(read(ready[0], &first_port, sizeof first_port), static_cast<ssize_t>(sizeof first_port));
    ASSERT_NE(first_port, 0u);

    const auto result = zav::testing::run_in_child([] {
        // The first port whose name is free here is bound by another program: it must be skipped and
        // its name given back.
        namespace lib = Processing::ZAV::Plugins::Lib;
        uint32_t taken = 0;
        int fd = -1;
        // Finds the lowest port from quic_server_first_port whose name can be claimed here and
        // binds a UDP socket to it. The claim is dropped at the end of each pass, so that port
        // ends up with its name free while the port itself is in use. A port whose bind fails is
        // passed over.
        for (uint32_t p = ZAV_quic::details::quic_server_first_port; p < 65535 && fd < 0; ++p) {
            auto name = lib::strings::unique_name::claim_name(lib::format_string("ORV_ZAV_QUIC_SERVER_V5_%u", p));
            if (!name.is_claimed()) continue;
            fd = socket(AF_INET6, SOCK_DGRAM, 0);
            const int off = 0;
            // With IPV6_V6ONLY off the socket is dual-stack, so the port is held for IPv4 as well
            // as IPv6.
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(static_cast<uint16_t>(p));
            if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                close(fd);
                fd = -1;
                continue;
            }
            taken = p;
        }
        // The child's server searches after that. At the taken port it must claim the name, fail
        // to bind, and give the name back before moving on.
        const uint32_t port = ZAV_quic::details::get_server()->port();
        // Claiming the name once more tells whether the server gave it back: "free" if this claim
        // succeeds, "held" if it fails.
        auto again = lib::strings::unique_name::claim_name(lib::format_string("ORV_ZAV_QUIC_SERVER_V5_%u", taken));
        return std::to_string(taken) + " " + std::to_string(port) + " " + (again.is_claimed() ? "free" : "held");
    });
    // Lets the first child go, then waits for it, so its server does not outlive the test.
    [[maybe_unused]] ssize_t w = write(done[1], "x", 1);
    close(done[1]);
    close(ready[0]);
    int status = 0;
    waitpid(first, &status, 0);
    ASSERT_TRUE(result.exited && result.exit_code == 0) << result.output;
    uint32_t taken = 0, port = 0;
    char state[8] = {};
    // %7s fits the 8-byte state buffer with its terminator; the output is the taken port, the
    // server's port and the state.
    ASSERT_EQ(std::sscanf(result.output.c_str(), "%u %u %7s", &taken, &port, state), 3) << result.output;
    // Not necessarily above taken: other test processes may give back lower ports meanwhile.
    EXPECT_NE(port, first_port);
    EXPECT_NE(port, taken);
    EXPECT_STREQ(state, "free");
}

// ---- failure paths ------------------------------------------------------------------------------------------

TEST(QuicTransport, UnavailableWhenTheLayerCannotStart) {
    REQUIRE_FRESH_PROCESS();
    const auto result = zav::testing::run_in_child([] {
        // Opening the layer is refused in this child only, so the parent's layer is untouched.
        quic_testing_refuse_open(true);
        recording_sink sink;
        receive_type receiver(derive_id(9), sink);
        send_type sender(loopback_config(5960, derive_id(9)));
        // All four must report failure, and a failed receiver's port must be 0.
        const bool ok = receiver.has_failed() && receiver.port() == 0 && sender.has_failed() &&
                        ZAV_quic::details::get_device()->has_failed();
        return std::string(ok ? "ok" : "not failed");
    });
    EXPECT_TRUE(result.exited && result.exit_code == 0);
    EXPECT_EQ(result.output, "ok");
}

TEST(QuicTransport, UnreachableReceiverFailsWithUnreachableNotTimeOut) {
    auto device = ZAV_quic::details::get_device();
    ASSERT_FALSE(device->has_failed());
    // A raw connection built on the device's core, without encryption, aimed at a loopback UDP
    // port from the harness.
    orv_quic::connection_info info;
    ASSERT_TRUE(orv_quic::address_parse("127.0.0.1", info.remote_address()));
    orv_quic::address_set_port(info.remote_address(), zav::testing::loopback_udp_port());
    info.set_encryption(false);
    orv_quic::connection_type connection(device->core, info);
    zav::testing::recorder r;
    bool closed = false;
    orv_quic::connection_type::closed_reason_type reason;
    // Only the second callback is given. It records the reason the connection closed and wakes the
    // wait below.
    ASSERT_TRUE(connection->open(
        nullptr,
        [&](const orv_quic::connection_type::closed_reason_type& why) {
            std::lock_guard<std::mutex> lock(r.mutex);
            reason = why;
            closed = true;
            r.notify();
        },
        nullptr));
    ASSERT_TRUE(r.wait([&] { return closed; }));
    EXPECT_EQ(reason.origin, 1u);
    // The test expects the close status to be QUIC_STATUS_UNREACHABLE rather than a handshake
    // time-out.
    EXPECT_EQ(reason.status, QUIC_STATUS_UNREACHABLE);

    // The same destination through the sender: no stream, failed at once.
    send_type sender(loopback_config(orv_quic::address_port(info.remote_address()), derive_id(3)));
    EXPECT_TRUE(sender.has_failed());
}

TEST(QuicTransport, SilentDestinationEndsWithTheHandshakeTimeOut) {
    auto device = ZAV_quic::details::get_device();
    ASSERT_FALSE(device->has_failed());
    QUIC_SETTINGS settings{};
    // A 300 ms handshake idle time-out in the library's global settings, marked by its bit so that
    // SetParam applies it. It lets the silent destination give up quickly.
    settings.HandshakeIdleTimeoutMs = 300;
    quic_setting_mark(settings, QUIC_SETTING_BIT_HANDSHAKE_IDLE_TIMEOUT);
    ASSERT_EQ(device->core->api->SetParam(nullptr, QUIC_PARAM_GLOBAL_SETTINGS, sizeof settings, &settings),
              QUIC_STATUS_SUCCESS);
    int silent = -1;
    // The harness hands back the socket in `silent`. While it stays open, packets to the port
    // arrive but get no answer, so only the time-out ends the handshake.
    const uint16_t port = zav::testing::loopback_udp_port(&silent);
    orv_quic::connection_info info;
    ASSERT_TRUE(orv_quic::address_parse("127.0.0.1", info.remote_address()));
    orv_quic::address_set_port(info.remote_address(), port);
    info.set_encryption(false);
    // acquire_stream returns only when the handshake gives up, with an invalid stream.
    orv_quic::stream_type s = device->connection_manager->acquire_stream(info);
    EXPECT_FALSE(s.valid());
    close(silent);
    // Puts the global setting back to 10000 ms for later tests in this process.
    settings.HandshakeIdleTimeoutMs = 10000;
    device->core->api->SetParam(nullptr, QUIC_PARAM_GLOBAL_SETTINGS, sizeof settings, &settings);
}

// A receiver's QUIC server that stops answering just as a sender connects (cut off, or its UDP port
// blocked) holds the sender's creation for the handshake idle time-out; the sender's connection ending
// raises the abandon signal, and that ends the wait at once, leaving the sender failed.
TEST(QuicSender, AbandonedHandshakeWaitEndsAtOnce) {
    auto device = ZAV_quic::details::get_device();
    ASSERT_FALSE(device->has_failed());
    // Far beyond any wait here: only the signal can end the wait.
    QUIC_SETTINGS settings{};
    // 3600 * 1000 ms is one hour.
    settings.HandshakeIdleTimeoutMs = 3600 * 1000;
    quic_setting_mark(settings, QUIC_SETTING_BIT_HANDSHAKE_IDLE_TIMEOUT);
    ASSERT_EQ(device->core->api->SetParam(nullptr, QUIC_PARAM_GLOBAL_SETTINGS, sizeof settings, &settings),
              QUIC_STATUS_SUCCESS);
    int silent = -1;
    const uint16_t port = zav::testing::loopback_udp_port(&silent);
    send_type::config_unicast_type config = loopback_config(port, derive_id(31));
    // The abandon signal in the config is the one raised below from the test thread, while the
    // sender's creation runs on another thread.
    config.abandon = std::make_shared<Processing::ZAV::Plugins::Lib::abandon_signal>();
    zav::testing::recorder r;
    std::unique_ptr<send_type> sender;
    // The constructor blocks in the handshake, so it runs on its own thread. Its result is
    // published under r's mutex for the wait below.
    std::thread creating([&] {
        auto created = std::make_unique<send_type>(config);
        std::lock_guard<std::mutex> lock(r.mutex);
        sender = std::move(created);
        r.notify();
    });
    // The client's first packet at the silent port: the handshake is under way.
    pollfd pfd{silent, POLLIN, 0};
    // poll returns 1 once the client's first packet has reached the silent socket, so the
    // handshake has begun before the signal is raised.
    EXPECT_EQ(poll(&pfd, 1, static_cast<int>(zav::testing::wait_limit.count())), 1);
    config.abandon->raise();
    // Waits up to a scaled 10 seconds. Since the handshake time-out is an hour, ending in time can
    // only come from the signal.
    const bool in_time = r.wait([&] { return sender != nullptr; }, zav::testing::scaled(std::chrono::seconds(10)));
    // A late creation ends once the port is closed: the next handshake packet draws "port unreachable".
    close(silent);
    // The join comes after close, so a creation that missed the signal still ends instead of
    // hanging the test. `sender` is set by then, so has_failed is checked on the created object
    // either way.
    creating.join();
    EXPECT_TRUE(in_time);
    EXPECT_TRUE(sender->has_failed());
    sender.reset();
    settings.HandshakeIdleTimeoutMs = 10000;
    device->core->api->SetParam(nullptr, QUIC_PARAM_GLOBAL_SETTINGS, sizeof settings, &settings);
}

// ---- fork -----------------------------------------------------------------------------------------------------

// A receiver and a sender of one stream over loopback, in this process.
struct live_stream {
    // Members are destroyed in reverse order: the sender first, then the receiver, then the sink.
    // Nothing is reported into a sink that is already gone.
    recording_sink sink;
    std::unique_ptr<receive_type> receiver;
    std::unique_ptr<send_type> sender;

    // A receiver and a sender of prefix derive_id(id), the sender aimed at the port the receiver
    // reports. Returns false if either one failed.
    bool open(uint32_t id) {
        receiver = std::make_unique<receive_type>(derive_id(id), sink);
        if (receiver->has_failed()) return false;
        sender = std::make_unique<send_type>(loopback_config(receiver->port(), derive_id(id)));
        return !sender->has_failed();
    }
    // One message sent, acknowledged and received whole.
    bool deliver(const std::vector<uint8_t>& body) {
        // The message count before sending sets the new message apart from earlier ones in the
        // sink.
        size_t before = 0;
        {
            std::lock_guard<std::mutex> lock(sink.mutex());
            before = sink.messages.size();
        }
        zav::testing::recorder done;
        bool completed = false, ok = false;
        // deliver returns false if the send is refused, if it completes with false, or if the wait
        // for its completion runs out.
        if (!(*sender)(message_of({&body}), {0, 0}, [&](bool sent) {
                std::lock_guard<std::mutex> lock(done.mutex);
                completed = true;
                ok = sent;
                done.notify();
            })) {
            return false;
        }
        if (!done.wait([&] { return completed; }) || !ok) return false;
        // Waits until a message beyond the earlier ones has ended, then checks that exactly one
        // arrived, complete and with the same bytes.
        if (!sink.wait([&] { return sink.messages.size() > before && sink.messages.back().ended; })) return false;
        std::lock_guard<std::mutex> lock(sink.mutex());
        return sink.messages.size() == before + 1 && sink.messages.back().complete &&
               sink.messages.back().bytes == body;
    }
};

// A forked child of a process whose QUIC threads run ends at once through exit() (its static
// destructors and atexit handlers run: the process's QUIC server, device and library), and sends
// nothing on the parent's connection: the parent's stream still delivers afterwards. In the child,
// QUIC fails at once rather than waiting for the parent's worker threads.
TEST(QuicFork, ForkedChildEndsAtOnceAndLeavesTheParentsConnection) {
    struct fork_row {
        const char* name;
        bool stream_at_fork;   // a live stream in the parent while it forks
        bool child_uses_quic;  // the child makes a receiver and a sender of its own first
    };
    const fork_row rows[] = {
        {"a live stream at the fork", true, false},
        {"a live stream; the child makes a receiver and a sender of its own", true, true},
        {"every stream ended: the library and the process's server are left", false, false},
    };
    // Every row opens a new id, 0xF0C1 and up, so a row's prefix never meets a registration left
    // by an earlier row.
    uint32_t id = 0xF0C0;
    for (const fork_row& row : rows) {
        SCOPED_TRACE(row.name);
        auto stream = std::make_unique<live_stream>();
        ASSERT_TRUE(stream->open(++id));
        ASSERT_TRUE(stream->deliver(bytes_of(3000, 1)));
        const uint32_t port = stream->receiver->port();
        // In the third row the stream is dropped before the fork, leaving only the library and the
        // process's server running.
        if (!row.stream_at_fork) stream.reset();
        // The fork must happen while QUIC threads run, the case this test is about.
        ASSERT_TRUE(zav::testing::quic_threads_run());

        // The lambda runs in a forked child whose end is awaited for a scaled 3 seconds. The
        // result tells whether it ended in time, how it exited and how long it took.
        const zav::testing::child_end end = zav::testing::end_in_child(
            [&] {
                if (!row.child_uses_quic) return 0;
                recording_sink sink;
                const auto start = std::chrono::steady_clock::now();
                // In a child that uses QUIC, creating a receiver and a sender must fail within a
                // scaled second rather than wait for the parent's worker threads, which fork does
                // not copy. Code 4 marks any miss.
                receive_type receiver(derive_id(0xC0DE), sink);
                // `port` and `id` are the parent's, so the child's sender aims at the parent's own
                // receiver.
                send_type sender(loopback_config(port, derive_id(id)));
                const bool at_once =
                    std::chrono::steady_clock::now() - start < zav::testing::scaled(std::chrono::seconds(1));
                return receiver.has_failed() && receiver.port() == 0 && sender.has_failed() && at_once ? 0 : 4;
            },
            zav::testing::scaled(std::chrono::seconds(3)));
        EXPECT_TRUE(end.ended) << "the child's end hung: killed after " << end.took.count() << " us";
        EXPECT_TRUE(end.exited);
        EXPECT_EQ(end.exit_code, 0);
        // The same process's child that skips every end (_exit) is the floor of what a fork costs.
        const zav::testing::child_end floor =
            zav::testing::end_in_child([]() -> int { _exit(0); }, zav::testing::scaled(std::chrono::seconds(3)));
        std::printf("[ fork     ] %s: the child's exit %.1f ms (its _exit: %.1f ms)\n", row.name,
                    static_cast<double>(end.took.count()) / 1000.0, static_cast<double>(floor.took.count()) / 1000.0);

        // The parent's connection (or a new one) still carries a message.
        if (!stream) {
            stream = std::make_unique<live_stream>();
            ASSERT_TRUE(stream->open(++id));
        }
        // 5000 bytes delivered whole after the fork shows that the child's end did not close the
        // parent's connection.
        EXPECT_TRUE(stream->deliver(bytes_of(5000, 2)));
        EXPECT_FALSE(stream->receiver->has_failed());
        EXPECT_FALSE(stream->sender->has_failed());
    }
}

// ---- two processes ------------------------------------------------------------------------------------------

TEST(QuicTransport, BulkStreamBetweenTwoProcesses) {
    REQUIRE_FRESH_PROCESS();
    // 50 MB natively; far less under emulation, where every byte costs many times more.
    const uint64_t total = zav::testing::under_emulation() ? (uint64_t{5} << 20) : (uint64_t{50} << 20);
    const uint32_t message = 1 << 20;
    const stream_prefix prefix = derive_id(0x5EED);
    int port_pipe[2];
    int finish_pipe[2];
    ASSERT_EQ(pipe(port_pipe), 0);
    ASSERT_EQ(pipe(finish_pipe), 0);
    // One 1 MiB block of pseudo-random bytes from a fixed seed. Each message sends bytes 4 to the
    // end of it as its body, after a 4-byte head of its own.
    std::vector<uint8_t> data(message);
    std::mt19937 generator(1234);
    for (auto& b : data) b = static_cast<uint8_t>(generator());
    // Precomputes the hash the receiving sink must report. For each message it takes the 4
    // little-endian bytes of its offset k × 1 MiB, then data[4] to the end; each byte is xored
    // into the state, which is then multiplied by the constant. For k = 3 the offset 3145728 gives
    // head bytes 00 00 30 00.
    uint64_t expected_hash = 14695981039346656037ull;
    for (uint64_t sent = 0; sent < total; sent += message) {
        for (uint32_t i = 0; i < 4; ++i)
            expected_hash = (expected_hash ^ static_cast<uint8_t>(sent >> (8 * i))) * 1099511628211ull;
        for (size_t i = 0; i < message - 4; ++i) expected_hash = (expected_hash ^ data[i + 4]) * 1099511628211ull;
    }

    const pid_t receiver_pid = fork();
    if (receiver_pid == 0) {
        close(port_pipe[0]);
        close(finish_pipe[1]);
        bool ok = false;
        {
            recording_sink sink;
            // The sink keeps only counts and the hash, not the bytes themselves.
            sink.keep_bytes = false;
            receive_type receiver(prefix, sink);
            // Port 0 stands for a failed receiver; the parent's ASSERT_NE below catches it.
            const uint32_t port = receiver.has_failed() ? 0 : receiver.port();
            [[maybe_unused]] ssize_t w = write(port_pipe[1], &port, sizeof port);
            // Waits up to 240 seconds for every byte and for one end per message.
            const bool got = sink.wait([&] { return sink.total_bytes >= total && sink.ends == total / message; },
                                       std::chrono::seconds(240));
            {
                std::lock_guard<std::mutex> lock(sink.mutex());
                ok = got && sink.hash == expected_hash && sink.total_bytes == total;
            }
            // Stay until the sender has closed its stream, so that its last acknowledgements arrive.
            char c;
            // Blocks until the parent writes to finish_pipe, which it does only after the sender
            // child has returned.
            [[maybe_unused]] ssize_t r = read(finish_pipe[0], &c, 1);
        }
        // Ended before _exit: the dispatcher joins its threads (an unjoined one fails a ThreadSanitizer
        // build's exit status).
        _exit(ok ? 0 : 1);
    }
    close(port_pipe[1]);
    close(finish_pipe[0]);
    uint32_t port = 0;
    // This read blocks until the receiver child's server is up.
    ASSERT_EQ(read(port_pipe[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    close(port_pipe[0]);
    ASSERT_NE(port, 0u);

    // The sender runs in a second child, so neither side shares this process's QUIC layer.
    const auto result = zav::testing::run_in_child([&] {
        send_type sender(loopback_config(port, prefix));
        if (sender.has_failed()) return std::string("sender failed");
        zav::testing::recorder done;
        uint64_t completed = 0;
        bool all_ok = true;
        uint64_t issued = 0;
        // Each message's 4-byte head must stay valid until its send completes, so all heads are
        // kept to the end. Reserving `count` entries means push_back never reallocates the outer
        // vector.
        std::vector<std::vector<uint8_t>> heads;
        const size_t count = static_cast<size_t>(total / message);
        heads.reserve(count);
        for (size_t k = 0; k < count; ++k) {
            // Never more than 20 in flight, so no send has to wait for a credit.
            if (!done.wait([&] { return issued - completed < static_cast<uint64_t>(ZAV_quic::quic_send_credits); },
                           std::chrono::seconds(120))) {
                return std::string("stalled");
            }
            heads.push_back(std::vector<uint8_t>(4));
            // Head of message k: its offset k × 1 MiB, little-endian, matching the hash above.
            for (uint32_t i = 0; i < 4; ++i) heads.back()[i] = static_cast<uint8_t>((uint64_t{k} * message) >> (8 * i));
            std::vector<std::shared_ptr<send_type::send_message_t>> messages;
            const std::vector<uint8_t>& head = heads.back();
            // Two parts per message: the head, and data from byte 4 on, message − 4 bytes, so each
            // message is exactly 1 MiB.
            send_type::packetize_type{}(messages, [&](size_t m, size_t p) -> std::pair<const uint8_t*, uint32_t> {
                if (m > 0) return {nullptr, 0};
                if (p == 0) return {head.data(), 4};
                if (p == 1) return {data.data() + 4, message - 4};
                return {nullptr, 0};
            });
            {
                // `issued` is raised under the mutex before the send, so the in-flight count the
                // wait reads never falls behind a completion of this very send.
                std::lock_guard<std::mutex> lock(done.mutex);
                ++issued;
            }
            if (!sender(messages[0], {0, 0}, [&](bool ok) {
                    std::lock_guard<std::mutex> lock(done.mutex);
                    ++completed;
                    all_ok = all_ok && ok;
                    done.notify();
                })) {
                return std::string("send refused");
            }
        }
        // After the last send is issued, waits for every completion.
        if (!done.wait([&] { return completed == count; }, std::chrono::seconds(120))) return std::string("incomplete");
        return std::string(all_ok ? "ok" : "a send failed");
    });
    // Frees the receiver child only once the sender child has ended, so the last acknowledgements
    // have had time to arrive.
    [[maybe_unused]] ssize_t w = write(finish_pipe[1], "x", 1);
    close(finish_pipe[1]);
    int status = 0;
    waitpid(receiver_pid, &status, 0);
    EXPECT_EQ(result.output, "ok");
    // The receiver child's exit status is its verdict on the end count, the total bytes and the
    // hash.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "receiver saw wrong or missing bytes";
}

}  // namespace

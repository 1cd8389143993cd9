// The multi-TCP transport between two network namespaces joined by veth pairs: several connections
// per stream, a connection killed under load, and pacing (which loopback switches off).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "foundation/little_endian.h"
#include "tests/support/emulation.h"
#include "tests/support/netns.h"
#include "tests/support/packet_sinks.h"
#include "tests/transport/tcp/tcp_test_support.h"

using namespace zav::testing;

namespace {

struct two_hosts {
    network_namespace a{"a"};
    network_namespace b{"b"};
    bool ok = false;
    explicit two_hosts(int links) {
        ok = a.ok() && b.ok();
        for (int i = 1; i <= links && ok; ++i) {
            ok = connect_veth(a, "10.201." + std::to_string(i) + ".1/24", b, "10.201." + std::to_string(i) + ".2/24");
        }
    }

    // A receiver in b and a sender in a towards it, each knowing the other's first-link address as the
    // control connection tells it; false when either could not be made.
    bool start(ZAV_tcp::receive::settings rs, ZAV_multicast::buffer_destination_t& sink) {
        rs.sender = asio::ip::make_address("10.201.1.1");
        if (!b.run_here([&] { receiver = std::make_unique<ZAV_tcp::receive>(rs, sink); }) || receiver->is_closed())
            return false;
        return a.run_here([&] {
            ZAV_tcp::send::settings s;
            s.destination = asio::ip::make_address("10.201.1.2");
            s.source = asio::ip::make_address("10.201.1.1");
            s.port = rs.port;
            sender = std::make_unique<ZAV_tcp::send>(s);
        }) && !sender->is_closed();
    }
    // Ends the sender first, then the receiver, before the namespaces go.
    ~two_hosts() {
        sender.reset();
        receiver.reset();
    }

    std::unique_ptr<ZAV_tcp::receive> receiver;
    std::unique_ptr<ZAV_tcp::send> sender;
};

// The message index stored in the payload's last 4 bytes.
uint32_t index_of(const std::vector<uint8_t>& m) { return zav_le::load32(m.data() + m.size() - 4); }

std::vector<uint8_t> indexed_message(size_t size, uint32_t index) {
    auto m = make_stream_message(size, index);
    zav_le::store32(m.data() + m.size() - 4, index);
    return m;
}

}  // namespace

TEST(TcpNamespace, StripingSurvivesAKilledConnection) {
    ZAV_REQUIRE_NETNS();
    assembling_sink sink;  // outlives the receiver
    two_hosts hosts(2);
    ASSERT_TRUE(hosts.ok);
    ZAV_tcp::receive::settings rs;
    rs.port = 7100;  // the namespace is ours alone
    rs.gap_timeout_ms = 200;
    ASSERT_TRUE(hosts.start(rs, sink));
    auto& sender = hosts.sender;
    auto& receiver = hosts.receiver;
    EXPECT_FALSE(sender->is_loopback());
    // Both ends know only the other's first-link address: one connection from the sender's and one back
    // from the receiver's, and neither refuses anything of the other's, the second link notwithstanding.
    ASSERT_TRUE(eventually_true([&] { return sender->connection_count() >= 2; }));
    const size_t before = sender->connection_count();

    ZAV_tcp::send::packetize cut(*sender);
    const size_t size = 5 * 16378;  // five records: striped over the connections
    uint32_t total = 400;
    const uint32_t kill_at = 30;
    size_t received_at_kill = 0;
    uint32_t noticed_at = total;
    for (uint32_t i = 0; i < total; ++i) {
        if (i == kill_at) {
            ASSERT_TRUE(sink.wait_for(kill_at - 5, scaled(std::chrono::seconds(20))));
            received_at_kill = sink.committed();
            ASSERT_TRUE(receiver->close_connection_for_test(0));
        }
        // Counting lost connections rather than comparing the live count: a connection can still be
        // coming up (a late connect-back) when the kill happens.
        if (noticed_at == total && sender->connections_lost() > 0) {
            noticed_at = i;
            total = i + 40;  // enough after the notice to see the stream go on
        }
        EXPECT_TRUE(send_and_wait(*sender, cut, indexed_message(size, i))) << i;
        // A frame rate rather than a flood, as a live stream sends.
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    ASSERT_LT(noticed_at, total) << "the sender never noticed the lost connection; connections "
                                 << sender->connection_count() << " of " << before << ", receiver "
                                 << receiver->connection_count();

    // Every message handed over after the sender noticed arrives, in order and intact.
    const auto until = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(20));
    std::set<uint32_t> got;
    while (std::chrono::steady_clock::now() < until) {
        got.clear();
        for (const auto& m : sink.messages()) got.insert(index_of(m));
        if (got.count(total - 1) != 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto messages = sink.messages();
    uint32_t previous = 0;
    for (size_t k = 0; k < messages.size(); ++k) {
        const uint32_t index = index_of(messages[k]);
        EXPECT_TRUE(messages[k] == indexed_message(size, index)) << index;
        if (k > 0) {
            EXPECT_GT(index, previous) << "in order";
        }
        previous = index;
    }
    for (uint32_t i = 0; i < total; ++i) {
        if (got.count(i) != 0) continue;
        // Lost: only messages in flight between the kill and the sender noticing it.
        EXPECT_GE(i, received_at_kill) << "message " << i << " was lost although delivered before the kill";
        EXPECT_LE(i, noticed_at) << "message " << i << " was handed over after the sender noticed, yet lost";
    }
    EXPECT_LE(total - got.size(), 3u + noticed_at - received_at_kill);
    // A loaded machine can let more than the overload limit pile up behind the lost record before the
    // gap is given up; a message dropped for that is one of the lost ones bounded above.
    const auto st = receiver->stats();
    EXPECT_LE(st.dropped_overload, 3u + noticed_at - received_at_kill);
    EXPECT_GE(st.dropped_gap + st.delivered, 1u);
    EXPECT_EQ(st.refused_connections, 0u);
    EXPECT_EQ(sender->refused_connections(), 0u);
}

// With a 60 Hz rate pair a frame's records leave spread over about 7/8 of 16.7 ms: the message
// cannot complete before its last record's slot, (R - 1) / R of the span after it started.
TEST(TcpNamespace, PacingSpreadsAFrameOverSevenEighths) {
    ZAV_REQUIRE_NETNS();
    raw_sink sink;  // outlives the receiver
    two_hosts hosts(1);
    ASSERT_TRUE(hosts.ok);
    ZAV_tcp::receive::settings rs;
    rs.port = 7101;
    ASSERT_TRUE(hosts.start(rs, sink));
    auto& sender = hosts.sender;
    ZAV_tcp::send::packetize cut(*sender);

    const uint64_t rate_pair = (uint64_t{60000} << 32) | 1001;
    const int64_t span = ZAV_tcp::pacing_span_ns(1001, 60000);
    const uint32_t records = 8;
    for (int i = 0; i < 5; ++i) {
        const auto message = make_stream_message(records * 16378, static_cast<uint32_t>(i));
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(send_and_wait(*sender, cut, message, rate_pair));
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
        EXPECT_GE(elapsed, span * (records - 1) / records) << "message " << i;
    }
    ASSERT_TRUE(sink.wait_for(5, scaled(std::chrono::seconds(20))));
}

// Messages queued behind one another (a source catching up after a stall) are not paced: at 8/7 of the
// frame rate a backlog would take seconds to clear while the sending connection thins its frames.
TEST(TcpNamespace, BacklogGoesOutUnpaced) {
    ZAV_REQUIRE_NETNS();
    raw_sink sink;  // outlives the receiver
    two_hosts hosts(1);
    ASSERT_TRUE(hosts.ok);
    ZAV_tcp::receive::settings rs;
    rs.port = 7102;
    ASSERT_TRUE(hosts.start(rs, sink));
    auto& sender = hosts.sender;
    ZAV_tcp::send::packetize cut(*sender);

    // 2 frames per second: a paced message takes about 440 ms, so the next two are queued long
    // before it ends, and the one that starts with the last behind it goes out at once.
    const uint64_t rate_pair = (uint64_t{2} << 32) | 1;
    std::vector<std::promise<bool>> done(3);
    std::vector<std::vector<uint8_t>> messages;  // the records refer to them until sent
    for (uint32_t i = 0; i < 3; ++i) messages.push_back(make_stream_message(8 * 16378, i));
    for (uint32_t i = 0; i < 3; ++i) {
        const std::vector<packet_part> parts = split_parts(messages[i]);
        sender->queue_message(cut(parts), rate_pair, [&done, i](bool ok) { done[i].set_value(ok); });
    }
    for (auto& d : done) EXPECT_TRUE(d.get_future().get());
    EXPECT_GE(sender->unpaced_behind_backlog(), 1u);
    EXPECT_LE(sender->unpaced_behind_backlog(), 2u) << "the last one, with nothing behind it, is paced";
    ASSERT_TRUE(sink.wait_for(3, scaled(std::chrono::seconds(20))));
}

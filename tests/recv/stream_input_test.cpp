/*
 * Checks the stream sink that stream transports share: each test builds the wire bytes of a
 * message, feeds them in through begin_message, write and end_message, and reads what reached a
 * test_owner. Detached streams test the sink alone, while loopback senders for UDP unicast,
 * multicast, multi-TCP and QUIC check the same path over real sockets. The last tests cover
 * stream_slots, where the first transport to deliver a medium's packet takes the other transports'
 * streams of that medium, and a stream whose seat is out is refused. slots_owner joins that step
 * to an input so the refused deliveries can be counted.
 */
#include "recv/stream_input.h"

#include <gtest/gtest.h>

#include <future>

#include "foundation/stream_scrambling.h"
#include "recv/input.h"
#include "tests/recv/recv_test_support.h"
#include "tests/support/netns.h"
#include "transport/quic/quic_sender.h"
#include "transport/quic/quic_stream_prefix.h"
#include "transport/tcp/tcp_send.h"
#include "transport/udp/udp_packetizer.h"
#include "transport/udp/udp_sender.h"

namespace zav::testing {
namespace {

using namespace zav::reference::recv;
using bytes = std::vector<uint8_t>;

// The wire bytes of a message, scrambled as a sender writes them or left plain.
bytes wire_of(packet_buffer* m, bool scramble) {
    // Scrambling goes through packet_header_prepare, so the header keeps its scrambled form;
    // without it the bytes stay as built.
    if (scramble) {
        EXPECT_TRUE(packet_header_prepare(*m, nullptr, {}, {}));
    }
    // The 12-byte wire header comes first, then the header data, then the first part when there is
    // one. This is the order a sender writes them in.
    bytes out(m->wire_header(), m->wire_header() + 12);
    out.insert(out.end(), m->header_data(), m->header_data() + m->header_size());
    if (m->part_data(0) != nullptr) out.insert(out.end(), m->part_data(0), m->part_data(0) + m->part_size(0));
    // The message is released here, so a caller must not touch it after this call.
    m->release();
    return out;
}

// Each payload byte is i * 13 + 1 cut to 8 bits. The bytes therefore vary, and a shifted or cut
// payload fails the byte comparison.
bytes sample_message(bool scramble, size_t payload = 300) {
    video_message_desc desc;
    desc.payload.resize(payload);
    for (size_t i = 0; i < payload; ++i) desc.payload[i] = static_cast<uint8_t>(i * 13 + 1);
    desc.metadata = "<f/>";
    return wire_of(make_video_message(desc), scramble);
}

// What a delivered message looks like once unscrambled: the plain wire bytes.
bytes delivered_bytes(const test_owner::packet_record& r) {
    // The header is written back in plain form. A scrambled input that was unscrambled on delivery
    // therefore compares equal to the plain sample.
    bytes out(12);
    r.header.write(out.data());
    out.insert(out.end(), r.first_part.begin(), r.first_part.end());
    out.insert(out.end(), r.payload.begin(), r.payload.end());
    return out;
}

// Feeds one message through the sink calls in chunks of `chunk` bytes.
void feed(tcp_udp_stream& s, const bytes& b, uint64_t announced, size_t chunk, bool complete = true) {
    // When the announced size is refused, end_message is not called, because no message was begun.
    if (!s.begin_message(announced)) return;
    size_t at = 0;
    while (at < b.size()) {
        const uint64_t n = std::min(chunk, b.size() - at);
        // write may take fewer bytes than it is offered. The loop moves on by what was taken, and
        // a zero stops it before end_message, so the sink never spins on a stream that has stopped
        // taking bytes.
        const uint64_t taken = s.write(b.data() + at, n);
        if (taken == 0) break;
        at += taken;
    }
    s.end_message(complete);
}

// Each row sets the announced size against the real size, the chunking, and whether the message
// ends complete. The sample message is 12 header bytes, 57 + 4 bytes before the payload, and a
// 300-byte payload, so 373 bytes in all.
TEST(StreamInput, SinkTable) {
    const bytes scrambled = sample_message(true);
    const bytes plain = sample_message(false);
    struct {
        const char* name;
        int transport;
        bool scramble;
        int64_t announced_delta;  // announced size = message size + delta
        size_t chunk;
        bool complete;
        bool delivered;
        int64_t payload_delta;  // delivered payload size - sent payload size
    } const cases[] = {
        {"whole", transport_udp_unicast, true, 0, 1 << 20, true, true, 0},
        {"1-byte chunks", transport_multi_tcp, true, 0, 1, true, true, 0},
        {"announced shorter: payload cut", transport_quic, true, -100, 64, true, true, -100},
        {"announced longer: incomplete", transport_quic, true, 10, 64, true, false, 0},
        {"ends incomplete", transport_udp_unicast, true, 0, 64, false, false, 0},
        {"first part beyond the announced size", transport_udp_unicast, true, -(300 + 20), 64, true, false, 0},
        {"unscrambled on unicast", transport_udp_unicast, false, 0, 64, true, false, 0},
        {"unscrambled on multicast", transport_udp_multicast, false, 0, 64, true, true, 0},
        {"scrambled on multicast", transport_udp_multicast, true, 0, 64, true, true, 0},
    };
    for (const auto& c : cases) {
        test_owner owner;
        auto s = tcp_udp_stream::create_detached(c.transport, owner, 32);
        const bytes& b = c.scramble ? scrambled : plain;
        // A "cut" row announces 373 - 100 = 273 bytes, so 200 payload bytes are delivered. A -(300
        // + 20) row announces 53, which is below the 12 + 57 bytes needed before the payload, so
        // nothing is delivered.
        feed(*s, b, static_cast<uint64_t>(static_cast<int64_t>(b.size()) + c.announced_delta), c.chunk, c.complete);
        const auto got = owner.packets();
        ASSERT_EQ(c.delivered ? 1u : 0u, got.size()) << c.name;
        if (!c.delivered) continue;
        EXPECT_EQ(c.transport, got[0].transport) << c.name;
        // The expected payload is what remains after the 12 + 57 + 4 bytes before it, adjusted by
        // the row's delta.
        EXPECT_EQ(static_cast<int64_t>(plain.size()) - 12 - 57 - 4 + c.payload_delta,
                  static_cast<int64_t>(got[0].payload.size()))
            << c.name;
        // The whole message is only compared when nothing was cut.
        if (c.payload_delta == 0) {
            EXPECT_EQ(plain, delivered_bytes(got[0])) << c.name;
        }
    }
}

TEST(StreamInput, SizesRefusedOrDropped) {
    test_owner owner;
    auto s = tcp_udp_stream::create_detached(transport_udp_unicast, owner, 0);
    // Eleven bytes cannot hold the 12-byte header, so begin_message refuses them.
    EXPECT_FALSE(s->begin_message(uint64_t{11}));
    // Exactly a header: nothing to deliver.
    bytes header(12);
    packet_header{static_cast<uint16_t>(6 | packet_scrambled_bit), packet_kind_video, 0, 0}.write(header.data());
    feed(*s, header, 12, 64);
    // Beyond the stream limit: the bytes are taken, nothing is built.
    packet_header{static_cast<uint16_t>(6 | packet_scrambled_bit), packet_kind_video, 57, 0}.write(header.data());
    // A size past max_stream_message_bytes is still accepted at begin_message, and write consumes
    // the bytes so the stream stays in step. No packet comes of it.
    ASSERT_TRUE(s->begin_message(max_stream_message_bytes + 1));
    EXPECT_EQ(12u, s->write(header.data(), uint64_t{12}));
    s->end_message(true);
    // A metadata first part below its 8 bytes.
    bytes short_first(12 + 7 + 4, 'x');
    packet_header{static_cast<uint16_t>(3 | packet_scrambled_bit), packet_kind_metadata, 7, 4}.write(
        short_first.data());
    // A metadata first part must hold at least 8 bytes; a 7-byte one is dropped.
    feed(*s, short_first, short_first.size(), 64);
    EXPECT_TRUE(owner.packets().empty());
    // The stream still works afterwards.
    feed(*s, sample_message(true), sample_message(true).size(), 1000);
    EXPECT_EQ(1u, owner.packets().size());
}

// Every stream transport hands messages through the same sink: a payload past what its frame can need
// is forgotten as it streams in, reported once, and the stream goes on.
TEST(StreamInput, PayloadsPastWhatTheirFrameCanNeedAreDropped) {
    for (int transport : {transport_udp_unicast, transport_udp_multicast, transport_multi_tcp, transport_quic}) {
        test_owner owner;
        auto s = tcp_udp_stream::create_detached(transport, owner, 32);
        video_message_desc picture;  // 16 x 8
        // For a 16 x 8 picture the limit is 16 * 8 * 9 + 1 MiB = 1,049,728 bytes. The payload is
        // one byte past it.
        picture.payload.assign(16 * 8 * 9 + (1u << 20) + 1, 4);
        const bytes past = wire_of(make_video_message(picture), true);
        feed(*s, past, past.size(), 65536);
        audio_message_desc samples;  // 4 samples of 2 channels
        // For 4 samples of 2 channels the audio limit is 4 * 2 * 4 + 256 KiB = 262,176 bytes, and
        // again one byte more is sent.
        samples.payload.assign(4 * 2 * 4 + (256u << 10) + 1, 6);
        const bytes past_audio = wire_of(make_audio_message(samples), true);
        feed(*s, past_audio, past_audio.size(), 65536);
        EXPECT_TRUE(owner.packets().empty()) << transport_name(transport);
        const auto dropped = owner.oversized();
        ASSERT_EQ(2u, dropped.size()) << transport_name(transport);
        EXPECT_EQ(packet_kind_video, dropped[0].kind);
        EXPECT_EQ(picture.payload.size(), dropped[0].payload_bytes);
        // The report carries the computed limit as well as the actual payload size, so both can be
        // checked apart.
        EXPECT_EQ(16u * 8 * 9 + (1u << 20), dropped[0].limit);
        EXPECT_EQ(transport, dropped[0].transport);
        EXPECT_EQ(packet_kind_audio, dropped[1].kind);
        // At the limit: delivered.
        picture.payload.pop_back();
        const bytes at = wire_of(make_video_message(picture), true);
        feed(*s, at, at.size(), 65536);
        ASSERT_EQ(1u, owner.packets().size()) << transport_name(transport);
        EXPECT_EQ(picture.payload.size(), owner.packets()[0].payload.size());
        // Multi-TCP asks before it holds a whole message, and reports its early drops the same way.
        uint8_t head[12 + 16];
        std::copy(past.begin(), past.begin() + sizeof head, head);
        const packet_header h = packet_header::read(head);
        // payload_limit works from the header and only the first 16 bytes of the first part, which
        // is all multi-TCP holds when it asks.
        EXPECT_EQ(16u * 8 * 9 + (1u << 20), s->payload_limit(h, head + 12, 16));
        // over_limit adds a third report, so an early drop is counted in the same list as the
        // drops after assembly.
        s->over_limit(h, 1000);
        EXPECT_EQ(3u, owner.oversized().size());
    }
}

TEST(StreamInput, LoopbackTransportsDeliverByteIdenticalMessages) {
    const bytes plain = sample_message(false, 5000);
    const bytes scrambled = sample_message(true, 5000);
    // One part spans the whole scrambled message. The multi-TCP packetizer cuts this, while the
    // other senders take the bytes directly.
    const std::vector<packet_part> parts = {{scrambled.data(), static_cast<uint32_t>(scrambled.size())}};

    {  // UDP unicast
        test_owner owner;
        // The stream id "77" matches the 77 the sender is given below.
        auto s = tcp_udp_stream::create(transport_udp_unicast, owner, "77", {}, 32);
        ASSERT_NE(nullptr, s);
        EXPECT_TRUE(s->is_open());
        auto sender = ZAV_multicast::send::send_unicast(asio::ip::make_address("127.0.0.1"),
                                                        static_cast<uint16_t>(s->port()), 77, {});
        ASSERT_FALSE(sender->failed());
        std::promise<bool> done;
        (*sender)(ZAV_multicast::send::packetize::cut_pieces({{scrambled.data(), scrambled.size()}}), {0, 0},
                  [&](bool ok) { done.set_value(ok); });
        // The sender's completion only says the send finished. wait_packets then waits for the
        // receive side on its own thread.
        EXPECT_TRUE(done.get_future().get());
        ASSERT_TRUE(owner.wait_packets(1));
        EXPECT_EQ(transport_udp_unicast, owner.packets()[0].transport);
        EXPECT_EQ(plain, delivered_bytes(owner.packets()[0]));
    }
    {  // multi-TCP
        test_owner owner;
        // From the sender's address: its connections are taken.
        auto s =
            tcp_udp_stream::create_without_id(transport_multi_tcp, owner, {}, 32, asio::ip::make_address("127.0.0.1"));
        ASSERT_NE(nullptr, s);
        ZAV_tcp::send::settings settings;
        settings.destination = asio::ip::make_address("127.0.0.1");
        settings.port = static_cast<uint16_t>(s->port());
        ZAV_tcp::send sender(settings);
        ASSERT_TRUE(
            sender.wait_for_connection(static_cast<uint32_t>(scaled(std::chrono::milliseconds(5000)).count()) * 1000));
        ZAV_tcp::send::packetize cut(sender);
        std::promise<bool> done;
        sender.queue_message(cut(parts), 0, [&](bool ok) { done.set_value(ok); });
        EXPECT_TRUE(done.get_future().get());
        ASSERT_TRUE(owner.wait_packets(1));
        EXPECT_EQ(transport_multi_tcp, owner.packets()[0].transport);
        EXPECT_EQ(plain, delivered_bytes(owner.packets()[0]));
    }
    {  // QUIC
        test_owner owner;
        auto s = tcp_udp_stream::create(transport_quic, owner, "4321", {}, 32);
        ASSERT_NE(nullptr, s);
        ZAV_quic::send_type::config_unicast_type config;
        config.address = asio::ip::make_address("127.0.0.1");
        config.port = static_cast<uint16_t>(s->port());
        // The sender's prefix comes from the same number as the stream's id "4321".
        config.prefix = ZAV_quic::derive_id(4321);
        ZAV_quic::send_type sender(config);
        ASSERT_FALSE(sender.has_failed());
        std::vector<std::shared_ptr<ZAV_quic::send_type::send_message_t>> messages;
        // The callback hands out one piece for message 0, part 0. The null pair ends the
        // packetizing, which is why exactly one message results.
        ZAV_quic::send_type::packetize_type{}(messages, [&](size_t m, size_t p) -> std::pair<const uint8_t*, uint32_t> {
            if (m > 0 || p > 0) return {nullptr, 0};
            return {scrambled.data(), static_cast<uint32_t>(scrambled.size())};
        });
        ASSERT_EQ(1u, messages.size());
        std::promise<bool> done;
        ASSERT_TRUE(sender(messages[0], {0, 0}, [&](bool ok) { done.set_value(ok); }));
        EXPECT_TRUE(done.get_future().get());
        ASSERT_TRUE(owner.wait_packets(1));
        EXPECT_EQ(transport_quic, owner.packets()[0].transport);
        EXPECT_EQ(plain, delivered_bytes(owner.packets()[0]));
    }
}

TEST(StreamInput, MulticastInsideANamespace) {
    // The test is skipped where network namespaces cannot be made.
    ZAV_REQUIRE_NETNS();
    network_namespace host("rm");
    network_namespace peer("rp");
    ASSERT_TRUE(connect_veth(host, "10.9.9.1/24", peer, "10.9.9.2/24"));
    // The multicast route over lo lets the sender and the receiver in the host namespace reach
    // each other.
    ASSERT_TRUE(host.ip("route add 224.0.0.0/4 dev lo src 127.0.0.1"));
    test_owner owner;
    multicast_target group;
    group.address = asio::ip::make_address("239.255.7.9");
    group.port = 5970;
    // Multicast items arrive unscrambled: the stream keeps them.
    const bytes plain = sample_message(false, 3000);
    std::unique_ptr<tcp_udp_stream> s;
    std::unique_ptr<ZAV_multicast::send> sender;
    // Both the stream and the sender are made inside the host namespace, so their sockets belong
    // to it.
    ASSERT_TRUE(host.run_here([&] {
        s = tcp_udp_stream::create_multicast(owner, "99", group, 32);
        sender = ZAV_multicast::send::send_multicast(group.address, 5970, 99, {}, 1);
    }));
    ASSERT_NE(nullptr, s);
    // A multicast stream reports port 0; it listens on the group's port instead.
    EXPECT_EQ(0u, s->port());
    ASSERT_FALSE(sender->failed());
    std::promise<bool> done;
    (*sender)(ZAV_multicast::send::packetize::cut_pieces({{plain.data(), plain.size()}}), {0, 0},
              [&](bool ok) { done.set_value(ok); });
    EXPECT_TRUE(done.get_future().get());
    ASSERT_TRUE(owner.wait_packets(1));
    EXPECT_EQ(transport_udp_multicast, owner.packets()[0].transport);
    EXPECT_EQ(plain, delivered_bytes(owner.packets()[0]));
    // The sender is reset before the stream, so nothing is still sending while the stream is torn
    // down.
    sender.reset();
    s.reset();
}

TEST(StreamInput, AFreedPortIsTriedFirst) {
    test_owner owner;
    auto a = tcp_udp_stream::create(transport_udp_unicast, owner, "1", {}, 0);
    auto b = tcp_udp_stream::create(transport_udp_unicast, owner, "2", {}, 0);
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    const uint32_t freed = a->port();
    a.reset();
    auto c = tcp_udp_stream::create(transport_udp_unicast, owner, "3", {}, 0);
    ASSERT_NE(nullptr, c);
    // The port freed by destroying a is handed to c before any other port, even though b still
    // holds its own.
    EXPECT_EQ(freed, c->port());
}

TEST(StreamInput, MulticastRefusals) {
    test_owner owner;
    multicast_target none;
    // A default multicast_target has no group address, so it is refused.
    EXPECT_EQ(nullptr, tcp_udp_stream::create_multicast(owner, "5", none, 0));
    multicast_target group;
    group.address = asio::ip::make_address("239.1.1.1");
    group.port = 0;
    EXPECT_EQ(nullptr, tcp_udp_stream::create_multicast(owner, "5", group, 0));
    group.port = 5000;
    // Both an empty id and a non-numeric one are refused.
    EXPECT_EQ(nullptr, tcp_udp_stream::create_multicast(owner, "", group, 0));
    EXPECT_EQ(nullptr, tcp_udp_stream::create_multicast(owner, "x", group, 0));
    // Groups are joined on IPv4 sockets only: an IPv6 group announced by a sender is not joined.
    for (const char* v6 : {"ff0e::1:5", "ff02::1:5"}) {
        multicast_target six;
        six.address = asio::ip::make_address(v6);
        six.port = 5000;
        EXPECT_EQ(nullptr, tcp_udp_stream::create_multicast(owner, "5", six, 0)) << v6;
    }
    // Transport number 7 is not a known stream transport, so create returns null.
    EXPECT_EQ(nullptr, tcp_udp_stream::create(7, owner, "5", {}, 0));
}

TEST(StreamSlots, FirstTransportWins) {
    test_owner owner;
    stream_slots slots;
    {
        std::lock_guard lock(slots.mutex());
        // put returns the stream it replaced. Each slot starts empty, so every put here returns
        // null.
        for (int medium : {stream_slots::medium_video, stream_slots::medium_audio})
            for (int t : {transport_udp_multicast, transport_udp_unicast, transport_multi_tcp, transport_quic})
                EXPECT_EQ(nullptr, slots.put(medium, t, tcp_udp_stream::create_detached(t, owner, 0)));
    }
    packet_buffer* video = make_video_message({});
    const stream_seat& udp = slots.get(stream_slots::medium_video, transport_udp_unicast)->seat();
    // A video packet from UDP unicast takes the other three video streams. Each taken seat is
    // marked out, and the audio slots are not touched.
    auto taken = slots.on_packet(video, transport_udp_unicast, owner, &udp);
    EXPECT_EQ(3u, taken.size());
    for (const auto& s : taken) EXPECT_TRUE(s->seat().is_out());
    EXPECT_TRUE(slots.holds(stream_slots::medium_video, transport_udp_unicast));
    EXPECT_FALSE(slots.holds(stream_slots::medium_video, transport_quic));
    EXPECT_TRUE(slots.holds(stream_slots::medium_audio, transport_quic));
    taken.clear();

    // While the lock is held elsewhere nothing is taken; a later packet takes it.
    packet_buffer* audio = make_audio_message({});
    {
        std::lock_guard lock(slots.mutex());
        // While the mutex is held on another thread, on_packet takes nothing and returns at once
        // instead of waiting.
        std::thread([&] { EXPECT_TRUE(slots.on_packet(audio, transport_control, owner).empty()); }).join();
    }
    // A control packet comes from none of the stream transports, so it takes all four audio
    // streams. The later video packet then takes only the UDP unicast stream left in its medium.
    EXPECT_EQ(4u, slots.on_packet(audio, transport_control, owner).size());
    EXPECT_EQ(1u, slots.on_packet(video, transport_control, owner).size());
    packet_buffer* metadata = make_metadata_message("<m/>");
    // A metadata packet belongs to neither medium and takes nothing.
    EXPECT_TRUE(slots.on_packet(metadata, transport_control, owner).empty());
    video->release();
    audio->release();
    metadata->release();
}

// A receiver's delivery path in small: the first-transport-wins step, then the input's queues. The
// streams a delivery takes are kept, so that a stream that lost can still deliver, as one does while
// it is being destroyed.
class slots_owner : public test_owner {
public:
    void on_stream_packet(packet_buffer* packet, int transport, stream_seat& seat) override {
        // Each delivery first settles the winner. The taken streams are moved into lost so they
        // stay alive, and only then is the packet passed to the input.
        auto taken = slots.on_packet(packet, transport, *this, &seat);
        for (auto& s : taken) lost.push_back(std::move(s));
        in.push_packet(packet, &seat);
    }
    int64_t video_received() {
        ZAVlib_recv_performance_t total{}, dropped{};
        in.get_performance(&total, &dropped);
        // Counting video frames the input has taken shows whether a delivery was handed on.
        return total.video_frames;
    }
    bool holds_all_but(int transport) {
        for (int t : {transport_udp_multicast, transport_udp_unicast, transport_multi_tcp, transport_quic})
            if (t != transport && !slots.holds(stream_slots::medium_video, t)) return false;
        return true;
    }

    stream_slots slots;
    std::vector<std::unique_ptr<tcp_udp_stream>> lost;
    // The input is declared last, so it is built after slots and lost and destroyed before them.
    input in{*this, input_settings{}};
};

TEST(StreamSlots, AStreamOutOfItsSlotWinsNothingAndHandsOnNothing) {
    const bytes video = sample_message(true);
    enum class leaves { replaced, taken, taken_then_refilled, lost };
    struct {
        const char* name;
        leaves how;
    } const cases[] = {
        {"replaced by a stream of its transport", leaves::replaced},
        {"no longer offered", leaves::taken},
        {"its slot refilled by a stream of its transport", leaves::taken_then_refilled},
        {"lost to another transport", leaves::lost},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        slots_owner owner;
        {
            std::lock_guard lock(owner.slots.mutex());
            for (int t : {transport_udp_multicast, transport_udp_unicast, transport_multi_tcp, transport_quic})
                owner.slots.put(stream_slots::medium_video, t, tcp_udp_stream::create_detached(t, owner, 32));
        }
        // stale still points at the UDP unicast stream after it leaves its slot. The stream is
        // kept alive by kept, by the slot, or by owner.lost.
        tcp_udp_stream* stale = owner.slots.get(stream_slots::medium_video, transport_udp_unicast);
        std::unique_ptr<tcp_udp_stream> kept;
        {
            std::lock_guard lock(owner.slots.mutex());
            if (c.how == leaves::replaced)
                kept = owner.slots.put(stream_slots::medium_video, transport_udp_unicast,
                                       tcp_udp_stream::create_detached(transport_udp_unicast, owner, 32));
            if (c.how == leaves::taken || c.how == leaves::taken_then_refilled)
                kept = owner.slots.take(stream_slots::medium_video, transport_udp_unicast);
            if (c.how == leaves::taken_then_refilled)
                owner.slots.put(stream_slots::medium_video, transport_udp_unicast,
                                tcp_udp_stream::create_detached(transport_udp_unicast, owner, 32));
        }
        int winner = transport_udp_unicast;
        int64_t received = 0;
        if (c.how == leaves::lost) {
            // QUIC delivers first and takes the other transports' streams, the UDP one among them.
            winner = transport_quic;
            feed(*owner.slots.get(stream_slots::medium_video, transport_quic), video, video.size(), 1 << 20);
            ASSERT_EQ(1, owner.video_received());
            received = 1;
            // QUIC's win takes the three other video streams, the stale UDP stream among them,
            // into owner.lost.
            ASSERT_EQ(3u, owner.lost.size());
        }
        ASSERT_TRUE(stale->seat().is_out());

        // The stale stream still delivers: it takes nothing, and its message is not handed on.
        feed(*stale, video, video.size(), 1 << 20);
        EXPECT_EQ(received, owner.video_received());
        // The seat's refused counter counts deliveries that were turned away, one per message fed
        // to the stale stream.
        EXPECT_EQ(1u, stale->seat().refused.load());
        if (c.how == leaves::lost) {
            EXPECT_TRUE(owner.slots.holds(stream_slots::medium_video, transport_quic));
            EXPECT_FALSE(owner.slots.holds(stream_slots::medium_video, transport_multi_tcp));
            continue;
        }
        // When the stream was taken without refilling, only its own slot is empty. In every other
        // case all four stay, because a refused stream takes nothing.
        EXPECT_TRUE(owner.holds_all_but(c.how == leaves::taken ? transport_udp_unicast : -1))
            << "the medium's streams stay for the transport the sender uses";
        EXPECT_TRUE(owner.lost.empty());
        // With no successor in the slot, there is nothing left to check.
        if (c.how == leaves::taken) continue;

        // Its successor wins and is handed on; what the stale stream delivers after that is not.
        feed(*owner.slots.get(stream_slots::medium_video, winner), video, video.size(), 1 << 20);
        EXPECT_EQ(received + 1, owner.video_received());
        EXPECT_EQ(3u, owner.lost.size());
        feed(*stale, video, video.size(), 1 << 20);
        EXPECT_EQ(received + 1, owner.video_received());
        // A second refusal shows the stale stream keeps being refused after a successor has won.
        EXPECT_EQ(2u, stale->seat().refused.load());
        EXPECT_TRUE(owner.slots.holds(stream_slots::medium_video, winner));
    }
}

}  // namespace
}  // namespace zav::testing

/*
 * Checks udp_reassembly_window by packetizing messages, writing them as datagrams and pushing each
 * through feed(), then reading with delivery_reader::fresh() which messages the sink received
 * since the last look. The fixture's sink, reader, statistics and window are shared within one
 * test. A test that needs a clean state calls reset or restart with the sequence the window should
 * expect next, or builds its own window. Delivery, parity repair, loss reports, window shifts and
 * resyncs are all judged only through the sink, window_base(), held_packets() and the statistics
 * counters.
 */
#include "transport/udp/udp_reassembly.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "tests/support/message_capture.h"
#include "udp_test_support.h"

namespace udp_reassembly_test {

using namespace ZAV_multicast;
using namespace zav::testing;

namespace {

// Stream id written into every datagram these tests build, whether made by datagrams_of or by
// hand.
constexpr uint32_t stream = 0x5EED;

class UdpReassembly : public ::testing::Test {
protected:
    // Datagrams of a message starting at `sequence`, which moves on past it.
    std::vector<bytes> make(const bytes& message, uint16_t& sequence, bool parity = true) {
        // cut() packetizes the message into groups of 15 data slots. datagrams_of writes them in
        // send order, adding one parity datagram per group when parity is set, and advances
        // sequence by 16 per group.
        return datagrams_of(*cut(message), stream, sequence, parity);
    }
    void feed_all(const std::vector<bytes>& datagrams) {
        // feed's result is ignored, so a datagram that fails udp_check_datagram is simply not
        // placed.
        for (const bytes& d : datagrams) feed(window, d);
    }
    uint64_t events(udp_event e) const { return statistics.event(e); }

    // Declaration order matters: reader and window hold references to sink and statistics, which
    // must already be constructed. Members are built in declaration order and destroyed in
    // reverse, so the window goes before the sink.
    zav::testing::raw_sink sink{1000};
    delivery_reader reader{sink};
    udp_receive_statistics statistics;
    udp_reassembly_window window{sink, statistics};
};

}  // namespace

TEST_F(UdpReassembly, ThreeGroupMessageInAnyOrderIsDeliveredOnceWhenComplete) {
    const bytes message = random_bytes(43201, 1);
    uint64_t late = 0;
    for (uint32_t seed = 0; seed < 8; ++seed) {
        SCOPED_TRACE(seed);
        window.reset(0);
        size_t delivered = 0;
        uint16_t sequence = 0;
        std::vector<bytes> datagrams = make(message, sequence);
        std::shuffle(datagrams.begin(), datagrams.end(), std::mt19937(seed));
        uint32_t per_group[3] = {};
        for (const bytes& d : datagrams) {
            if (delivered != 0) ++late;
            // Any 15 of a group's 16 datagrams are enough, because the parity rebuilds the missing
            // one. The message is complete once all three groups reach 15.
            const bool complete_before = std::min({per_group[0], per_group[1], per_group[2]}) >= 15;
            // The message starts at sequence 0 and each group spans 16 sequences, so shifting
            // right by 4 gives the group index: sequence 37 falls in group 2.
            ++per_group[udp_packet_header::read(d.data()).sequence >> 4];
            feed(window, d);
            const bool complete_now = std::min({per_group[0], per_group[1], per_group[2]}) >= 15;
            const auto got = reader.fresh();
            delivered += got.size();
            EXPECT_EQ(delivered, complete_now ? 1u : 0u);
            if (complete_now && !complete_before) {
                ASSERT_EQ(got.size(), 1u);
                EXPECT_EQ(got[0], message);
            }
        }
        // 43201 bytes need three groups of 16 sequences, so the base ends at 3 × 16 = 48 and every
        // leftover packet has been released.
        EXPECT_EQ(window.window_base(), 48);
        EXPECT_EQ(window.held_packets(), 0u);
    }
    EXPECT_EQ(statistics.messages_delivered.load(), 8u);
    EXPECT_EQ(events(udp_event::likely_packet_drop), 0u);
    EXPECT_EQ(events(udp_event::resync), 0u);
    // Packets after the delivery fall behind the window and are released without a report.
    EXPECT_EQ(statistics.behind_window.load(), late);
}

TEST_F(UdpReassembly, WithoutParityGroupsCompleteOnTheirDataPackets) {
    const bytes message = random_bytes(30000, 2);
    uint16_t sequence = 0;
    feed_all(make(message, sequence, false));
    EXPECT_EQ(reader.fresh(), std::vector<bytes>{message});
    // 30000 bytes fill two groups, which moves the base by 2 × 16 = 32, even though only 15
    // datagrams per group were sent.
    EXPECT_EQ(window.window_base(), 32);
}

TEST_F(UdpReassembly, EverySingleLossInAGroupIsRepaired) {
    for (const size_t length : {size_t{1}, size_t{100}, size_t{21601}, size_t{43201}}) {
        const bytes message = random_bytes(length, uint32_t(length));
        // Each message starts at the current base, so the window expects its first group.
        uint16_t sequence = window.window_base();
        const std::vector<bytes> datagrams = make(message, sequence);
        for (size_t lost = 0; lost < datagrams.size(); ++lost) {
            for (size_t i = 0; i < datagrams.size(); ++i)
                if (i != lost) feed(window, datagrams[i]);
            ASSERT_EQ(reader.fresh(), std::vector<bytes>{message}) << length << " lost " << lost;
            // Rewinding to the message's first group lets the same datagrams be fed again with the
            // next datagram left out.
            window.reset(udp_group_base(udp_packet_header::read(datagrams[0].data()).sequence));
        }
    }
    // Only lost data packets count as recovered; a lost parity packet needs no rebuild. That gives
    // 15 for each of the one-group lengths (1 and 100), 2 × 15 for 21601 and 3 × 15 for 43201.
    EXPECT_EQ(statistics.packets_recovered.load(), 1u * 15 + 15 + 30 + 45);
    EXPECT_EQ(statistics.messages_failed.load(), 0u);
    EXPECT_EQ(window.held_packets(), 0u);
}

TEST_F(UdpReassembly, TwoLossesInAGroupDropTheMessageWithAReport) {
    zav::testing::message_capture capture;
    const bytes first = random_bytes(21601, 3);
    const bytes second = random_bytes(5000, 4);
    uint16_t sequence = 0;
    std::vector<bytes> datagrams = make(first, sequence);
    datagrams.erase(datagrams.begin() + 20);  // group 1, slots 4 and 9
    datagrams.erase(datagrams.begin() + 24);
    feed_all(datagrams);
    // Group 1 holds only 14 of its 16 datagrams, which is one too few to rebuild, so nothing is
    // delivered yet.
    EXPECT_TRUE(reader.fresh().empty());
    feed_all(make(second, sequence));
    EXPECT_EQ(reader.fresh(), std::vector<bytes>{second});
    // The failed message is reported only when the next message completes, and a single event
    // covers it.
    EXPECT_EQ(events(udp_event::likely_packet_drop), 1u);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"[zav:udp] Likely packet drop.\n"});
    EXPECT_EQ(window.held_packets(), 0u);
}

TEST_F(UdpReassembly, WindowEdges) {
    struct edge_case {
        uint32_t offset;  // sequence - window base, modulo 65536
        int32_t step;     // the second packet's distance from the first
        udp_event event;
        uint32_t events;  // of that kind after the two packets
        uint16_t base_after;
        uint32_t held;
    };
    const uint16_t base = 0x1000;
    // The window spans 8192 sequences. At offset 8192 the packet's group ends 16 past the window,
    // so the base moves one group. At offset 8275 the packet's group starts at 8272 and ends at
    // 8288, so the base moves 8288 − 8192 = 96 = 6 groups. At 16382 the base moves a full 512
    // groups, while at 16384 the window resyncs onto the packet's group instead.
    const edge_case cases[] = {
        {65536 - 128, 1, udp_event::resync, 0, base, 0},                   // just behind: released silently
        {65536 - 130, 1, udp_event::resync, 1, (base - 130) & 0xFFF0, 2},  // 130, 129 behind: resync
        {8190, 1, udp_event::forward_shift, 0, base, 2},
        {8192, 1, udp_event::forward_shift, 1, base + 16, 2},
        {8192 + 16 * 5 + 3, 1, udp_event::forward_shift, 1, base + 16 * 6, 2},
        {16382, 1, udp_event::forward_shift, 1, base + 16 * 512, 2},
        {16384, 1, udp_event::resync, 1, (base + 16384) & 0xFFF0, 2},
    };
    for (const edge_case& c : cases) {
        SCOPED_TRACE(c.offset);
        // A fresh window and statistics for each case keep the event counts at zero; only the sink
        // is shared.
        udp_receive_statistics fresh;
        udp_reassembly_window w(sink, fresh);
        w.reset(base);
        for (uint32_t i = 0; i < 2; ++i) {
            // Zero-filled datagram whose header names a data packet at the chosen sequence, enough
            // to be placed and held.
            bytes datagram(20, 0);
            udp_packet_header{static_cast<uint16_t>(base + c.offset + int32_t(i) * c.step), 0, stream}.write(
                datagram.data());
            feed(w, datagram);
        }
        EXPECT_EQ(fresh.event(c.event), c.events);
        EXPECT_EQ(w.window_base(), c.base_after);
        EXPECT_EQ(w.held_packets(), c.held);
        // Packets released as behind the window are counted there instead of being held.
        EXPECT_EQ(fresh.behind_window.load(), c.held == 0 ? 2u : 0u);
    }
}

TEST_F(UdpReassembly, OneVeryLatePacketDoesNotWipeTheWindow) {
    // Half a message is in; one packet from long ago arrives (held back on a busy receive thread).
    uint16_t sequence = 0x4000;
    window.reset(0x4000);
    const bytes message = random_bytes(40000, 30);
    const std::vector<bytes> datagrams = make(message, sequence);
    // The first 20 datagrams are group 0 whole plus the first four packets of group 1.
    feed_all(std::vector<bytes>(datagrams.begin(), datagrams.begin() + 20));
    bytes stale(20, 0);
    // 0x2000 is 8192 sequences behind base 0x4000. As a single packet it is released rather than
    // taken as a resync.
    udp_packet_header{0x2000, 0, stream}.write(stale.data());
    feed(window, stale);
    feed_all(std::vector<bytes>(datagrams.begin() + 20, datagrams.end()));
    EXPECT_EQ(reader.fresh(), std::vector<bytes>{message});
    EXPECT_EQ(events(udp_event::resync), 0u);
    EXPECT_EQ(statistics.behind_window.load(), 2u);  // the stale one and the parity after delivery
    EXPECT_EQ(window.held_packets(), 0u);
}

TEST_F(UdpReassembly, ForwardShiftDropsOldGroupsOnly) {
    // A group stored at the window base is dropped by a shift of one group; one just after it stays.
    window.reset(0);
    bytes datagram(10, 0);
    for (uint16_t sequence : {uint16_t{0}, uint16_t{16}, uint16_t{8192}}) {
        udp_packet_header{sequence, 0, stream}.write(datagram.data());
        feed(window, datagram);
    }
    // The packet at 8192 shifted the base one group, dropping the packet at 0 and keeping those at
    // 16 and 8192.
    EXPECT_EQ(window.window_base(), 16);
    EXPECT_EQ(window.held_packets(), 2u);
}

TEST_F(UdpReassembly, LargestMessageFitsAndALongerOneNeverCompletes) {
    // 512 groups × 16 = 8192 sequences, which fills the whole window exactly.
    const bytes largest = random_bytes(512 * 21600, 5);
    uint16_t sequence = 0;
    feed_all(make(largest, sequence));
    const auto got = reader.fresh();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0] == largest);
    EXPECT_EQ(window.window_base(), 8192);

    const bytes too_long = random_bytes(512 * 21600 + 1, 6);
    // One byte more makes 513 groups. The forward shifts needed for the last group push out the
    // first group before the message completes.
    feed_all(make(too_long, sequence));
    EXPECT_TRUE(reader.fresh().empty());
    EXPECT_GT(events(udp_event::forward_shift), 0u);
    const bytes after = random_bytes(3000, 7);
    feed_all(make(after, sequence));
    EXPECT_EQ(reader.fresh(), std::vector<bytes>{after});
    EXPECT_EQ(window.held_packets(), 0u);
}

TEST_F(UdpReassembly, SequenceWrapInsideAMessage) {
    const bytes message = random_bytes(60000, 8);
    uint16_t sequence = 0xFFE0;
    window.reset(0xFFE0);
    feed_all(make(message, sequence));
    EXPECT_EQ(reader.fresh(), std::vector<bytes>{message});
    // Three groups from 0xFFE0 move the base 48 sequences: 0xFFE0 + 0x30 wraps to 0x0010.
    EXPECT_EQ(window.window_base(), 0x0010);
    EXPECT_EQ(events(udp_event::resync) + events(udp_event::likely_packet_drop), 0u);
}

TEST_F(UdpReassembly, SenderRestartResynchronises) {
    uint16_t sequence = 0x3000;
    window.reset(0x3000);
    feed_all(make(random_bytes(1000, 9), sequence));
    // The sender starts again from 0: far behind the window.
    sequence = 0;
    const bytes message = random_bytes(25000, 10);
    feed_all(make(message, sequence));
    const auto got = reader.fresh();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], message);
    EXPECT_EQ(events(udp_event::resync), 1u);
}

TEST_F(UdpReassembly, GroupsWhoseMessageBeganBeforeTheWindowWaitUntilALaterMessage) {
    uint16_t sequence = 0;
    std::vector<bytes> cut_off = make(random_bytes(50000, 11), sequence);  // three groups
    // Groups 1 and 2 are fed at a base of 16, while group 0, where the message begins, never
    // arrives.
    window.reset(16);
    feed_all(std::vector<bytes>(cut_off.begin() + 16, cut_off.end()));
    EXPECT_TRUE(reader.fresh().empty());
    // Both groups stay held, 2 × 16 packets, because their message can neither complete nor be
    // judged lost yet.
    EXPECT_EQ(window.held_packets(), 32u);
    const bytes next = random_bytes(700, 12);
    feed_all(make(next, sequence));
    EXPECT_EQ(reader.fresh(), std::vector<bytes>{next});
    EXPECT_EQ(events(udp_event::likely_packet_drop), 1u);
    EXPECT_EQ(window.held_packets(), 0u);
}

TEST_F(UdpReassembly, DamagedGroupsAreDroppedAsPacketErrors) {
    uint16_t sequence = 0;
    // A rebuild whose length would exceed the packet size.
    std::vector<bytes> datagrams = make(random_bytes(100, 13), sequence);
    bytes& parity = datagrams[15];
    zav_le::store32(parity.data() + parity.size() - 4, 100 + 1441);
    // Erasing after editing keeps index 15 on the parity datagram. Losing slot 3 forces the
    // rebuild through the altered parity.
    datagrams.erase(datagrams.begin() + 3);
    feed_all(datagrams);
    // Packet sizes that grow inside a group: slot 0 cut short.
    std::vector<bytes> grown = make(random_bytes(100, 14), sequence);
    // Only slot 0 shrinks, so later slots of the same group come out longer than slot 0.
    grown[0].resize(grown[0].size() - 2);
    feed_all(grown);
    EXPECT_TRUE(reader.fresh().empty());
    EXPECT_EQ(events(udp_event::packet_error), 2u);
    EXPECT_EQ(statistics.messages_failed.load(), 2u);
    // Slot 0 of a later group longer than slot 0 of the group before it.
    std::vector<bytes> two = make(random_bytes(21601, 15), sequence);
    two[0].resize(two[0].size() - 100);
    for (int slot = 1; slot < 15; ++slot) two[slot].resize(two[0].size());
    // Slots 1 to 14 were cut to slot 0's size, so group 0 is consistent within itself and the
    // error can only come from comparing it with group 1.
    two.erase(two.begin() + 15);  // no parity for group 0: it completes on its data
    feed_all(two);
    EXPECT_TRUE(reader.fresh().empty());
    EXPECT_EQ(events(udp_event::packet_error), 3u);
    // The window goes on.
    const bytes good = random_bytes(100, 16);
    feed_all(make(good, sequence));
    EXPECT_EQ(reader.fresh(), std::vector<bytes>{good});
}

TEST_F(UdpReassembly, RefusedMessageIsDroppedSilently) {
    uint16_t sequence = 0;
    // The sink's refusal counts the message as refused and reports no event.
    sink.refuse = true;
    feed_all(make(random_bytes(8, 17), sequence));
    EXPECT_EQ(statistics.messages_refused.load(), 1u);
    sink.refuse = false;
    const bytes next = random_bytes(40, 18);
    feed_all(make(next, sequence));
    EXPECT_EQ(reader.fresh(), std::vector<bytes>{next});
    // Every event counter stays at zero: the refusal and the following delivery raised none.
    for (size_t e = 0; e < udp_event_count; ++e) EXPECT_EQ(statistics.events[e].load(), 0u);
}

TEST_F(UdpReassembly, RandomSingleLossesAndReorderingLoseNothing) {
    std::mt19937 random(19);
    uint16_t sequence = 0xF000;
    window.reset(sequence);
    std::vector<bytes> sent;
    std::vector<bytes> stream_datagrams;
    for (int m = 0; m < 40; ++m) {
        sent.push_back(random_bytes(1 + random() % 120000, 100 + m));
        std::vector<bytes> datagrams = make(sent.back(), sequence);
        // Lose at most one packet per group, at a random position.
        for (size_t group = datagrams.size() / 16; group-- > 0;)
            if (random() % 4 != 0) datagrams.erase(datagrams.begin() + group * 16 + random() % 16);
        stream_datagrams.insert(stream_datagrams.end(), datagrams.begin(), datagrams.end());
    }
    // Local reordering: swap neighbours within a few packets.
    for (size_t i = 0; i + 5 < stream_datagrams.size(); ++i)
        std::swap(stream_datagrams[i], stream_datagrams[i + random() % 5]);
    feed_all(stream_datagrams);
    EXPECT_EQ(reader.fresh(), sent);
    EXPECT_EQ(events(udp_event::likely_packet_drop) + events(udp_event::packet_error), 0u);
}

TEST_F(UdpReassembly, RestartAfterAPauseLeadsBySevenGroups) {
    window.restart(0x1234);
    // The group of 0x1234 starts at 0x1230, and seven groups earlier is 0x1230 − 0x70 = 0x11C0.
    EXPECT_EQ(window.window_base(), 0x11C0);
    // A message right at the packet's group: nothing was lost in the empty lead.
    uint16_t sequence = 0x1230;
    const bytes first = random_bytes(100, 20);
    feed_all(make(first, sequence));
    EXPECT_EQ(reader.fresh(), std::vector<bytes>{first});
    EXPECT_EQ(events(udp_event::likely_packet_drop), 0u);

    // A late packet that lands in the lead belongs to a message that is lost: that is reported.
    window.restart(0x2234);
    bytes late(20, 0);
    // 0x2205 lies in the group at 0x2200, inside the lead before 0x2230. That held packet of an
    // incomplete message is what gets reported as a drop.
    udp_packet_header{0x2205, 0, stream}.write(late.data());
    feed(window, late);
    sequence = 0x2230;
    const bytes second = random_bytes(100, 21);
    feed_all(make(second, sequence));
    EXPECT_EQ(reader.fresh(), std::vector<bytes>{second});
    EXPECT_EQ(events(udp_event::likely_packet_drop), 1u);
}

}  // namespace udp_reassembly_test

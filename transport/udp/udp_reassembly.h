// The reassembly window of a UDP receiver: 512 packet groups placed by sequence number.
//
// A group is complete with 15 of its 16 packets (15 data, or 14 data and the parity packet). The
// window follows a message from the group that starts it to the group that ends it, rebuilds the one
// lost packet of each group from parity, checks that packet sizes never grow along the message, and
// writes the message into the packet sink. It copes with loss, duplicates, reordering, a sender that
// restarts its sequence and long gaps; whatever it cannot complete it drops. One thread only.
//
// The window jumps to a new position (a resync) only when two packets agree on it: one packet that
// arrives very late, held back on a busy receive thread, must not wipe the groups still being
// assembled.
#pragma once

#include <array>
#include <cstdint>

#include "transport/packet_sink.h"
#include "transport/udp/udp_packet.h"
#include "transport/udp/udp_statistics.h"

namespace ZAV_multicast {

class udp_reassembly_window {
public:
    using sink_type = buffer_destination_t;
    static constexpr uint32_t group_count = 512;
    static constexpr uint32_t unset = 0xFFFFFFFF;

    udp_reassembly_window(sink_type& sink, udp_receive_statistics& statistics);
    // Releases every packet held.
    ~udp_reassembly_window();
    udp_reassembly_window(const udp_reassembly_window&) = delete;
    udp_reassembly_window& operator=(const udp_reassembly_window&) = delete;

    // Takes a data or parity packet (type 0-3, sizes checked by udp_check_datagram), places it and
    // delivers any message it completes. The window owns the packet from here on.
    void reassemble(udp_packet* packet);
    // Drops the oldest groups and moves the window on by that many groups.
    void advance(uint32_t groups);
    // Drops every group; the window begins at base (taken modulo 65536).
    void reset(uint32_t base);
    // After a pause in the stream: drops every group and begins seven groups before the packet that
    // ended the pause, so late packets of the groups just before it still find their place. Those lead
    // groups, while they stay empty, are not reported as a drop when the next message completes.
    void restart(uint16_t first_sequence);

    uint16_t window_base() const { return static_cast<uint16_t>(base_); }
    // Packets currently held, for tests.
    uint32_t held_packets() const;

private:
    struct group_entry {
        uint32_t message_start = unset;
        uint32_t packet_count = 0;
        udp_packet* slots[udp_group_sequences] = {};
    };

    group_entry& entry_of(uint32_t sequence) { return groups_[(sequence >> 4) & (group_count - 1)]; }
    void clear(group_entry& entry);
    // Facts of a group holding at least 15 packets.
    static uint32_t base_of(const group_entry& entry);
    static bool starts_message(const group_entry& entry);
    static bool ends_message(const group_entry& entry);
    // Whether the groups before window offset `end` hold nothing but never-filled lead groups.
    bool only_empty_lead(uint32_t end) const;
    // Rebuilds a missing data packet from parity; false when the group is damaged.
    bool recover_group(group_entry& entry, uint32_t group_base);
    // Checks groups first .. last (window offsets) and sums the message's bytes; false drops it.
    bool check_message(uint32_t first, uint32_t end, uint64_t& total);
    void deliver(uint32_t first, uint32_t end, uint64_t total);

    std::array<group_entry, group_count> groups_{};
    uint32_t base_ = 0;
    uint32_t lead_groups_ = 0;
    // A packet far from the window, held until a second one confirms that the stream really moved
    // there (a restarted sender) rather than one packet arriving very late.
    udp_packet* resync_candidate_ = nullptr;
    sink_type* sink_;
    udp_receive_statistics* statistics_;
};

}  // namespace ZAV_multicast

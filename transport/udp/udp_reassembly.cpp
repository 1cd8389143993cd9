/*
 * Places UDP data and parity packets into 512 group entries, indexed by sequence bits 4 to 12 so
 * that each entry holds one 16-sequence group, and delivers whole messages to the sink.
 * reassemble() is the single entry point. It measures a packet's distance from base_, may slide
 * the window or resync it through a held candidate packet, and stores the packet. When a group
 * completes, it walks forward through the message's groups. check_message() then rebuilds one lost
 * packet per group from parity and checks sizes, deliver() streams the payloads, and advance()
 * frees the consumed groups.
 */
#include "transport/udp/udp_reassembly.h"

namespace ZAV_multicast {

namespace {

// Sequence numbers are 16 bits wide, so every distance and base is taken modulo 65536.
constexpr uint32_t sequence_mask = 0xFFFF;
// ends_message reads the end flag from this slot.
constexpr uint32_t last_data_slot = udp_group_data_packets - 1;

}  // namespace

udp_reassembly_window::udp_reassembly_window(sink_type& sink, udp_receive_statistics& statistics)
    : sink_(&sink), statistics_(&statistics) {}

udp_reassembly_window::~udp_reassembly_window() {
    // clear() releases only what the entries hold; the resync candidate sits in no entry and is
    // released separately.
    for (group_entry& entry : groups_) clear(entry);
    udp_packet_release(resync_candidate_);
}

void udp_reassembly_window::clear(group_entry& entry) {
    // An entry whose count is zero has no packets to release, so the slot walk is skipped.
    // message_start is reset in every case, so a reused entry never inherits an older group's
    // chain.
    if (entry.packet_count != 0) {
        for (udp_packet*& packet : entry.slots) {
            udp_packet_release(packet);
            packet = nullptr;
        }
    }
    entry.packet_count = 0;
    entry.message_start = unset;
}

uint32_t udp_reassembly_window::held_packets() const {
    uint32_t held = 0;
    // The resync candidate is not counted, since it sits in no entry.
    for (const group_entry& entry : groups_) held += entry.packet_count;
    return held;
}

void udp_reassembly_window::advance(uint32_t groups) {
    // Any real move ends the lead period set by restart(), so only_empty_lead stops excusing those
    // groups.
    if (groups != 0) lead_groups_ = 0;
    // A jump of 512 groups or more wipes each entry once. Example: advance(3) with base_ 0x0010
    // clears the entries of 0x0010, 0x0020 and 0x0030 and leaves base_ at 0x0040.
    const uint32_t cleared = groups < group_count ? groups : group_count;
    for (uint32_t i = 0; i < cleared; ++i) clear(entry_of(base_ + 16 * i));
    base_ = (base_ + 16 * groups) & sequence_mask;
}

void udp_reassembly_window::reset(uint32_t base) {
    for (group_entry& entry : groups_) clear(entry);
    udp_packet_release(resync_candidate_);
    resync_candidate_ = nullptr;
    base_ = base & sequence_mask;
    lead_groups_ = 0;
}

void udp_reassembly_window::restart(uint16_t first_sequence) {
    constexpr uint32_t lead = 7;
    // The subtraction may wrap below zero, and reset masks it. A first sequence of 0x0005 has
    // group base 0, so the window begins at 0xFF90, seven groups earlier.
    reset(udp_group_base(first_sequence) - 16 * lead);
    // Set after reset(), which zeroes it.
    lead_groups_ = lead;
}

bool udp_reassembly_window::only_empty_lead(uint32_t end) const {
    // Offsets past the lead groups are real groups, and their emptiness means loss.
    if (end > lead_groups_) return false;
    for (uint32_t i = 0; i < end; ++i)
        if (groups_[((base_ >> 4) + i) & (group_count - 1)].packet_count != 0) return false;
    return true;
}

uint32_t udp_reassembly_window::base_of(const group_entry& entry) {
    // A complete group lacks at most one slot, so slot 0 or slot 1 holds a packet. The base tells
    // whether the entry holds this group or one 8192 sequences away that maps to the same entry.
    const udp_packet* packet = entry.slots[0] != nullptr ? entry.slots[0] : entry.slots[1];
    return udp_group_base(packet->sequence());
}

bool udp_reassembly_window::starts_message(const group_entry& entry) {
    // When the first data packet is the lost one, the parity packet's type supplies the start
    // flag.
    const udp_packet* packet = entry.slots[0] != nullptr ? entry.slots[0] : entry.slots[udp_parity_slot];
    return (packet->type() & udp_type_first) != 0;
}

bool udp_reassembly_window::ends_message(const group_entry& entry) {
    // The same fallback applies to the end flag when the last data packet is lost.
    const udp_packet* packet =
        entry.slots[last_data_slot] != nullptr ? entry.slots[last_data_slot] : entry.slots[udp_parity_slot];
    return (packet->type() & udp_type_last) != 0;
}

void udp_reassembly_window::reassemble(udp_packet* packet) {
    const uint32_t q = packet->sequence();
    // b is the packet's distance ahead of the base, modulo 65536. A packet 3 sequences behind
    // base_ 0x0100 gives 65533.
    uint32_t b = (q - base_) & sequence_mask;
    // 65408 is 65536 - 128, so the last eight groups behind the base count as late rather than as
    // a jump.
    if (b >= 65408) {
        // Just behind the window: a late packet of a group already handled.
        count(statistics_->behind_window);
        udp_packet_release(packet);
        return;
    }
    // Two window lengths or more ahead, or more than eight groups behind, the packet does not fit
    // the current position.
    if (b >= 16384) {
        udp_packet* candidate = resync_candidate_;
        // The new packet confirms the candidate only when it lies less than 8192 sequences ahead
        // of it, modulo 65536.
        if (candidate == nullptr || ((q - candidate->sequence()) & sequence_mask) >= 8192) {
            // The first packet over there (or one unrelated to the last): wait for a second.
            if (candidate != nullptr) count(statistics_->behind_window);
            udp_packet_release(candidate);
            resync_candidate_ = packet;
            return;
        }
        resync_candidate_ = nullptr;
        report_udp_event(*statistics_, udp_event::resync);
        // Starting at the candidate's group puts both packets in reach. The second may still land
        // past the last group and slide the window forward.
        reset(udp_group_base(candidate->sequence()));
        reassemble(candidate);  // one packet completes nothing: the window stays at its group
        reassemble(packet);     // now within reach of the window
        return;
    }
    // Between one and two window lengths ahead, the window slides just far enough to make the
    // packet's group its last. Example: b = 8200 gives 512 - 511 = 1 group, after which b is 8184,
    // in group 511.
    if (b >= 8192) {
        report_udp_event(*statistics_, udp_event::forward_shift);
        advance((b >> 4) - (group_count - 1));
    }

    if (resync_candidate_ != nullptr) {
        // The stream goes on where the window is: the held packet was merely late.
        count(statistics_->behind_window);
        udp_packet_release(resync_candidate_);
        resync_candidate_ = nullptr;
    }

    group_entry& entry = entry_of(q);
    const uint32_t slot = udp_slot_of(static_cast<uint16_t>(q));
    if (entry.slots[slot] != nullptr) {
        count(statistics_->duplicates);
        udp_packet_release(packet);
        return;
    }
    entry.slots[slot] = packet;
    // Only the packet that brings the count to exactly the data packet count starts the walk. A
    // further packet of a complete group only raises the count.
    if (++entry.packet_count != udp_group_data_packets) return;

    // The group has just become complete: find the start of its message.
    uint32_t off = udp_group_base(static_cast<uint16_t>(q));
    uint32_t start = 0;
    if (starts_message(entry)) {
        entry.message_start = off;
        start = off;
    } else {
        if (base_ == off) return;  // its message began before the window
        // For off 0 the subtraction wraps, and entry_of's mask still picks the entry of group
        // 0xFFF0.
        start = entry_of(off - 16).message_start;
        entry.message_start = start;
        if (start == unset) return;  // an earlier group of the message is not complete yet
    }

    // Follow the message through groups that completed earlier and wait for their predecessors.
    while (!ends_message(entry_of(off))) {
        off = (off + 16) & sequence_mask;
        group_entry& next = entry_of(off);
        // The next group joins the message only when it is complete, really is the group at off
        // rather than one aliased 8192 sequences away, and has no start yet.
        if (next.packet_count >= udp_group_data_packets && base_of(next) == off && next.message_start == unset) {
            next.message_start = start;
            continue;
        }
        return;  // a later group is still incomplete; it carries on from here when it completes
    }

    // first and end are window offsets in groups; a start behind base_ wraps to a large first.
    // Example: base_ 0x0100, start 0x0120 and off 0x0140 give first 2 and end 5.
    const uint32_t first = ((start - base_) >> 4) & 0xFFF;
    const uint32_t end = (((off - base_) & sequence_mask) >> 4) + 1;
    // Groups before the message that are still in the window never completed; empty lead groups
    // after restart() are excused.
    if (first != 0 && !only_empty_lead(first)) report_udp_event(*statistics_, udp_event::likely_packet_drop);
    // With no deliverable span, the window still moves past the message's end.
    if (end <= first || first > group_count - 1) {
        advance(end);
        return;
    }
    uint64_t total = 0;
    if (!check_message(first, end, total)) {
        report_udp_event(*statistics_, udp_event::packet_error);
        count(statistics_->messages_failed);
        advance(end);
        return;
    }
    deliver(first, end, total);
    // advance(end) frees the delivered groups and any incomplete ones before them; in the example,
    // base_ becomes 0x0150.
    advance(end);
}

bool udp_reassembly_window::recover_group(group_entry& entry, uint32_t group_base) {
    // udp_group_sequences stands for no empty data slot. A complete group has at most one empty
    // slot, so the loop finds it.
    uint32_t missing = udp_group_sequences;
    for (uint32_t slot = 0; slot < udp_group_data_packets; ++slot)
        if (entry.slots[slot] == nullptr) missing = slot;
    udp_packet* parity = entry.slots[udp_parity_slot];
    // With nothing missing there is nothing to rebuild. A gap without parity is left for
    // check_message to reject at its null slot.
    if (missing == udp_group_sequences || parity == nullptr) return true;

    udp_present_packet present[udp_group_data_packets];
    uint32_t present_count = 0;
    for (uint32_t slot = 0; slot < udp_group_data_packets; ++slot) {
        if (const udp_packet* packet = entry.slots[slot]) present[present_count++] = {packet->bytes, packet->length};
    }
    const int32_t length = udp_recover_packet(parity->bytes, parity->length, present, present_count,
                                              static_cast<uint16_t>(group_base), missing);
    if (length < 0) return false;
    // The parity record itself becomes the rebuilt data packet, with the returned length.
    parity->length = static_cast<uint32_t>(length);
    // Moving the record keeps one owner per packet, so clear() releases it once.
    entry.slots[missing] = parity;
    entry.slots[udp_parity_slot] = nullptr;
    count(statistics_->packets_recovered);
    return true;
}

bool udp_reassembly_window::check_message(uint32_t first, uint32_t end, uint64_t& total) {
    // Each group's first packet may be no longer than the previous group's first; UINT32_MAX
    // leaves the first group unbounded. Within a group, each packet is no longer than the one
    // before it.
    uint32_t previous_first_slot = UINT32_MAX;
    for (uint32_t i = first; i < end; ++i) {
        const uint32_t group_base = (base_ + 16 * i) & sequence_mask;
        group_entry& entry = entry_of(group_base);
        if (!recover_group(entry, group_base)) return false;
        uint32_t previous = previous_first_slot;
        for (uint32_t slot = 0; slot < udp_group_data_packets; ++slot) {
            const udp_packet* packet = entry.slots[slot];
            if (packet == nullptr) return false;  // cannot happen for a complete group; keeps the walk safe
            if (packet->length > previous) return false;
            previous = packet->length;
            if (slot == 0) previous_first_slot = packet->length;
            // The 64-bit sum cannot overflow over 512 groups of 32-bit lengths.
            total += packet->length;
        }
    }
    return true;
}

void udp_reassembly_window::deliver(uint32_t first, uint32_t end, uint64_t total) {
    // A refused message gets no writes and no commit.
    if (!sink_->begin_message(total)) {
        count(statistics_->messages_refused);
        return;
    }
    for (uint32_t i = first; i < end; ++i) {
        const group_entry& entry = entry_of(base_ + 16 * i);
        for (uint32_t slot = 0; slot < udp_group_data_packets; ++slot) {
            const udp_packet* packet = entry.slots[slot];
            const uint8_t* data = packet->payload();
            uint64_t left = packet->length;
            while (left != 0) {
                // write may take only part of the payload; the loop offers the rest.
                const uint64_t taken = sink_->write(data, left);
                if (taken == 0 || taken > left) {
                    // A sink that takes nothing would stall the decoder: give the message up.
                    count(statistics_->messages_failed);
                    return;
                }
                data += taken;
                left -= taken;
            }
        }
    }
    // Reached only when every byte was taken; a failed write returns without committing.
    sink_->commit();
    count(statistics_->messages_delivered);
}

}  // namespace ZAV_multicast

/*
 * Builds send messages from the caller's pieces without copying payload bytes. Data slices point
 * into the pieces, and only parity is computed into each group record. One cursor runs over all
 * groups, and a parity sink folds each slot's bytes into its group's parity buffer. For a variant
 * of unchanged total, differing_prefix bounds the recomputation, and the remaining parity bytes
 * point into the reference message, which the new message keeps alive through parity_owner.
 */
#include "transport/udp/udp_packetizer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "foundation/packet_header.h"
#include "foundation/pool_allocator.h"
#include "foundation/stream_scrambling.h"

namespace ZAV_multicast::details {

namespace memory = Processing::ZAV::Plugins::Lib::memory;

buffer_pool& udp_group_pool() {
    static buffer_pool* const pool = buffer_pool_process_wide();
    return *pool;
}

buffer_pool& udp_message_pool() { return memory::type_pool<send_message_t>(); }

send_message_t::~send_message_t() {
    // For each group, next is read first, then the spill copies are released, then the group is
    // destroyed in place and its block returned.
    packet_group* group = first_group;
    while (group != nullptr) {
        packet_group* next = group->next;
        for (uint8_t* copy : group->spill) buffer_pool_release(nullptr, copy);
        group->~packet_group();
        buffer_pool_release(&udp_group_pool(), group);
        group = next;
    }
}

namespace {

// Walks the variant's pieces while the slots take their bytes.
struct piece_cursor {
    const std::vector<packet_piece>& parts;
    size_t index = 0;
    uint64_t offset = 0;

    // Up to n bytes of the current piece; moves on.
    packet_piece take(uint64_t n) {
        const packet_piece& piece = parts[index];
        // The result can be shorter than n when the current piece ends first, so callers loop
        // until they have what they asked for.
        const uint64_t count = std::min(piece.length - offset, n);
        const packet_piece taken{piece.data + offset, count};
        offset += count;
        if (offset == piece.length) {
            ++index;
            offset = 0;
        }
        return taken;
    }
};

// The first `computed` parity bytes of a group: slot 0 is copied, the other slots XORed in.
struct parity_sink {
    uint8_t* buffer;
    uint64_t computed;

    void add(const uint8_t* bytes, uint64_t count, uint64_t at, bool first_slot) const {
        // Only offsets below computed are kept. Slot 0 always spans the full packet size p (p ≤
        // n), so its copy sets every kept byte, and the later, shorter slots XOR in as if
        // zero-padded.
        if (at >= computed) return;
        const uint64_t n = std::min(count, computed - at);
        if (first_slot)
            std::memcpy(buffer + at, bytes, n);
        else
            memxor(buffer + at, bytes, n);
    }
};

// Fills one data slice with `length` bytes from the cursor. False when a spill copy cannot get memory.
bool fill_slot(packet_group& group, uint32_t slot, uint64_t length, piece_cursor& cursor, const parity_sink& parity) {
    packet_slice& slice = group.slots[slot];
    slice.length = length;
    uint64_t done = 0;
    while (done < length) {
        const uint64_t wanted = length - done;
        // When 7 of the 8 places are used and the current piece cannot finish the slot, the rest
        // goes into one copy so the slot still fits the slice. The copy has room because wanted ≤
        // p ≤ 1440.
        if (slice.piece_count == slice_piece_capacity - 1 &&
            cursor.parts[cursor.index].length - cursor.offset < wanted) {
            // The last piece of the slice: copy what the slot still lacks so nothing is lost.
            auto* copy = static_cast<uint8_t*>(buffer_pool_allocate(nullptr, udp_max_payload_bytes, 16));
            if (copy == nullptr) return false;
            group.spill[slot] = copy;
            uint64_t copied = 0;
            while (copied < wanted) {
                const packet_piece piece = cursor.take(wanted - copied);
                std::memcpy(copy + copied, piece.data, piece.length);
                copied += piece.length;
            }
            slice.pieces[slice.piece_count++] = {copy, wanted};
            parity.add(copy, wanted, done, slot == 0);
            return true;
        }
        const packet_piece piece = cursor.take(wanted);
        slice.pieces[slice.piece_count++] = piece;
        parity.add(piece.data, piece.length, done, slot == 0);
        done += piece.length;
    }
    return true;
}

// Cuts one variant of `length` bytes. Parity is computed for the first bytes of each group's packets
// that the differing `prefix` can reach; the rest comes from the reference message's groups.
std::shared_ptr<send_message_t> cut(const std::vector<packet_piece>& parts, uint64_t length, uint64_t prefix,
                                    const std::shared_ptr<const send_message_t>& reference) {
    std::shared_ptr<send_message_t> message;
    try {
        message = memory::make_pooled<send_message_t>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    const udp_cut layout = udp_cut_message(length);
    message->length = length;
    message->wire_bytes = length;
    message->group_count = layout.group_count;
    message->parity_reference = reference.get();
    message->parity_owner = reference;

    const packet_group* reference_group = reference ? reference->first_group : nullptr;
    packet_group** link = &message->first_group;
    piece_cursor cursor{parts};
    for (uint64_t g = 0; g < layout.group_count; ++g) {
        void* block = buffer_pool_allocate(&udp_group_pool(), sizeof(packet_group), alignof(packet_group));
        if (block == nullptr) return nullptr;  // the message gives back the groups linked so far
        auto* group = new (block) packet_group();
        *link = group;
        link = &group->next;

        const uint64_t n = udp_group_byte_count(layout, length, g);
        const uint32_t p = udp_packet_size(n);
        group->group_bytes = n;
        // Each group adds one parity payload of p bytes: 30,000 bytes in two groups with p = 1000
        // give 32,000.
        message->wire_bytes += p;
        // prefix counts the message bytes still to reach. A prefix of 100 with p = 1000 recomputes
        // offsets 0 to 99 and leaves 0 for later groups. A prefix of 5000 covers every offset, so
        // all 1000 are recomputed.
        const uint64_t computed = std::min<uint64_t>(p, prefix);
        prefix -= std::min(prefix, n);

        const parity_sink parity{group->parity_buffer, computed};
        for (uint32_t slot = 0; slot < udp_group_data_packets; ++slot)
            if (!fill_slot(*group, slot, udp_slot_length(n, p, slot), cursor, parity)) return nullptr;

        packet_slice& slice = group->parity;
        slice.length = p;
        // A full cut passes prefix equal to total, so the remaining prefix never falls below the
        // group's n and computed equals p. Only cuts with a reference reach the other two
        // branches.
        if (computed == p) {
            slice.piece_count = 1;
            slice.pieces[0] = {group->parity_buffer, p};
        } else if (computed == 0) {
            slice.piece_count = 1;
            // An equal total gives the reference the same groups and packet sizes, and the
            // reference was cut in full, so its parity is one piece of p bytes.
            slice.pieces[0] = reference_group->parity.pieces[0];
        } else {
            const packet_piece shared = reference_group->parity.pieces[0];
            slice.piece_count = 2;
            slice.pieces[0] = {group->parity_buffer, computed};
            // The head comes from this group's own recomputed bytes and the tail from the
            // reference's parity.
            slice.pieces[1] = {shared.data + computed, shared.length - computed};
        }
        if (reference_group != nullptr) reference_group = reference_group->next;
    }
    return message;
}

uint64_t total_of(const std::vector<packet_piece>& pieces) {
    uint64_t total = 0;
    for (const packet_piece& piece : pieces) total += piece.length;
    return total;
}

}  // namespace

uint64_t differing_prefix(const std::vector<packet_piece>& a, const std::vector<packet_piece>& b) {
    size_t ia = 0;
    size_t ib = 0;
    uint64_t oa = 0;
    uint64_t ob = 0;
    uint64_t position = 0;
    uint64_t prefix = 0;
    while (ia < a.size() && ib < b.size()) {
        const uint64_t span = std::min(a[ia].length - oa, b[ib].length - ob);
        // Pieces are contiguous, so equal start pointers mean the whole span matches. A differing
        // span moves the prefix to its end: a = X(100) and b = X(40), Y(60) give spans 40 and 60,
        // and the second one differs, so the result is 100.
        if (a[ia].data + oa != b[ib].data + ob) prefix = position + span;
        position += span;
        oa += span;
        ob += span;
        if (oa == a[ia].length) {
            ++ia;
            oa = 0;
        }
        if (ob == b[ib].length) {
            ++ib;
            ob = 0;
        }
    }
    return prefix;
}

packetize::packetize() {
    udp_group_pool().add_user();
    udp_message_pool().add_user();
}

packetize::~packetize() {
    // Results are dropped first, so messages held only here return their records before this
    // object stops using the pools.
    results_.clear();
    udp_group_pool().remove_user();
    udp_message_pool().remove_user();
}

const packetize::result_list& packetize::operator()(const piece_function& pieces) {
    results_.clear();
    std::shared_ptr<const send_message_t> reference;
    uint64_t previous_total = 0;
    for (size_t variant = 0;; ++variant) {
        parts_.clear();
        uint64_t total = 0;
        for (size_t j = 0;; ++j) {
            const auto [data, length] = pieces(variant, j);
            // A null pointer or a zero length ends the variant, and pieces after it are never
            // asked for.
            if (data == nullptr || length == 0) break;
            parts_.push_back({static_cast<const uint8_t*>(data), length});
            total += length;
        }
        if (total == 0) break;

        std::shared_ptr<send_message_t> message;
        if (total > max_stream_message_bytes) {
            // Too large for any receiver; the entry stays null.
        } else if (reference && total == previous_total) {
            message = cut(parts_, total, differing_prefix(parts_, reference_parts_), reference);
        } else {
            message = cut(parts_, total, total, nullptr);
            // A failed full cut makes reference null, so the next variant is cut in full.
            reference = message;
            // Keeps this variant's pieces for later comparisons without copying them, and parts_
            // is cleared at the next variant anyway.
            std::swap(parts_, reference_parts_);
        }
        results_.push_back(std::move(message));
        previous_total = total;
    }
    return results_;
}

std::shared_ptr<send_message_t> packetize::cut_pieces(const std::vector<packet_piece>& pieces) {
    const uint64_t total = total_of(pieces);
    if (total == 0 || total > max_stream_message_bytes) return nullptr;
    std::vector<packet_piece> parts;
    for (const packet_piece& piece : pieces)
        if (piece.length != 0) parts.push_back(piece);
    return cut(parts, total, total, nullptr);
}

}  // namespace ZAV_multicast::details

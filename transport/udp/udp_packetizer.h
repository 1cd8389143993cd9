// Cutting messages into UDP packet groups without copying their bytes.
//
// Every data packet of a packetized message is a short list of pointers into the caller's memory; only
// the parity payloads are computed, into the group records. One call cuts several variants of a
// message (one stream message prepared for several connections). A variant of the same length as the
// one before reuses the parity of the last variant cut in full and recomputes only the in-packet
// offsets its differing prefix can touch; which bytes differ is judged by pointer, not by content.
//
// Messages are shared objects from a recycling pool; group records come from a second pool. The
// caller's pieces must stay valid and unchanged until every message built from them is released.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "foundation/buffer_pool.h"
#include "transport/udp/udp_datagram.h"

namespace ZAV_multicast::details {

struct packet_piece {
    const uint8_t* data = nullptr;
    uint64_t length = 0;
};

inline constexpr uint32_t slice_piece_capacity = 8;

struct packet_slice {
    uint32_t piece_count = 0;
    packet_piece pieces[slice_piece_capacity];
    uint64_t length = 0;
};

struct packet_group {
    packet_slice slots[udp_group_data_packets];
    packet_slice parity;
    uint64_t group_bytes = 0;
    uint8_t parity_buffer[udp_max_payload_bytes];
    packet_group* next = nullptr;
    // Copies of the tail of a slot whose bytes are spread over more pieces than a slice holds (rare:
    // callers hand over large pieces); freed with the group.
    uint8_t* spill[udp_group_data_packets] = {};

    packet_group() {}
};

struct send_message_t {
    uint64_t length = 0;
    // length plus one parity payload per group: the payload bytes on the wire with parity.
    uint64_t wire_bytes = 0;
    uint64_t group_count = 0;
    packet_group* first_group = nullptr;
    const send_message_t* parity_reference = nullptr;
    std::shared_ptr<const send_message_t> parity_owner;

    send_message_t() = default;
    send_message_t(const send_message_t&) = delete;
    send_message_t& operator=(const send_message_t&) = delete;
    // Gives the group records back to their pool.
    ~send_message_t();
};

// The process-wide pools of group records and message objects.
buffer_pool& udp_group_pool();
buffer_pool& udp_message_pool();

class packetize {
public:
    using send_message_t = details::send_message_t;
    // (variant i, piece j) -> (pointer, length) of piece j of variant i; null or 0 ends the variant.
    using piece_function = std::function<std::pair<const void*, uint64_t>(size_t variant, size_t piece)>;
    // Non-const, so a result can be kept in a queued item's type-erased udp_message slot
    // (std::shared_ptr<void>) and cast back with std::static_pointer_cast<send_message_t>.
    using result_list = std::vector<std::shared_ptr<send_message_t>>;

    packetize();
    ~packetize();
    packetize(const packetize&) = delete;
    packetize& operator=(const packetize&) = delete;

    // Cuts variant 0, 1, 2, ... until a variant has no bytes; one message per variant, in order. A
    // variant above the largest stream message, or one that cannot get memory, gets a null entry so
    // the entries still line up with the variants. Valid until the next call.
    const result_list& operator()(const piece_function& pieces);

    // Cuts one message from a list of pieces (no reuse); null for an empty or oversized list.
    static std::shared_ptr<send_message_t> cut_pieces(const std::vector<packet_piece>& pieces);

private:
    std::vector<packet_piece> parts_;
    std::vector<packet_piece> reference_parts_;
    result_list results_;
};

// End offset of the last span in which the two piece lists (of equal total) point at different memory.
uint64_t differing_prefix(const std::vector<packet_piece>& a, const std::vector<packet_piece>& b);

}  // namespace ZAV_multicast::details

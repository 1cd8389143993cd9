// What distribution does to an item before a real transport sends it, and the receiving side's undoing
// of it, for sender tests that put items on real sockets: the item's transport from an offer, the UDP
// and QUIC packetizing of a stamped and prepared item, and the unscrambling of received wire bytes.
// Stamping and preparing stay with each test, since they choose the version and what is written.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "foundation/buffer_item.h"
#include "foundation/packet_buffer.h"
#include "foundation/stream_scrambling.h"
#include "tests/send/test_receiver.h"
#include "transport/quic/quic_sender.h"
#include "transport/udp/udp_sender.h"

namespace zav::testing {

inline uint32_t transport_of(offer kind) {
    using zav::reference::buffer_item;
    switch (kind) {
        case offer::tcp: return buffer_item::tcp;
        case offer::udp: return buffer_item::udp;
        case offer::quic: return buffer_item::quic;
        default: return buffer_item::control;
    }
}

// Cuts a prepared item into the UDP or QUIC message its transport sends; multi-TCP sends the parts as
// they are.
inline void packetize_for(zav::reference::buffer_item& item, offer kind) {
    const std::vector<packet_part> parts = packet_buffer::gather_parts(item);
    if (kind == offer::udp) {
        ZAV_multicast::send::packetize cut;
        const auto& cuts = cut([&](size_t variant, size_t piece) -> std::pair<const void*, uint64_t> {
            if (variant > 0 || piece >= parts.size()) return {nullptr, 0};
            return {parts[piece].data, parts[piece].size};
        });
        item.udp_message = cuts.at(0);
    } else if (kind == offer::quic) {
        std::vector<std::shared_ptr<ZAV_quic::send_type::send_message_t>> messages;
        ZAV_quic::send_type::packetize_type{}(messages, [&](size_t i, size_t j) -> std::pair<const uint8_t*, uint32_t> {
            if (i > 0 || j >= parts.size()) return {nullptr, 0};
            return {static_cast<const uint8_t*>(parts[j].data), parts[j].size};
        });
        item.quic_message = messages.at(0);
    }
}

// Splits whole received wire bytes into their first part and payload and unscrambles both; false when
// they are not one whole message or do not unscramble.
inline bool unscramble_wire(const std::vector<uint8_t>& wire, std::vector<uint8_t>& first,
                            std::vector<uint8_t>& payload) {
    if (wire.size() < packet_header_size) return false;
    const packet_header h = packet_header::read(wire.data());
    if (wire.size() != h.message_bytes()) return false;
    first.assign(wire.begin() + packet_header_size, wire.begin() + packet_header_size + h.first_part_size);
    payload.assign(wire.begin() + packet_header_size + h.first_part_size, wire.end());
    return packet_header_unscramble_parts(wire.data(), first, payload);
}

}  // namespace zav::testing

// Shared pieces of the UDP tests: datagrams of a packetized message as plain byte strings, reading
// what a test sink received, and feeding datagrams into a reassembly window.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "tests/support/packet_sinks.h"
#include "transport/udp/udp_group_writer.h"
#include "transport/udp/udp_packetizer.h"
#include "transport/udp/udp_reassembly.h"

namespace zav::testing {

using bytes = std::vector<uint8_t>;
using ZAV_multicast::details::packet_piece;
using ZAV_multicast::details::send_message_t;

inline bytes random_bytes(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    bytes out(n);
    for (auto& b : out) b = static_cast<uint8_t>(random());
    return out;
}

inline std::shared_ptr<const send_message_t> cut(const bytes& message) {
    return ZAV_multicast::details::packetize::cut_pieces({{message.data(), message.size()}});
}

// The datagrams of a message in send order, starting at sequence (which moves on 16 per group).
inline std::vector<bytes> datagrams_of(const send_message_t& message, uint32_t stream_id, uint16_t& sequence,
                                       bool parity = true) {
    std::vector<bytes> out;
    auto group_datagrams = std::make_unique<ZAV_multicast::details::udp_group_datagrams>();
    uint64_t g = 0;
    for (const auto* group = message.first_group; group != nullptr; group = group->next, ++g) {
        ZAV_multicast::details::udp_write_group(*group, g, message.group_count, stream_id, sequence, parity,
                                                *group_datagrams);
        for (uint32_t i = 0; i < group_datagrams->count; ++i) {
            bytes datagram;
            const msghdr& header = group_datagrams->messages[i].msg_hdr;
            for (size_t v = 0; v < header.msg_iovlen; ++v) {
                const auto* base = static_cast<const uint8_t*>(header.msg_iov[v].iov_base);
                datagram.insert(datagram.end(), base, base + header.msg_iov[v].iov_len);
            }
            out.push_back(std::move(datagram));
        }
        sequence = static_cast<uint16_t>(sequence + ZAV_multicast::udp_group_sequences);
    }
    return out;
}

// The raw bytes of every message a sink committed since the last call.
class delivery_reader {
public:
    explicit delivery_reader(zav::testing::raw_sink& sink) : sink_(&sink) {}
    std::vector<bytes> fresh() {
        const auto all = sink_->messages();
        std::vector<bytes> out;
        for (size_t i = seen_; i < all.size(); ++i) out.push_back(all[i].bytes);
        seen_ = all.size();
        return out;
    }

private:
    zav::testing::raw_sink* sink_;
    size_t seen_ = 0;
};

// Checks a datagram like the receiver does and places it; false when the receiver would drop it.
inline bool feed(ZAV_multicast::udp_reassembly_window& window, const bytes& datagram) {
    if (ZAV_multicast::udp_check_datagram(datagram.data(), datagram.size()) != ZAV_multicast::udp_datagram_kind::data)
        return false;
    ZAV_multicast::udp_packet* packet = ZAV_multicast::udp_packet_acquire();
    std::memcpy(packet->bytes, datagram.data(), datagram.size());
    packet->length = static_cast<uint32_t>(datagram.size() - ZAV_multicast::udp_header_bytes);
    window.reassemble(packet);
    return true;
}

}  // namespace zav::testing

// One received datagram as the UDP receiver queues it and the reassembly window holds it. Records
// come from one process-wide recycling pool shared by every receiver.
#pragma once

#include <asio/ip/udp.hpp>

#include <cstdint>

#include "foundation/buffer_pool.h"
#include "transport/udp/udp_datagram.h"

namespace ZAV_multicast {

struct udp_packet {
    // The datagram as received, header first. One byte more than the largest datagram, so that a
    // longer one shows as oversized instead of silently cut to a valid size.
    uint8_t bytes[udp_max_datagram_bytes + 1];
    // Datagram length minus the 7-byte header.
    uint32_t length = 0;
    asio::ip::udp::endpoint source;

    udp_packet() {}
    udp_packet_header header() const { return udp_packet_header::read(bytes); }
    uint16_t sequence() const { return zav_le::load16(bytes); }
    uint8_t type() const { return bytes[2]; }
    const uint8_t* payload() const { return bytes + udp_header_bytes; }
};

buffer_pool& udp_receive_packet_pool();
// A fresh record from the pool; null when memory is short.
udp_packet* udp_packet_acquire();
// Null does nothing.
void udp_packet_release(udp_packet* packet);

}  // namespace ZAV_multicast

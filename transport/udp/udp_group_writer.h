// The datagrams of one packet group, gathered for sendmmsg: the headers are written here, the
// payloads are the message's own pieces (nothing is copied).
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>

#include "transport/udp/udp_datagram.h"
#include "transport/udp/udp_packetizer.h"

namespace ZAV_multicast::details {

struct udp_group_datagrams {
    // Header plus header parity for the parity packet in the last entry.
    uint8_t headers[udp_group_sequences][udp_header_bytes * 2];
    uint8_t byte_count[4];
    // Per datagram: header, up to 8 pieces; the parity packet: header, 2 pieces, byte count.
    iovec vectors[udp_group_sequences][slice_piece_capacity + 2];
    mmsghdr messages[udp_group_sequences];
    // Sequence number of each datagram, for tests and drop hooks.
    uint16_t sequences[udp_group_sequences];
    uint32_t count = 0;
};

// Lays out group g of a message of group_count groups, starting at sequence (the group base). With
// parity the parity packet is the 16th datagram. The destination of each datagram is left unset
// (connected sockets) for the caller to fill. The next group begins at sequence + 16 either way.
void udp_write_group(const packet_group& group, uint64_t g, uint64_t group_count, uint32_t stream_id, uint16_t sequence,
                     bool parity, udp_group_datagrams& out);

}  // namespace ZAV_multicast::details

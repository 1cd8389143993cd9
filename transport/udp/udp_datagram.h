// The datagrams of the UDP transport, shared by both ends.
//
// Every datagram starts with a 7-byte header (little-endian: u16 sequence, u8 type, u32 stream id).
// A message is cut into groups of 15 data packets of at most 1440 payload bytes and one parity packet
// that lets the receiver rebuild one lost packet per group. A group spends 16 sequence numbers
// (slot = sequence & 15, slot 15 = parity), so groups always begin at multiples of 16.
//
//   data packet    header + 0..1440 payload bytes (payload length = datagram length - 7)
//   parity packet  header, XOR of the 15 data headers, XOR of the 15 payloads padded to the group's
//                  packet size p, u32 group byte count: 18 + p bytes
//   control        exactly the 7-byte header with sequence 0x8000 and type 4: a unicast sender's probe
//                  (in clear) and the receiver's echo (scrambled with the probe's source port)
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/little_endian.h"

namespace ZAV_multicast {

inline constexpr uint32_t udp_header_bytes = 7;
inline constexpr uint32_t udp_max_payload_bytes = 1440;
inline constexpr uint32_t udp_group_data_packets = 15;
inline constexpr uint32_t udp_group_sequences = 16;
inline constexpr uint32_t udp_parity_slot = 15;
inline constexpr uint64_t udp_max_group_bytes = uint64_t{udp_group_data_packets} * udp_max_payload_bytes;
// Header, header parity, payload parity, group byte count.
inline constexpr uint32_t udp_parity_overhead_bytes = udp_header_bytes + udp_header_bytes + 4;
inline constexpr uint32_t udp_max_data_datagram_bytes = udp_header_bytes + udp_max_payload_bytes;
inline constexpr uint32_t udp_max_datagram_bytes = udp_parity_overhead_bytes + udp_max_payload_bytes;
inline constexpr uint16_t udp_control_sequence = 0x8000;

enum udp_packet_type : uint8_t {
    udp_type_middle = 0,
    udp_type_first = 1,
    udp_type_last = 2,
    udp_type_control = 4,
    // Never on the wire: the receiver's own signal to end its decoder.
    udp_type_stop = 255,
};

struct udp_packet_header {
    uint16_t sequence = 0;
    uint8_t type = 0;
    uint32_t stream_id = 0;

    static udp_packet_header read(const uint8_t* bytes) {
        return {zav_le::load16(bytes), bytes[2], zav_le::load32(bytes + 3)};
    }
    void write(uint8_t* bytes) const {
        zav_le::store16(bytes, sequence);
        bytes[2] = type;
        zav_le::store32(bytes + 3, stream_id);
    }
};

inline uint16_t udp_group_base(uint16_t sequence) { return static_cast<uint16_t>(sequence & 0xFFF0); }
inline uint32_t udp_slot_of(uint16_t sequence) { return sequence & 15u; }

// How a message of length bytes (at least 1) is cut: group_count groups, every group but the last
// carrying group_capacity bytes.
struct udp_cut {
    uint64_t group_count = 0;
    uint64_t group_capacity = 0;
};
// Zero groups for an empty message: it cannot be sent.
udp_cut udp_cut_message(uint64_t length);
// Bytes carried by group g (0-based) of a cut message of length bytes.
uint64_t udp_group_byte_count(const udp_cut& cut, uint64_t length, uint64_t g);
// Payload size p of a group of n bytes: ceil(n / 15).
inline uint32_t udp_packet_size(uint64_t group_bytes) {
    return static_cast<uint32_t>((group_bytes + udp_group_data_packets - 1) / udp_group_data_packets);
}
// Payload length of data slot j (0..14) in a group of n bytes with packet size p.
inline uint32_t udp_slot_length(uint64_t group_bytes, uint32_t packet_size, uint32_t slot) {
    const uint64_t start = uint64_t{slot} * packet_size;
    if (start >= group_bytes) return 0;
    const uint64_t left = group_bytes - start;
    return left < packet_size ? static_cast<uint32_t>(left) : packet_size;
}
// Type of data slot j of group g in a message of group_count groups.
inline uint8_t udp_data_type(uint64_t g, uint64_t group_count, uint32_t slot) {
    if (g == 0 && slot == 0) return udp_type_first;
    if (g + 1 == group_count && slot == udp_group_data_packets - 1) return udp_type_last;
    return udp_type_middle;
}
// Type of the parity packet of group g: types of slots 0 and 14 ORed.
inline uint8_t udp_parity_type(uint64_t g, uint64_t group_count) {
    return static_cast<uint8_t>(udp_data_type(g, group_count, 0) |
                                udp_data_type(g, group_count, udp_group_data_packets - 1));
}

// What a received datagram of the right stream is, by its header and length.
enum class udp_datagram_kind {
    data,          // types 0-3, a data slot of at most 1447 bytes or a parity packet of 18 to 1458 bytes
    control,       // type 4, exactly 7 bytes
    too_short,     // fewer than 7 bytes: no header
    unknown_type,  // types 5-255: never sent
    bad_size,      // a length no sender makes for that slot or type
};
udp_datagram_kind udp_check_datagram(const uint8_t* bytes, size_t length);

// The 7-byte control packet in clear: the probe a unicast sender sends.
void udp_write_control(uint8_t* out, uint32_t stream_id);
// The receiver's echo to a probe that came from source_port: the control packet scrambled.
void udp_write_echo(uint8_t* out, uint32_t stream_id, uint16_t source_port);
// Whether a datagram received by a sender whose destination port is destination_port is an echo for
// stream_id: exactly 7 bytes carrying the stream id and type 4, either as received or after unscrambling.
bool udp_is_echo(const uint8_t* bytes, size_t length, uint32_t stream_id, uint16_t destination_port);

// One data packet of a group as the receiver holds it: the datagram's bytes and its payload length.
struct udp_present_packet {
    const uint8_t* bytes = nullptr;
    uint32_t payload_length = 0;
};
// Rebuilds the one missing data packet of a group in place of its parity packet.
//   parity:          the parity datagram's bytes (header first); parity_payload the datagram length - 7
//   present:         every data packet of the group that is at hand (exactly 14 of them)
//   missing_slot:    the slot that is empty
// On success the parity buffer holds the rebuilt packet (header first) and the result is its payload
// length. The rebuild fails (-1, the buffer's contents then undefined) when the parity packet is too
// short, a present packet is longer than the parity's payload area, the rebuilt length is above the
// group's packet size, or the rebuilt header does not name the missing slot of this group.
int32_t udp_recover_packet(uint8_t* parity, uint32_t parity_payload, const udp_present_packet* present,
                           uint32_t present_count, uint16_t group_base, uint32_t missing_slot);

}  // namespace ZAV_multicast

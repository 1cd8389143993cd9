/*
 * Cutting arithmetic, datagram sorting, the control probe and echo, and the rebuilding of one lost
 * data packet from its group's parity packet. Recovery XORs the present data packets out of the
 * parity area, which leaves the missing packet's header and payload, and then checks the result
 * against the group.
 */
#include "transport/udp/udp_datagram.h"

#include <cstring>

#include "foundation/stream_scrambling.h"

namespace ZAV_multicast {

udp_cut udp_cut_message(uint64_t length) {
    if (length == 0) return {};
    udp_cut cut;
    // The message goes into the fewest groups that hold it, with the bytes spread evenly: 30,000
    // bytes give 2 groups of 15,000, and 21,601 bytes give 2 groups with capacity 10,801, the last
    // holding 10,800.
    cut.group_count = (length + udp_max_group_bytes - 1) / udp_max_group_bytes;
    cut.group_capacity = (length + cut.group_count - 1) / cut.group_count;
    return cut;
}

uint64_t udp_group_byte_count(const udp_cut& cut, uint64_t length, uint64_t g) {
    const uint64_t start = g * cut.group_capacity;
    // Groups past the count carry nothing, including every group of the empty cut, and only the
    // last group can carry less than the capacity.
    if (g >= cut.group_count || start >= length) return 0;
    const uint64_t left = length - start;
    return left < cut.group_capacity ? left : cut.group_capacity;
}

udp_datagram_kind udp_check_datagram(const uint8_t* bytes, size_t length) {
    if (length < udp_header_bytes) return udp_datagram_kind::too_short;
    const udp_packet_header header = udp_packet_header::read(bytes);
    if (header.type == udp_type_control)
        return length == udp_header_bytes ? udp_datagram_kind::control : udp_datagram_kind::bad_size;
    // Types 0 to 3 (middle, first, last, first|last) are data, and every other type except control
    // is never sent.
    if (header.type > udp_type_first + udp_type_last) return udp_datagram_kind::unknown_type;
    // A parity packet holds header parity, payload parity and a byte count, so it runs from 18
    // bytes (empty payload) up to 1458.
    if (udp_slot_of(header.sequence) == udp_parity_slot)
        return length >= udp_parity_overhead_bytes && length <= udp_max_datagram_bytes ? udp_datagram_kind::data
                                                                                       : udp_datagram_kind::bad_size;
    return length <= udp_max_data_datagram_bytes ? udp_datagram_kind::data : udp_datagram_kind::bad_size;
}

void udp_write_control(uint8_t* out, uint32_t stream_id) {
    udp_packet_header{udp_control_sequence, udp_type_control, stream_id}.write(out);
}

void udp_write_echo(uint8_t* out, uint32_t stream_id, uint16_t source_port) {
    udp_write_control(out, stream_id);
    packet_scramble(out, udp_header_bytes, source_port, packet_scramble_mode::udp);
}

bool udp_is_echo(const uint8_t* bytes, size_t length, uint32_t stream_id, uint16_t destination_port) {
    if (length != udp_header_bytes) return false;
    uint8_t plain[udp_header_bytes];
    // The bytes are unscrambled in a copy, so the received bytes stay intact for the in-clear
    // check below.
    std::memcpy(plain, bytes, udp_header_bytes);
    packet_unscramble(plain, udp_header_bytes, destination_port, packet_scramble_mode::udp);
    const bool in_clear = zav_le::load32(bytes + 3) == stream_id && bytes[2] == udp_type_control;
    const bool unscrambled = zav_le::load32(plain + 3) == stream_id && plain[2] == udp_type_control;
    return in_clear || unscrambled;
}

int32_t udp_recover_packet(uint8_t* parity, uint32_t parity_payload, const udp_present_packet* present,
                           uint32_t present_count, uint16_t group_base, uint32_t missing_slot) {
    // parity_payload = header parity (7) + payload parity (p) + byte count (4).
    if (parity_payload < udp_header_bytes + 4 || parity_payload > udp_max_datagram_bytes - udp_header_bytes) return -1;
    // For example, a group of 1440-byte packets sends parity_payload 1451, so packet_size is 1440,
    // and the group byte count sits in the last 4 bytes.
    const uint32_t packet_size = parity_payload - udp_header_bytes - 4;
    const uint32_t group_bytes = zav_le::load32(parity + udp_header_bytes + parity_payload - 4);

    uint8_t* area = parity + udp_header_bytes;  // header parity followed by payload parity
    uint32_t sum = 0;
    for (uint32_t i = 0; i < present_count; ++i) {
        const udp_present_packet& packet = present[i];
        if (packet.payload_length > packet_size) return -1;
        // Shorter payloads XOR only their own length, which matches the zero padding in the
        // parity.
        memxor(area, packet.bytes, udp_header_bytes + packet.payload_length);
        sum += packet.payload_length;
    }
    // If the present payloads sum above the stored count, the unsigned subtraction wraps and the
    // range check below rejects the result.
    const uint32_t length = group_bytes - sum;
    if (length > udp_max_payload_bytes || length > packet_size) return -1;

    // Source and destination overlap because area starts 7 bytes in, which is why memmove is used
    // to shift the rebuilt packet to the start.
    std::memmove(parity, area, udp_header_bytes + length);
    const udp_packet_header header = udp_packet_header::read(parity);
    // The rebuilt header must name this group's base and the empty slot, otherwise the parity does
    // not fit this group.
    if (udp_group_base(header.sequence) != group_base || udp_slot_of(header.sequence) != missing_slot) return -1;
    return static_cast<int32_t>(length);
}

}  // namespace ZAV_multicast

/*
 * Lays out one group's datagrams for sendmmsg. Each data datagram gathers its header and its
 * slot's pieces. The parity datagram gathers a 14-byte header plus header parity, then the parity
 * pieces, then the byte count. Header parity builds up while the data headers are written.
 */
#include "transport/udp/udp_group_writer.h"

#include <cstring>

#include "foundation/little_endian.h"
#include "foundation/stream_scrambling.h"

namespace ZAV_multicast::details {

namespace {

uint32_t add_pieces(iovec* vectors, uint32_t at, const packet_slice& slice) {
    // Appends a slice's pieces after index at and returns the next free index. A slice has at most
    // 8 pieces, which fit the 10-entry vector rows.
    for (uint32_t i = 0; i < slice.piece_count; ++i)
        vectors[at++] = {const_cast<uint8_t*>(slice.pieces[i].data), static_cast<size_t>(slice.pieces[i].length)};
    return at;
}

void set_message(mmsghdr& message, iovec* vectors, uint32_t count) {
    // Zeroing leaves the destination and control fields empty for the caller to fill.
    std::memset(&message, 0, sizeof(message));
    message.msg_hdr.msg_iov = vectors;
    message.msg_hdr.msg_iovlen = count;
}

}  // namespace

void udp_write_group(const packet_group& group, uint64_t g, uint64_t group_count, uint32_t stream_id, uint16_t sequence,
                     bool parity, udp_group_datagrams& out) {
    uint8_t* parity_header = out.headers[udp_parity_slot];
    for (uint32_t slot = 0; slot < udp_group_data_packets; ++slot) {
        uint8_t* header = out.headers[slot];
        udp_packet_header{static_cast<uint16_t>(sequence + slot), udp_data_type(g, group_count, slot), stream_id}.write(
            header);
        if (parity) {
            // Slot 0 copies rather than XORs, so whatever the buffer held before is overwritten.
            if (slot == 0)
                std::memcpy(parity_header + udp_header_bytes, header, udp_header_bytes);
            else
                memxor(parity_header + udp_header_bytes, header, udp_header_bytes);
        }
        iovec* vectors = out.vectors[slot];
        vectors[0] = {header, udp_header_bytes};
        // A slot with no bytes, as in a short last group, has no pieces and goes out as a bare
        // 7-byte header.
        set_message(out.messages[slot], vectors, add_pieces(vectors, 1, group.slots[slot]));
        out.sequences[slot] = static_cast<uint16_t>(sequence + slot);
    }
    out.count = udp_group_data_packets;
    if (!parity) return;

    const auto parity_sequence = static_cast<uint16_t>(sequence + udp_parity_slot);
    // In a one-group message the parity type is first|last, that is 3.
    udp_packet_header{parity_sequence, udp_parity_type(g, group_count), stream_id}.write(parity_header);
    zav_le::store32(out.byte_count, static_cast<uint32_t>(group.group_bytes));
    iovec* vectors = out.vectors[udp_parity_slot];
    vectors[0] = {parity_header, udp_header_bytes * 2};
    uint32_t count = add_pieces(vectors, 1, group.parity);
    vectors[count++] = {out.byte_count, sizeof(out.byte_count)};
    set_message(out.messages[udp_parity_slot], vectors, count);
    out.sequences[udp_parity_slot] = parity_sequence;
    out.count = udp_group_sequences;
}

}  // namespace ZAV_multicast::details

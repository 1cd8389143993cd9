#include "transport/quic/lib/quic_tag_shim.h"

#include <cstring>

#include "transport/quic/lib/quic_varint.h"

namespace quic_lib {

ptrdiff_t quic_shim_short_packet_offset(const uint8_t* datagram, size_t length) {
    size_t at = 0;
    while (at < length) {
        const uint8_t first = datagram[at];
        if ((first & 0x80) == 0) return static_cast<ptrdiff_t>(at);
        // Long header: version, DCID, SCID, then by type a token and the length of the rest.
        size_t p = at + 1;
        if (length - p < 4) return -1;
        const uint32_t version = (uint32_t{datagram[p]} << 24) | (uint32_t{datagram[p + 1]} << 16) |
                                 (uint32_t{datagram[p + 2]} << 8) | datagram[p + 3];
        p += 4;
        if (version == 0) return -1;  // version negotiation fills the datagram
        for (int i = 0; i < 2; ++i) {
            if (p >= length) return -1;
            const size_t cid = datagram[p];
            if (cid > 20 || length - p - 1 < cid) return -1;
            p += 1 + cid;
        }
        const uint8_t type = (first >> 4) & 0x03;
        if (type == 3) return -1;  // Retry fills the datagram
        uint64_t value = 0;
        if (type == 0) {
            if (!quic_read_varint(datagram, length, p, value) || length - p < value) return -1;
            p += static_cast<size_t>(value);
        }
        if (!quic_read_varint(datagram, length, p, value) || length - p < value) return -1;
        at = p + static_cast<size_t>(value);
    }
    return -1;
}

size_t quic_shim_strip(const uint8_t* datagram, size_t length) {
    const ptrdiff_t offset = quic_shim_short_packet_offset(datagram, length);
    if (offset < 0) return length;
    // A short header is at least the first byte and one packet-number byte in front of the tag.
    if (length - static_cast<size_t>(offset) < quic_tag_size + 2) return length;
    return length - quic_tag_size;
}

size_t quic_shim_restore(uint8_t* datagram, size_t length, size_t capacity) {
    if (capacity < length || capacity - length < quic_tag_size) return length;
    if (quic_shim_short_packet_offset(datagram, length) < 0) return length;
    std::memset(datagram + length, 0, quic_tag_size);
    return length + quic_tag_size;
}

}  // namespace quic_lib

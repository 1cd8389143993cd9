// The tag shim: how "1-RTT encryption disabled" reaches the wire.
//
// When both ends sent the empty transport parameter 0xBAAD, 1-RTT (short-header) packets travel without
// the 16-byte tag. Our QUIC state machine always reserves that tag, so the UDP layer removes the last
// 16 bytes of every outgoing datagram whose last packet has a short header, and appends 16 dummy bytes
// to every incoming one before it is read (the 1-RTT key is then marked tagless and skips the check).
// A short-header packet can only be the last one of a datagram: long-header packets carry their length,
// so the datagram is walked packet by packet to find out. The QUIC fixed bit is never relied on.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quic_lib {

inline constexpr size_t quic_tag_size = 16;

// The offset of a trailing short-header packet in the datagram, or -1 when there is none (only long
// headers, a malformed long header, or an empty datagram).
ptrdiff_t quic_shim_short_packet_offset(const uint8_t* datagram, size_t length);

// Outgoing: the datagram's length without the trailing short-header packet's tag; unchanged when there
// is no short-header packet or it is too small to carry one.
size_t quic_shim_strip(const uint8_t* datagram, size_t length);

// Incoming: appends 16 zero bytes when the datagram ends in a short-header packet and capacity allows;
// returns the new length.
size_t quic_shim_restore(uint8_t* datagram, size_t length, size_t capacity);

}  // namespace quic_lib

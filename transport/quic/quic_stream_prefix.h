// What both ends of a QUIC media stream agree on: the 16-byte identification prefix that opens the
// stream, and the framing of the messages after it (a u32 little-endian body length, then the body).
//
// The prefix is the stream id, little-endian, each byte XORed with the mask byte at its position,
// followed by the fixed pattern. Mask and pattern are part of the wire format: every process of the
// system must use these values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ZAV_quic {

using stream_prefix = std::array<uint8_t, 16>;

inline constexpr std::array<uint8_t, 4> stream_prefix_mask = {0x5A, 0xA7, 0x3C, 0xC9};
inline constexpr std::array<uint8_t, 12> stream_prefix_pattern = {0x5A, 0x41, 0x56, 0x2D, 0x51, 0x55,
                                                                  0x49, 0x43, 0x2D, 0x76, 0x35, 0x0A};

// The application protocol of the transport's connections.
inline constexpr const char* quic_alpn = "ZAV_SDK_v5";

// Bytes of the length field in front of every message body.
inline constexpr size_t quic_message_header_size = 4;

// The prefix of a stream id.
stream_prefix derive_id(uint32_t stream_id);

}  // namespace ZAV_quic

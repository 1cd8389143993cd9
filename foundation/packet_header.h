// The 12-byte header in front of every stream message on every transport, little-endian:
//   0  u16 version  (bits 0-14 the protocol version of the kind; bit 15 set while the parts are scrambled)
//   2  u16 kind     (0 video, 1 audio, 2 metadata)
//   4  u32 first-part size
//   8  u32 payload size
// followed on the wire by exactly that many first-part bytes, then exactly that many payload bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/little_endian.h"

inline constexpr size_t packet_header_size = 12;

inline constexpr uint16_t packet_kind_video = 0;
inline constexpr uint16_t packet_kind_audio = 1;
inline constexpr uint16_t packet_kind_metadata = 2;

inline constexpr uint16_t video_version_current = 6;
inline constexpr uint16_t audio_version_current = 4;
inline constexpr uint16_t metadata_version_current = 3;

inline constexpr uint16_t packet_scrambled_bit = 0x8000;

// Largest stream message (header, first part and payload together) any transport carries or any
// receiver accepts; above the compressed size of the largest picture a sender takes.
inline constexpr uint64_t max_stream_message_bytes = uint64_t{256} << 20;
// Largest first part (frame description with its metadata text).
inline constexpr uint32_t max_first_part_bytes = uint32_t{1} << 20;
// Largest metadata payload (text with its NUL) a sender writes or a receiver keeps; a longer one is
// refused.
inline constexpr uint32_t max_metadata_payload_bytes = uint32_t{16} << 20;

struct packet_header {
    uint16_t version = 0;
    uint16_t kind = 0;
    uint32_t first_part_size = 0;
    uint32_t payload_size = 0;

    static packet_header read(const uint8_t* bytes) {
        packet_header h;
        h.version = zav_le::load16(bytes);
        h.kind = zav_le::load16(bytes + 2);
        h.first_part_size = zav_le::load32(bytes + 4);
        h.payload_size = zav_le::load32(bytes + 8);
        return h;
    }

    void write(uint8_t* bytes) const {
        zav_le::store16(bytes, version);
        zav_le::store16(bytes + 2, kind);
        zav_le::store32(bytes + 4, first_part_size);
        zav_le::store32(bytes + 8, payload_size);
    }

    // The whole message on the wire, header included.
    uint64_t message_bytes() const { return packet_header_size + uint64_t{first_part_size} + payload_size; }
};

// The version without the scrambled bit.
inline uint16_t packet_header_version(const packet_header& h) {
    return static_cast<uint16_t>(h.version & ~packet_scrambled_bit);
}
inline bool packet_header_is_scrambled(const packet_header& h) { return (h.version & packet_scrambled_bit) != 0; }

// Whether a received header may become a message: first part and whole message within the limits.
inline bool packet_header_within_limits(const packet_header& h) {
    return h.first_part_size <= max_first_part_bytes && h.message_bytes() <= max_stream_message_bytes;
}

// The first-part size of a kind at a version (bit 15 ignored) with an empty metadata text;
// 0 for a kind without a default.
inline uint32_t default_first_part_size(uint16_t kind, uint16_t version) {
    version = static_cast<uint16_t>(version & ~packet_scrambled_bit);
    switch (kind) {
        case packet_kind_video: return version > 2 ? 57 : 48;
        case packet_kind_audio: return version > 1 ? 33 : 24;
        case packet_kind_metadata: return 8;
        default: return 0;
    }
}

// The current version of a kind; 0 for a kind without one.
inline uint16_t current_packet_version(uint16_t kind) {
    switch (kind) {
        case packet_kind_video: return video_version_current;
        case packet_kind_audio: return audio_version_current;
        case packet_kind_metadata: return metadata_version_current;
        default: return 0;
    }
}

// The first part of each kind of stream message: the frame description that travels between the
// 12-byte header and the payload. All fields little-endian.
//
// Video (versions up to 2: the first 48 bytes; from version 3: 56 bytes and a NUL-terminated text):
//   0 FourCC, 4 width, 8 height, 12 rate numerator, 16 rate denominator, 20 aspect (float, 0 = square
//   pixels), 24 frame format (0 progressive, 1 field 0, 2 field 1, 3 interleaved), 28 quality
//   (1 full, 0 proxy), 32 quality timestamp, 40 timecode, 48 timestamp, 56 metadata text.
// Audio (version 1: the first 24 bytes; from version 2: 32 bytes and a NUL-terminated text):
//   0 FourCC, 4 samples per channel, 8 channels, 12 sample rate, 16 timecode, 24 timestamp, 32 text.
// Metadata: 8 bytes, the timecode of the text.
//
// The readers take outside input: they check the size for the version and take the text up to its
// NUL or the end of the part, whichever comes first.
//
// received_payload_limit bounds what a received message may carry by what its own description can
// need, so that a peer cannot make a receiver hold 256 MiB for a small picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/packet_header.h"

inline constexpr uint32_t video_first_part_legacy_bytes = 48;  // versions up to 2
inline constexpr uint32_t video_first_part_fixed_bytes = 56;   // before the text, from version 3
inline constexpr uint32_t audio_first_part_legacy_bytes = 24;  // version 1
inline constexpr uint32_t audio_first_part_fixed_bytes = 32;   // before the text, from version 2
inline constexpr uint32_t metadata_first_part_bytes = 8;

enum frame_format_type : int32_t { frame_progressive = 0, frame_field_0 = 1, frame_field_1 = 2, frame_interleaved = 3 };

struct video_first_part {
    uint32_t fourcc = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t rate_numerator = 0;
    int32_t rate_denominator = 0;
    float aspect = 0.0f;
    int32_t frame_format = frame_progressive;
    int32_t quality = 1;
    int64_t quality_timestamp = 0;
    int64_t timecode = 0;
    int64_t timestamp = 0;      // not carried up to version 2
    std::string_view metadata;  // not carried up to version 2
};

struct audio_first_part {
    uint32_t fourcc = 0;
    int32_t samples = 0;
    int32_t channels = 0;
    int32_t sample_rate = 0;
    int64_t timecode = 0;
    int64_t timestamp = 0;      // not carried in version 1
    std::string_view metadata;  // not carried in version 1
};

// The first-part size for a version (bit 15 ignored) and a metadata text of the given length.
uint32_t video_first_part_size(uint16_t version, size_t metadata_length);
uint32_t audio_first_part_size(uint16_t version, size_t metadata_length);

// Write into a first part of exactly the size above; false (nothing written) when the size differs.
// A text holding a NUL is cut there.
bool write_video_first_part(uint8_t* destination, size_t size, uint16_t version, const video_first_part& fields);
bool write_audio_first_part(uint8_t* destination, size_t size, uint16_t version, const audio_first_part& fields);
bool write_metadata_first_part(uint8_t* destination, size_t size, int64_t timecode);

// False when the part is too short for the version. The text views point into source.
bool read_video_first_part(const uint8_t* source, size_t size, uint16_t version, video_first_part& fields);
bool read_audio_first_part(const uint8_t* source, size_t size, uint16_t version, audio_first_part& fields);
bool read_metadata_first_part(const uint8_t* source, size_t size, int64_t& timecode);

// Bytes of a first part that received_payload_limit reads (FourCC and the two sizes, as whole words).
inline constexpr size_t first_part_limit_bytes = 16;
// What a video or audio payload may hold beyond its picture or samples: codec headers, parameter sets,
// side data.
inline constexpr uint64_t video_payload_slack = uint64_t{1} << 20;
inline constexpr uint64_t audio_payload_slack = uint64_t{256} << 10;

// The most payload bytes a receiver can use in a message with this header (as received, scrambled or
// not) and first part, of which `available` leading bytes are given. Generous enough that no stream
// reaches it, compressed or not:
//   video: 9 bytes a pixel of width x height (four 16-bit components without subsampling, and an
//          eighth more), plus video_payload_slack; a size of 0 or less counts as 0;
//   audio: 4 bytes a sample of samples x channels (32-bit float), plus audio_payload_slack;
//   metadata: max_metadata_payload_bytes;
//   a first part shorter than its kind's default at its version, or another kind: 0 (nothing of it
//   is used).
// The whole part need not be there: max_stream_message_bytes (nothing decided yet) while fewer than
// first_part_limit_bytes of it (or of a shorter part, all of it) are given. Never more than
// max_stream_message_bytes.
uint64_t received_payload_limit(const packet_header& header, const uint8_t* first_part, size_t available);

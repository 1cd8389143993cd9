// Facts about a coded Tervik picture that the codec, the stream messages and the sender share.
//
// A picture starts with a quality byte that also tells its form:
//   101..255  skip-block form: 8-byte header, then one length-prefixed record per macroblock row;
//    50..100  plain form: 4-byte header (quality, 24-bit little-endian length), then four slices;
//     0..49   plain form, delta picture of quality byte + 50 (never written here; read as plain).
// Our encoders write qualities 52..99 only, so a first byte of 100 never occurs in our output.
//
// Plain header: byte 0 quality; bytes 1-3 length: 4 for a progressive frame and for a second field
// coded as its own picture, the picture's total size for a first field coded as its own picture, and
// the size of field 0 (header included) for an interleaved frame, whose field-1 slices start there.
//
// Skip-block header, LSB-first fields: quality + 100 (8 bits), width (16), height (16; a field's
// height for a field coded as its own picture), large-picture flag (4), tvk_type (4), DC precision
// (2: 3 = short DC, 0 = full), reserved (14).
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/tvk_picture_form.h"  // tvk_picture_is_skip_block, tvk_picture_has_short_dc

// The stream type: the digit of the FourCC "TVK0", "TVK2", "TVK4", "TVK7", "TVK9".
enum tvk_type : uint32_t {
    tvk_type_420 = 0,
    tvk_type_422 = 2,
    tvk_type_444 = 4,
    tvk_type_422_alpha = 7,
    tvk_type_444_alpha = 9,
};

constexpr size_t tvk_plain_header_size = 4;
constexpr size_t tvk_skip_block_header_size = 8;
// Slice lengths, row-record lengths and the plain header's length are 24-bit fields.
constexpr uint32_t tvk_max_length_field = 0xFFFFFF;
constexpr int tvk_min_quality = 52;
constexpr int tvk_max_quality = 99;
// The skip-block header's 16-bit width and height bound every picture's dimensions.
constexpr int tvk_max_dimension = 65535;
// The skip-block form carries quality + 100 in its first byte.
constexpr int tvk_skip_block_quality_offset = 100;

// The quality a decoder applies for a first byte (both forms, delta pictures included).
int tvk_picture_quality(uint8_t first_byte);

// True for the types this system's encoders write (0, 2, 7); the decoder reads all five.
bool tvk_type_is_encodable(uint32_t type);
// Whether the type is known at all, and its number of 8x8 blocks per 16x16 macroblock (0 if unknown).
bool tvk_type_is_valid(uint32_t type);
int tvk_type_blocks_per_macroblock(uint32_t type);
bool tvk_type_has_alpha(uint32_t type);

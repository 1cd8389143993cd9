// The two facts about a coded Tervik picture that stream messages, the sender and the codec all test.
// They live here, below the codec, so that every layer applies the one rule.
#pragma once

#include <cstddef>
#include <cstdint>

// True when the picture is in the skip-block form: its first byte is above 100 (plain pictures carry
// qualities up to 100). False for an empty buffer.
inline bool tvk_picture_is_skip_block(const uint8_t* picture, size_t size) {
    return picture != nullptr && size >= 1 && picture[0] > 100;
}

// True when a skip-block picture carries its DC values at 8-bit precision (header byte 6, bits 0-1,
// nonzero). False for plain pictures and for buffers shorter than the 8-byte skip-block header.
inline bool tvk_picture_has_short_dc(const uint8_t* picture, size_t size) {
    return size >= 8 && tvk_picture_is_skip_block(picture, size) && (picture[6] & 3) != 0;
}

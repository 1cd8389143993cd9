/*
 * Maps a picture's first byte to the quality a decoder applies, and answers per-type questions,
 * using the block count as the validity test.
 */
#include "codec/tervik/tvk_picture.h"

// Skip-block bytes lose the offset (160 gives 60), 100 itself falls to the plain branch, and delta
// bytes gain 50 (30 gives 80).
int tvk_picture_quality(uint8_t first_byte) {
    if (first_byte > tvk_skip_block_quality_offset) return first_byte - tvk_skip_block_quality_offset;
    if (first_byte >= 50) return first_byte;
    return first_byte + 50;
}

bool tvk_type_is_encodable(uint32_t type) {
    return type == tvk_type_420 || type == tvk_type_422 || type == tvk_type_422_alpha;
}

bool tvk_type_is_valid(uint32_t type) { return tvk_type_blocks_per_macroblock(type) != 0; }

int tvk_type_blocks_per_macroblock(uint32_t type) {
    switch (type) {
        case tvk_type_420: return 6;
        case tvk_type_422: return 8;
        case tvk_type_444: return 12;
        case tvk_type_422_alpha: return 12;
        case tvk_type_444_alpha: return 16;
        default: return 0;
    }
}

bool tvk_type_has_alpha(uint32_t type) { return type == tvk_type_422_alpha || type == tvk_type_444_alpha; }

// The 24-bit little-endian length fields of Tervik pictures (plain header, slices, row records).
#pragma once

#include <cstdint>

inline uint32_t tvk_read_length24(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16;
}

inline void tvk_write_length24(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
}

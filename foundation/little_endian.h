// Little-endian loads and stores at any alignment, for wire formats.
#pragma once

#include <cstdint>
#include <cstring>

namespace zav_le {

inline uint16_t load16(const void* p) {
    const auto* b = static_cast<const uint8_t*>(p);
    // Bytes are assembled least significant first: 0x34 then 0x12 gives 0x1234.
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

inline uint32_t load32(const void* p) {
    const auto* b = static_cast<const uint8_t*>(p);
    // Each byte is widened to 32 bits before shifting, so a top byte of 0x80 or more never shifts
    // into a signed int's sign bit.
    return uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
}

inline uint64_t load64(const void* p) {
    const auto* b = static_cast<const uint8_t*>(p);
    // The first four bytes form the low word, the next four the high word.
    return uint64_t{load32(b)} | (uint64_t{load32(b + 4)} << 32);
}

inline void store16(void* p, uint16_t v) {
    auto* b = static_cast<uint8_t*>(p);
    b[0] = static_cast<uint8_t>(v);
    b[1] = static_cast<uint8_t>(v >> 8);
}

inline void store32(void* p, uint32_t v) {
    auto* b = static_cast<uint8_t*>(p);
    // Byte i takes bits 8i to 8i+7.
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void store64(void* p, uint64_t v) {
    auto* b = static_cast<uint8_t*>(p);
    store32(b, static_cast<uint32_t>(v));
    store32(b + 4, static_cast<uint32_t>(v >> 32));
}

}  // namespace zav_le

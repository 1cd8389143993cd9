// QUIC's variable-length integers (2-bit length prefix, 1 to 8 bytes, big-endian).
#pragma once

#include <cstddef>
#include <cstdint>

namespace quic_lib {

// Reads the integer at data[at] and moves at past it; false when it runs past length.
inline bool quic_read_varint(const uint8_t* data, size_t length, size_t& at, uint64_t& value) {
    if (at >= length) return false;
    const size_t n = size_t{1} << (data[at] >> 6);
    if (length - at < n) return false;
    value = data[at] & 0x3F;
    for (size_t i = 1; i < n; ++i) value = (value << 8) | data[at + i];
    at += n;
    return true;
}

}  // namespace quic_lib

/*
 * Reads the key bit directly: a payload of at least 44 bytes whose first little-endian word is 44
 * counts as key when bit 0 of the word at offset 32 is set.
 */
#include "recv/codec_seam.h"

#include "foundation/little_endian.h"

namespace zav::reference::recv {

bool compressed_payload_is_key(const uint8_t* payload, uint64_t size) {
    constexpr uint32_t header_bytes = 44;
    if (payload == nullptr || size < header_bytes) return false;
    if (zav_le::load32(payload) != header_bytes) return false;
    return (zav_le::load32(payload + 32) & 1) != 0;
}

}  // namespace zav::reference::recv

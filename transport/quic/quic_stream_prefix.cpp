/*
 * Builds a stream id's prefix; for id 1, byte 0 is 1 XOR the first mask byte, and bytes 1 to 3
 * equal their mask bytes.
 */
#include "transport/quic/quic_stream_prefix.h"

namespace ZAV_quic {

stream_prefix derive_id(uint32_t stream_id) {
    stream_prefix prefix{};
    for (size_t i = 0; i < 4; ++i) {
        prefix[i] = static_cast<uint8_t>((stream_id >> (8 * i)) ^ stream_prefix_mask[i]);
    }
    for (size_t i = 0; i < stream_prefix_pattern.size(); ++i) prefix[4 + i] = stream_prefix_pattern[i];
    return prefix;
}

}  // namespace ZAV_quic

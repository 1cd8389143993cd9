// Stream messages arrive from the network: any header and bytes must give a message or a refusal,
// never a crash or a read outside the message. Unscrambling and scrambling again must give back the
// received bytes; the payload limit judged from the still scrambled first part must match the one
// judged once it is unscrambled.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/buffer_item.h"
#include "foundation/packet_buffer.h"
#include "foundation/stream_first_part.h"
#include "foundation/stream_scrambling.h"

namespace {

std::vector<uint8_t> message_bytes(const packet_buffer& m) {
    std::vector<uint8_t> out(m.header_data(), m.header_data() + m.header_size());
    for (uint32_t i = 0; i < m.part_count(); ++i) {
        const uint8_t* d = m.part_data(i);
        if (d != nullptr) out.insert(out.end(), d, d + m.part_size(i));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < packet_header_size) return 0;
    const packet_header h = packet_header::read(data);
    // A large announced payload that the input cannot fill only costs a big reservation per run (the
    // unit tests cover accepting those); refusals above the limits are checked here.
    if (packet_header_within_limits(h) && h.payload_size > size + 65536) return 0;
    packet_buffer* m = packet_buffer::create_from_header(data, 8);
    if (m == nullptr) {
        if (packet_header_within_limits(h)) __builtin_trap();  // refused only above the limits
        return 0;
    }
    const uint8_t* rest = data + packet_header_size;
    size_t left = size - packet_header_size;
    const size_t first = left < h.first_part_size ? left : h.first_part_size;
    if (first > 0) std::memcpy(m->header_data(), rest, first);
    rest += first;
    left -= first;
    const uint32_t payload = static_cast<uint32_t>(left < h.payload_size ? left : h.payload_size);
    if (!m->append_payload_copy(rest, payload)) __builtin_trap();

    const std::vector<uint8_t> received = message_bytes(*m);
    const uint16_t received_version = m->header().version;
    // The receiver judges a payload by the first words of the first part before it unscrambles the rest:
    // they must read as the unscrambled part does, and give the same limit.
    const packet_header as_received = m->header();
    const size_t prefix = std::min<size_t>(first_part_limit_bytes, m->header_size());
    uint8_t early[first_part_limit_bytes] = {};
    const bool early_read = packet_first_part_prefix(as_received, m->header_data(), prefix, early);
    const uint64_t early_limit = received_payload_limit(as_received, m->header_data(), m->header_size());
    if (early_limit > max_stream_message_bytes) __builtin_trap();
    if (packet_header_unscramble(*m)) {
        if (!early_read || std::memcmp(early, m->header_data(), prefix) != 0) __builtin_trap();
        if (received_payload_limit(m->header(), m->header_data(), m->header_size()) != early_limit) __builtin_trap();
        const uint16_t version = m->header().version;
        const uint8_t* first_part = m->header_data();
        const size_t first_size = m->header_size();
        video_first_part v;
        audio_first_part a;
        int64_t timecode = 0;
        switch (m->header().kind) {
            case packet_kind_video: (void)read_video_first_part(first_part, first_size, version, v); break;
            case packet_kind_audio: (void)read_audio_first_part(first_part, first_size, version, a); break;
            case packet_kind_metadata: (void)read_metadata_first_part(first_part, first_size, timecode); break;
            default: break;
        }
        if (!packet_header_prepare(*m, nullptr, {}, {})) __builtin_trap();
        if (m->header().version != received_version || message_bytes(*m) != received) __builtin_trap();
    }

    zav::reference::buffer_item* item = zav::reference::buffer_item::create(m);
    if (item != nullptr) {
        (void)packet_buffer::gather_parts(*item);
        zav::reference::buffer_item::finish(item);
    }
    m->release();
    return 0;
}

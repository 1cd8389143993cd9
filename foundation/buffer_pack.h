// The stream messages of one frame, handed to the send server together.
//
// A video pack uses four slots as two pairs, full quality then proxy; in each pair the first slot
// holds a key-frame message and the second one that depends on earlier frames. Audio and metadata
// packs use the first slot only. An owning pack releases its messages when released or destroyed.
#pragma once

#include <cstdint>

#include "foundation/packet_header.h"

class packet_buffer;

namespace zav::reference {

struct buffer_pack {
    enum slot_index : int { full_key = 0, full_delta = 1, proxy_key = 2, proxy_delta = 3 };
    static constexpr int slot_count = 4;

    uint16_t kind = packet_kind_video;
    uint8_t owns = 1;
    packet_buffer* slots[slot_count] = {};

    // Kind video, owning, slots empty.
    buffer_pack() = default;
    ~buffer_pack() { release(); }
    buffer_pack(const buffer_pack&) = delete;
    buffer_pack& operator=(const buffer_pack&) = delete;

    // Sets kind and owns and empties the slots (without releasing what they held).
    void init(uint16_t pack_kind, uint8_t owning);
    // When the pack owns its messages, releases the ones its kind uses; the slots are emptied.
    void release();
    bool has_content() const;
};

}  // namespace zav::reference

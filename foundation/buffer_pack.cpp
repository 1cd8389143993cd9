/*
 * used_slots limits release and has_content to the slots a pack's kind uses: all four for video,
 * the first for audio and metadata, none for any other kind.
 */
#include "foundation/buffer_pack.h"

#include "foundation/packet_buffer.h"

namespace zav::reference {

namespace {

int used_slots(uint16_t kind) {
    switch (kind) {
        case packet_kind_video: return buffer_pack::slot_count;
        case packet_kind_audio:
        case packet_kind_metadata: return 1;
        default: return 0;
    }
}

}  // namespace

void buffer_pack::init(uint16_t pack_kind, uint8_t owning) {
    kind = pack_kind;
    owns = owning;
    for (auto& slot : slots) slot = nullptr;
}

void buffer_pack::release() {
    if (owns) {
        for (int i = 0, n = used_slots(kind); i < n; ++i) {
            if (slots[i] != nullptr) slots[i]->release();
        }
    }
    // All four slots are emptied even when the pack does not own them or its kind uses fewer.
    for (auto& slot : slots) slot = nullptr;
}

bool buffer_pack::has_content() const {
    for (int i = 0, n = used_slots(kind); i < n; ++i) {
        if (slots[i] != nullptr) return true;
    }
    return false;
}

}  // namespace zav::reference

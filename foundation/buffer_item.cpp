/*
 * Items are carved from the process-wide pool, built in place holding one retained packet
 * reference, and finish undoes this in reverse. copy_message_parts gives an item private copies to
 * stamp.
 */
#include "foundation/buffer_item.h"

#include <new>

#include "foundation/packet_buffer.h"

namespace zav::reference {

buffer_pool& item_pool() {
    // Built once on first use and never deleted; unload only drains its cache.
    static buffer_pool* const pool = buffer_pool_process_wide();
    return *pool;
}

buffer_item* buffer_item::create(packet_buffer* packet) {
    if (packet == nullptr) return nullptr;
    // At least 8, since the pool rejects smaller alignments.
    void* memory = item_pool().allocate(sizeof(buffer_item), alignof(buffer_item) < 8 ? 8 : alignof(buffer_item));
    if (memory == nullptr) return nullptr;
    auto* item = new (memory) buffer_item;
    packet->retain();
    item->packet = packet;
    return item;
}

void buffer_item::finish(buffer_item* item) {
    if (item == nullptr) return;
    packet_buffer* packet = item->packet;
    item->packet = nullptr;
    if (packet != nullptr) packet->release();
    item->~buffer_item();
    item_pool().release(item);
}

bool buffer_item::copy_message_parts() {
    if (packet == nullptr) return false;
    try {
        const uint8_t* header = packet->wire_header();
        header_copy.assign(header, header + packet_header_size);
        first_part_copy.assign(packet->header_data(), packet->header_data() + packet->header_size());
        payload_copy.clear();
        if (packet->header().kind == packet_kind_metadata) {
            for (uint32_t i = 0, n = packet->part_count(); i < n; ++i) {
                const uint8_t* data = packet->part_data(i);
                const uint32_t size = packet->part_size(i);
                // A null or empty part ends the payload; parts after it are not copied.
                if (data == nullptr || size == 0) break;
                payload_copy.insert(payload_copy.end(), data, data + size);
            }
        }
    } catch (const std::bad_alloc&) {
        // Empty copies mean the message's own pieces are sent, so nothing is left half filled.
        header_copy.clear();
        first_part_copy.clear();
        payload_copy.clear();
        return false;
    }
    return true;
}

}  // namespace zav::reference

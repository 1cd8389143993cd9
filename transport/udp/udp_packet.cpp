/*
 * Hands out udp_packet records from the process-wide pool, built in place in 16-byte-aligned
 * blocks, and destroys each record before giving its memory back.
 */
#include "transport/udp/udp_packet.h"

#include <new>

namespace ZAV_multicast {

buffer_pool& udp_receive_packet_pool() {
    static buffer_pool* const pool = buffer_pool_process_wide();
    return *pool;
}

udp_packet* udp_packet_acquire() {
    void* block = buffer_pool_allocate(&udp_receive_packet_pool(), sizeof(udp_packet), 16);
    if (block == nullptr) return nullptr;
    return new (block) udp_packet();
}

void udp_packet_release(udp_packet* packet) {
    if (packet == nullptr) return;
    packet->~udp_packet();
    buffer_pool_release(&udp_receive_packet_pool(), packet);
}

}  // namespace ZAV_multicast

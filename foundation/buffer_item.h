// One stream message prepared for one connection (or one multicast stream) of the send server.
//
// The item holds one reference to its message and, when the connection has to change them (its
// negotiated version, the receiver's quality choice, scrambling), its own copies of the header, the
// first part and the metadata payload, so the shared message stays as built for every other
// connection. Items come from the process-wide item pool.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/buffer_pool.h"

class packet_buffer;

namespace zav::reference {

// The process-wide pool of items.
buffer_pool& item_pool();

struct buffer_item {
    enum stream_type : uint32_t { proxy_video = 0, full_video = 1, audio = 2 };
    enum transport_type : uint32_t { udp = 0, tcp = 1, quic = 2, control = 3 };

    // The message; the item holds one reference.
    packet_buffer* packet = nullptr;
    // 0 proxy video, 1 full-quality video, 2 audio and metadata.
    uint32_t stream = 0;
    // For video the receiver's quality timestamp (written into its first-part copy), else 0.
    int64_t frame_value = 0;
    // 1 when the copies are already stamped and scrambled; 0 asks the send thread to do both.
    uint8_t prepared = 0;
    // 0 UDP unicast, 1 TCP, 2 QUIC, 3 the control connection or the multicast sender.
    uint32_t transport = 0;
    // When not empty, each replaces the message's own piece on the wire.
    std::vector<uint8_t> header_copy;
    std::vector<uint8_t> first_part_copy;
    std::vector<uint8_t> payload_copy;
    // The packetized forms that the UDP and QUIC transports build and own; typed there (the
    // transports sit above this layer). Declared last so they are released first.
    std::shared_ptr<void> udp_message;
    std::shared_ptr<void> quic_message;

    // A new item from the item pool carrying packet (retained here); null when memory is short or the
    // packet is null.
    static buffer_item* create(packet_buffer* packet);
    // Releases the message reference, destroys the item and gives its block back to the pool.
    static void finish(buffer_item* item);

    // Fills header_copy and first_part_copy (and, for metadata, payload_copy) from the message, so the
    // connection may stamp and scramble them. False when memory is short.
    bool copy_message_parts();
};

}  // namespace zav::reference

// Builds one stream message from the bytes a transport offers through the packet-sink calls: first
// the 12-byte packet header, then, into a message created from that header, the first part and the
// payload. The size announced at the beginning is what counts: the payload size is adjusted so that
// header, first part and payload add up to it. A message that cannot be built (announced size
// shorter than header and first part, sizes beyond the stream message limits, no memory) still has
// its bytes taken, so the transport's loop ends, and is dropped at the end.
#pragma once

#include <cstdint>

#include "foundation/packet_buffer.h"
#include "foundation/packet_header.h"

namespace ZAV_multicast {

class message_assembler {
public:
    // headroom: readable slack reserved behind each payload (32 for video streams, 0 for audio).
    explicit message_assembler(uint32_t headroom = 0) : headroom_(headroom) {}
    ~message_assembler() { reset(); }
    message_assembler(const message_assembler&) = delete;
    message_assembler& operator=(const message_assembler&) = delete;

    // False for a size below 12 (no message fits). Otherwise forgets any partial message and expects
    // exactly size bytes.
    bool begin(uint64_t size);
    // Takes at most what the message still lacks and at least one byte while bytes are offered and the
    // message is unfinished; 0 when no message is begun or it is complete.
    uint64_t write(const uint8_t* bytes, uint64_t count);
    // The built message (reference count 1, the caller releases it) when every announced byte arrived
    // and the message could be built; otherwise null. Either way the assembler is idle afterwards.
    packet_buffer* finish();
    // Drops any partial message.
    void reset();

    bool in_message() const { return expected_ != 0; }
    bool complete() const { return expected_ != 0 && received_ == expected_; }
    uint64_t expected() const { return expected_; }
    uint64_t received() const { return received_; }
    // Messages begun but not built (incomplete, or impossible to build).
    uint64_t dropped() const { return dropped_; }

private:
    bool start_message();

    uint32_t headroom_;
    packet_buffer* packet_ = nullptr;
    uint64_t expected_ = 0;
    uint64_t received_ = 0;
    bool discarding_ = false;
    uint64_t dropped_ = 0;
    uint8_t header_[packet_header_size] = {};
};

}  // namespace ZAV_multicast

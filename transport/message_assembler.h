// Builds one stream message from the bytes a transport offers through the packet-sink calls: first
// the 12-byte packet header, then, into a message created from that header, the first part and the
// payload. The size announced at the beginning is what counts: the payload size is adjusted so that
// header, first part and payload add up to it. A message that cannot be built (announced size
// shorter than header and first part, sizes beyond the stream message limits, no memory) still has
// its bytes taken, so the transport's loop ends, and is dropped at the end.
//
// Payload limit: given a limit function, the assembler asks it once the header and the whole first
// part are in, before any payload storage exists; a payload beyond the limit is taken and forgotten
// (nothing is stored) and the message is dropped at the end, reported through finish()'s refusal.
// Without one, any payload within the stream message limit is kept. Storage for a kept payload is
// reserved once, for the announced size, when the first part is complete.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/packet_buffer.h"
#include "foundation/packet_header.h"

namespace ZAV_multicast {

class message_assembler {
public:
    // The most payload bytes a message with this header (as received, payload size as announced) and
    // first part may carry.
    using payload_limit_fn = uint64_t (*)(const packet_header& header, const uint8_t* first_part, size_t size);

    // A message dropped for passing the payload limit: its header (payload size as announced) and the
    // limit it passed.
    struct limit_refusal {
        bool refused = false;
        packet_header header;
        uint64_t limit = 0;
    };

    // headroom: readable slack reserved behind each payload (32 for video streams, 0 for audio).
    explicit message_assembler(uint32_t headroom = 0, payload_limit_fn limit = nullptr)
        : headroom_(headroom), limit_(limit) {}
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
    // and the message could be built; otherwise null, and `refusal` (when given) says whether the
    // payload limit dropped it. Either way the assembler is idle afterwards.
    packet_buffer* finish(limit_refusal* refusal = nullptr);
    // Drops any partial message.
    void reset();

    bool in_message() const { return expected_ != 0; }
    bool complete() const { return expected_ != 0 && received_ == expected_; }
    uint64_t expected() const { return expected_; }
    uint64_t received() const { return received_; }
    // Messages begun but not built (incomplete, impossible to build, or over the payload limit).
    uint64_t dropped() const { return dropped_; }
    // Of those, the messages over the payload limit.
    uint64_t over_limit() const { return over_limit_; }

private:
    bool start_message();
    // The first part is complete: keep the payload (reserving its storage) or forget it.
    void judge_payload();
    void discard();

    uint32_t headroom_;
    payload_limit_fn limit_;
    packet_buffer* packet_ = nullptr;
    uint64_t expected_ = 0;
    uint64_t received_ = 0;
    bool discarding_ = false;
    limit_refusal refusal_;
    uint64_t dropped_ = 0;
    uint64_t over_limit_ = 0;
    packet_header header_;  // as announced (payload size adjusted), once its 12 bytes are in
    uint8_t wire_[packet_header_size] = {};
};

}  // namespace ZAV_multicast

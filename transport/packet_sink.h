// The packet sink through which the TCP and UDP receivers hand a received stream message to its
// consumer (the receiver's stream object), one message at a time from one transport thread:
//   begin_message(size)  a message of exactly size bytes follows (12-byte packet header, first part,
//                        payload); false refuses it and the transport skips its bytes;
//   write(bytes, count)  offers the next bytes; returns how many were taken: at least 1 while the
//                        message is unfinished, 0 once it is complete (the transport stops offering);
//   commit()             the message is complete.
// A sink may also say how much payload it can use in a message, judged from its header and the first
// bytes of its first part (payload_limit): a transport that holds a message's bytes before handing it
// over (multi-TCP) asks as soon as it has them and drops a longer message early, telling the sink
// through over_limit, so that its memory never holds more than the sink would keep. Sinks that say
// nothing take any message within the stream message limit.
// The UDP receiver class ZAV_multicast::receive names this type as its nested buffer_destination_t
// (using buffer_destination_t = ZAV_multicast::buffer_destination_t;). The sink is owned by its
// creator and outlives the transport that feeds it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/packet_header.h"

namespace ZAV_multicast {

class buffer_destination_t {
public:
    virtual ~buffer_destination_t() = default;
    virtual bool begin_message(uint64_t size) = 0;
    virtual uint64_t write(const uint8_t* bytes, uint64_t count) = 0;
    virtual void commit() = 0;
    // header as received; `available` leading bytes of the first part are given (at most
    // first_part_limit_bytes, fewer only when the part is shorter).
    virtual uint64_t payload_limit(const packet_header& /*header*/, const uint8_t* /*first_part*/,
                                   size_t /*available*/) {
        return max_stream_message_bytes;
    }
    // A message dropped early for passing payload_limit (which gave `limit`).
    virtual void over_limit(const packet_header& /*header*/, uint64_t /*limit*/) {}
};

}  // namespace ZAV_multicast

// The packet sink through which the TCP and UDP receivers hand a received stream message to its
// consumer (the receiver's stream object), one message at a time from one transport thread:
//   begin_message(size)  a message of exactly size bytes follows (12-byte packet header, first part,
//                        payload); false refuses it and the transport skips its bytes;
//   write(bytes, count)  offers the next bytes; returns how many were taken: at least 1 while the
//                        message is unfinished, 0 once it is complete (the transport stops offering);
//   commit()             the message is complete.
// The UDP receiver class ZAV_multicast::receive names this type as its nested buffer_destination_t
// (using buffer_destination_t = ZAV_multicast::buffer_destination_t;). The sink is owned by its
// creator and outlives the transport that feeds it.
#pragma once

#include <cstdint>

namespace ZAV_multicast {

class buffer_destination_t {
public:
    virtual ~buffer_destination_t() = default;
    virtual bool begin_message(uint64_t size) = 0;
    virtual uint64_t write(const uint8_t* bytes, uint64_t count) = 0;
    virtual void commit() = 0;
};

}  // namespace ZAV_multicast

// When and how the sender writes each record of a message, worked out without a socket or a clock:
// the record's number, its first/last flags and the moment it is due. The sender numbers records over
// all its messages modulo 65,536 and, with pacing, spreads a message's records evenly over seven
// eighths of its duration (a rate pair of first/second seconds) from a random phase, so that streams
// of many senders do not burst together. Without a duration, or on loopback, every record is due at
// the start. Times are nanosecond counts of the caller's clock.
#pragma once

#include <cstdint>

namespace ZAV_tcp {

// Span in clock ticks over which the records of a message with duration first/second seconds are
// spread: 7/8 of the duration, rounded to nearest; 0 without a duration. At most one second.
int64_t pacing_span_ns(uint32_t first, uint32_t second);
// Offset of the first record within the span for a random value r (0..32,767) and R records.
int64_t pacing_phase_offset_ns(int64_t span, uint32_t r, uint32_t records);

// One record of a message as the sender writes it.
struct record_slot {
    uint16_t sequence = 0;
    uint8_t flags = 0;   // record_flag_first and/or record_flag_last
    int64_t due_ns = 0;  // not written before this moment
};

// The schedule of one message of `records` records (at least 1).
class message_schedule {
public:
    // first_sequence: the number of its first record. rate_pair: duration first/second seconds with
    // first in the low half, 0 for none. random_phase: 0..32,767, where in its first slot the message
    // starts.
    message_schedule(uint32_t records, uint16_t first_sequence, uint64_t rate_pair, bool loopback, int64_t start_ns,
                     uint32_t random_phase);

    bool paced() const { return span_ns_ != 0; }
    int64_t span_ns() const { return span_ns_; }
    // The k-th record (0-based, below the record count).
    record_slot slot(uint32_t k) const;

private:
    uint32_t records_;
    uint16_t first_sequence_;
    int64_t start_ns_;
    int64_t span_ns_ = 0;
    int64_t offset_ns_ = 0;
};

}  // namespace ZAV_tcp

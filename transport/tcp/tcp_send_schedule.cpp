/*
 * Turns a message's rate pair into due times for its records: the span is seven eighths of the
 * message's duration, capped at one second, and record k is due k/records of the span after the
 * start, plus a phase offset.
 */
#include "transport/tcp/tcp_send_schedule.h"

#include <algorithm>

#include "transport/tcp/tcp_record.h"

namespace ZAV_tcp {

int64_t pacing_span_ns(uint32_t first, uint32_t second) {
    if (first == 0 || second == 0) return 0;
    // Rounds to nearest, as 4*second is half the divisor; 128 bits keep 7e9 times first from
    // overflowing. For example, a rate pair of 1/30 s gives 29,166,667 ns.
    const unsigned __int128 span =
        (static_cast<unsigned __int128>(1000000000ull) * 7 * first + 4ull * second) / (8ull * second);
    return static_cast<int64_t>(std::min<unsigned __int128>(span, 1000000000ull));
}

int64_t pacing_phase_offset_ns(int64_t span, uint32_t r, uint32_t records) {
    if (records == 0 || span <= 0) return 0;
    // A phase r of 65535 shifts every record by one record's share of the span, span/records.
    const uint64_t d = 65535ull * records;
    return static_cast<int64_t>((static_cast<uint64_t>(span) * r + d / 2) / d);
}

message_schedule::message_schedule(uint32_t records, uint16_t first_sequence, uint64_t rate_pair, bool loopback,
                                   int64_t start_ns, uint32_t random_phase)
    : records_(std::max<uint32_t>(records, 1)), first_sequence_(first_sequence), start_ns_(start_ns) {
    const uint32_t first = static_cast<uint32_t>(rate_pair);
    const uint32_t second = static_cast<uint32_t>(rate_pair >> 32);
    // Loopback has no link to spare: pacing there only delays.
    if (first != 0 && second != 0 && !loopback) span_ns_ = pacing_span_ns(first, second);
    offset_ns_ = pacing_phase_offset_ns(span_ns_, random_phase, records_);
}

record_slot message_schedule::slot(uint32_t k) const {
    record_slot out;
    // Sequences wrap at 16 bits.
    out.sequence = static_cast<uint16_t>(first_sequence_ + k);
    if (k == 0) out.flags |= record_flag_first;
    if (k + 1 == records_) out.flags |= record_flag_last;
    out.due_ns = span_ns_ == 0
                     ? start_ns_
                     : start_ns_ + offset_ns_ +
                           static_cast<int64_t>((k * static_cast<uint64_t>(span_ns_) + records_ / 2) / records_);
    return out;
}

}  // namespace ZAV_tcp

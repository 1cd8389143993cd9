// Puts the records of one multi-TCP stream back into sequence order, without touching a socket or a
// clock, so that every ordering rule can be tested as a table that runs in microseconds.
//
// Records of one sender arrive spread over several connections. A record whose number is the expected
// one goes to the ready queue (towards the reassembly thread), and so does every parked record that
// follows on from it; a record ahead of its turn is parked together with its owner (the connection it
// came from, which is not read again until the record is taken out: the owner is handed back as
// "resumed"). When records are parked and the sequence has not advanced for the gap time-out, the
// missing records are given up: a null entry marks the discontinuity in the ready queue, and the
// sequence continues at the nearest parked record (nearest counted forwards, modulo 65,536). The
// reassembly then skips to the next record that starts a message (message_reassembler::discontinuity).
//
// Time is a plain nanosecond count passed in by the caller; it only has to grow. Limits: at most
// `max_parked` records wait parked (one per connection is what the receiver needs; an owner beyond the
// limit is refused and its record stays the caller's). Not thread-safe: the receiver calls it under its
// queue mutex.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "transport/tcp/tcp_record.h"

namespace ZAV_tcp::tcp_details {

enum class sequencer_offer {
    queued,   // the record (and any parked records now due) went to the ready queue
    parked,   // ahead of its turn: kept with its owner until the missing records come or are given up
    refused,  // the parked list is full: the record is still the caller's
};

template <class Owner>
class record_sequencer {
public:
    explicit record_sequencer(int64_t gap_timeout_ns, size_t max_parked = 64)
        : gap_timeout_ns_(gap_timeout_ns), max_parked_(max_parked) {
        ready_.reserve(1024);
        parked_.reserve(max_parked);
    }
    ~record_sequencer() { clear(); }
    record_sequencer(const record_sequencer&) = delete;
    record_sequencer& operator=(const record_sequencer&) = delete;

    // A data record read from `owner` at now_ns. Unless refused, the record is taken over. Owners of
    // parked records that came due are appended to `resumed`; they continue reading.
    sequencer_offer offer(recv_record* record, Owner owner, int64_t now_ns, std::vector<Owner>& resumed) {
        if (record->sequence != expected_) {
            if (parked_.size() >= max_parked_) return sequencer_offer::refused;
            if (parked_.empty()) stall_start_ns_ = now_ns;
            parked_.push_back({std::move(owner), record});
            return sequencer_offer::parked;
        }
        queue_in_order(record, now_ns, resumed);
        return sequencer_offer::queued;
    }

    // The moment at or after which give_up_if_due gives up; the largest value while nothing is parked.
    int64_t give_up_at() const {
        return parked_.empty() ? std::numeric_limits<int64_t>::max() : stall_start_ns_ + gap_timeout_ns_;
    }

    // Gives the missing records up when records are parked and the sequence has not advanced for the
    // gap time-out (reached at exactly give_up_at()). True when it did.
    bool give_up_if_due(int64_t now_ns, std::vector<Owner>& resumed) {
        if (parked_.empty() || now_ns < give_up_at()) return false;
        auto nearest = std::min_element(parked_.begin(), parked_.end(), [&](const parked& a, const parked& b) {
            return distance(a.record->sequence) < distance(b.record->sequence);
        });
        given_up_from_ = expected_;
        given_up_to_ = static_cast<uint16_t>(nearest->record->sequence - 1);
        expected_ = nearest->record->sequence;
        recv_record* record = nearest->record;
        resumed.push_back(std::move(nearest->owner));
        parked_.erase(nearest);
        ready_.push_back(nullptr);
        queue_in_order(record, now_ns, resumed);
        return true;
    }

    // Moves the ready queue into `out` (which must be empty), in sequence order; a null entry stands
    // for records given up. The caller owns the records taken.
    void take_ready(std::vector<recv_record*>& out) {
        out.swap(ready_);
        ready_bytes_ = 0;
        ready_message_ends_ = 0;
    }

    // Releases every record still held; the parked owners are let go.
    void clear() {
        for (recv_record* r : ready_) recv_record::release(r);
        ready_.clear();
        for (parked& p : parked_) recv_record::release(p.record);
        parked_.clear();
        ready_bytes_ = 0;
        ready_message_ends_ = 0;
    }

    uint16_t expected() const { return expected_; }
    size_t parked_count() const { return parked_.size(); }
    // Records of the ready queue, their bytes (headers included) and how many of them end a message.
    size_t ready_count() const { return ready_.size(); }
    uint64_t ready_bytes() const { return ready_bytes_; }
    size_t ready_message_ends() const { return ready_message_ends_; }
    // Data records taken in sequence order so far.
    uint64_t records() const { return records_; }
    // The numbers given up last (first and last missing one), for the log.
    std::pair<uint16_t, uint16_t> last_given_up() const { return {given_up_from_, given_up_to_}; }

private:
    struct parked {
        Owner owner;
        recv_record* record = nullptr;
    };

    uint16_t distance(uint16_t sequence) const { return static_cast<uint16_t>(sequence - expected_); }

    void queue_in_order(recv_record* record, int64_t now_ns, std::vector<Owner>& resumed) {
        for (;;) {
            ready_.push_back(record);
            ready_bytes_ += record->length;
            if ((record->flags & record_flag_last) != 0) ++ready_message_ends_;
            ++expected_;
            ++records_;
            auto due = std::find_if(parked_.begin(), parked_.end(),
                                    [&](const parked& p) { return p.record->sequence == expected_; });
            if (due == parked_.end()) break;
            record = due->record;
            resumed.push_back(std::move(due->owner));
            parked_.erase(due);
        }
        // The sequence advanced: whatever is still parked waits a whole time-out from now.
        stall_start_ns_ = now_ns;
    }

    int64_t gap_timeout_ns_;
    size_t max_parked_;
    uint16_t expected_ = 0;
    int64_t stall_start_ns_ = 0;
    std::vector<recv_record*> ready_;
    uint64_t ready_bytes_ = 0;
    size_t ready_message_ends_ = 0;
    std::vector<parked> parked_;
    uint64_t records_ = 0;
    uint16_t given_up_from_ = 0;
    uint16_t given_up_to_ = 0;
};

}  // namespace ZAV_tcp::tcp_details

// Puts the records of one multi-TCP stream back into sequence order, without touching a socket or a
// clock, so that every ordering rule can be tested as a table that runs in microseconds.
//
// Records of one sender arrive spread over several connections. A record whose number is the expected
// one goes to the ready queue (towards the reassembly thread), and so does every parked record that
// follows on from it; a record ahead of its turn is parked together with its owner (the connection it
// came from, handed back as "resumed" when the record is taken out, for a caller that stopped it; the
// receiver lets a connection read on past its parked records). Missing records are given up only when they can no longer come, or after a long stall:
// TCP loses nothing on a live connection, and each connection brings its records in increasing order,
// so a missing record can still come only from a live connection that has not yet brought a later one
// (the caller says whether such a connection exists: may_still_come). When none can, the records are
// given up once the sequence has not advanced for the gap time-out; while one can, only after the
// stall time-out, which lies well beyond TCP's retransmission back-off (and beyond the sender's write
// time-out, which ends a connection that makes no progress and so brings the shorter rule). Giving up
// puts a null entry in the ready queue to mark the discontinuity, and the sequence continues at the
// nearest record the receiver has (nearest counted forwards, modulo 65,536): a parked one, or one the
// caller holds because the parked list was full when it came (refused, to be offered again; the caller
// names their numbers to give_up_if_due). Records of several connections interleave, so a held record
// can lie before every parked one; continuing past it would make it late, and a message whose records
// all came would be lost. When a held record is the nearest, only the numbers before it are given up and
// the caller offers it at once: the expected record always goes in, the parked list full or not. While
// a held record is the expected one nothing is missing, and nothing is given up. The reassembly skips
// to the next record that starts a message (message_reassembler::discontinuity).
//
// A record given up may still arrive afterwards (its connection was slower than the stall time-out).
// Parked, it would be taken for one 65,536 numbers on and, once the numbering came round, be queued in
// place of the fresh record with its number: its bytes would end up inside another message. So a
// record whose number lies less than half the numbering behind the expected one, in a span actually
// given up, is late: it is released at once and counted (offer answers `late`), never parked or
// queued. Membership is decided on positions counted without wrapping, so a span stops catching
// numbers once the sequence has come round to them. Any other record behind the expected number cannot
// come from a live sender (TCP neither loses nor duplicates, and a sender never reuses a number within
// half the numbering); it is parked as before, which is how a sender that restarts its numbering on
// new connections is followed: its records wait, the gap is given up after its time-out and the
// sequence continues at them. Limits: the last `max_given_up_spans` spans are kept (when a further one
// comes, the two oldest merge, the records taken in between becoming part of it: they too can come
// again only from a restarted sender); a restarted sender's records whose numbers fall in a span given
// up less than half the numbering ago are taken for late ones, and the restart is followed from its
// first record beyond the span.
//
// Time is a plain nanosecond count passed in by the caller; it only has to grow. Limits: at most
// `max_parked` records wait parked (the receiver's window; a record beyond the limit is refused and
// stays the caller's, who holds it, names it when giving up and offers it again once records have left
// the window or it has become the expected one). Not thread-safe: the receiver calls it under its queue
// mutex.
#pragma once

#include <algorithm>
#include <array>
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
    late,     // its number was given up already: the record was released and counted
};

template <class Owner>
class record_sequencer {
public:
    // Spans given up that are remembered to recognise late records.
    static constexpr size_t max_given_up_spans = 8;

    explicit record_sequencer(int64_t gap_timeout_ns, size_t max_parked = 64,
                              int64_t stall_timeout_ns = default_stall_timeout_ms * 1000000)
        : gap_timeout_ns_(gap_timeout_ns),
          stall_timeout_ns_(std::max(gap_timeout_ns, stall_timeout_ns)),
          max_parked_(max_parked) {
        ready_.reserve(1024);
        parked_.reserve(max_parked);
    }
    ~record_sequencer() { clear(); }
    record_sequencer(const record_sequencer&) = delete;
    record_sequencer& operator=(const record_sequencer&) = delete;

    // A data record read from `owner` at now_ns. Unless refused, the record is taken over. Owners of
    // parked records that came due are appended to `resumed`; they continue reading.
    sequencer_offer offer(recv_record* record, Owner owner, int64_t now_ns, std::vector<Owner>& resumed) {
        if (record->sequence != expected_ && was_given_up(record->sequence)) {
            recv_record::release(record);
            ++late_records_;
            return sequencer_offer::late;
        }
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
    int64_t give_up_at(bool may_still_come = false) const {
        if (parked_.empty()) return std::numeric_limits<int64_t>::max();
        return stall_start_ns_ + (may_still_come ? stall_timeout_ns_ : gap_timeout_ns_);
    }

    // Whether the missing record can still come from a connection whose last record was
    // `last_sequence`: only if that record came before the missing one (a connection brings its
    // records in increasing order).
    bool may_come_after(uint16_t last_sequence) const { return distance(last_sequence) >= 0x8000; }

    // Gives the missing records up when records are parked and the sequence has not advanced for the
    // gap time-out, or for the stall time-out while the missing record may still come (reached at
    // exactly give_up_at()). `held` names the records the caller holds after a refusal: when one of them
    // is nearer than every parked record, the sequence continues at it, and the caller must offer it
    // next. True when it gave up.
    bool give_up_if_due(int64_t now_ns, std::vector<Owner>& resumed, bool may_still_come = false,
                        const std::vector<uint16_t>& held = {}) {
        if (parked_.empty() || now_ns < give_up_at(may_still_come)) return false;
        auto nearest = std::min_element(parked_.begin(), parked_.end(), [&](const parked& a, const parked& b) {
            return distance(a.record->sequence) < distance(b.record->sequence);
        });
        uint16_t to = nearest->record->sequence;
        bool to_held = false;
        for (const uint16_t sequence : held) {
            // The expected record is here, only not yet offered: nothing is missing.
            if (sequence == expected_) return false;
            if (distance(sequence) < distance(to)) {
                to = sequence;
                to_held = true;
            }
        }
        given_up_from_ = expected_;
        given_up_to_ = static_cast<uint16_t>(to - 1);
        const uint16_t skipped = distance(to);
        remember_given_up(position_, position_ + skipped);
        position_ += skipped;
        expected_ = to;
        ready_.push_back(nullptr);
        if (to_held) {
            // What stays parked waits a whole time-out from now, as after any advance.
            stall_start_ns_ = now_ns;
            return true;
        }
        recv_record* record = nearest->record;
        resumed.push_back(std::move(nearest->owner));
        parked_.erase(nearest);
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
    // Records that came after their number had been given up, released on arrival.
    uint64_t late_records() const { return late_records_; }
    // The numbers given up last (first and last missing one), for the log.
    std::pair<uint16_t, uint16_t> last_given_up() const { return {given_up_from_, given_up_to_}; }

private:
    struct parked {
        Owner owner;
        recv_record* record = nullptr;
    };

    uint16_t distance(uint16_t sequence) const { return static_cast<uint16_t>(sequence - expected_); }

    // Positions [first, end) given up, counted like position_.
    struct span {
        uint64_t first = 0;
        uint64_t end = 0;
    };

    // Whether `sequence`, taken as lying behind the expected number, is one that was given up.
    bool was_given_up(uint16_t sequence) const {
        const uint16_t behind = static_cast<uint16_t>(expected_ - sequence);
        if (behind >= 0x8000 || behind > position_) return false;
        const uint64_t at = position_ - behind;
        for (size_t i = 0; i < spans_; ++i) {
            if (at >= given_up_[i].first && at < given_up_[i].end) return true;
        }
        return false;
    }

    void remember_given_up(uint64_t first, uint64_t end) {
        // Spans wholly half the numbering or more behind can no longer catch a record.
        size_t kept = 0;
        for (size_t i = 0; i < spans_; ++i) {
            if (given_up_[i].end + 0x7fff > position_) given_up_[kept++] = given_up_[i];
        }
        spans_ = kept;
        if (spans_ == given_up_.size()) {
            given_up_[0].end = given_up_[1].end;
            std::copy(given_up_.begin() + 2, given_up_.end(), given_up_.begin() + 1);
            --spans_;
        }
        given_up_[spans_++] = {first, end};
    }

    void queue_in_order(recv_record* record, int64_t now_ns, std::vector<Owner>& resumed) {
        for (;;) {
            ready_.push_back(record);
            ready_bytes_ += record->length;
            if ((record->flags & record_flag_last) != 0) ++ready_message_ends_;
            ++expected_;
            ++position_;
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
    int64_t stall_timeout_ns_;
    size_t max_parked_;
    uint16_t expected_ = 0;
    // The expected number counted without wrapping (records taken plus numbers given up).
    uint64_t position_ = 0;
    int64_t stall_start_ns_ = 0;
    std::vector<recv_record*> ready_;
    uint64_t ready_bytes_ = 0;
    size_t ready_message_ends_ = 0;
    std::vector<parked> parked_;
    uint64_t records_ = 0;
    uint16_t given_up_from_ = 0;
    uint16_t given_up_to_ = 0;
    std::array<span, max_given_up_spans> given_up_{};
    size_t spans_ = 0;
    uint64_t late_records_ = 0;
};

}  // namespace ZAV_tcp::tcp_details

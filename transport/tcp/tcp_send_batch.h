// The records waiting to be written to one connection, handed to the kernel many at a time: the
// sender appends each record it assigns to a connection, gathers as many of the waiting pieces as one
// gathered write takes, and consumes what the kernel accepted, which may end inside a piece. A write of
// several records costs one system call instead of one per record; the bytes and their order on the
// connection are those of writing the records one by one.
//
// No socket and no clock: the sender does the writing. Pieces are borrowed from the records, which
// must stay alive while they wait. Holds at most `capacity` records (the sender assigns a message's
// records in order, so that is the most a message leaves for one connection); not thread-safe.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ZAV_tcp::tcp_details {

class record_batch {
public:
    // One record: its pieces in order, the first being its header.
    struct record_pieces {
        const iovec* pieces = nullptr;
        uint32_t count = 0;
    };

    explicit record_batch(size_t capacity = 0) { records_.reserve(capacity); }

    // Keeps room for this many records without allocating later.
    void reserve(size_t capacity) { records_.reserve(capacity); }

    void push(record_pieces r) { records_.push_back(r); }
    bool empty() const { return head_ == records_.size(); }
    // Records not yet fully accepted, the first possibly in part.
    size_t waiting() const { return records_.size() - head_; }

    // Fills `out` with up to `max` pieces of what still waits, the first shortened by what was
    // already accepted. Returns how many it filled.
    size_t gather(iovec* out, size_t max) const {
        size_t n = 0;
        size_t piece = head_piece_;
        size_t skip = head_offset_;
        for (size_t r = head_; r < records_.size() && n < max; ++r) {
            const record_pieces& rec = records_[r];
            for (; piece < rec.count && n < max; ++piece) {
                const iovec& p = rec.pieces[piece];
                out[n++] = {static_cast<uint8_t*>(p.iov_base) + skip, p.iov_len - skip};
                skip = 0;
            }
            piece = 0;
        }
        return n;
    }

    // The kernel accepted `bytes` from the front (at most what gather offered).
    void consume(size_t bytes) {
        while (bytes > 0 && head_ < records_.size()) {
            const record_pieces& rec = records_[head_];
            const size_t left = rec.pieces[head_piece_].iov_len - head_offset_;
            if (bytes < left) {
                head_offset_ += bytes;
                return;
            }
            bytes -= left;
            head_offset_ = 0;
            if (++head_piece_ == rec.count) {
                head_piece_ = 0;
                ++head_;
            }
        }
        if (empty()) clear();
    }

    // Forgets every waiting record (the memory stays for the next message).
    void clear() {
        records_.clear();
        head_ = 0;
        head_piece_ = 0;
        head_offset_ = 0;
    }

private:
    std::vector<record_pieces> records_;
    size_t head_ = 0;         // first record not fully accepted
    size_t head_piece_ = 0;   // its first piece not fully accepted
    size_t head_offset_ = 0;  // bytes of that piece accepted already
};

}  // namespace ZAV_tcp::tcp_details

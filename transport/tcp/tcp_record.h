// The multi-TCP wire format and the receiving side's I/O-free pieces.
//
// Every record on every connection starts with a 6-byte little-endian header: 16-bit length
// including the header (6..16,384), 16-bit record sequence (counted over all records of a sender,
// modulo 65,536), a reserved byte 0 and a flags byte (1 first record of a message, 2 last record,
// 4 hello). A hello is exactly {6, 0, 0, 4} and carries no data. The data of one message's records,
// in sequence order, is the message: packet header, first part, payload.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/packet_header.h"
#include "transport/packet_sink.h"

class buffer_pool;

namespace ZAV_tcp {

inline constexpr uint32_t record_header_size = 6;
inline constexpr uint32_t max_record_bytes = 16384;
inline constexpr uint32_t max_record_data = max_record_bytes - record_header_size;
inline constexpr uint8_t record_flag_first = 1;
inline constexpr uint8_t record_flag_last = 2;
inline constexpr uint8_t record_flag_hello = 4;

namespace tcp_details {

struct instance {
    struct message_header_t {
        uint16_t length = 0;
        uint16_t sequence = 0;
        uint8_t reserved = 0;
        uint8_t flags = 0;

        static message_header_t read(const uint8_t* bytes);
        void write(uint8_t* bytes) const;
    };
};

using message_header_t = instance::message_header_t;

// The 6 bytes of a hello record.
void write_hello(uint8_t* bytes);
// What a sender accepts as the receiver's greeting: length 6 and flags 4 (nothing else checked).
bool is_hello(const uint8_t* bytes);

enum class record_scan_status {
    need_more,  // fewer than 6 bytes, or the record is not complete yet
    record,     // a data record of header.length bytes
    hello,      // a hello record: skip its 6 bytes
    malformed,  // a length outside 6..16,384 or impossible flags: the connection must end
};

struct record_scan {
    record_scan_status status = record_scan_status::need_more;
    message_header_t header;
};

// Looks at the bytes at the start of a connection's buffer. Judges a header as soon as its 6 bytes
// are there, so a bad length ends the connection before anything is waited for.
record_scan scan_record(const uint8_t* bytes, size_t available);

// A buffer that a connection reads into, shared by the records cut from it: it goes back to the
// receive packet pool when the connection has moved on and the last of its records is released, so
// a record's bytes are never copied between the read and the sink. Counted from any thread.
struct recv_chunk {
    std::atomic<uint32_t> references{1};
    uint32_t size = 0;  // bytes of data()

    uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }

    // A chunk of `size` bytes with one reference (its creator's); null when memory is short.
    static recv_chunk* create(uint32_t size);
    void add_reference() { references.fetch_add(1, std::memory_order_relaxed); }
    static void release(recv_chunk* chunk);
};

// A received data record kept until its message is complete. Its data either follow the struct
// (create) or stay where they were read, in a chunk that the record holds a reference to (refer).
// Blocks come from the process-wide TCP receive record pool.
struct recv_record {
    uint16_t length = 0;
    uint16_t sequence = 0;
    uint8_t flags = 0;
    recv_chunk* chunk = nullptr;
    const uint8_t* in_chunk = nullptr;

    const uint8_t* data() const { return in_chunk != nullptr ? in_chunk : reinterpret_cast<const uint8_t*>(this + 1); }
    uint32_t data_size() const { return length - record_header_size; }

    // A copy of the record that starts at bytes (header.length bytes); null when memory is short.
    static recv_record* create(const message_header_t& header, const uint8_t* bytes);
    // The record that starts at bytes inside chunk, left in place; null when memory is short.
    static recv_record* refer(const message_header_t& header, const uint8_t* bytes, recv_chunk* chunk);
    static void release(recv_record* record);
};

// Where one connection's bytes are read to and cut into records that stay in place. Reads go into a
// pooled chunk of `capacity` bytes; each complete record becomes a recv_record referring to the chunk,
// which therefore lives until the last such record is released. Before each read, make_room() keeps
// the unfinished tail: it moves it to the front when nothing refers to the chunk any more, and to a
// fresh chunk when fewer than `min_read` bytes of room are left, so a chunk kept alive by its records
// is mostly records. No socket: the caller reads into room() and reports the bytes with filled().
// capacity must exceed max_record_bytes + min_read, so that a whole record always fits. One thread.
class recv_stream {
public:
    recv_stream(size_t capacity, size_t min_read);
    ~recv_stream() { recv_chunk::release(chunk_); }
    recv_stream(const recv_stream&) = delete;
    recv_stream& operator=(const recv_stream&) = delete;

    // False when memory was short at construction.
    bool ok() const { return chunk_ != nullptr; }
    uint8_t* room() { return chunk_->data() + filled_; }
    size_t room_size() const { return capacity_ - filled_; }
    void filled(size_t n) { filled_ += n; }

    // The record, hello or lack of bytes at the read position.
    record_scan scan() const { return scan_record(chunk_->data() + offset_, filled_ - offset_); }
    // The scanned data record, left in place, and moves past it; null when memory is short.
    recv_record* take(const record_scan& scanned);
    // Moves past a scanned hello.
    void skip(const record_scan& scanned) { offset_ += scanned.header.length; }
    // Prepares the next read; false when memory is short.
    bool make_room();

    // Bytes read and not yet cut into records.
    size_t unread() const { return filled_ - offset_; }

private:
    size_t capacity_;
    size_t min_read_;
    recv_chunk* chunk_ = nullptr;
    size_t filled_ = 0;
    size_t offset_ = 0;
};

// Pools of the receiving side: whole connection buffers and single records. A receiver counts as a
// user of both; when the last one ends their cached blocks are freed.
buffer_pool& receive_packet_pool();
void receive_pools_add_user();
void receive_pools_remove_user();
size_t receive_pools_cached_blocks();

// What the reassembly counted.
struct reassembly_counters {
    uint64_t delivered = 0;         // messages committed to the sink
    uint64_t dropped_overload = 0;  // overload_bytes or more were waiting behind it when it completed
    uint64_t dropped_refused = 0;   // the sink refused the message
    uint64_t dropped_gap = 0;       // messages lost to a sequence gap that never filled
    uint64_t dropped_oversize = 0;  // unfinished message beyond the stream message limit or the sink's limit
};

// Turns records in sequence order into messages for the sink: a message is everything up to and
// including a record with the last flag. Holds the records of the unfinished message, bounded by
// the stream message limit and, once its header and the first bytes of its first part are in, by
// the payload the sink says it can use (buffer_destination_t::payload_limit): a message that passes
// it is dropped there and then, and the sink told (over_limit). Runs on one thread.
class message_reassembler {
public:
    explicit message_reassembler(ZAV_multicast::buffer_destination_t& sink) : sink_(sink) { pending_.reserve(1024); }
    ~message_reassembler() { drop_pending(); }
    message_reassembler(const message_reassembler&) = delete;
    message_reassembler& operator=(const message_reassembler&) = delete;

    // The next record in sequence order (taken over). bytes_waiting: bytes of the records received
    // after this one and not yet handed to the reassembly.
    void add(recv_record* record, uint64_t bytes_waiting);
    // Records were skipped: the unfinished message is lost, and so is everything up to the next
    // record that starts a message (kept) or through the next one that ends one.
    void discontinuity();

    const reassembly_counters& counters() const { return counters_; }

    // A message waiting for its end never holds more records than this.
    static constexpr size_t max_pending_records = 65536;

private:
    void drop_pending();
    void deliver();
    // Asks the sink for the unfinished message's limit once its first bytes are in.
    void judge();

    ZAV_multicast::buffer_destination_t& sink_;
    std::vector<recv_record*> pending_;
    uint64_t pending_bytes_ = 0;
    bool skipping_ = false;
    bool judged_ = false;
    uint64_t limit_bytes_ = max_stream_message_bytes;  // the whole message, header included
    uint64_t payload_limit_ = max_stream_message_bytes;
    packet_header header_;
    reassembly_counters counters_;
};

// Hands a batch taken from the ready queue to the reassembly in order (a null entry: records given up)
// and empties it. queued_bytes() tells how many bytes were queued since the batch was taken; with the
// batch's own later records they are what waits behind each record.
template <class QueuedBytes>
void reassemble_batch(message_reassembler& reassembler, std::vector<recv_record*>& batch, QueuedBytes queued_bytes) {
    uint64_t behind = 0;
    for (const recv_record* r : batch) behind += r == nullptr ? 0 : r->length;
    for (recv_record* r : batch) {
        if (r == nullptr) {
            reassembler.discontinuity();
            continue;
        }
        behind -= r->length;
        reassembler.add(r, behind + queued_bytes());
    }
    batch.clear();
}

// The records a message is waiting for are given up when the sequence has not advanced for this
// long while later records wait and no live connection can still bring them (their connection ended).
inline constexpr int64_t default_gap_timeout_ms = 500;
// While a live connection may still bring them, they are given up only after this long: TCP's
// retransmission back-off (200 ms, doubling) delivers a record lost once or twice on the wire well
// within it, and the sender ends a connection that makes no progress for its 1 s write time-out, so
// this bound matters only for a link that went silent without either side noticing.
inline constexpr int64_t default_stall_timeout_ms = 5000;

// A completed message is dropped when this many bytes of later records or more wait behind it: the
// receiver has fallen behind and catches up by skipping whole messages. Counted in bytes, not records,
// so that the size of a message does not decide whether it survives a short stall. The sender has at
// most 3 messages waiting and one on the wire; with live frames of up to 16 MiB (an uncompressed UHD
// frame) that is 64 MiB, and this leaves half as much again for what the socket buffers hold. The
// receiver pauses reading once 64 MiB wait in its queue, so what waits behind a message (the rest of
// the batch being reassembled plus that queue) can reach this limit only when the reassembly stays
// behind, and memory stays bounded either way.
inline constexpr uint64_t overload_bytes = uint64_t{96} << 20;

}  // namespace tcp_details
}  // namespace ZAV_tcp

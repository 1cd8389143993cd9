/*
 * Implements the record layer under the TCP receiver: reading and writing the record header,
 * checking a buffered record, holding record bytes in reference-counted pooled chunks, and
 * reassembling records into messages for the sink. A recv_stream reads into one chunk; take wraps
 * each complete record as a recv_record that refers into that chunk, and make_room reclaims or
 * replaces the chunk before the next read. message_reassembler gathers records from a
 * first-flagged one to a last-flagged one, learns the sink's size limit from the packet header,
 * then delivers the message, drops it on overload or oversize, or skips to the next first record
 * after a gap.
 */
#include "transport/tcp/tcp_record.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "foundation/buffer_pool.h"
#include "foundation/little_endian.h"
#include "foundation/packet_header.h"
#include "foundation/report_message.h"
#include "foundation/stream_first_part.h"

namespace ZAV_tcp::tcp_details {

namespace {

// Resolved once, on first use, then shared by every record block.
buffer_pool& record_pool() {
    static buffer_pool* const pool = buffer_pool_process_wide();
    return *pool;
}

}  // namespace

// Both 16-bit fields are little-endian; the length counts the header as well as the data.
instance::message_header_t instance::message_header_t::read(const uint8_t* bytes) {
    message_header_t h;
    h.length = zav_le::load16(bytes);
    h.sequence = zav_le::load16(bytes + 2);
    h.reserved = bytes[4];
    h.flags = bytes[5];
    return h;
}

void instance::message_header_t::write(uint8_t* bytes) const {
    zav_le::store16(bytes, length);
    zav_le::store16(bytes + 2, sequence);
    bytes[4] = reserved;
    bytes[5] = flags;
}

void write_hello(uint8_t* bytes) { message_header_t{6, 0, 0, record_flag_hello}.write(bytes); }

bool is_hello(const uint8_t* bytes) {
    const message_header_t h = message_header_t::read(bytes);
    return h.length == record_header_size && h.flags == record_flag_hello;
}

// Length and flags are judged as soon as the header is buffered, so a bad record ends its
// connection before its body arrives; otherwise the status stays at its default until the whole
// record is there. Only the first, last and hello bits may be set, and hello must stand alone with
// a header-only length: first|last with length 100 is a record, hello|first is malformed.
record_scan scan_record(const uint8_t* bytes, size_t available) {
    record_scan out;
    if (available < record_header_size) return out;
    out.header = message_header_t::read(bytes);
    const message_header_t& h = out.header;
    const bool bad_flags =
        (h.flags & ~(record_flag_first | record_flag_last | record_flag_hello)) != 0 ||
        ((h.flags & record_flag_hello) != 0 && (h.flags != record_flag_hello || h.length != record_header_size));
    if (h.length < record_header_size || h.length > max_record_bytes || bad_flags) {
        out.status = record_scan_status::malformed;
        return out;
    }
    // Header is valid but the body is still partly unread.
    if (available < h.length) return out;
    out.status = h.flags == record_flag_hello ? record_scan_status::hello : record_scan_status::record;
    return out;
}

// Copies the data into the same block, directly after the struct, so the record owns its bytes and
// refers to no chunk.
recv_record* recv_record::create(const message_header_t& header, const uint8_t* bytes) {
    void* block = buffer_pool_allocate(&record_pool(), sizeof(recv_record) + header.length - record_header_size, 8);
    if (block == nullptr) return nullptr;
    auto* r = new (block) recv_record;
    r->length = header.length;
    r->sequence = header.sequence;
    r->flags = header.flags;
    std::memcpy(reinterpret_cast<uint8_t*>(r + 1), bytes + record_header_size, r->data_size());
    return r;
}

// No copy: the record points into the chunk and holds one chunk reference, which release gives
// back.
recv_record* recv_record::refer(const message_header_t& header, const uint8_t* bytes, recv_chunk* chunk) {
    void* block = buffer_pool_allocate(&record_pool(), sizeof(recv_record), 8);
    if (block == nullptr) return nullptr;
    auto* r = new (block) recv_record;
    r->length = header.length;
    r->sequence = header.sequence;
    r->flags = header.flags;
    r->chunk = chunk;
    r->in_chunk = bytes + record_header_size;
    chunk->add_reference();
    return r;
}

// A record made by create has no chunk; chunk release returns at once on null.
void recv_record::release(recv_record* record) {
    if (record == nullptr) return;
    recv_chunk::release(record->chunk);
    record->~recv_record();
    buffer_pool_release(&record_pool(), record);
}

recv_chunk* recv_chunk::create(uint32_t size) {
    void* block = buffer_pool_allocate(&receive_packet_pool(), sizeof(recv_chunk) + size, 64);
    if (block == nullptr) return nullptr;
    auto* c = new (block) recv_chunk;
    c->size = size;
    return c;
}

void recv_chunk::release(recv_chunk* chunk) {
    if (chunk == nullptr) return;
    // Only the holder that drops the last reference frees the chunk; acq_rel makes the other
    // holders' accesses happen before the destruction.
    if (chunk->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    chunk->~recv_chunk();
    buffer_pool_release(&receive_packet_pool(), chunk);
}

recv_stream::recv_stream(size_t capacity, size_t min_read)
    : capacity_(capacity), min_read_(min_read), chunk_(recv_chunk::create(static_cast<uint32_t>(capacity))) {}

// The read offset advances only when the record could be allocated, so a failed allocation leaves
// the record to be taken again.
recv_record* recv_stream::take(const record_scan& scanned) {
    recv_record* r = recv_record::refer(scanned.header, chunk_->data() + offset_, chunk_);
    if (r != nullptr) offset_ += scanned.header.length;
    return r;
}

// Example with capacity 256 KiB and min_read 64 KiB: filled 230 KiB, offset 220 KiB. If the count
// is one, no record refers to the chunk and the 10 KiB tail moves to its front. If records still
// refer to it, 26 KiB of room is under 64 KiB, so the tail is copied into a fresh chunk and the
// old one is left to its records. With 100 KiB of room, reading continues in place. False only
// when a fresh chunk cannot be allocated; the current chunk is then kept.
bool recv_stream::make_room() {
    const size_t tail = filled_ - offset_;
    uint8_t* const data = chunk_->data();
    if (chunk_->references.load(std::memory_order_acquire) == 1) {
        std::memmove(data, data + offset_, tail);
    } else if (capacity_ - filled_ < min_read_) {
        recv_chunk* fresh = recv_chunk::create(static_cast<uint32_t>(capacity_));
        if (fresh == nullptr) return false;
        std::memcpy(fresh->data(), data + offset_, tail);
        recv_chunk::release(chunk_);
        chunk_ = fresh;
    } else {
        return true;  // read on after what is there
    }
    filled_ = tail;
    offset_ = 0;
    return true;
}

void receive_pools_add_user() {
    record_pool().add_user();
    receive_packet_pool().add_user();
}

void receive_pools_remove_user() {
    record_pool().remove_user();
    receive_packet_pool().remove_user();
}

size_t receive_pools_cached_blocks() { return record_pool().cached_blocks() + receive_packet_pool().cached_blocks(); }

buffer_pool& receive_packet_pool() {
    static buffer_pool* const pool = buffer_pool_process_wide();
    return *pool;
}

// Limits return to the stream maximum so the next message is judged afresh.
void message_reassembler::drop_pending() {
    for (recv_record* r : pending_) recv_record::release(r);
    pending_.clear();
    pending_bytes_ = 0;
    judged_ = false;
    limit_bytes_ = max_stream_message_bytes;
    payload_limit_ = max_stream_message_bytes;
}

// The packet header and its first part (capped at first_part_limit_bytes) may span several
// records, so they are gathered into a local buffer; until enough has arrived the message stays
// unjudged and add retries. A sink limit at or above the stream maximum is ignored, keeping the
// default bound.
void message_reassembler::judge() {
    if (pending_bytes_ < packet_header_size) return;
    uint8_t head[packet_header_size + first_part_limit_bytes];
    size_t have = 0;
    for (const recv_record* r : pending_) {
        const size_t n = std::min<size_t>(r->data_size(), sizeof head - have);
        std::memcpy(head + have, r->data(), n);
        have += n;
        if (have == sizeof head) break;
    }
    const packet_header h = packet_header::read(head);
    const size_t part = std::min<size_t>(first_part_limit_bytes, h.first_part_size);
    if (have < packet_header_size + part) return;
    judged_ = true;
    const uint64_t limit = sink_.payload_limit(h, head + packet_header_size, part);
    const uint64_t whole = packet_header_size + uint64_t{h.first_part_size} + limit;
    if (limit >= max_stream_message_bytes || whole >= max_stream_message_bytes) return;
    header_ = h;
    payload_limit_ = limit;
    limit_bytes_ = whole;
}

// The current message is lost, and records are skipped until one starts a new message.
void message_reassembler::discontinuity() {
    drop_pending();
    ++counters_.dropped_gap;
    skipping_ = true;
}

void message_reassembler::add(recv_record* record, uint64_t bytes_waiting) {
    if (record == nullptr) return;
    // While skipping, a last-flagged record ends the broken message and is released; a
    // first-flagged one ends skipping and is kept.
    if (skipping_) {
        if ((record->flags & record_flag_first) == 0) {
            if ((record->flags & record_flag_last) != 0) skipping_ = false;
            recv_record::release(record);
            return;
        }
        skipping_ = false;
    }
    pending_.push_back(record);
    pending_bytes_ += record->data_size();
    const bool last = (record->flags & record_flag_last) != 0;
    if (!judged_) judge();
    if (pending_bytes_ > limit_bytes_ || pending_.size() > max_pending_records) {
        // The sink hears of the drop only when its own limit, not the stream maximum or the record
        // count, was exceeded; header and limit are copied first because drop_pending resets them.
        const bool sink_limit = pending_bytes_ > limit_bytes_ && limit_bytes_ < max_stream_message_bytes;
        const packet_header header = header_;
        const uint64_t limit = payload_limit_;
        drop_pending();
        ++counters_.dropped_oversize;
        skipping_ = !last;
        if (sink_limit) sink_.over_limit(header, limit);
        return;
    }
    if (!last) return;
    // bytes_waiting is the caller's queued backlog; at or over overload_bytes the finished message
    // is dropped rather than delivered.
    if (bytes_waiting >= overload_bytes) {
        Processing::ZAV::Plugins::Lib::report_message("zav:tcp",
                                                      "Cannot keep up with incoming stream. Message dropped.");
        ++counters_.dropped_overload;
    } else {
        deliver();
    }
    drop_pending();
}

void message_reassembler::deliver() {
    if (!sink_.begin_message(pending_bytes_)) {
        ++counters_.dropped_refused;
        return;
    }
    for (const recv_record* r : pending_) {
        const uint8_t* data = r->data();
        uint64_t left = r->data_size();
        while (left > 0) {
            const uint64_t taken = sink_.write(data, left);
            // A sink that takes nothing considers the message complete.
            if (taken == 0 || taken > left) break;
            data += taken;
            left -= taken;
        }
    }
    // Commits even when a write stopped early, since the sink then treats the message as complete.
    sink_.commit();
    ++counters_.delivered;
}

}  // namespace ZAV_tcp::tcp_details

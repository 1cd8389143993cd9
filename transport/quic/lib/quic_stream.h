// One bidirectional stream of a connection: its handle, event delivery and the send bookkeeping.
//
// Sends are zero-copy: each request keeps the caller's buffers until the peer has acknowledged every
// byte of it, then SEND_COMPLETE reports it. Exactly one completion per accepted send.
//
// A send cancelled (an abort, the peer's STOP_SENDING, the handle's close) completes at once only when
// none of its bytes was handed to the state machine. ngtcp2 keeps pointers to the bytes it was given
// until it has them acknowledged or forgets the stream (its stream_close) or the connection ends, and
// sends lost ones again meanwhile even after a reset: such a send completes then, as done when the peer
// acknowledged all of it after all, else as cancelled, and its buffers stay the caller's until that.
// That completion may come after the handle was closed (the one event that does).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "transport/quic/lib/quic_api.h"
#include "transport/quic/lib/quic_objects.h"

namespace quic_lib {

class connection;

struct byte_span {
    const uint8_t* data;
    size_t length;
};

// The buffers of one send: up to 8 held in place (what the media senders pass), more on the heap.
class send_buffers {
public:
    void assign(const QUIC_BUFFER* buffers, uint32_t count) {
        count_ = count;
        if (count <= in_place_.size()) {
            std::copy(buffers, buffers + count, in_place_.begin());
        } else {
            heap_.assign(buffers, buffers + count);
        }
    }
    const QUIC_BUFFER* begin() const { return count_ <= in_place_.size() ? in_place_.data() : heap_.data(); }
    const QUIC_BUFFER* end() const { return begin() + count_; }

private:
    std::array<QUIC_BUFFER, 8> in_place_{};
    std::vector<QUIC_BUFFER> heap_;
    uint32_t count_ = 0;
};

struct send_request {
    send_buffers buffers;
    uint64_t length = 0;
    uint64_t start = 0;  // stream offset of its first byte
    void* client_context = nullptr;
};

// Sends in order, completed from the front: a vector read from a moving head and compacted as the
// head moves on, so that steady sending allocates nothing once it has grown to the sends in flight.
// A cursor marks the first send not yet wholly handed over, so that gathering the next bytes skips the
// sends that only wait for their acknowledgement.
class send_queue {
public:
    bool empty() const { return head_ == items_.size(); }
    send_request& front() { return items_[head_]; }
    void push_back(send_request&& request) { items_.push_back(std::move(request)); }
    send_request& back() { return items_.back(); }
    void pop_back() {
        items_.pop_back();
        if (head_ == items_.size()) {
            clear();
        } else if (cursor_ > items_.size()) {
            cursor_ = items_.size();
        }
    }
    void pop_front() {
        if (++head_ == items_.size()) {
            clear();
        } else if (head_ >= 64 && head_ * 2 >= items_.size()) {
            items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
            cursor_ = cursor_ > head_ ? cursor_ - head_ : 0;
            head_ = 0;
        }
    }
    void clear() {
        items_.clear();
        head_ = 0;
        cursor_ = 0;
    }
    void swap(send_queue& other) {
        items_.swap(other.items_);
        std::swap(head_, other.head_);
        std::swap(cursor_, other.cursor_);
    }
    // Moves the cursor past the sends that end at or before offset.
    void handed_over(uint64_t offset) {
        if (cursor_ < head_) cursor_ = head_;
        while (cursor_ < items_.size() && items_[cursor_].start + items_[cursor_].length <= offset) ++cursor_;
    }
    // From the first send not wholly handed over.
    std::vector<send_request>::const_iterator unsent_begin() const {
        return items_.begin() + static_cast<std::ptrdiff_t>(cursor_ > head_ ? cursor_ : head_);
    }
    std::vector<send_request>::iterator begin() { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
    std::vector<send_request>::iterator end() { return items_.end(); }
    std::vector<send_request>::const_iterator begin() const {
        return items_.begin() + static_cast<std::ptrdiff_t>(head_);
    }
    std::vector<send_request>::const_iterator end() const { return items_.end(); }

private:
    std::vector<send_request> items_;
    size_t head_ = 0;
    size_t cursor_ = 0;
};

class stream : public quic_handle, public std::enable_shared_from_this<stream> {
public:
    stream(std::shared_ptr<connection> owner, bool local, QUIC_STREAM_CALLBACK_HANDLER handler, void* context);
    ~stream();

    // Any thread.
    void set_handler(QUIC_STREAM_CALLBACK_HANDLER handler, void* context);
    // Queues a send; refused once the sending side is shut down or the stream is closed.
    QUIC_STATUS enqueue_send(const QUIC_BUFFER* buffers, uint32_t count, void* client_context);
    // No further sends are accepted.
    void stop_accepting_sends();
    const std::shared_ptr<connection>& owner() const { return owner_; }

    // ---- worker thread ----
    // Raises an event to the application unless its handle is closed; the handler's status otherwise.
    QUIC_STATUS raise(QUIC_STREAM_EVENT& event);
    // Moves sends queued from other threads into the send queue, completing empty ones already acked.
    void take_intake();
    // Bytes queued and not yet handed to the connection.
    bool has_unsent() const { return !cancelled_ && write_offset_ < queued_end_; }
    // Whether a FIN is due: requested and everything before it handed over.
    bool fin_due() const { return !cancelled_ && fin_requested_ && !fin_sent_ && write_offset_ == queued_end_; }
    // The unsent bytes from the write offset on, as up to max spans, stopping once enough bytes are
    // gathered; all tells whether they are every unsent byte.
    size_t gather(byte_span* spans, size_t max, size_t enough, bool& all) const;
    void advance(size_t bytes) {
        write_offset_ += bytes;
        queue_.handed_over(write_offset_);
    }
    void mark_fin_sent() { fin_sent_ = true; }
    // The peer acknowledged [offset, offset + length): completes the sends it covers, and reports the
    // sending side shut down once the FIN is acknowledged too.
    void on_acked(uint64_t offset, uint64_t length);
    // Cancels the queued sends (cancel_sends) and reports the sending side shut down.
    void abort_sending();
    // Accepts no more sends and hands no more bytes over. Sends none of whose bytes were handed over
    // complete now (cancelled); the others wait for their acknowledgement or release_sends.
    void cancel_sends();
    // The state machine let go of the stream's bytes (it closed the stream, or the connection writes no
    // more stream data): every send still waiting completes now, cancelled.
    void release_sends();
    // Reports SEND_SHUTDOWN_COMPLETE once.
    void deliver_send_shutdown(bool graceful);

    // State the connection drives.
    int64_t id = -1;
    bool local = false;
    bool start_pending = false;
    bool started = false;
    bool fin_requested() const { return fin_requested_; }
    void request_fin() { fin_requested_ = true; }
    bool abort_send_requested = false;
    bool abort_receive_requested = false;
    uint64_t abort_error_code = 0;
    bool handle_closed = false;
    bool ngtcp2_closed = false;
    bool send_shutdown_delivered = false;
    bool refused = false;
    uint64_t received_offset = 0;

    // Blocked-time counters, microseconds.
    QUIC_STREAM_STATISTICS statistics{};
    int64_t flow_blocked_since = 0;

    std::shared_ptr<stream> handle_reference;

private:
    void complete_acked();
    // SEND_COMPLETE, raised even once the handle is closed: the buffers were the caller's until now.
    void complete(void* client_context, bool cancelled);

    std::shared_ptr<connection> owner_;
    handler_slot<QUIC_STREAM_CALLBACK_HANDLER> handler_;
    std::mutex mutex_;  // guards the intake
    bool accepting_sends_ = true;
    std::vector<send_request> intake_;
    // What take_intake moves over, kept between calls so that taking allocates nothing (worker only).
    std::vector<send_request> intake_taken_;

    send_queue queue_;
    uint64_t queued_end_ = 0;
    uint64_t write_offset_ = 0;
    uint64_t acked_end_ = 0;
    bool fin_requested_ = false;
    bool fin_sent_ = false;
    bool cancelled_ = false;  // cancel_sends ran: nothing more is handed over
};

}  // namespace quic_lib

/*
 * Carries a stream's send side from application threads to the worker. Sends enter intake_ under
 * mutex_ from any thread. take_intake moves them into queue_ on the worker, giving each a stream
 * offset. gather hands their bytes out from write_offset_, and acknowledgements raise acked_end_,
 * which completes sends in queue order. Cancelling or releasing ends sends early as cancelled, and
 * the send shutdown event is raised at most once.
 */
#include "transport/quic/lib/quic_stream.h"

#include "transport/quic/lib/quic_connection.h"

namespace quic_lib {

stream::stream(std::shared_ptr<connection> owner, bool is_local, QUIC_STREAM_CALLBACK_HANDLER handler, void* context)
    : quic_handle(kind::stream), local(is_local), owner_(std::move(owner)), handler_(handler, context) {}

stream::~stream() = default;

void stream::set_handler(QUIC_STREAM_CALLBACK_HANDLER handler, void* context) { handler_.set(handler, context); }

// Only the QUIC_BUFFER descriptors are stored; gather later reads the caller's bytes through them,
// so they must stay valid until SEND_COMPLETE. Validation runs before the lock, and a bad buffer
// rejects the whole request.
QUIC_STATUS stream::enqueue_send(const QUIC_BUFFER* buffers, uint32_t count, void* client_context) {
    send_request request;
    request.client_context = client_context;
    for (uint32_t i = 0; i < count; ++i) {
        if (buffers[i].Length > 0 && buffers[i].Buffer == nullptr) return QUIC_STATUS_INVALID_PARAMETER;
        request.length += buffers[i].Length;
    }
    request.buffers.assign(buffers, count);
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked under the same lock that take_intake uses, so no send can enter intake_ after
    // stop_accepting_sends and be missed by cancel_sends.
    if (!accepting_sends_) return QUIC_STATUS_INVALID_STATE;
    intake_.push_back(std::move(request));
    return QUIC_STATUS_SUCCESS;
}

void stream::stop_accepting_sends() {
    std::lock_guard<std::mutex> lock(mutex_);
    accepting_sends_ = false;
}

QUIC_STATUS stream::raise(QUIC_STREAM_EVENT& event) {
    // Once the handle is closed, events are swallowed and reported as handled.
    if (handle_closed) return QUIC_STATUS_SUCCESS;
    void* context = nullptr;
    const QUIC_STREAM_CALLBACK_HANDLER handler = handler_.get(context);
    if (handler == nullptr) return QUIC_STATUS_NOT_SUPPORTED;
    return handler(this, context, &event);
}

void stream::take_intake() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the swap happens under the lock. Offsets are assigned outside it, in the worker's
        // order.
        if (!intake_.empty()) intake_taken_.swap(intake_);
    }
    // Offsets are contiguous. For example, with queued_end_ 100, sends of 30 and 20 get starts 100
    // and 130, and queued_end_ becomes 150.
    for (auto& request : intake_taken_) {
        request.start = queued_end_;
        queued_end_ += request.length;
        queue_.push_back(std::move(request));
    }
    intake_taken_.clear();
    // Lets a zero-length send complete at once when every byte before it has been handed over and
    // acknowledged.
    complete_acked();
}

size_t stream::gather(byte_span* spans, size_t max, size_t enough, bool& all) const {
    size_t count = 0;
    size_t gathered = 0;
    all = false;
    for (auto it = queue_.unsent_begin(); it != queue_.end(); ++it) {
        const send_request& request = *it;
        // Requests wholly below write_offset_ are skipped. Within a request, a buffer straddling
        // write_offset_ is cut: start 100, buffers 10 and 10, write_offset_ 105 gives spans of 5
        // and 10 bytes.
        if (request.start + request.length <= write_offset_) continue;
        uint64_t position = request.start;
        for (const QUIC_BUFFER& buffer : request.buffers) {
            const uint64_t end = position + buffer.Length;
            if (end > write_offset_ && buffer.Length > 0) {
                // The limit is checked before a span is added, so the total can pass enough by up
                // to one span; all stays false whenever it stops here.
                if (count == max || gathered >= enough) return count;
                const uint64_t skip = write_offset_ > position ? write_offset_ - position : 0;
                spans[count++] = byte_span{buffer.Buffer + skip, static_cast<size_t>(buffer.Length - skip)};
                gathered += spans[count - 1].length;
            }
            position = end;
        }
    }
    all = true;
    return count;
}

void stream::on_acked(uint64_t offset, uint64_t length) {
    // Only the highest end is kept, so an acknowledgement is taken to cover everything below it.
    if (offset + length > acked_end_) acked_end_ = offset + length;
    complete_acked();
    // Graceful shutdown needs the FIN sent, every queued byte acknowledged and no send left.
    if (fin_sent_ && acked_end_ >= queued_end_ && queue_.empty()) deliver_send_shutdown(true);
}

void stream::complete_acked() {
    // Sends whose every byte was handed over and acknowledged are done. Once the sends are cancelled,
    // one only partly handed over is let go of when that part is acknowledged (the state machine reads
    // none of the rest): it completes cancelled.
    while (!queue_.empty()) {
        send_request& front = queue_.front();
        const uint64_t end = front.start + front.length;
        const bool whole = end <= write_offset_;
        // Example: a send covering 0 to 100 with write_offset_ 60 and acked_end_ 60 stays while
        // sends are live. After cancellation, min(100, 60) = 60 is not above 60, so it completes
        // as cancelled.
        if (std::min(end, write_offset_) > acked_end_ || (!whole && !cancelled_)) break;
        void* context = front.client_context;
        queue_.pop_front();
        complete(context, !whole);
    }
}

void stream::complete(void* client_context, bool cancelled) {
    void* context = nullptr;
    const QUIC_STREAM_CALLBACK_HANDLER handler = handler_.get(context);
    // Unlike raise, this does not check handle_closed; it skips only when there is no handler.
    if (handler == nullptr) return;
    QUIC_STREAM_EVENT event{};
    event.Type = QUIC_STREAM_EVENT_SEND_COMPLETE;
    event.SEND_COMPLETE.Canceled = cancelled;
    event.SEND_COMPLETE.ClientContext = client_context;
    handler(this, context, &event);
}

void stream::abort_sending() {
    cancel_sends();
    deliver_send_shutdown(false);
}

void stream::cancel_sends() {
    stop_accepting_sends();
    take_intake();
    cancelled_ = true;
    // The sends at the back that the state machine never saw end now; the rest it may still read.
    std::vector<void*> never_handed;
    // Only sends that start at or beyond write_offset_ are popped from the back. The state machine
    // may still read from the one in progress.
    while (!queue_.empty()) {
        const send_request& last = queue_.back();
        if (last.start < write_offset_) break;
        never_handed.push_back(last.client_context);
        queue_.pop_back();
    }
    queued_end_ = write_offset_;
    complete_acked();  // one partly handed over whose part was acknowledged already
    // Completed in reverse of the pop order, so applications see them in queue order.
    for (auto it = never_handed.rbegin(); it != never_handed.rend(); ++it) complete(*it, true);
}

void stream::release_sends() {
    stop_accepting_sends();
    take_intake();
    cancelled_ = true;
    send_queue pending;
    // Every queued send ends now as cancelled, whatever was handed over or acknowledged.
    pending.swap(queue_);
    queued_end_ = write_offset_;
    for (send_request& request : pending) complete(request.client_context, true);
}

void stream::deliver_send_shutdown(bool graceful) {
    // The flag makes repeated calls, from on_acked or abort_sending, raise the event only once.
    if (send_shutdown_delivered) return;
    send_shutdown_delivered = true;
    stop_accepting_sends();
    QUIC_STREAM_EVENT event{};
    event.Type = QUIC_STREAM_EVENT_SEND_SHUTDOWN_COMPLETE;
    event.SEND_SHUTDOWN_COMPLETE.Graceful = graceful;
    raise(event);
}

}  // namespace quic_lib

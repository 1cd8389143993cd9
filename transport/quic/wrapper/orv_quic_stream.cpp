#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <new>
#include <vector>

#include "foundation/pool_allocator.h"
#include "transport/quic/wrapper/orv_quic_connection.h"

namespace orv_quic {

namespace details {

namespace {

// One send: its completion and the buffers that point at the caller's parts. It keeps the stream
// object alive: the library may complete a send after the stream's close returned (it held the bytes for
// a peer that stopped answering), through this object's event handler.
struct send_request {
    std::function<void(bool)> completion;
    std::shared_ptr<stream_type> stream;
    std::array<QUIC_BUFFER, 8> inline_buffers{};
    std::vector<QUIC_BUFFER> more_buffers;

    QUIC_BUFFER* buffers(uint32_t count) {
        if (count <= inline_buffers.size()) return inline_buffers.data();
        more_buffers.resize(count);
        return more_buffers.data();
    }
};

// Requests come from their own pool: a send allocates nothing in steady state.
send_request* new_send_request() {
    Processing::ZAV::Plugins::Lib::memory::allocator<send_request> pool;
    try {
        return new (pool.allocate(1)) send_request;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void delete_send_request(send_request* request) {
    request->~send_request();
    Processing::ZAV::Plugins::Lib::memory::allocator<send_request>().deallocate(request, 1);
}

// A data callback that keeps returning 0 is not making progress; the rest of that buffer is dropped
// rather than spinning forever.
constexpr int max_idle_data_calls = 4;

}  // namespace

stream_type::stream_type(std::shared_ptr<connection_type> connection, std::function<void()> release)
    : core_(connection->owner()), connection_(std::move(connection)), release_(std::move(release)) {}

stream_type::stream_type(std::shared_ptr<connection_type> connection, HQUIC accepted)
    : accepted_(accepted), core_(connection->owner()), connection_(std::move(connection)) {}

// A peer stream nobody adopted has no handle: there is nothing of ours to close.
stream_type::~stream_type() { handle_.release(); }

connection_info stream_type::info() const { return connection_ ? connection_->info() : connection_info::defaults(); }

bool stream_type::open(closed_callback closed, data_callback data) {
    callback_guard guard(lock_);
    auto install = [&] {
        // Inside an event the callbacks being replaced may be running further up this thread's stack.
        if (guard.depth() > 1) retire_callbacks();
        closed_ = std::make_shared<closed_callback>(std::move(closed));
        data_ = std::make_shared<data_callback>(std::move(data));
    };
    if (handle()) {
        install();
        return true;
    }
    if (core_ == nullptr || core_->api == nullptr) return false;
    const QUIC_API_TABLE* api = core_->api;
    if (accepted_ != nullptr) {
        handle_.set(std::make_shared<table_handle>(api, accepted_, true));
        api->SetCallbackHandler(accepted_, reinterpret_cast<void*>(event_handler), this);
        accepted_ = nullptr;
        install();
        return true;
    }
    std::shared_ptr<table_handle> connection = connection_ ? connection_->handle() : nullptr;
    HQUIC h = nullptr;
    if (QUIC_FAILED(api->StreamOpen(connection ? connection->handle : nullptr, QUIC_STREAM_OPEN_FLAG_NONE,
                                    event_handler, this, &h))) {
        return false;
    }
    handle_.set(std::make_shared<table_handle>(api, h, true));
    if (QUIC_FAILED(api->StreamStart(h, QUIC_STREAM_START_FLAG_IMMEDIATE))) {
        handle_.release();
        return false;
    }
    install();
    return true;
}

bool stream_type::send(uint32_t count, const uint8_t* const* parts, const uint32_t* lengths,
                       std::function<void(bool)> completion) {
    std::shared_ptr<table_handle> h = handle();
    if (!h) {
        if (completion) completion(false);
        return false;
    }
    send_request* request = new_send_request();
    if (request == nullptr) {
        if (completion) completion(false);
        return false;
    }
    request->completion = std::move(completion);
    request->stream = shared_from_this();
    QUIC_BUFFER* buffers = request->buffers(count);
    for (uint32_t i = 0; i < count; ++i) {
        buffers[i].Buffer = const_cast<uint8_t*>(parts[i]);
        buffers[i].Length = lengths[i];
    }
    if (QUIC_FAILED(core_->api->StreamSend(h->handle, buffers, count, QUIC_SEND_FLAG_ALLOW_0_RTT, request))) {
        if (request->completion) request->completion(false);
        delete_send_request(request);
        return false;
    }
    return true;
}

bool stream_type::shutdown() {
    if (std::shared_ptr<table_handle> h = handle()) {
        int64_t never = 0;
        const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
        shutdown_begun_ns_.compare_exchange_strong(never, now);
        core_->api->StreamShutdown(h->handle, QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL, 0);
    }
    return true;
}

bool stream_type::close(std::chrono::steady_clock::time_point limit) {
    callback_guard guard(lock_);
    // On a library thread the end this would wait for is that very thread's work: it closes as inside
    // the stream's own callbacks.
    if (guard.depth() == 1 && !quic_on_worker_thread()) {
        std::shared_ptr<table_handle> h = handle();
        if (!h) return true;
        const QUIC_API_TABLE* api = core_->api;
        auto begun = std::chrono::steady_clock::now();
        if (const int64_t earlier = shutdown_begun_ns_.load(); earlier != 0)
            begun =
                std::min(begun, std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(earlier)));
        api->StreamShutdown(h->handle, QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL, 0);
        std::weak_ptr<table_handle> weak = h;
        h.reset();
        guard.release();
        // A live peer takes what is left and acknowledges the end; one that is gone or cut off never
        // does, and the library would give it up only at its disconnect time-out.
        if (!connection_->wait_graceful_end(handle_, weak, begun, limit)) {
            // Abortive: what the peer has not acknowledged is not sent again, and the library reports the
            // sending side done at once (the sends it still holds bytes of complete once it lets go).
            if ((h = handle())) api->StreamShutdown(h->handle, QUIC_STREAM_SHUTDOWN_FLAG_ABORT, 0);
            h.reset();
            handle_.wait_released(weak);
        }
        guard.reacquire();
        return true;
    }
    if (guard.depth() <= 2) {
        // The library ends a stream whose handle goes abortively, both ways; the sends it still holds
        // bytes of complete when it lets go of them.
        handle_.release();
        return true;
    }
    return false;
}

bool stream_type::statistics(stream_statistics& out) {
    std::shared_ptr<table_handle> h = handle();
    if (!h) return false;
    QUIC_STREAM_STATISTICS s{};
    uint32_t length = sizeof s;
    if (QUIC_FAILED(core_->api->GetParam(h->handle, QUIC_PARAM_STREAM_STATISTICS, &length, &s))) return false;
    static_assert(sizeof s == sizeof out.counters);
    std::memcpy(out.counters, &s, sizeof s);
    return true;
}

void stream_type::retire_callbacks() {
    if (closed_) retired_.push_back(std::move(closed_));
    if (data_) retired_.push_back(std::move(data_));
    closed_.reset();
    data_.reset();
}

void stream_type::run_release() {
    std::function<void()> release = std::move(release_);
    release_ = nullptr;
    if (release) release();
}

QUIC_STATUS stream_type::event_handler(HQUIC, void* context, QUIC_STREAM_EVENT* event) {
    auto* self = static_cast<stream_type*>(context);
    std::shared_ptr<stream_type> keep = self->shared_from_this();
    return self->on_event(*event);
}

QUIC_STATUS stream_type::on_event(QUIC_STREAM_EVENT& event) {
    switch (event.Type) {
        case QUIC_STREAM_EVENT_RECEIVE: {
            std::vector<std::shared_ptr<void>> retired;
            callback_guard guard(lock_);
            for (uint32_t i = 0; i < event.RECEIVE.BufferCount; ++i) {
                const uint8_t* bytes = event.RECEIVE.Buffers[i].Buffer;
                uint32_t left = event.RECEIVE.Buffers[i].Length;
                int idle = 0;
                while (left > 0) {
                    // The callback may be replaced while it runs (a stream handed to a new owner); the
                    // replaced one stays alive in retired_ until the outermost event is done.
                    data_callback* data = data_.get();
                    if (data == nullptr || !*data) break;
                    const uint32_t taken = (*data)(bytes, left);
                    if (taken >= left) break;
                    if (taken == 0 && ++idle > max_idle_data_calls) break;
                    if (taken > 0) idle = 0;
                    bytes += taken;
                    left -= taken;
                }
            }
            // Dropped after the lock: a callback's captures may take locks of their own as they go.
            if (guard.depth() == 1 && !retired_.empty()) retired.swap(retired_);
            return QUIC_STATUS_SUCCESS;
        }
        case QUIC_STREAM_EVENT_SEND_COMPLETE: {
            callback_guard guard(lock_);
            auto* request = static_cast<send_request*>(event.SEND_COMPLETE.ClientContext);
            if (request != nullptr) {
                if (request->completion) request->completion(!event.SEND_COMPLETE.Canceled);
                delete_send_request(request);
            }
            return QUIC_STATUS_SUCCESS;
        }
        case QUIC_STREAM_EVENT_SEND_SHUTDOWN_COMPLETE: {
            std::shared_ptr<closed_callback> closed;
            std::shared_ptr<data_callback> data;
            std::vector<std::shared_ptr<void>> retired;
            {
                callback_guard guard(lock_);
                closed = closed_;
                if (closed && *closed) (*closed)();
                handle_.release();
                if (guard.depth() > 1) {
                    // Raised inside another event, whose callback may still be running.
                    retire_callbacks();
                } else {
                    closed = std::move(closed_);
                    data = std::move(data_);
                    retired.swap(retired_);
                }
            }
            return QUIC_STATUS_SUCCESS;
        }
        default: return QUIC_STATUS_NOT_SUPPORTED;
    }
}

}  // namespace details

stream_type& stream_type::operator=(stream_type&& other) noexcept {
    if (this != &other) {
        if (impl_) {
            impl_->close();
            impl_->run_release();
        }
        impl_ = std::move(other.impl_);
    }
    return *this;
}

stream_type::~stream_type() {
    if (impl_) {
        impl_->close();
        impl_->run_release();
    }
}

connection_info stream_type::info() const { return impl_ ? impl_->info() : connection_info::defaults(); }

}  // namespace orv_quic

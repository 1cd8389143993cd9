/*
 * Accepts incoming QUIC connections through a listener and pools outgoing and accepted connections
 * in a manager that hands out streams on them. The listener wraps each new connection and offers
 * it to its callback under the callback lock; a callback that takes the handle keeps the
 * connection, otherwise the library refuses it. The manager keeps one record per connection in a
 * list guarded by list_lock_, with a reference count and a state (0 connecting, 1 connected, 2
 * closed). acquire_stream reuses a matching record or starts a new connection, waits on state_cv
 * for the handshake, and returns a stream whose release drops the reference. The last release
 * shuts the connection down, and its closed callback marks the record closed and removes it.
 */
#include "transport/quic/wrapper/orv_quic_listener.h"

#include <chrono>
#include <vector>

namespace orv_quic {

namespace details {

// ---- listener ----------------------------------------------------------------------------------------------

listener_type::listener_type(core_impl* owner, const listener_info& info) : info_(info), core_(owner) {}

// Stopping here closes the table handle before the object that event_handler receives as its
// context is gone.
listener_type::~listener_type() { stop(); }

// On a running listener only the callback is replaced; the callback lock keeps an event from
// seeing the swap half done.
bool listener_type::start(new_connection_callback callback, bool* address_in_use) {
    callback_guard guard(lock_);
    if (handle_ != nullptr) {
        callback_ = std::move(callback);
        return true;
    }
    if (core_ == nullptr || core_->api == nullptr) return false;
    const QUIC_API_TABLE* api = core_->api;
    // This is passed as context, and event_handler calls shared_from_this, so a listener must be
    // owned by a shared_ptr, as the handle class arranges.
    if (QUIC_FAILED(api->ListenerOpen(core_->registration, event_handler, this, &handle_))) {
        handle_ = nullptr;
        return false;
    }
    const address bind_address = info_.address_ref();
    const QUIC_STATUS status = api->ListenerStart(handle_, core_->alpn_buffers.data(),
                                                  static_cast<uint32_t>(core_->alpn_buffers.size()), &bind_address);
    if (QUIC_FAILED(status)) {
        // Written only when ListenerStart fails; every other outcome leaves the caller's value as
        // it was.
        if (address_in_use != nullptr) *address_in_use = status == QUIC_STATUS_ADDRESS_IN_USE;
        api->ListenerStop(handle_);
        api->ListenerClose(handle_);
        handle_ = nullptr;
        return false;
    }
    address bound{};
    uint32_t length = sizeof bound;
    // Reads back the address actually bound, so a requested port 0 becomes the chosen port, which
    // info() then reports.
    if (QUIC_FAILED(api->GetParam(handle_, QUIC_PARAM_LISTENER_LOCAL_ADDRESS, &length, &bound))) {
        api->ListenerStop(handle_);
        api->ListenerClose(handle_);
        handle_ = nullptr;
        return false;
    }
    address_copy(bound, info_.address_ref());
    callback_ = std::move(callback);
    return true;
}

bool listener_type::start(const connection_manager& manager, bool* address_in_use) {
    if (!manager.valid()) return false;
    // Weak, so the listener does not keep the manager alive. Once the manager is gone, the
    // connection stays in c and is refused.
    std::weak_ptr<ex::connection_manager_type> weak = manager.impl();
    return start(
        [weak](orv_quic::connection_type& c) {
            // reference_stream takes the handle out of c, so the event returns success.
            if (auto m = weak.lock()) m->reference_stream(c);
        },
        address_in_use);
}

// The handle is taken under the lock, but stop and close run with the lock released. The old
// callback is moved out and destroyed only when the function returns, after the lock is released.
// A second stop finds no handle and does nothing.
bool listener_type::stop() {
    HQUIC handle = nullptr;
    {
        callback_guard guard(lock_);
        handle = handle_;
        handle_ = nullptr;
    }
    if (handle != nullptr) {
        core_->api->ListenerStop(handle);
        core_->api->ListenerClose(handle);
    }
    new_connection_callback old;
    {
        callback_guard guard(lock_);
        old = std::move(callback_);
    }
    return true;
}

QUIC_STATUS listener_type::event_handler(HQUIC, void* context, QUIC_LISTENER_EVENT* event) {
    // Only new connections are handled; every other event is reported as not supported.
    if (event->Type != QUIC_LISTENER_EVENT_NEW_CONNECTION) return QUIC_STATUS_NOT_SUPPORTED;
    auto* self = static_cast<listener_type*>(context);
    // Keeps the listener alive through the callback, even if the callback drops the last listener
    // handle.
    std::shared_ptr<listener_type> keep = self->shared_from_this();
    connection_info info;
    const QUIC_NEW_CONNECTION_INFO* given = event->NEW_CONNECTION.Info;
    if (given != nullptr && given->RemoteAddress != nullptr) info.set_remote_address(*given->RemoteAddress);
    if (given != nullptr && given->LocalAddress != nullptr) info.set_local_address(*given->LocalAddress);
    // Accepted connections inherit the listener's encryption, while buffering and scheduling stay
    // at their defaults. acquire_stream therefore matches them only for requests with send
    // buffering off and scheme 0.
    info.set_encryption(self->info_.encryption() != 0);
    info.set_send_buffering(false);
    info.set_stream_scheduling(0);
    orv_quic::connection_type c(
        std::make_shared<details::connection_type>(self->core_, event->NEW_CONNECTION.Connection, info));
    {
        callback_guard guard(self->lock_);
        if (self->callback_) self->callback_(c);
    }
    // Not taken: the library still owns the connection and ends it.
    return c.valid() ? QUIC_STATUS_CONNECTION_REFUSED : QUIC_STATUS_SUCCESS;
}

// ---- connection manager ---------------------------------------------------------------------------------

namespace ex {

connection_manager_type::connection_manager_type(core_impl* owner) : core_(owner) {}

connection_manager_type::~connection_manager_type() { close_all(); }

// The new callback is built before the mutex is taken. The old one, declared before the lock
// guard, is destroyed after the mutex is released. The token rises with each set, so clear(token)
// only clears a callback no later set has replaced. For example, set returns 3, a later set
// returns 4, and clear(3) then does nothing.
uint64_t connection_manager_type::set_new_stream_callback(new_stream_callback callback) {
    std::shared_ptr<const new_stream_callback> made =
        callback ? std::make_shared<const new_stream_callback>(std::move(callback)) : nullptr;
    std::shared_ptr<const new_stream_callback> old;
    std::lock_guard<std::mutex> lock(callback_mutex_);
    old = std::move(new_stream_);
    new_stream_ = std::move(made);
    return ++new_stream_token_;
}

void connection_manager_type::clear_new_stream_callback(uint64_t token) {
    std::shared_ptr<const new_stream_callback> old;
    std::lock_guard<std::mutex> lock(callback_mutex_);
    if (token == new_stream_token_) old = std::move(new_stream_);
}

void connection_manager_type::clear_new_stream_callback() {
    std::shared_ptr<const new_stream_callback> old;
    std::lock_guard<std::mutex> lock(callback_mutex_);
    old = std::move(new_stream_);
}

// The callback is cleared first, so no stream is forwarded while the connections close. The list
// is swapped out, so mark_closed from their closed callbacks no longer finds the records.
void connection_manager_type::close_all() {
    clear_new_stream_callback();
    std::list<std::shared_ptr<managed_connection_type>> all;
    {
        std::lock_guard<std::mutex> lock(list_lock_);
        all.swap(connections_);
    }
    // Every close begun before the first wait: the waits for peers that are gone then overlap, and the
    // whole takes one close wait rather than one per connection.
    const auto begun = std::chrono::steady_clock::now();
    for (auto& m : all) {
        if (m->connection) m->connection->shutdown();
    }
    for (auto& m : all) {
        if (m->connection) m->connection->close(begun);
    }
    // Dropping the records lets each connection handle go.
    all.clear();
}

size_t connection_manager_type::connection_count() {
    std::lock_guard<std::mutex> lock(list_lock_);
    return connections_.size();
}

void connection_manager_type::mark_closed(const std::shared_ptr<managed_connection_type>& m) {
    {
        std::lock_guard<std::mutex> lock(m->state_lock);
        // Waiters in acquire_stream wake, see state 2 and drop their reference.
        m->state = 2;
    }
    m->state_cv.notify_all();
    // Declared before the lock, so the removed record, and with it possibly the last connection
    // handle, is destroyed after list_lock_ is released.
    std::shared_ptr<managed_connection_type> removed;
    {
        std::lock_guard<std::mutex> lock(list_lock_);
        for (auto it = connections_.begin(); it != connections_.end(); ++it) {
            if (*it == m) {
                removed = std::move(*it);
                connections_.erase(it);
                break;
            }
        }
    }
}

void connection_manager_type::release(const std::shared_ptr<managed_connection_type>& m) {
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(list_lock_);
        // Decremented under list_lock_, the same lock acquire_stream uses to pick candidates, so a
        // record whose count has reached 0 is never handed out again. The guard keeps an extra
        // release from wrapping the count.
        if (m->references > 0) --m->references;
        last = m->references == 0;
    }
    // The SHUTDOWN_COMPLETE that follows marks it closed and takes it off the list.
    if (last && m->connection) m->connection->shutdown();
}

void connection_manager_type::forward(orv_quic::stream_type& s) {
    std::shared_ptr<const new_stream_callback> callback;
    {
        std::lock_guard<std::mutex> lock(callback_mutex_);
        // The callback is copied under the mutex and run outside it, so it may set or clear the
        // callback itself and stays alive while it runs.
        callback = new_stream_;
    }
    if (callback && *callback) (*callback)(s);
}

void connection_manager_type::reference_stream(orv_quic::connection_type& accepted) {
    auto m = std::make_shared<managed_connection_type>();
    // Taking the handle leaves the listener's copy invalid, so the listener accepts the
    // connection.
    m->connection = orv_quic::connection_type(accepted.take());
    // Enters as connected with one reference, so acquire_stream can reuse it.
    m->state = 1;
    m->references = 1;
    {
        std::lock_guard<std::mutex> lock(list_lock_);
        // Listed before open, so a closed event that arrives during open finds the record to
        // remove.
        connections_.push_back(m);
    }
    std::weak_ptr<managed_connection_type> weak = m;
    const bool opened = m->connection && m->connection->open(
                                             nullptr,
                                             [this, weak](const orv_quic::connection_type::closed_reason_type&) {
                                                 if (auto strong = weak.lock()) mark_closed(strong);
                                             },
                                             [this](orv_quic::stream_type& s) { forward(s); });
    // A failed open removes the record at once.
    if (!opened) mark_closed(m);
}

orv_quic::stream_type connection_manager_type::acquire_stream(const connection_info& request,
                                                              Processing::ZAV::Plugins::Lib::abandon_signal* abandon) {
    // Only a library thread completes the handshake this waits for.
    if (quic_on_worker_thread()) return {};
    std::shared_ptr<managed_connection_type> m;
    bool created = false;
    {
        std::lock_guard<std::mutex> lock(list_lock_);
        // Matching example: a request for host H with remote port 0 takes any connection to H,
        // while port 4433 takes only one on port 4433. A local address that is unspecified on
        // either side matches any local address.
        for (auto& candidate : connections_) {
            const connection_info& have = candidate->connection.info();
            // A record with no references is already shutting down and is never reused.
            if (candidate->references == 0) continue;
            if (have.encryption() != request.encryption() || have.send_buffering() != request.send_buffering() ||
                have.stream_scheduling() != request.stream_scheduling()) {
                continue;
            }
            if (!address_is_unspecified(request.local_address()) && !address_is_unspecified(have.local_address()) &&
                !address_same_host(request.local_address(), have.local_address())) {
                continue;
            }
            if (!address_same_host(request.remote_address(), have.remote_address())) continue;
            if (address_port(request.remote_address()) != 0 &&
                address_port(request.remote_address()) != address_port(have.remote_address())) {
                continue;
            }
            m = candidate;
            ++m->references;
            break;
        }
        if (!m) {
            // With no port there is nothing to dial, so the request fails instead of starting a
            // connection.
            if (address_port(request.remote_address()) == 0) return {};
            m = std::make_shared<managed_connection_type>();
            m->connection = orv_quic::connection_type(std::make_shared<details::connection_type>(core_, request));
            m->state = 0;
            m->references = 1;
            connections_.push_back(m);
            created = true;
        }
    }
    // open runs outside list_lock_, because its events may call mark_closed, which takes that
    // lock.
    if (created) {
        std::weak_ptr<managed_connection_type> weak = m;
        const bool opened = m->connection->open(
            [weak] {
                if (auto strong = weak.lock()) {
                    {
                        std::lock_guard<std::mutex> lock(strong->state_lock);
                        strong->state = 1;
                    }
                    strong->state_cv.notify_all();
                }
            },
            [this, weak](const orv_quic::connection_type::closed_reason_type&) {
                if (auto strong = weak.lock()) mark_closed(strong);
            },
            [this](orv_quic::stream_type& s) { forward(s); });
        if (!opened) mark_closed(m);
    }
    {
        std::weak_ptr<managed_connection_type> weak = m;
        Processing::ZAV::Plugins::Lib::abandon_signal::scoped_wake wake(abandon, [weak] {
            if (auto strong = weak.lock()) {
                { std::lock_guard<std::mutex> lock(strong->state_lock); }
                strong->state_cv.notify_all();
            }
        });
        std::unique_lock<std::mutex> lock(m->state_lock);
        // Abandoned: the stream is no longer wanted; the handshake goes on for the other users of the
        // connection, and ends with the last one.
        m->state_cv.wait(lock, [&] { return m->state != 0 || (abandon != nullptr && abandon->raised()); });
        // Closed, or still connecting when abandoned: this reference is dropped, and the last one
        // shuts the connection down.
        if (m->state != 1) {
            lock.unlock();
            release(m);
            return {};
        }
    }
    std::weak_ptr<connection_manager_type> manager = shared_from_this();
    // The stream holds the record strongly but the manager weakly, so a release after the manager
    // is gone does nothing.
    return orv_quic::stream_type(std::make_shared<details::stream_type>(m->connection.impl(), [manager, m] {
        if (auto strong = manager.lock()) strong->release(m);
    }));
}

}  // namespace ex

}  // namespace details

// ---- handles ------------------------------------------------------------------------------------------------

connection_manager::connection_manager(const core& c) {
    // An invalid core leaves the manager handle invalid.
    if (c.valid()) impl_ = std::make_shared<details::ex::connection_manager_type>(c.get());
}

connection_manager& connection_manager::operator=(connection_manager&& other) noexcept {
    if (this != &other) {
        // The old manager closes all its connections before it takes over the other one.
        if (impl_) impl_->close_all();
        impl_ = std::move(other.impl_);
    }
    return *this;
}

connection_manager::~connection_manager() {
    if (impl_) impl_->close_all();
}

listener_type::listener_type(const core& c, const listener_info& info) {
    if (c.valid()) impl_ = std::make_shared<details::listener_type>(c.get(), info);
}

listener_type& listener_type::operator=(listener_type&& other) noexcept {
    if (this != &other) {
        if (impl_) impl_->stop();
        impl_ = std::move(other.impl_);
    }
    return *this;
}

listener_type::~listener_type() {
    if (impl_) impl_->stop();
}

// An invalid handle reports the default listener record.
const listener_info& listener_type::info() const { return impl_ ? impl_->info() : listener_info::defaults(); }

}  // namespace orv_quic

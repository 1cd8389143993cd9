// The QUIC listener and the connection manager. The listener accepts connections on one UDP address
// and hands each to a callback; the manager owns every connection of one QUIC device, shares one
// client connection among the streams to the same destination with the same options, takes over the
// connections a listener accepts, and passes every stream a peer starts to one new-stream callback.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "foundation/abandon_signal.h"
#include "transport/quic/wrapper/orv_quic_connection.h"

namespace orv_quic {

namespace details {
class listener_type;
namespace ex {
class connection_manager_type;
}
}  // namespace details

// Handle over a connection manager.
class connection_manager {
public:
    connection_manager() = default;
    // An empty manager on the core; invalid when the core is.
    explicit connection_manager(const core& c);
    connection_manager(connection_manager&&) noexcept = default;
    connection_manager& operator=(connection_manager&& other) noexcept;
    ~connection_manager();
    connection_manager(const connection_manager&) = delete;
    connection_manager& operator=(const connection_manager&) = delete;

    bool valid() const { return impl_ != nullptr; }
    explicit operator bool() const { return valid(); }
    bool operator!() const { return !valid(); }
    details::ex::connection_manager_type* operator->() const { return impl_.get(); }
    const std::shared_ptr<details::ex::connection_manager_type>& impl() const { return impl_; }

private:
    std::shared_ptr<details::ex::connection_manager_type> impl_;
};

// Handle over a listener.
class listener_type {
public:
    listener_type() = default;
    // A stopped listener on the core; invalid when the core is.
    listener_type(const core& c, const listener_info& info);
    listener_type(listener_type&&) noexcept = default;
    listener_type& operator=(listener_type&& other) noexcept;
    ~listener_type();
    listener_type(const listener_type&) = delete;
    listener_type& operator=(const listener_type&) = delete;

    bool valid() const { return impl_ != nullptr; }
    explicit operator bool() const { return valid(); }
    bool operator!() const { return !valid(); }
    details::listener_type* operator->() const { return impl_.get(); }
    const listener_info& info() const;

private:
    std::shared_ptr<details::listener_type> impl_;
};

namespace details {

class listener_type : public std::enable_shared_from_this<listener_type> {
public:
    using new_connection_callback = std::function<void(orv_quic::connection_type&)>;

    listener_type(core_impl* owner, const listener_info& info);
    ~listener_type();
    listener_type(const listener_type&) = delete;
    listener_type& operator=(const listener_type&) = delete;

    // Starts the listener (on a started one only replaces the callback). *address_in_use tells whether
    // a failed start found the address taken.
    bool start(new_connection_callback callback, bool* address_in_use = nullptr);
    // Starts it with the manager's reference_stream as the callback; false for an invalid manager.
    bool start(const connection_manager& manager, bool* address_in_use = nullptr);
    bool stop();
    const listener_info& info() const { return info_; }

private:
    static QUIC_STATUS event_handler(HQUIC handle, void* context, QUIC_LISTENER_EVENT* event);

    listener_info info_;
    callback_lock lock_;
    new_connection_callback callback_;
    HQUIC handle_ = nullptr;
    core_impl* core_;
};

namespace ex {

class connection_manager_type : public std::enable_shared_from_this<connection_manager_type> {
public:
    using new_stream_callback = std::function<void(orv_quic::stream_type&)>;

    struct managed_connection_type {
        orv_quic::connection_type connection;
        std::mutex state_lock;
        std::condition_variable state_cv;
        uint32_t state = 0;  // 0 pending, 1 connected, 2 closed
        uint32_t references = 0;
    };

    explicit connection_manager_type(core_impl* owner);
    ~connection_manager_type();
    connection_manager_type(const connection_manager_type&) = delete;
    connection_manager_type& operator=(const connection_manager_type&) = delete;

    // Installs the callback for every stream a peer starts (it replaces the one before) and returns its
    // token. The callback runs on the library's thread holding no lock of the manager's, so a callback
    // being replaced or cleared may still run once more, for a stream that was arriving just then: what
    // it reaches must stay valid (or be held weakly) until then.
    uint64_t set_new_stream_callback(new_stream_callback callback);
    // Removes the callback of that token, unless another was installed since (that one stays).
    void clear_new_stream_callback(uint64_t token);
    // Removes whatever callback is installed.
    void clear_new_stream_callback();
    // A new, not yet opened stream on a connected connection to the destination (shared with other
    // streams of the same options), or an invalid handle. Blocks until the connection is connected or
    // closed (a handshake without an answer: the handshake idle time-out, 10 s), or until abandon is
    // raised. On a library thread (in a connection or stream callback) it returns an invalid handle at
    // once: that wait would be for the thread itself.
    orv_quic::stream_type acquire_stream(const connection_info& request,
                                         Processing::ZAV::Plugins::Lib::abandon_signal* abandon = nullptr);
    // Takes over an accepted connection (the handle is left invalid) and opens it.
    void reference_stream(orv_quic::connection_type& accepted);
    // Closes every connection and waits for each (together about one close wait, however many).
    void close_all();

    size_t connection_count();

private:
    void mark_closed(const std::shared_ptr<managed_connection_type>& m);
    void release(const std::shared_ptr<managed_connection_type>& m);
    void forward(orv_quic::stream_type& s);

    core_impl* core_;
    // Guards the two below only (never held while calling out): the callback is called from a copy, so
    // the manager's lock is never held while the connection's and the new stream's are taken.
    std::mutex callback_mutex_;
    std::shared_ptr<const new_stream_callback> new_stream_;
    uint64_t new_stream_token_ = 0;
    std::mutex list_lock_;
    std::list<std::shared_ptr<managed_connection_type>> connections_;
};

}  // namespace ex

}  // namespace details

}  // namespace orv_quic

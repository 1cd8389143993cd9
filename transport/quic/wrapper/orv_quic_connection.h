// QUIC connections and their bidirectional streams over the QUIC API table. Both translate the
// table's events into a few callbacks of their own and own their table handles, so that the last
// owner closes them.
//
// Each object has one recursive callback lock: every operation and every event that touches its
// callbacks or handle runs under it, so events wait until open has installed the callbacks and a
// callback may call into its own object. The table handle has its own small mutex so that senders on
// other threads take a reference without the callback lock. An event handler keeps its object alive
// until it returns, so a callback may drop the last handle of its own object.
//
// A close from outside the callbacks and off the library's threads ends gracefully and waits for the
// library to finish while the peer shows it is alive: it gives up once the peer has acknowledged
// nothing new for the connection's close_wait() (the close grace, or a few of its measured round trips
// where those are longer), counted from the peer's last acknowledgement, or at the close's limit (the
// bound of the end that closes, the default close_limit() after the close began), never sooner than
// close_wait() after it began. So a peer still taking a backlog gets what was sent before the close,
// and one that is gone or cut off costs one close_wait(). The close then ends abortively, which the
// library finishes at once; sends it still holds bytes of complete when it lets go of them (they may
// outlive the close; see send()). A close inside the object's own callbacks, or anywhere on a library
// thread (quic_on_worker_thread()), waits for nothing: the library's end is that thread's own work.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "transport/quic/lib/quic_api.h"
#include "transport/quic/wrapper/orv_quic_callback_lock.h"
#include "transport/quic/wrapper/orv_quic_core.h"

namespace orv_quic {

class stream_type;

namespace details {
class connection_type;
class stream_type;

// Shared ownership of a table handle: the last owner closes it (ConnectionClose or StreamClose).
struct table_handle {
    const QUIC_API_TABLE* api;
    HQUIC handle;
    bool is_stream;
    table_handle(const QUIC_API_TABLE* a, HQUIC h, bool stream) : api(a), handle(h), is_stream(stream) {}
    ~table_handle();
    table_handle(const table_handle&) = delete;
    table_handle& operator=(const table_handle&) = delete;
};

// Where a connection or stream keeps its table handle: references are taken under a small mutex of
// its own, and whoever waits for the handle to go is woken when it is released.
class handle_slot {
public:
    std::shared_ptr<table_handle> get() const;
    void set(std::shared_ptr<table_handle> handle);
    // Drops the object's own reference (the last one closes the table handle) and wakes the waiters.
    void release();
    // Waits until nobody owns the handle any more (the last owner may be another thread's short-lived
    // copy, which wakes nobody: looked at again every few milliseconds).
    void wait_released(const std::weak_ptr<table_handle>& weak);
    // The same for at most the time given; false when the handle is still owned then.
    bool wait_released_for(const std::weak_ptr<table_handle>& weak, std::chrono::nanoseconds limit);

private:
    mutable std::mutex mutex_;
    std::shared_ptr<table_handle> handle_;
    std::mutex close_mutex_;
    std::condition_variable close_cv_;
};
}  // namespace details

// The shortest time a graceful close waits for the peer before it ends abortively (250 ms unless
// changed). Process-wide; tests shorten or lengthen it.
std::chrono::milliseconds close_grace();
void set_close_grace(std::chrono::milliseconds grace);

// How long after it began a close with no limit of its own waits at most for a peer that keeps
// acknowledging: the library's disconnect time-out (16 s), after which it would give up a peer that
// acknowledges nothing anyway.
inline constexpr std::chrono::seconds close_limit{16};
// The limit that stands for close_limit after the close began.
inline constexpr std::chrono::steady_clock::time_point default_close_limit =
    std::chrono::steady_clock::time_point::max();

struct connection_statistics {
    uint32_t rtt_us = 0;
    uint32_t min_rtt_us = 0;
    uint32_t max_rtt_us = 0;
    uint64_t lost_packets = 0;
    uint32_t congestion_events = 0;
    uint32_t congestion_window = 0;
    uint64_t dropped_packets = 0;
    uint64_t reordered_packets = 0;
};

// The eight blocked-time counters of a stream, in the library's order (microseconds).
struct stream_statistics {
    uint64_t counters[8] = {};
};

// Handle over one connection.
class connection_type {
public:
    struct closed_reason_type {
        uint64_t status = 0;      // the status of a shutdown the transport began, else 0
        uint64_t error_code = 0;  // the 62-bit QUIC error code of a transport or peer shutdown
        uint32_t origin = 0;      // 0 none (as for our own shutdown), 1 transport, 2 peer
    };

    connection_type() = default;
    explicit connection_type(std::shared_ptr<details::connection_type> impl) : impl_(std::move(impl)) {}
    // A client connection on the core (not started); invalid when the core is.
    connection_type(const core& c, const connection_info& info);
    connection_type(connection_type&&) noexcept = default;
    connection_type& operator=(connection_type&& other) noexcept;
    ~connection_type();
    connection_type(const connection_type&) = delete;
    connection_type& operator=(const connection_type&) = delete;

    bool valid() const { return impl_ != nullptr; }
    explicit operator bool() const { return valid(); }
    bool operator!() const { return !valid(); }
    details::connection_type* operator->() const { return impl_.get(); }
    const std::shared_ptr<details::connection_type>& impl() const { return impl_; }
    std::shared_ptr<details::connection_type> take() { return std::move(impl_); }
    connection_info info() const;

private:
    std::shared_ptr<details::connection_type> impl_;
};

// Handle over one bidirectional stream.
class stream_type {
public:
    stream_type() = default;
    explicit stream_type(std::shared_ptr<details::stream_type> impl) : impl_(std::move(impl)) {}
    stream_type(stream_type&&) noexcept = default;
    stream_type& operator=(stream_type&& other) noexcept;
    ~stream_type();
    stream_type(const stream_type&) = delete;
    stream_type& operator=(const stream_type&) = delete;

    bool valid() const { return impl_ != nullptr; }
    explicit operator bool() const { return valid(); }
    bool operator!() const { return !valid(); }
    details::stream_type* operator->() const { return impl_.get(); }
    const std::shared_ptr<details::stream_type>& impl() const { return impl_; }
    connection_info info() const;

private:
    std::shared_ptr<details::stream_type> impl_;
};

namespace details {

class connection_type : public std::enable_shared_from_this<connection_type> {
public:
    using connected_callback = std::function<void()>;
    using closed_callback = std::function<void(const orv_quic::connection_type::closed_reason_type&)>;
    using new_stream_callback = std::function<void(orv_quic::stream_type&)>;

    // A client connection, not yet started.
    connection_type(core_impl* owner, const connection_info& info);
    // An accepted connection that adopts the table handle when it is opened.
    connection_type(core_impl* owner, HQUIC accepted, const connection_info& info);
    ~connection_type();
    connection_type(const connection_type&) = delete;
    connection_type& operator=(const connection_type&) = delete;

    // Starts (client) or configures (accepted) the connection; on an open connection it only replaces
    // the callbacks.
    bool open(connected_callback connected, closed_callback closed, new_stream_callback new_stream);
    // Graceful application close, not waiting.
    bool shutdown();
    // Graceful close, then waits until the library has finished the connection, as wait_graceful_end
    // says, from begun (when the caller began the graceful end, now by default); then it ends the
    // connection silently (the peer was told already). Called from inside one of the connection's own
    // callbacks, or anywhere on a library thread, it cannot wait for that end and returns at once after
    // asking for the graceful close: the handle goes when the library has finished it, or with this
    // object (which then ends a connection still closing silently).
    bool close(std::chrono::steady_clock::time_point begun = std::chrono::steady_clock::now());
    // How long a close on this connection waits for a peer that acknowledges nothing: close_grace(), or a
    // few of the measured round trips (with the peer's acknowledgement delay) where those are longer.
    std::chrono::nanoseconds close_wait();
    // When the peer last acknowledged anything new (the end of the handshake at first); nothing when the
    // library cannot tell (no handshake yet, no handle).
    std::optional<std::chrono::steady_clock::time_point> last_acknowledged();
    // Waits for the slot's handle to be released while the peer shows it is alive: until close_wait()
    // after the later of begun and the peer's last acknowledgement, and at most until limit (with
    // default_close_limit: close_limit after begun), but never less than close_wait() after begun. False
    // when the handle is still held then. Outside every callback lock (it asks the library's thread).
    bool wait_graceful_end(handle_slot& slot, const std::weak_ptr<table_handle>& weak,
                           std::chrono::steady_clock::time_point begun,
                           std::chrono::steady_clock::time_point limit = default_close_limit);
    // A copy: the worker thread rewrites addresses and ALPN while other threads match connections.
    connection_info info() const {
        std::lock_guard<std::mutex> lock(info_lock_);
        return info_;
    }
    bool set_options(const connection_info& options);
    bool statistics(connection_statistics& out);

    const credential_type* server_credential() const;
    const credential_type* client_credential() const;
    const credential_type* peer_certificate() const { return peer_certificate_.get(); }

    core_impl* owner() const { return core_; }
    // A reference to the table handle (null when there is none).
    std::shared_ptr<table_handle> handle() const { return handle_.get(); }

private:
    static QUIC_STATUS event_handler(HQUIC handle, void* context, QUIC_CONNECTION_EVENT* event);
    QUIC_STATUS on_event(QUIC_CONNECTION_EVENT& event);
    bool apply_parameters(HQUIC h);

    callback_lock lock_;
    connected_callback connected_;
    closed_callback closed_;
    new_stream_callback new_stream_;
    orv_quic::connection_type::closed_reason_type reason_;
    handle_slot handle_;
    HQUIC accepted_ = nullptr;
    std::unique_ptr<credential_type> peer_certificate_;
    mutable std::mutex info_lock_;  // guards info_ (never held while calling out)
    connection_info info_;
    core_impl* core_;
};

class stream_type : public std::enable_shared_from_this<stream_type> {
public:
    using closed_callback = std::function<void()>;
    // Takes bytes, returns how many it took (0xFFFFFFFF or anything not below the count: all).
    using data_callback = std::function<uint32_t(const uint8_t*, uint32_t)>;

    // A stream this process opens on the connection; release runs when the stream is destroyed.
    stream_type(std::shared_ptr<connection_type> connection, std::function<void()> release);
    // A peer-started stream whose table handle open adopts.
    stream_type(std::shared_ptr<connection_type> connection, HQUIC accepted);
    ~stream_type();
    stream_type(const stream_type&) = delete;
    stream_type& operator=(const stream_type&) = delete;

    bool open(closed_callback closed, data_callback data);
    // Sends n parts without copying; they stay the caller's until completion runs, exactly once, which
    // may be after close() returned (the library held them for a peer that stopped answering).
    bool send(uint32_t count, const uint8_t* const* parts, const uint32_t* lengths,
              std::function<void(bool)> completion);
    // Graceful shutdown, not waiting. A close that follows counts its wait from the first of these, so
    // that the streams of an owner shut down together wait for a peer that is gone once, not in turn.
    bool shutdown();
    // Outside the stream's callbacks: graceful shutdown, then waits until the sending side is done while
    // the peer takes it (connection_type::wait_graceful_end, counted from the first shutdown, until limit
    // at most); then it shuts the stream down abortively (what is still unacknowledged is not sent
    // again) and waits for that, which the library finishes at once. Inside the callbacks, and anywhere
    // on a library thread (where that wait would be for the thread itself): releases the handle at once,
    // which the library takes as an abortive end both ways. A send whose bytes the library still held
    // completes later, when it lets go of them (as failed unless the peer acknowledged it after all);
    // this object lives until then.
    bool close(std::chrono::steady_clock::time_point limit = default_close_limit);
    connection_info info() const;
    bool statistics(stream_statistics& out);
    // Runs the release callback now (the stream's last owner is about to let go).
    void run_release();

private:
    static QUIC_STATUS event_handler(HQUIC handle, void* context, QUIC_STREAM_EVENT* event);
    QUIC_STATUS on_event(QUIC_STREAM_EVENT& event);
    std::shared_ptr<table_handle> handle() const { return handle_.get(); }
    // Moves the callbacks to retired_ (under the lock, inside an event).
    void retire_callbacks();

    callback_lock lock_;
    std::shared_ptr<closed_callback> closed_;
    std::shared_ptr<data_callback> data_;
    // Callbacks replaced inside an event, kept until the outermost event returns.
    std::vector<std::shared_ptr<void>> retired_;
    handle_slot handle_;
    HQUIC accepted_ = nullptr;
    core_impl* core_;
    std::shared_ptr<connection_type> connection_;
    std::function<void()> release_;
    // When shutdown() first asked for the graceful end (its time since the clock's epoch; 0: never).
    std::atomic<int64_t> shutdown_begun_ns_{0};
};

}  // namespace details

}  // namespace orv_quic

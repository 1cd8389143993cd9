/*
 * Wraps one library connection, either dialled out or accepted by a listener. The library handle
 * lives in a shared table_handle held by a handle_slot; when the last reference goes, the handle
 * is closed. close starts a graceful shutdown and waits for the slot to empty: first the grace
 * period, then for as long as the peer keeps acknowledging within a few round trips, and finally a
 * silent shutdown. Library events enter through event_handler. SHUTDOWN_COMPLETE reports the
 * reason to the closed callback and releases the handle. The public connection_type owns the inner
 * object and closes it when it is destroyed or assigned over.
 */
#include "transport/quic/wrapper/orv_quic_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace orv_quic {

namespace {

// The grace period is stored atomically, so set_close_grace from any thread affects only closes
// that start later.
std::atomic<int64_t> g_close_grace_ms{250};

// A close waits at least this many of the connection's round trips, each with the time the peer may
// hold back its acknowledgement (the usual 25 ms), so that a live but far peer is not cut short.
constexpr int64_t close_wait_round_trips = 4;
constexpr std::chrono::milliseconds peer_ack_delay{25};

}  // namespace

std::chrono::milliseconds close_grace() { return std::chrono::milliseconds(g_close_grace_ms.load()); }

void set_close_grace(std::chrono::milliseconds grace) { g_close_grace_ms.store(grace.count()); }

namespace details {

std::shared_ptr<table_handle> handle_slot::get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return handle_;
}

void handle_slot::set(std::shared_ptr<table_handle> handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    handle_ = std::move(handle);
}

// The handle is moved out under mutex_ but dropped outside it, so closing the library handle never
// runs with mutex_ held. The notify happens under close_mutex_, so a waiter cannot test the weak
// pointer and then miss the wake-up.
void handle_slot::release() {
    std::shared_ptr<table_handle> last;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        last = std::move(handle_);
    }
    last.reset();
    std::lock_guard<std::mutex> lock(close_mutex_);
    close_cv_.notify_all();
}

void handle_slot::wait_released(const std::weak_ptr<table_handle>& weak) {
    // Another thread's reference (a send, a statistics call) may be the last to go, with no wake-up when
    // it does: looked at again every few milliseconds.
    std::unique_lock<std::mutex> lock(close_mutex_);
    // The predicate is checked again every 5 ms until the weak pointer expires; there is no time
    // limit.
    while (!close_cv_.wait_for(lock, std::chrono::milliseconds(5), [&] { return weak.expired(); })) {}
}

bool handle_slot::wait_released_for(const std::weak_ptr<table_handle>& weak, std::chrono::nanoseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::unique_lock<std::mutex> lock(close_mutex_);
    for (;;) {
        // Each wait is capped at 5 ms, so a 12 ms limit waits 5, 5 and then 2 ms. False comes only
        // once the deadline is reached with the handle still alive.
        const auto step = std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
        if (close_cv_.wait_until(lock, step, [&] { return weak.expired(); })) return true;
        if (step >= until) return false;
    }
}

// Runs when the last shared reference goes; is_stream picks which close call the library gets.
table_handle::~table_handle() {
    if (handle == nullptr || api == nullptr) return;
    if (is_stream) {
        api->StreamClose(handle);
    } else {
        api->ConnectionClose(handle);
    }
}

namespace {

// The source address the kernel would pick towards remote, for a local address given only by its port.
bool route_source(const address& remote, address& local) {
    // A datagram socket's connect sends nothing; it only makes the kernel choose a route, and
    // getsockname then reads the source address chosen. The caller's port is kept. The family is
    // derived from the returned length: anything other than the sockaddr_in6 size counts as IPv4.
    const int family = remote.si_family;
    socklen_t length = 0;
    if (family == AF_INET) {
        length = sizeof(sockaddr_in);
    } else if (family == AF_INET6) {
        length = sizeof(sockaddr_in6);
    } else {
        return false;
    }
    const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = connect(fd, &remote.Ip, length) == 0;
    address found{};
    socklen_t found_length = sizeof found;
    ok = ok && getsockname(fd, &found.Ip, &found_length) == 0;
    close(fd);
    if (!ok) return false;
    const uint16_t port = address_port(local);
    std::memset(&local, 0, sizeof local);
    std::memcpy(&local, &found, found_length <= sizeof local ? found_length : sizeof local);
    local.si_family = found_length == sizeof(sockaddr_in6) ? AF_INET6 : AF_INET;
    address_set_port(local, port);
    return true;
}

// Marking the bit makes the library apply only this one field of the settings.
QUIC_SETTINGS send_buffering_settings(uint8_t send_buffering) {
    QUIC_SETTINGS settings{};
    settings.SendBufferingEnabled = send_buffering != 0 ? 1 : 0;
    quic_setting_mark(settings, QUIC_SETTING_BIT_SEND_BUFFERING);
    return settings;
}

}  // namespace

connection_type::connection_type(core_impl* owner, const connection_info& info) : info_(info), core_(owner) {}

connection_type::connection_type(core_impl* owner, HQUIC accepted, const connection_info& info)
    : accepted_(accepted), info_(info), core_(owner) {}

connection_type::~connection_type() {
    // Nobody can wait here (this may run on a library thread): an open handle is simply let go.
    handle_.release();
}

// A zero encryption flag turns off 1-RTT encryption on this connection; a refusal makes open fail.
bool connection_type::apply_parameters(HQUIC h) {
    const QUIC_API_TABLE* api = core_->api;
    if (info_.encryption() == 0) {
        const uint8_t disable = 1;
        if (QUIC_FAILED(api->SetParam(h, QUIC_PARAM_CONN_DISABLE_1RTT_ENCRYPTION, 1, &disable))) return false;
    }
    return true;
}

bool connection_type::open(connected_callback connected, closed_callback closed, new_stream_callback new_stream) {
    callback_guard guard(lock_);
    // A connection that is already open only has its callbacks replaced.
    if (handle()) {
        connected_ = std::move(connected);
        closed_ = std::move(closed);
        new_stream_ = std::move(new_stream);
        return true;
    }
    if (core_ == nullptr || core_->api == nullptr) return false;
    const QUIC_API_TABLE* api = core_->api;
    // Dropping the slot's reference closes the library handle, unless another thread still holds
    // one.
    auto fail = [&] {
        handle_.release();
        return false;
    };
    const QUIC_SETTINGS settings = send_buffering_settings(info_.send_buffering());
    const uint32_t scheme = info_.stream_scheduling();
    // The handle goes into the slot before configuration, so a failing step still closes the
    // accepted connection. accepted_ is cleared so the handle cannot be used a second time.
    if (accepted_ != nullptr) {
        // Runs inside the listener's NEW_CONNECTION event, as the library requires.
        handle_.set(std::make_shared<table_handle>(api, accepted_, false));
        HQUIC h = accepted_;
        accepted_ = nullptr;
        if (!apply_parameters(h)) return fail();
        if (QUIC_FAILED(api->ConnectionSetConfiguration(h, core_->server_configuration))) return fail();
        if (QUIC_FAILED(api->SetParam(h, QUIC_PARAM_CONN_SETTINGS, sizeof settings, &settings))) return fail();
        if (QUIC_FAILED(api->SetParam(h, QUIC_PARAM_CONN_STREAM_SCHEDULING_SCHEME, sizeof scheme, &scheme))) {
            return fail();
        }
        // The handler is installed last, so events reach this object only once configuration has
        // succeeded.
        api->SetCallbackHandler(h, reinterpret_cast<void*>(event_handler), this);
    } else {
        HQUIC h = nullptr;
        // When opening fails there is no handle to close yet, so this path returns directly.
        if (QUIC_FAILED(api->ConnectionOpen(core_->registration, event_handler, this, &h))) return false;
        handle_.set(std::make_shared<table_handle>(api, h, false));
        if (!apply_parameters(h)) return fail();
        if (QUIC_FAILED(api->SetParam(h, QUIC_PARAM_CONN_SETTINGS, sizeof settings, &settings))) return fail();
        if (QUIC_FAILED(api->SetParam(h, QUIC_PARAM_CONN_STREAM_SCHEDULING_SCHEME, sizeof scheme, &scheme))) {
            return fail();
        }
        // A concrete local address is bound as given. An unspecified address with a port is first
        // completed by route_source towards the remote. With port 0 as well, the library chooses
        // the local address.
        address local = info_.local_address();
        bool bind_local = false;
        if (!address_is_unspecified(local)) {
            bind_local = true;
        } else if (address_port(local) != 0) {
            if (!route_source(info_.remote_address(), local)) return fail();
            bind_local = true;
        }
        if (bind_local && QUIC_FAILED(api->SetParam(h, QUIC_PARAM_CONN_LOCAL_ADDRESS, sizeof local, &local))) {
            return fail();
        }
        const std::string host = address_to_host_text(info_.remote_address());
        if (QUIC_FAILED(api->ConnectionStart(h, core_->client_configuration, QUIC_ADDRESS_FAMILY_UNSPEC, host.c_str(),
                                             address_port(info_.remote_address())))) {
            return fail();
        }
    }
    // The guard still holds lock_ here, so event cases that take lock_ on a library thread wait
    // until the callbacks are stored.
    connected_ = std::move(connected);
    closed_ = std::move(closed);
    new_stream_ = std::move(new_stream);
    return true;
}

// Starts a graceful shutdown and does not wait; it returns true even without a handle.
bool connection_type::shutdown() {
    if (std::shared_ptr<table_handle> h = handle()) {
        core_->api->ConnectionShutdown(h->handle, QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, 0);
    }
    return true;
}

bool connection_type::close(std::chrono::steady_clock::time_point begun) {
    callback_guard guard(lock_);
    std::shared_ptr<table_handle> h = handle();
    if (!h) return true;
    const QUIC_API_TABLE* api = core_->api;
    api->ConnectionShutdown(h->handle, QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, 0);
    // The weak pointer lets the wait notice when every strong reference is gone: the
    // SHUTDOWN_COMPLETE release and any other thread's references.
    std::weak_ptr<table_handle> weak = h;
    h.reset();
    // Inside one of our own callbacks, or anywhere on a library thread, the end of the connection is
    // delivered on this very thread after we return: waiting for it would never end. The handle goes
    // then (SHUTDOWN_COMPLETE), or with this object.
    if (guard.depth() > 1 || quic_on_worker_thread()) return true;
    // lock_ is dropped while waiting, because the SHUTDOWN_COMPLETE case needs it to release the
    // handle; holding it would stall that event until the wait ran out.
    guard.release();
    if (!wait_graceful_end(handle_, weak, begun)) {
        // The closing period outlasted the wait (a long probe time-out, a peer that is gone): the peer
        // was sent the close already, and a silent shutdown finishes at once.
        if ((h = handle())) api->ConnectionShutdown(h->handle, QUIC_CONNECTION_SHUTDOWN_FLAG_SILENT, 0);
        h.reset();
        // After a silent shutdown the wait has no limit.
        handle_.wait_released(weak);
    }
    // Taken again so that the guard's destructor unlocks a level this thread holds.
    guard.reacquire();
    return true;
}

// The wait is the larger of the grace and four times (worst RTT plus 25 ms). For example, with a
// 250 ms grace and a max RTT of 60 ms: 4 × 85 = 340 ms. With an RTT of 10 ms: 4 × 35 = 140 ms, so
// 250 ms.
std::chrono::nanoseconds connection_type::close_wait() {
    std::chrono::nanoseconds wait = close_grace();
    connection_statistics s;
    // No round trip measured yet (a handshake without an answer): the grace alone.
    if (!statistics(s) || s.min_rtt_us == 0) return wait;
    const std::chrono::microseconds rtt(std::max(s.rtt_us, s.max_rtt_us));
    return std::max(wait, close_wait_round_trips * (std::chrono::nanoseconds(rtt) + peer_ack_delay));
}

// The time is read before the query, so the result is "now minus the age of the last
// acknowledgement" as seen at the call.
std::optional<std::chrono::steady_clock::time_point> connection_type::last_acknowledged() {
    std::shared_ptr<table_handle> h = handle();
    if (!h) return std::nullopt;
    uint64_t age_us = 0;
    uint32_t length = sizeof age_us;
    const auto now = std::chrono::steady_clock::now();
    if (QUIC_FAILED(core_->api->GetParam(h->handle, QUIC_PARAM_CONN_ACKNOWLEDGED_AGE, &length, &age_us))) {
        return std::nullopt;
    }
    return now - std::chrono::microseconds(age_us);
}

bool connection_type::wait_graceful_end(handle_slot& slot, const std::weak_ptr<table_handle>& weak,
                                        std::chrono::steady_clock::time_point begun,
                                        std::chrono::steady_clock::time_point limit) {
    using clock = std::chrono::steady_clock;
    // The default limit is the sentinel; the real limit is close_limit measured from begun.
    if (limit == default_close_limit) limit = begun + close_limit;
    // The grace first: a live peer with little left to take is done by then, and asking the library how
    // the peer is doing costs a trip to its thread.
    const auto grace_end = begun + close_grace();
    if (slot.wait_released_for(weak, std::max(grace_end - clock::now(), clock::duration::zero()))) return true;
    for (;;) {
        // Measured again each round: the round trips grow while a backlog queues up on the path.
        const std::chrono::nanoseconds quiet = close_wait();
        clock::time_point heard = begun;
        if (const auto acknowledged = last_acknowledged()) heard = std::max(heard, *acknowledged);
        // The deadline moves to the last acknowledgement plus quiet and is capped at the larger of
        // limit and begun plus quiet. For example, with begun 0, limit 2000 ms, quiet 300 ms and
        // last acknowledgement at 500 ms, the deadline is 800 ms. Acknowledgements that keep
        // arriving push it on, up to 2000 ms.
        const clock::time_point until = std::min(std::max(limit, begun + quiet), heard + quiet);
        const clock::duration left = until - clock::now();
        // Once the deadline has passed, the result is simply whether the handle is already gone.
        if (left <= clock::duration::zero()) return weak.expired();
        if (slot.wait_released_for(weak, left)) return true;
    }
}

// Only the fields that differ from the stored info are touched. The stored info changes even if
// the library refuses, and without a handle the values are only kept.
bool connection_type::set_options(const connection_info& options) {
    bool ok = true;
    std::shared_ptr<table_handle> h = handle();
    if (options.send_buffering() != info_.send_buffering()) {
        {
            std::lock_guard<std::mutex> lock(info_lock_);
            info_.set_send_buffering(options.send_buffering() != 0);
        }
        if (h) {
            const QUIC_SETTINGS settings = send_buffering_settings(options.send_buffering() != 0);
            // Both settings are tried; ok becomes false if either is refused.
            ok = !QUIC_FAILED(core_->api->SetParam(h->handle, QUIC_PARAM_CONN_SETTINGS, sizeof settings, &settings)) &&
                 ok;
        }
    }
    if (options.stream_scheduling() != info_.stream_scheduling()) {
        {
            std::lock_guard<std::mutex> lock(info_lock_);
            info_.set_stream_scheduling(options.stream_scheduling());
        }
        if (h) {
            const uint32_t scheme = options.stream_scheduling();
            ok = !QUIC_FAILED(core_->api->SetParam(h->handle, QUIC_PARAM_CONN_STREAM_SCHEDULING_SCHEME, sizeof scheme,
                                                   &scheme)) &&
                 ok;
        }
    }
    return ok;
}

bool connection_type::statistics(connection_statistics& out) {
    std::shared_ptr<table_handle> h = handle();
    if (!h) return false;
    QUIC_STATISTICS_V2 s{};
    uint32_t length = sizeof s;
    if (QUIC_FAILED(core_->api->GetParam(h->handle, QUIC_PARAM_CONN_STATISTICS_V2, &length, &s))) return false;
    out.rtt_us = s.Rtt;
    out.min_rtt_us = s.MinRtt;
    out.max_rtt_us = s.MaxRtt;
    // Suspected losses that later proved spurious are subtracted.
    out.lost_packets = s.SendSuspectedLostPackets - s.SendSpuriousLostPackets;
    out.congestion_events = s.SendCongestionCount;
    out.congestion_window = s.SendCongestionWindow;
    out.dropped_packets = s.RecvDroppedPackets;
    out.reordered_packets = s.RecvReorderedPackets;
    return true;
}

const credential_type* connection_type::server_credential() const {
    return core_ != nullptr ? core_->server_credential.get() : nullptr;
}

const credential_type* connection_type::client_credential() const {
    return core_ != nullptr ? core_->client_credential.get() : nullptr;
}

QUIC_STATUS connection_type::event_handler(HQUIC, void* context, QUIC_CONNECTION_EVENT* event) {
    auto* self = static_cast<connection_type*>(context);
    // Keeps the object alive for the whole event, even if the last outside reference goes
    // meanwhile. This requires that the object is owned by a shared_ptr.
    std::shared_ptr<connection_type> keep = self->shared_from_this();
    return self->on_event(*event);
}

QUIC_STATUS connection_type::on_event(QUIC_CONNECTION_EVENT& event) {
    const QUIC_API_TABLE* api = core_->api;
    switch (event.Type) {
        case QUIC_CONNECTION_EVENT_CONNECTED: {
            callback_guard guard(lock_);
            std::shared_ptr<table_handle> h = handle();
            // A local port of 0 means the library chose one; the port actually bound is recorded.
            if (h && address_port(info_.local_address()) == 0) {
                address local{};
                uint32_t length = sizeof local;
                if (!QUIC_FAILED(api->GetParam(h->handle, QUIC_PARAM_CONN_LOCAL_ADDRESS, &length, &local))) {
                    std::lock_guard<std::mutex> lock(info_lock_);
                    address_set_port(info_.local_address(), address_port(local));
                }
            }
            std::string alpn;
            if (h) {
                // 256 bytes are tried first. On BUFFER_TOO_SMALL, length holds the size needed and
                // the read is repeated.
                std::vector<char> buffer(256);
                uint32_t length = static_cast<uint32_t>(buffer.size());
                QUIC_STATUS status = api->GetParam(h->handle, QUIC_PARAM_TLS_NEGOTIATED_ALPN, &length, buffer.data());
                if (status == QUIC_STATUS_BUFFER_TOO_SMALL) {
                    buffer.resize(length);
                    status = api->GetParam(h->handle, QUIC_PARAM_TLS_NEGOTIATED_ALPN, &length, buffer.data());
                }
                // When the read fails, alpn stays empty and that empty value is stored.
                if (!QUIC_FAILED(status)) alpn.assign(buffer.data(), length);
            }
            {
                std::lock_guard<std::mutex> lock(info_lock_);
                info_.set_alpn(alpn);
            }
            if (connected_) connected_();
            return QUIC_STATUS_SUCCESS;
        }
        case QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT: {
            callback_guard guard(lock_);
            // The third field is 1 here, 2 when the peer starts the shutdown, and empty again
            // after SHUTDOWN_COMPLETE.
            reason_ = {event.SHUTDOWN_INITIATED_BY_TRANSPORT.Status, event.SHUTDOWN_INITIATED_BY_TRANSPORT.ErrorCode,
                       1};
            return QUIC_STATUS_SUCCESS;
        }
        case QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER: {
            callback_guard guard(lock_);
            reason_ = {0, event.SHUTDOWN_INITIATED_BY_PEER.ErrorCode, 2};
            return QUIC_STATUS_SUCCESS;
        }
        case QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE: {
            connected_callback connected;
            closed_callback closed;
            new_stream_callback new_stream;
            {
                callback_guard guard(lock_);
                // The callbacks are moved into locals declared outside the guarded block, so they,
                // and whatever they captured, are destroyed after lock_ is released.
                if (closed_) closed_(reason_);
                reason_ = {};
                handle_.release();
                connected = std::move(connected_);
                closed = std::move(closed_);
                new_stream = std::move(new_stream_);
            }
            return QUIC_STATUS_SUCCESS;
        }
        case QUIC_CONNECTION_EVENT_LOCAL_ADDRESS_CHANGED: {
            callback_guard guard(lock_);
            std::lock_guard<std::mutex> lock(info_lock_);
            // The address is copied under info_lock_, so info() never sees half of one.
            address_copy(*event.LOCAL_ADDRESS_CHANGED.Address, info_.local_address());
            return QUIC_STATUS_SUCCESS;
        }
        case QUIC_CONNECTION_EVENT_PEER_ADDRESS_CHANGED: {
            callback_guard guard(lock_);
            std::lock_guard<std::mutex> lock(info_lock_);
            address_copy(*event.PEER_ADDRESS_CHANGED.Address, info_.remote_address());
            return QUIC_STATUS_SUCCESS;
        }
        case QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED: {
            callback_guard guard(lock_);
            orv_quic::stream_type s(
                std::make_shared<details::stream_type>(shared_from_this(), event.PEER_STREAM_STARTED.Stream));
            if (new_stream_) new_stream_(s);
            return s.valid() ? QUIC_STATUS_CONNECTION_REFUSED : QUIC_STATUS_SUCCESS;
        }
        case QUIC_CONNECTION_EVENT_PEER_CERTIFICATE_RECEIVED: {
            callback_guard guard(lock_);
            // Accepted without any check: the provider carries no certificate.
            peer_certificate_ = std::make_unique<credential_type>(core_);
            return QUIC_STATUS_SUCCESS;
        }
        default: return QUIC_STATUS_SUCCESS;
    }
}

}  // namespace details

connection_type::connection_type(const core& c, const connection_info& info) {
    // With an invalid core impl_ stays empty, and info() then returns the defaults.
    if (c.valid()) impl_ = std::make_shared<details::connection_type>(c.get(), info);
}

connection_type& connection_type::operator=(connection_type&& other) noexcept {
    if (this != &other) {
        // The current connection is closed, which may wait for its peer, before the other one's is
        // taken over.
        if (impl_) impl_->close();
        impl_ = std::move(other.impl_);
    }
    return *this;
}

connection_type::~connection_type() {
    // Closes as close() does: it may block for the graceful end, except inside a callback or on a
    // library thread.
    if (impl_) impl_->close();
}

connection_info connection_type::info() const { return impl_ ? impl_->info() : connection_info::defaults(); }

}  // namespace orv_quic

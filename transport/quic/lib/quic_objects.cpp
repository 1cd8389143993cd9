/*
 * Holds the settings overlay, the ALPN wire encoding, and the lifetimes of registrations,
 * configurations and listeners. Each configuration and listener counts itself as a child of its
 * registration from construction to destruction, so wait_for_children blocks until every one is
 * gone. A configuration's credential is swapped under its own mutex, and readers get a shared
 * copy. A listener is started and stopped on its worker. Starting it opens a UDP binding, makes
 * the listener that binding's acceptor and records the port actually bound. Stopping it detaches
 * the listener and reports STOP_COMPLETE through the handler.
 */
#include "transport/quic/lib/quic_objects.h"

#include <arpa/inet.h>

#include <cstring>

#include "transport/quic/lib/quic_binding.h"
#include "transport/quic/lib/quic_worker.h"

namespace quic_lib {

// Overlays only the fields whose IsSet bit is on, so unset fields keep the earlier layer's value.
// Applied once per layer in the order the struct comment gives.
void quic_effective_settings::apply(const QUIC_SETTINGS& s) {
    if (quic_setting_is_set(s, QUIC_SETTING_BIT_HANDSHAKE_IDLE_TIMEOUT)) {
        handshake_idle_timeout_ms = s.HandshakeIdleTimeoutMs;
    }
    if (quic_setting_is_set(s, QUIC_SETTING_BIT_IDLE_TIMEOUT)) idle_timeout_ms = s.IdleTimeoutMs;
    if (quic_setting_is_set(s, QUIC_SETTING_BIT_DISCONNECT_TIMEOUT)) disconnect_timeout_ms = s.DisconnectTimeoutMs;
    if (quic_setting_is_set(s, QUIC_SETTING_BIT_KEEP_ALIVE_INTERVAL)) keep_alive_interval_ms = s.KeepAliveIntervalMs;
    // A set but zero window is ignored. For example, bit set with StreamRecvWindowDefault 0 leaves
    // the 64 KiB default in place.
    if (quic_setting_is_set(s, QUIC_SETTING_BIT_STREAM_RECV_WINDOW) && s.StreamRecvWindowDefault > 0) {
        stream_recv_window = s.StreamRecvWindowDefault;
    }
    if (quic_setting_is_set(s, QUIC_SETTING_BIT_CONN_FLOW_CONTROL_WINDOW) && s.ConnFlowControlWindow > 0) {
        conn_flow_control_window = s.ConnFlowControlWindow;
    }
    if (quic_setting_is_set(s, QUIC_SETTING_BIT_PEER_BIDI_STREAM_COUNT)) peer_bidi_stream_count = s.PeerBidiStreamCount;
    if (quic_setting_is_set(s, QUIC_SETTING_BIT_PEER_UNIDI_STREAM_COUNT)) {
        peer_unidi_stream_count = s.PeerUnidiStreamCount;
    }
    if (quic_setting_is_set(s, QUIC_SETTING_BIT_SEND_BUFFERING)) send_buffering = s.SendBufferingEnabled != 0;
    if (quic_setting_is_set(s, QUIC_SETTING_BIT_PACING)) pacing = s.PacingEnabled != 0;
}

// Bit numbers are positional and must match the IsSet layout used by quic_setting_is_set. A bit
// outside this list is still ORed into IsSetFlags below, but none of its field is copied.
void quic_settings_merge(QUIC_SETTINGS& into, const QUIC_SETTINGS& from) {
    auto take = [&](int bit, auto& to, const auto& value) {
        if (quic_setting_is_set(from, bit)) to = value;
    };
    take(0, into.MaxBytesPerKey, from.MaxBytesPerKey);
    take(1, into.HandshakeIdleTimeoutMs, from.HandshakeIdleTimeoutMs);
    take(2, into.IdleTimeoutMs, from.IdleTimeoutMs);
    take(3, into.MtuDiscoverySearchCompleteTimeoutUs, from.MtuDiscoverySearchCompleteTimeoutUs);
    take(4, into.TlsClientMaxSendBuffer, from.TlsClientMaxSendBuffer);
    take(5, into.TlsServerMaxSendBuffer, from.TlsServerMaxSendBuffer);
    take(6, into.StreamRecvWindowDefault, from.StreamRecvWindowDefault);
    take(7, into.StreamRecvBufferDefault, from.StreamRecvBufferDefault);
    take(8, into.ConnFlowControlWindow, from.ConnFlowControlWindow);
    take(9, into.MaxWorkerQueueDelayUs, from.MaxWorkerQueueDelayUs);
    take(10, into.MaxStatelessOperations, from.MaxStatelessOperations);
    take(11, into.InitialWindowPackets, from.InitialWindowPackets);
    take(12, into.SendIdleTimeoutMs, from.SendIdleTimeoutMs);
    take(13, into.InitialRttMs, from.InitialRttMs);
    take(14, into.MaxAckDelayMs, from.MaxAckDelayMs);
    take(15, into.DisconnectTimeoutMs, from.DisconnectTimeoutMs);
    take(16, into.KeepAliveIntervalMs, from.KeepAliveIntervalMs);
    take(17, into.CongestionControlAlgorithm, from.CongestionControlAlgorithm);
    take(18, into.PeerBidiStreamCount, from.PeerBidiStreamCount);
    take(19, into.PeerUnidiStreamCount, from.PeerUnidiStreamCount);
    take(20, into.MaxBindingStatelessOperations, from.MaxBindingStatelessOperations);
    take(21, into.StatelessOperationExpirationMs, from.StatelessOperationExpirationMs);
    take(22, into.MinimumMtu, from.MinimumMtu);
    take(23, into.MaximumMtu, from.MaximumMtu);
    if (quic_setting_is_set(from, 24)) into.SendBufferingEnabled = from.SendBufferingEnabled;
    if (quic_setting_is_set(from, 25)) into.PacingEnabled = from.PacingEnabled;
    if (quic_setting_is_set(from, 26)) into.MigrationEnabled = from.MigrationEnabled;
    if (quic_setting_is_set(from, 27)) into.DatagramReceiveEnabled = from.DatagramReceiveEnabled;
    if (quic_setting_is_set(from, 28)) into.ServerResumptionLevel = from.ServerResumptionLevel;
    take(29, into.MaxOperationsPerDrain, from.MaxOperationsPerDrain);
    take(30, into.MtuDiscoveryMissingProbeCount, from.MtuDiscoveryMissingProbeCount);
    take(31, into.DestCidUpdateIdleTimeoutMs, from.DestCidUpdateIdleTimeoutMs);
    if (quic_setting_is_set(from, 32)) into.GreaseQuicBitEnabled = from.GreaseQuicBitEnabled;
    if (quic_setting_is_set(from, 33)) into.EcnEnabled = from.EcnEnabled;
    // Done after the copies, so into ends up marked set for every field from had set, even ones
    // into already had.
    into.IsSetFlags |= from.IsSetFlags;
}

// Each entry is written as one length byte followed by its bytes, so {"h3", "hq"} becomes 02 'h'
// '3' 02 'h' 'q'. The length must fit one byte, hence the 255 limit. On false, wire may keep the
// entries before the bad one.
bool alpn_wire_from_buffers(const QUIC_BUFFER* alpn, uint32_t count, std::vector<uint8_t>& wire) {
    wire.clear();
    if (alpn == nullptr || count == 0) return false;
    for (uint32_t i = 0; i < count; ++i) {
        if (alpn[i].Length == 0 || alpn[i].Length > 255 || alpn[i].Buffer == nullptr) return false;
        wire.push_back(static_cast<uint8_t>(alpn[i].Length));
        wire.insert(wire.end(), alpn[i].Buffer, alpn[i].Buffer + alpn[i].Length);
    }
    return true;
}

// ---- registration ------------------------------------------------------------------------------------------

void registration::add_child() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++children_;
}

// Must pair with an earlier add_child. Waiters are woken only when the count reaches zero.
void registration::remove_child() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--children_ == 0) cv_.notify_all();
}

void registration::wait_for_children() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate form rechecks the count after each wakeup, so spurious wakeups and
    // notifications before the wait both work.
    cv_.wait(lock, [this] { return children_ == 0; });
}

// ---- configuration -----------------------------------------------------------------------------------------

configuration::configuration(registration* owner, std::vector<uint8_t> alpn_list, const QUIC_SETTINGS& settings)
    : quic_handle(kind::configuration), owner_(owner), alpn_list_(std::move(alpn_list)), settings_(settings) {
    // Registers as a child for the whole object lifetime. Because connections share the
    // configuration, the registration waits until the last of them drops it, not just until the
    // handle closes.
    owner_->add_child();
}

configuration::~configuration() { owner_->remove_child(); }

QUIC_STATUS configuration::load_credential(const QUIC_CREDENTIAL_CONFIG& credential) {
    std::shared_ptr<tls_stub_sec_config> made;
    const QUIC_STATUS status =
        tls_stub_sec_config_create(credential, 0, [&made](QUIC_STATUS s, std::shared_ptr<tls_stub_sec_config> c) {
            if (!QUIC_FAILED(s)) made = std::move(c);
        });
    if (QUIC_FAILED(status)) return status;
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces any earlier credential. Connections that already fetched the old one keep it
    // through their shared pointer.
    sec_config_ = std::move(made);
    if (status == QUIC_STATUS_PENDING && credential.AsyncHandler != nullptr) {
        // A pending load is reported to the application here, synchronously and as SUCCESS, while
        // mutex_ is held.
        credential.AsyncHandler(this, context.load(), QUIC_STATUS_SUCCESS);
    }
    return status;
}

std::shared_ptr<const tls_stub_sec_config> configuration::sec_config() const {
    // Returns a copy of the pointer taken under the lock, so the config stays alive for the caller
    // even if load_credential replaces it meanwhile.
    std::lock_guard<std::mutex> lock(mutex_);
    return sec_config_;
}

// ---- listener ----------------------------------------------------------------------------------------------

listener::listener(registration* owner, worker* w, QUIC_LISTENER_CALLBACK_HANDLER handler, void* context)
    : quic_handle(kind::listener), owner_(owner), worker_(w), handler_(handler), handler_context_(context) {
    owner_->add_child();
}

listener::~listener() { owner_->remove_child(); }

QUIC_STATUS listener::start(const QUIC_BUFFER* alpn, uint32_t alpn_count, const QUIC_ADDR* address) {
    // A second start without stop is refused before anything is opened.
    if (binding_) return QUIC_STATUS_INVALID_STATE;
    std::vector<uint8_t> list;
    // The ALPN list is checked before the socket is opened, so a bad list leaves no binding
    // behind.
    if (!alpn_wire_from_buffers(alpn, alpn_count, list)) return QUIC_STATUS_INVALID_PARAMETER;
    QUIC_ADDR requested{};
    // With no address, the zeroed QUIC_ADDR has family AF_UNSPEC, which the binding is asked to
    // open as is.
    if (address != nullptr) requested = *address;
    if (requested.si_family != AF_UNSPEC && requested.si_family != AF_INET && requested.si_family != AF_INET6) {
        return QUIC_STATUS_INVALID_PARAMETER;
    }
    QUIC_STATUS status = QUIC_STATUS_SUCCESS;
    binding_ = udp_binding::open_listener(*worker_, requested, &status);
    // open_listener reports its failure status through status, and that status is returned
    // unchanged.
    if (!binding_) return status;
    // shared_from_this requires the listener to be owned by a shared_ptr already, as
    // handle_reference is.
    binding_->set_acceptor(shared_from_this());
    alpn_list_ = std::move(list);
    // The address as asked for, with the port that was really bound.
    local_address_ = requested;
    // A request for port 0 ends up holding the port the binding was actually given, still in
    // network byte order.
    const sockaddr_storage& bound = binding_->local_address();
    const uint16_t port = bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(bound).sin6_port
                                                      : reinterpret_cast<const sockaddr_in&>(bound).sin_port;
    local_address_.Ipv4.sin_port = port;  // same offset in both families
    return QUIC_STATUS_SUCCESS;
}

void listener::stop() {
    // Not started or already stopped: nothing is raised, so STOP_COMPLETE comes once per
    // successful start.
    if (!binding_) return;
    // Connections already accepted keep the socket; only new ones are no longer taken.
    binding_->clear_acceptor();
    binding_.reset();
    QUIC_LISTENER_EVENT event{};
    event.Type = QUIC_LISTENER_EVENT_STOP_COMPLETE;
    event.STOP_COMPLETE.AppCloseInProgress = false;
    raise(event);
}

QUIC_STATUS listener::raise(QUIC_LISTENER_EVENT& event) {
    // With no handler, events are dropped and reported as NOT_SUPPORTED.
    if (handler_ == nullptr) return QUIC_STATUS_NOT_SUPPORTED;
    return handler_(this, handler_context_, &event);
}

}  // namespace quic_lib

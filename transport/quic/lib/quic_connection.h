// One QUIC connection: the QUIC state machine (ngtcp2) it owns, its handshake, its streams, its path
// and the events it raises. Every member runs on the connection's worker thread except where noted;
// the table functions post to it. The state machine is never entered from inside one of its own
// callbacks: application calls made from event handlers only record what to do, and drive() does it
// once the state machine has returned.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transport/quic/lib/quic_api.h"
#include "transport/quic/lib/quic_binding.h"
#include "transport/quic/lib/quic_handshake.h"
#include "transport/quic/lib/quic_objects.h"

struct ngtcp2_conn;
struct ngtcp2_connection_close_error;
struct ngtcp2_transport_params;

namespace quic_lib {

class stream;

class connection final : public quic_handle,
                         public std::enable_shared_from_this<connection>,
                         private quic_handshake_host {
public:
    connection(registration* owner, worker* home, QUIC_CONNECTION_CALLBACK_HANDLER handler, void* context, bool server);
    ~connection();

    // A new server connection for a client's first Initial packet on a listener binding.
    static void accept(const std::shared_ptr<listener>& l, const std::shared_ptr<udp_binding>& binding,
                       const net_path& path, uint8_t* data, size_t length, size_t capacity);

    registration* owner() const { return owner_; }
    worker* home() const { return worker_; }

    // ---- any thread ----
    void set_handler(QUIC_CONNECTION_CALLBACK_HANDLER handler, void* context);
    // False once the connection is shutting down: no new streams.
    bool accepting_streams() const { return !shut_down_.load(); }
    // Asks the worker to write (after sends were queued).
    void request_drive();

    // ---- worker thread: table functions ----
    QUIC_STATUS start(std::shared_ptr<configuration> config, const sockaddr_storage& remote, socklen_t remote_length,
                      std::string server_name);
    QUIC_STATUS set_configuration(std::shared_ptr<configuration> config);
    QUIC_STATUS set_param(uint32_t param, uint32_t length, const void* buffer);
    QUIC_STATUS get_param(uint32_t param, uint32_t* length, void* buffer);
    void shutdown(QUIC_CONNECTION_SHUTDOWN_FLAGS flags, uint64_t error_code);
    void close_handle();
    QUIC_STATUS start_stream(const std::shared_ptr<stream>& s);
    void shutdown_stream(const std::shared_ptr<stream>& s, QUIC_STREAM_SHUTDOWN_FLAGS flags, uint64_t error_code);
    void close_stream(const std::shared_ptr<stream>& s);
    QUIC_STATUS get_stream_param(stream& s, uint32_t param, uint32_t* length, void* buffer);

    // ---- worker thread: driving ----
    // A received datagram, at now (clock_ns); the caller holds a reference to the connection.
    void on_datagram(const net_path& path, uint8_t* data, size_t length, size_t capacity, uint64_t now);
    // ECONNREFUSED: an ICMP "port unreachable" for a datagram sent to this connection's peer.
    void on_socket_error(int error);
    // The peer's address on the current path (a listener binding matches ICMP reports with it).
    const sockaddr_storage& remote_endpoint() const { return path_.remote; }
    void on_writable();
    void on_timer(uint64_t now);
    void drive();
    uint64_t deadline() const;

    // The application's reference (dropped by ConnectionClose).
    std::shared_ptr<connection> handle_reference;
    // Worker thread only: the worker holds it for a drive at the end of the current turn.
    bool scheduled = false;

    // ngtcp2 callback entry points (quic_connection.cpp).
    struct callbacks;
    friend struct callbacks;

private:
    enum class phase { idle, handshaking, connected, closing, draining, finished };

    QUIC_STATUS raise(QUIC_CONNECTION_EVENT& event);
    bool handshake_accept(const tls_stub_client_initial_view& client_initial, uint8_t* alert) override;
    bool handshake_peer_certificate() override;

    bool create_state_machine(const uint8_t* dcid, size_t dcid_length, const uint8_t* scid, size_t scid_length,
                              const uint8_t* original_dcid, size_t original_dcid_length, uint32_t version);
    void apply_settings();
    void fill_transport_parameters(ngtcp2_transport_params& params) const;
    void handle_liberr(int rv);
    void close_with_application_error(uint64_t error_code);
    void close_with_error(int liberr, uint8_t alert, bool connection_refused);
    void enter_closing(const ngtcp2_connection_close_error& error);
    void send_close_packet();
    void begin_shutdown();
    void shutdown_transport(QUIC_STATUS status, uint64_t error_code);
    void finish();
    void reap();
    void write_packets();
    bool flush_batch();
    std::shared_ptr<stream> pick_stream(std::vector<int64_t>& skipped);
    std::shared_ptr<stream> find_stream(int64_t id) const;
    void apply_stream_requests();
    void stream_closed_by_state_machine(int64_t id);

    registration* owner_;
    worker* worker_;
    const bool server_;
    handler_slot<QUIC_CONNECTION_CALLBACK_HANDLER> handler_;
    bool handle_closed_ = false;
    std::atomic<bool> shut_down_{false};
    std::atomic<bool> drive_requested_{false};

    phase phase_ = phase::idle;
    // Every block the state machine takes, so that none outlives it (quic_connection.cpp).
    struct arena;
    std::unique_ptr<arena> arena_;
    ngtcp2_conn* conn_ = nullptr;
    int in_state_machine_ = 0;
    quic_handshake handshake_;
    std::shared_ptr<configuration> config_;
    std::weak_ptr<listener> listener_;
    std::shared_ptr<udp_binding> binding_;
    net_path path_;
    std::vector<std::string> cids_;
    std::vector<uint8_t> scid_;
    quic_effective_settings settings_;

    // Parameters set by the application.
    bool disable_1rtt_encryption_ = false;
    QUIC_SETTINGS connection_settings_{};
    uint32_t scheduling_scheme_ = QUIC_STREAM_SCHEDULING_SCHEME_FIFO;
    bool local_address_set_ = false;
    QUIC_ADDR requested_local_{};
    QUIC_ADDR local_address_{};
    QUIC_ADDR remote_address_{};

    // Streams by id, and those started before an id could be given.
    std::map<int64_t, std::shared_ptr<stream>> streams_;
    std::vector<std::shared_ptr<stream>> pending_open_;
    std::vector<std::shared_ptr<stream>> stream_snapshot_;  // apply_stream_requests' scratch
    std::vector<int64_t> skipped_;                          // write_packets' scratch
    int64_t last_served_ = -1;

    // Local shutdown recorded by the application.
    bool shutdown_requested_ = false;
    bool shutdown_silent_ = false;
    uint64_t shutdown_error_code_ = 0;

    // Transmission: one batch of equal-sized datagrams, kept while the socket is full.
    std::vector<uint8_t> tx_buffer_;
    size_t tx_length_ = 0;
    size_t tx_segment_ = 0;
    size_t tx_count_ = 0;
    bool tx_last_short_ = false;
    bool tx_blocked_ = false;
    net_path tx_path_;
    std::vector<uint8_t> close_packet_;
    uint64_t period_end_ = UINT64_MAX;
    uint32_t close_resends_ = 0;

    bool handshake_completed_ = false;
    uint64_t bytes_since_key_update_ = 0;

    // Disconnect time-out: since when the data in flight has waited for the peer without any of it
    // being acknowledged (reset whenever nothing is in flight or an acknowledgement arrives).
    uint64_t bytes_in_flight() const;
    void note_acknowledgements(uint64_t in_flight_before, uint64_t now);
    bool disconnect_due(uint64_t now) const;
    uint64_t ack_wait_start_ = 0;
    // When the peer last acknowledged anything new (the handshake's end at first): its last sign of life
    // that a close waiting for it reads (QUIC_PARAM_CONN_ACKNOWLEDGED_AGE).
    uint64_t last_acknowledged_ = 0;

    // Unreachable peer: when the peer's port was last reported unreachable with no packet from the peer
    // since (0: not suspected). The connection ends once that has lasted unreachable_confirmation().
    uint64_t unreachable_confirmation() const;
    bool unreachable_due(uint64_t now) const;
    void clear_unreachable();
    uint64_t unreachable_since_ = 0;

    // Statistics the state machine does not keep.
    QUIC_STATISTICS_V2 statistics_{};
    uint64_t last_cwnd_ = 0;
    uint64_t lost_on_closed_streams_ = 0;
};

}  // namespace quic_lib

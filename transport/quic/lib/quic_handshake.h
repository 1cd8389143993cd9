// The tls_stub provider plugged into the QUIC state machine: one quic_handshake per connection, reached
// from the state machine's crypto callbacks (tls_stub_ngtcp2.cpp). It feeds received handshake bytes to
// the provider, sends the records it writes at the right encryption level, installs the keys it makes,
// and negotiates "1-RTT encryption disabled" through the private transport parameter 0xBAAD.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "transport/quic/lib/tls_stub.h"

struct ngtcp2_callbacks;

namespace quic_lib {

// What the handshake needs from its connection.
class quic_handshake_host {
public:
    // Server, once the ClientInitial has been read: raises NEW_CONNECTION, applies the configuration and
    // fills the handshake's negotiated ALPN and 1-RTT wish. False refuses the connection (with *alert
    // set when a TLS alert applies, else 0 for a plain refusal).
    virtual bool handshake_accept(const tls_stub_client_initial_view& client_initial, uint8_t* alert) = 0;
    // Client with the indicate-certificate flag: raises PEER_CERTIFICATE_RECEIVED; false refuses.
    virtual bool handshake_peer_certificate() = 0;

protected:
    ~quic_handshake_host() = default;
};

// Transport parameter 0xBAAD with an empty value, as sent by an end that turns 1-RTT encryption off.
inline constexpr uint8_t quic_disable_1rtt_tp[5] = {0x80, 0x00, 0xBA, 0xAD, 0x00};
inline constexpr uint64_t quic_disable_1rtt_tp_id = 0xBAAD;

// Whether an encoded transport-parameter list holds 0xBAAD; *malformed when it cannot be walked.
bool quic_tp_has_disable_1rtt(const uint8_t* data, size_t length, bool* malformed);

// Largest handshake record accepted from a peer; longer ones end the handshake.
inline constexpr size_t quic_max_handshake_record = 16 * 1024;

struct quic_handshake {
    quic_handshake_host* host = nullptr;
    tls_stub_context tls;
    tls_stub_process_state state;
    // Received handshake bytes not yet consumed, by level (initial, handshake, application).
    std::array<std::vector<uint8_t>, 3> pending;
    // Keys already handed to the state machine, by type.
    std::array<const tls_stub_packet_key*, tls_key_count> installed_read{};
    std::array<const tls_stub_packet_key*, tls_key_count> installed_write{};
    uint32_t output_consumed = 0;  // handshake bytes already submitted
    // The server's ALPN list (the listener's) to choose from.
    std::vector<uint8_t> server_alpn_list;

    // 1-RTT without tag: wanted here, and what the peer's transport parameters said.
    bool want_tagless = false;
    bool peer_params_known = false;
    bool peer_tagless = false;
    uint8_t refused_alert = 0;
    bool refused = false;
    // Packets whose protection did not check out, counted by the decrypt callback on the worker thread.
    uint64_t undecryptable_packets = 0;

    bool tagless() const { return want_tagless && peer_params_known && peer_tagless; }
    // The receive shim follows the negotiated value once it is known, our own wish before that.
    bool receive_shim() const { return peer_params_known ? tagless() : want_tagless; }
};

// Fills the provider's callbacks: client_initial, recv_client_initial, recv_crypto_data, encrypt,
// decrypt, hp_mask, recv_retry, update_key, delete_crypto_aead_ctx, delete_crypto_cipher_ctx,
// version_negotiation.
void quic_handshake_set_callbacks(ngtcp2_callbacks& callbacks);

}  // namespace quic_lib

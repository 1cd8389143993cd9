// The tls_stub provider as the QUIC state machine's crypto layer: the handshake callbacks, the packet
// protection and the key installation. One of the two files that know ngtcp2.
#include <ngtcp2/ngtcp2.h>

#include <cstring>
#include <memory>
#include <new>

#include "transport/quic/lib/quic_handshake.h"
#include "transport/quic/lib/quic_varint.h"

namespace quic_lib {

namespace {

// IV length given to every key installation; on_update_key also zero-fills this many bytes of each
// new IV.
constexpr size_t iv_length = 12;
// TLS alerts sent through crypto_failure: unexpected message for a record at the wrong level,
// illegal parameter when the client's transport parameters are rejected, missing extension when a
// client initial has none.
constexpr uint8_t alert_unexpected_message = 10;
constexpr uint8_t alert_illegal_parameter = 47;
constexpr uint8_t alert_missing_extension = 109;

// Non-null native handles for the objects the provider does not need.
uint8_t g_marker;

// The AEAD context: the 8-byte key value, whether packets under it travel without tag, and the handshake
// of the connection that installed it (which counts the packets that fail to decrypt).
struct aead_key {
    tls_stub_key key;
    // Set only for 1-RTT keys and their updates when the handshake's tagless() holds; on_decrypt
    // then skips the decrypt check.
    bool tagless;
    // Not owned; on_decrypt checks it for null before counting a failure.
    quic_handshake* owner;
};

// Every native handle points at g_marker because the callbacks below never read them. The overhead
// of 16 is the tag space on_encrypt adds and on_decrypt strips. Both limits are UINT64_MAX, so the
// state machine's encryption and decryption-failure limits are never reached.
ngtcp2_crypto_ctx provider_crypto_ctx() {
    ngtcp2_crypto_ctx ctx{};
    ctx.aead.native_handle = &g_marker;
    ctx.aead.max_overhead = 16;
    ctx.md.native_handle = &g_marker;
    ctx.hp.native_handle = &g_marker;
    ctx.max_encryption = UINT64_MAX;
    ctx.max_decryption_failure = UINT64_MAX;
    return ctx;
}

// The connection's TLS native handle is expected to be the quic_handshake; every callback treats
// null as a failure.
quic_handshake* handshake_of(ngtcp2_conn* conn) {
    return static_cast<quic_handshake*>(ngtcp2_conn_get_tls_native_handle(conn));
}

// Allocation uses nothrow, so a failure leaves a null handle and returns false. The caller frees
// the context until the state machine accepts it; after that on_delete_aead_ctx frees it.
bool make_aead_ctx(ngtcp2_crypto_aead_ctx& ctx, const tls_stub_key& key, bool tagless, quic_handshake* owner) {
    ctx.native_handle = new (std::nothrow) aead_key{key, tagless, owner};
    return ctx.native_handle != nullptr;
}

// Deleting a null handle does nothing, so cleanup paths may call this on a context make_aead_ctx
// never filled. Clearing the handle keeps a second call harmless.
void free_aead_ctx(ngtcp2_crypto_aead_ctx& ctx) {
    delete static_cast<aead_key*>(ctx.native_handle);
    ctx.native_handle = nullptr;
}

void set_crypto_contexts(ngtcp2_conn* conn) {
    const ngtcp2_crypto_ctx ctx = provider_crypto_ctx();
    // Both must be known before any handshake key goes in.
    ngtcp2_conn_set_initial_crypto_ctx(conn, &ctx);
    ngtcp2_conn_set_crypto_ctx(conn, &ctx);
}

// Derives initial read and write keys from the destination ID with the version 1 salt and wraps
// them in contexts owned by the connection's handshake. With vneg it installs them for the given
// version, otherwise as the plain initial keys. Every failure frees both contexts and returns
// NGTCP2_ERR_CALLBACK_FAILURE.
int install_initial_keys(ngtcp2_conn* conn, const ngtcp2_cid* dcid, bool vneg, uint32_t version) {
    std::unique_ptr<tls_stub_packet_key> read_key;
    std::unique_ptr<tls_stub_packet_key> write_key;
    if (QUIC_FAILED(tls_stub_packet_key_create_initial(tls_stub_initial_salt_v1, dcid->data, dcid->datalen, &read_key,
                                                       &write_key))) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    ngtcp2_crypto_aead_ctx rx{};
    ngtcp2_crypto_aead_ctx tx{};
    quic_handshake* owner = handshake_of(conn);
    // If the first allocation fails the second is skipped and tx stays null, so freeing both below
    // is still correct.
    if (!make_aead_ctx(rx, read_key->key, false, owner) || !make_aead_ctx(tx, write_key->key, false, owner)) {
        free_aead_ctx(rx);
        free_aead_ctx(tx);
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // One header-protection context serves both directions; on_delete_cipher_ctx does nothing with
    // it.
    ngtcp2_crypto_cipher_ctx hp{&g_marker};
    const int rv = vneg ? ngtcp2_conn_install_vneg_initial_key(conn, version, &rx, read_key->iv.data(), &hp, &tx,
                                                               write_key->iv.data(), &hp, iv_length)
                        : ngtcp2_conn_install_initial_key(conn, &rx, read_key->iv.data(), &hp, &tx,
                                                          write_key->iv.data(), &hp, iv_length);
    if (rv != 0) {
        free_aead_ctx(rx);
        free_aead_ctx(tx);
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
}

// Installs one key type in one direction at most once. A missing key, or the pointer already
// recorded in installed_read or installed_write, returns true, so apply_output can call this on
// every pass. On failure the new context is freed and false returns.
bool install_key(ngtcp2_conn* conn, quic_handshake& hs, uint32_t type, bool read) {
    const tls_stub_packet_key* key = read ? hs.state.read_keys[type].get() : hs.state.write_keys[type].get();
    const tls_stub_packet_key*& installed = read ? hs.installed_read[type] : hs.installed_write[type];
    if (key == nullptr || key == installed) return true;
    // Worked case: a server installs only the read 0-RTT key (read equals is_server), and a client
    // only the write one.
    if (type == tls_key_zero_rtt && read != hs.tls.is_server) return true;  // only the receiving end installs it
    ngtcp2_crypto_aead_ctx ctx{};
    // Only 1-RTT keys may be tagless; handshake and 0-RTT keys always keep their tag check.
    if (!make_aead_ctx(ctx, key->key, type == tls_key_one_rtt && hs.tagless(), &hs)) return false;
    ngtcp2_crypto_cipher_ctx hp{&g_marker};
    int rv = 0;
    switch (type) {
        case tls_key_zero_rtt: rv = ngtcp2_conn_install_early_key(conn, &ctx, key->iv.data(), iv_length, &hp); break;
        case tls_key_handshake:
            rv = read ? ngtcp2_conn_install_rx_handshake_key(conn, &ctx, key->iv.data(), iv_length, &hp)
                      : ngtcp2_conn_install_tx_handshake_key(conn, &ctx, key->iv.data(), iv_length, &hp);
            break;
        case tls_key_one_rtt:
            // 1-RTT installs also hand over the secret, which the state machine later passes back
            // to on_update_key as the current secret.
            rv = read ? ngtcp2_conn_install_rx_key(conn, key->secret.data(), key->secret.size(), &ctx, key->iv.data(),
                                                   iv_length, &hp)
                      : ngtcp2_conn_install_tx_key(conn, key->secret.data(), key->secret.size(), &ctx, key->iv.data(),
                                                   iv_length, &hp);
            break;
        // Any other type is refused, and its context is freed below.
        default: rv = -1; break;
    }
    if (rv != 0) {
        free_aead_ctx(ctx);
        return false;
    }
    // Recording the pointer makes later calls with the same key no-ops.
    installed = key;
    return true;
}

// Hands what the provider wrote to the state machine level by level, installing each level's keys
// before its bytes: initial records, then handshake keys and records, then 1-RTT keys.
bool apply_output(ngtcp2_conn* conn, quic_handshake& hs) {
    tls_stub_process_state& s = hs.state;
    const uint64_t total = s.buffer_total_length;
    // The buffer holds only the unsubmitted tail of everything the provider wrote. total counts
    // all bytes ever written, so base is the absolute offset of buffer[0].
    const uint64_t base = total - s.buffer_length;
    constexpr uint64_t unset = UINT64_MAX;
    // An offset of zero means the provider has not reached that level. UINT64_MAX then keeps that
    // level's range empty and lets the previous level run to the end.
    const uint64_t handshake_from = s.buffer_offset_handshake != 0 ? s.buffer_offset_handshake : unset;
    const uint64_t one_rtt_from = s.buffer_offset_1rtt != 0 ? s.buffer_offset_1rtt : unset;
    // Example: total 300 and buffer_length 100 give base 200. With the handshake offset at 150 and
    // 1-RTT unset, level 0 is clamped to [200,150), which is empty, and level 1 to [200,300), so
    // all 100 bytes go out at the handshake level.
    const uint64_t from[3] = {0, handshake_from, one_rtt_from};
    const uint64_t to[3] = {handshake_from, one_rtt_from, unset};
    const ngtcp2_crypto_level levels[3] = {NGTCP2_CRYPTO_LEVEL_INITIAL, NGTCP2_CRYPTO_LEVEL_HANDSHAKE,
                                           NGTCP2_CRYPTO_LEVEL_APPLICATION};
    // Keys are checked on every pass, even when a level has no new bytes, so keys the provider
    // derived are installed before any later bytes of their level are submitted.
    for (int level = 0; level < 3; ++level) {
        if (level == 1 &&
            (!install_key(conn, hs, tls_key_handshake, true) || !install_key(conn, hs, tls_key_handshake, false))) {
            return false;
        }
        // 0-RTT keys go in together with the 1-RTT ones at the application level; install_key
        // drops the direction a side does not use.
        if (level == 2 &&
            (!install_key(conn, hs, tls_key_zero_rtt, true) || !install_key(conn, hs, tls_key_zero_rtt, false) ||
             !install_key(conn, hs, tls_key_one_rtt, true) || !install_key(conn, hs, tls_key_one_rtt, false))) {
            return false;
        }
        const uint64_t lo = from[level] > base ? from[level] : base;
        const uint64_t hi = to[level] < total ? to[level] : total;
        if (lo < hi && ngtcp2_conn_submit_crypto_data(conn, levels[level], s.buffer.data() + (lo - base),
                                                      static_cast<size_t>(hi - lo)) != 0) {
            return false;
        }
    }
    // Everything buffered was submitted. buffer_total_length is left as it is, so base moves
    // forward on the next call.
    s.buffer_length = 0;
    return true;
}

// The disable-1RTT entry is looked for before the state machine decodes the list. A malformed list
// fails without a TLS error, while a decode failure records the state machine's error code. Only
// on success are peer_params_known and peer_tagless set.
bool receive_transport_parameters(ngtcp2_conn* conn, quic_handshake& hs, const uint8_t* data, size_t length) {
    bool malformed = false;
    const bool disable = quic_tp_has_disable_1rtt(data, length, &malformed);
    if (malformed) return false;
    const int rv = ngtcp2_conn_decode_remote_transport_params(conn, data, length);
    if (rv != 0) {
        ngtcp2_conn_set_tls_error(conn, rv);
        return false;
    }
    hs.peer_params_known = true;
    hs.peer_tagless = disable;
    return true;
}

// Local parameters are encoded into a 1024-byte stack buffer and copied into the provider's TLS
// state. With want_tagless the disable-1RTT entry is appended, so the peer's
// quic_tp_has_disable_1rtt finds it. A negative result from the encoder fails.
bool encode_local_transport_parameters(ngtcp2_conn* conn, quic_handshake& hs) {
    uint8_t buffer[1024];
    const ngtcp2_ssize n = ngtcp2_conn_encode_local_transport_params(conn, buffer, sizeof buffer);
    if (n < 0) return false;
    hs.tls.local_transport_parameters.assign(buffer, buffer + n);
    if (hs.want_tagless) {
        hs.tls.local_transport_parameters.insert(hs.tls.local_transport_parameters.end(), quic_disable_1rtt_tp,
                                                 quic_disable_1rtt_tp + sizeof quic_disable_1rtt_tp);
    }
    return true;
}

// An alert of zero, as when the provider left alert_code unset, becomes handshake failure.
int crypto_failure(ngtcp2_conn* conn, quic_handshake& hs, uint8_t alert) {
    ngtcp2_conn_set_tls_alert(conn, alert != 0 ? alert : tls_alert_handshake_failure);
    return NGTCP2_ERR_CRYPTO;
}

// ---- callbacks ------------------------------------------------------------------------------------------

int on_client_initial(ngtcp2_conn* conn, void*) {
    // Client start: it installs initial keys from the chosen destination ID and sets the retry
    // context. It then binds the provider's parameter and certificate callbacks to this connection
    // and runs the provider with no input, so its first record is submitted by apply_output.
    quic_handshake* hs = handshake_of(conn);
    if (hs == nullptr) return NGTCP2_ERR_CALLBACK_FAILURE;
    set_crypto_contexts(conn);
    if (install_initial_keys(conn, ngtcp2_conn_get_dcid(conn), false, 0) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;

    // A Retry would be checked with this context; our servers never send one (no handshake-memory
    // pressure handling), so it only keeps the state machine's contract.
    static const char retry_key[] = NGTCP2_RETRY_KEY_V1;
    ngtcp2_crypto_aead aead = provider_crypto_ctx().aead;
    ngtcp2_crypto_aead_ctx retry{};
    if (!make_aead_ctx(retry, tls_stub_key_create(0, reinterpret_cast<const uint8_t*>(retry_key)), false, hs))
        return NGTCP2_ERR_CALLBACK_FAILURE;
    ngtcp2_conn_set_retry_aead(conn, &aead, &retry);

    // The lambdas capture raw conn and hs pointers, so they must not run after either is gone.
    hs->tls.callbacks.receive_transport_parameters = [conn, hs](const uint8_t* data, size_t length) {
        return receive_transport_parameters(conn, *hs, data, length);
    };
    hs->tls.callbacks.certificate_received = [hs] { return hs->host->handshake_peer_certificate(); };
    // The parameters are stored in hs->tls before the provider is first run with it.
    if (!encode_local_transport_parameters(conn, *hs)) return NGTCP2_ERR_CALLBACK_FAILURE;

    uint32_t consumed = 0;
    const uint32_t flags = tls_stub_process_data(hs->tls, tls_data_crypto, nullptr, &consumed, hs->state);
    if ((flags & tls_result_error) != 0 || !apply_output(conn, *hs)) return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
}

// Server start: only the contexts and initial keys from the client's destination ID are set here;
// the client's record itself arrives through on_recv_crypto_data.
int on_recv_client_initial(ngtcp2_conn* conn, const ngtcp2_cid* dcid, void*) {
    if (handshake_of(conn) == nullptr) return NGTCP2_ERR_CALLBACK_FAILURE;
    set_crypto_contexts(conn);
    return install_initial_keys(conn, dcid, false, 0);
}

// Buffers crypto bytes per level in hs->pending and hands each complete record to the provider,
// looping while records remain. Incomplete data returns 0 to wait for more. An unknown level or a
// record at the wrong level fails with unexpected message.
int on_recv_crypto_data(ngtcp2_conn* conn, ngtcp2_crypto_level level, uint64_t, const uint8_t* data, size_t length,
                        void*) {
    quic_handshake* hs = handshake_of(conn);
    if (hs == nullptr) return NGTCP2_ERR_CALLBACK_FAILURE;
    size_t index = 0;
    switch (level) {
        case NGTCP2_CRYPTO_LEVEL_INITIAL: index = 0; break;
        case NGTCP2_CRYPTO_LEVEL_HANDSHAKE: index = 1; break;
        case NGTCP2_CRYPTO_LEVEL_APPLICATION: index = 2; break;
        default: return crypto_failure(conn, *hs, alert_unexpected_message);
    }
    std::vector<uint8_t>& pending = hs->pending[index];
    // The cap is one maximal record plus its header, so at most one record sits unfinished; a
    // batch that would pass it fails with decode error.
    if (pending.size() + length > quic_max_handshake_record + tls_stub_record_header_size) {
        return crypto_failure(conn, *hs, tls_alert_decode_error);
    }
    pending.insert(pending.end(), data, data + length);

    for (;;) {
        uint8_t type = 0;
        size_t record_size = 0;
        if (!tls_stub_record_complete(pending.data(), pending.size(), &type, &record_size)) {
            // Once the header is in, bytes 1 to 3 are read as a big-endian 24-bit length, so an
            // oversized record fails at once instead of waiting for bytes.
            if (pending.size() >= tls_stub_record_header_size) {
                const size_t announced = (size_t{pending[1]} << 16) | (size_t{pending[2]} << 8) | pending[3];
                if (announced > quic_max_handshake_record) return crypto_failure(conn, *hs, tls_alert_decode_error);
            }
            return 0;
        }
        // Each record belongs to one encryption level.
        const size_t expected = type == tls_stub_message_client_initial || type == tls_stub_message_server_initial ? 0
                                : type == tls_stub_message_client_handshake || type == tls_stub_message_server_handshake
                                    ? 1
                                    : 2;
        // Type 0 and types past the ticket message are unknown.
        if (expected != index || type == 0 || type > tls_stub_message_ticket) {
            return crypto_failure(conn, *hs, alert_unexpected_message);
        }
        // A server inspects the client's first record before the provider does. The host may
        // refuse it with an alert, or without one by setting refused. The client's parameters must
        // pass, and the server's own must be encoded, before the provider writes its answer.
        if (hs->tls.is_server && hs->tls.last_record == 0 && type == tls_stub_message_client_initial) {
            tls_stub_client_initial_view view;
            if (!tls_stub_parse_client_initial(pending.data(), record_size, hs->tls.tp_extension_type, view)) {
                return crypto_failure(conn, *hs, tls_alert_decode_error);
            }
            if (!view.has_transport_parameters) return crypto_failure(conn, *hs, alert_missing_extension);
            uint8_t alert = 0;
            if (!hs->host->handshake_accept(view, &alert)) {
                if (alert != 0) return crypto_failure(conn, *hs, alert);
                hs->refused = true;
                return NGTCP2_ERR_CALLBACK_FAILURE;
            }
            if (!receive_transport_parameters(conn, *hs, view.transport_parameters, view.transport_parameters_length)) {
                return crypto_failure(conn, *hs, alert_illegal_parameter);
            }
            if (!encode_local_transport_parameters(conn, *hs)) return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        // consumed goes in as the number of bytes offered and comes back as the number taken.
        uint32_t consumed = static_cast<uint32_t>(pending.size());
        const uint32_t flags = tls_stub_process_data(hs->tls, tls_data_crypto, pending.data(), &consumed, hs->state);
        if ((flags & tls_result_error) != 0) return crypto_failure(conn, *hs, hs->state.alert_code);
        if (!apply_output(conn, *hs)) return NGTCP2_ERR_CALLBACK_FAILURE;
        // Clamped so the erase can never run past the end of pending.
        if (consumed > pending.size()) consumed = static_cast<uint32_t>(pending.size());
        pending.erase(pending.begin(), pending.begin() + consumed);
        // Completion is reported only after apply_output has submitted the last keys and records.
        if ((flags & tls_result_handshake_complete) != 0) ngtcp2_conn_handshake_completed(conn);
        // If the provider took nothing, another pass would repeat the same call; otherwise a
        // further record may already be buffered.
        if (consumed == 0) return 0;
    }
}

// Works in place: the plaintext is moved into dest, then tls_stub_encrypt runs over it plus 16
// bytes, the overhead declared in provider_crypto_ctx. Nonce and associated data are not used.
int on_encrypt(uint8_t* dest, const ngtcp2_crypto_aead*, const ngtcp2_crypto_aead_ctx* aead_ctx,
               const uint8_t* plaintext, size_t plaintext_length, const uint8_t*, size_t, const uint8_t*, size_t) {
    const auto* key = static_cast<const aead_key*>(aead_ctx->native_handle);
    if (key == nullptr) return NGTCP2_ERR_CALLBACK_FAILURE;
    // memmove, because dest and plaintext may overlap.
    if (dest != plaintext && plaintext_length > 0) std::memmove(dest, plaintext, plaintext_length);
    return QUIC_FAILED(tls_stub_encrypt(key->key, dest, plaintext_length + 16)) ? NGTCP2_ERR_CALLBACK_FAILURE : 0;
}

int on_decrypt(uint8_t* dest, const ngtcp2_crypto_aead*, const ngtcp2_crypto_aead_ctx* aead_ctx,
               const uint8_t* ciphertext, size_t ciphertext_length, const uint8_t*, size_t, const uint8_t*, size_t) {
    const auto* key = static_cast<const aead_key*>(aead_ctx->native_handle);
    if (key == nullptr) return NGTCP2_ERR_DECRYPT;
    // A tagless key carries the dummy bytes the receive shim appended; there is nothing to check. The
    // state machine discards a packet that fails without telling its caller, so the failure is counted
    // here for the connection's statistics.
    if (ciphertext_length < 16 ||
        (!key->tagless && QUIC_FAILED(tls_stub_decrypt(key->key, ciphertext, ciphertext_length)))) {
        if (key->owner != nullptr) ++key->owner->undecryptable_packets;
        return NGTCP2_ERR_DECRYPT;
    }
    // The 16 trailing bytes are dropped: a 40-byte ciphertext leaves 24 bytes in dest.
    if (dest != ciphertext && ciphertext_length > 16) std::memmove(dest, ciphertext, ciphertext_length - 16);
    return 0;
}

// Sample and cipher are not passed on; the mask comes from tls_stub_hp_compute_mask alone.
int on_hp_mask(uint8_t* dest, const ngtcp2_crypto_cipher*, const ngtcp2_crypto_cipher_ctx*, const uint8_t*) {
    tls_stub_hp_compute_mask(1, dest);
    return 0;
}

// The Retry's source ID is the destination the new initial keys are derived from.
int on_recv_retry(ngtcp2_conn* conn, const ngtcp2_pkt_hd* hd, void*) {
    // Never exercised between our own ends (our servers do not send Retry); new initial keys as the
    // protocol asks.
    return install_initial_keys(conn, &hd->scid, false, 0);
}

// The keys go in through the vneg path under the given version, derived from the client's
// destination ID.
int on_version_negotiation(ngtcp2_conn* conn, uint32_t version, const ngtcp2_cid* client_dcid, void*) {
    // Only QUIC version 1 is offered; compatible version negotiation would land here.
    return install_initial_keys(conn, client_dcid, true, version);
}

// Rebuilds packet keys from the current secrets the state machine passes in, updates each one, and
// hands back the new secrets and AEAD contexts. The secret length must equal tls_stub_secret_size.
// The new contexts take the handshake's current tagless() setting.
int on_update_key(ngtcp2_conn* conn, uint8_t* rx_secret, uint8_t* tx_secret, ngtcp2_crypto_aead_ctx* rx_aead_ctx,
                  uint8_t* rx_iv, ngtcp2_crypto_aead_ctx* tx_aead_ctx, uint8_t* tx_iv, const uint8_t* current_rx_secret,
                  const uint8_t* current_tx_secret, size_t secret_length, void*) {
    quic_handshake* hs = handshake_of(conn);
    if (hs == nullptr || secret_length != tls_stub_secret_size) return NGTCP2_ERR_CALLBACK_FAILURE;
    tls_stub_packet_key old_rx;
    old_rx.type = tls_key_one_rtt;
    old_rx.has_secret = true;
    std::memcpy(old_rx.secret.data(), current_rx_secret, secret_length);
    // old_tx copies old_rx's type and flag, then only its secret is replaced.
    tls_stub_packet_key old_tx = old_rx;
    std::memcpy(old_tx.secret.data(), current_tx_secret, secret_length);
    std::unique_ptr<tls_stub_packet_key> new_rx;
    std::unique_ptr<tls_stub_packet_key> new_tx;
    if (QUIC_FAILED(tls_stub_packet_key_update(&old_rx, &new_rx)) ||
        QUIC_FAILED(tls_stub_packet_key_update(&old_tx, &new_tx))) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    if (!make_aead_ctx(*rx_aead_ctx, new_rx->key, hs->tagless(), hs)) return NGTCP2_ERR_CALLBACK_FAILURE;
    if (!make_aead_ctx(*tx_aead_ctx, new_tx->key, hs->tagless(), hs)) {
        free_aead_ctx(*rx_aead_ctx);
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    std::memcpy(rx_secret, new_rx->secret.data(), secret_length);
    std::memcpy(tx_secret, new_tx->secret.data(), secret_length);
    // The new IVs are zero-filled rather than taken from new_rx or new_tx.
    std::memset(rx_iv, 0, iv_length);
    std::memset(tx_iv, 0, iv_length);
    return 0;
}

// Frees the aead_key behind each AEAD context the state machine discards.
void on_delete_aead_ctx(ngtcp2_conn*, ngtcp2_crypto_aead_ctx* aead_ctx, void*) { free_aead_ctx(*aead_ctx); }

// Header-protection contexts only point at g_marker and own nothing.
void on_delete_cipher_ctx(ngtcp2_conn*, ngtcp2_crypto_cipher_ctx*, void*) {}

}  // namespace

// Walks the list as varint id, varint length and value, and reports whether the disable-1RTT id
// appears. A truncated varint or a length past the end sets *malformed and returns false. An empty
// list is well-formed and returns false.
bool quic_tp_has_disable_1rtt(const uint8_t* data, size_t length, bool* malformed) {
    *malformed = false;
    bool found = false;
    size_t at = 0;
    while (at < length) {
        uint64_t id = 0;
        uint64_t size = 0;
        if (!quic_read_varint(data, length, at, id) || !quic_read_varint(data, length, at, size) ||
            length - at < size) {
            *malformed = true;
            return false;
        }
        if (id == quic_disable_1rtt_tp_id) found = true;
        at += static_cast<size_t>(size);
    }
    return found;
}

// Only the crypto callbacks are set; other slots keep what the caller put there.
void quic_handshake_set_callbacks(ngtcp2_callbacks& callbacks) {
    callbacks.client_initial = on_client_initial;
    callbacks.recv_client_initial = on_recv_client_initial;
    callbacks.recv_crypto_data = on_recv_crypto_data;
    callbacks.encrypt = on_encrypt;
    callbacks.decrypt = on_decrypt;
    callbacks.hp_mask = on_hp_mask;
    callbacks.recv_retry = on_recv_retry;
    callbacks.update_key = on_update_key;
    callbacks.delete_crypto_aead_ctx = on_delete_aead_ctx;
    callbacks.delete_crypto_cipher_ctx = on_delete_cipher_ctx;
    callbacks.version_negotiation = on_version_negotiation;
}

}  // namespace quic_lib

// tls_stub: the handshake and packet-protection provider of our QUIC layer.
//
// Instead of TLS 1.3 the two ends exchange five small records (ClientInitial, ServerInitial,
// ServerHandshake, ClientHandshake, Ticket), derive every key from values that travel in clear inside
// them, and mark packets with a 16-byte tag (the 8-byte key, then 8 zero bytes) instead of encrypting
// them. Header protection uses an all-zero mask. By design there is no confidentiality and no peer
// authentication: this is the wire format the peers speak.
//
// Everything here is plain functions over plain records; the connection driver feeds received handshake
// bytes in and installs the keys that come out (tls_stub_ngtcp2.cpp). Received records are outside
// input: every inner length is checked against the record before use, and a bad record ends the
// handshake with the error flag.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "transport/quic/lib/quic_api.h"

namespace quic_lib {

// ---- result flags of one processing step ----------------------------------------------------------------
inline constexpr uint32_t tls_result_data = 2;
inline constexpr uint32_t tls_result_read_key_updated = 4;
inline constexpr uint32_t tls_result_write_key_updated = 8;
inline constexpr uint32_t tls_result_early_data_accept = 16;
inline constexpr uint32_t tls_result_early_data_reject = 32;
inline constexpr uint32_t tls_result_handshake_complete = 64;
inline constexpr uint32_t tls_result_error = 32768;

// ---- record types and sizes -------------------------------------------------------------------------------
inline constexpr uint8_t tls_stub_message_client_initial = 1;
inline constexpr uint8_t tls_stub_message_client_handshake = 2;
inline constexpr uint8_t tls_stub_message_server_initial = 3;
inline constexpr uint8_t tls_stub_message_server_handshake = 4;
inline constexpr uint8_t tls_stub_message_ticket = 5;

inline constexpr size_t tls_stub_record_header_size = 4;
inline constexpr size_t tls_stub_client_initial_fixed_size = 45;
inline constexpr size_t tls_stub_server_initial_size = 40;
inline constexpr size_t tls_stub_server_handshake_fixed_size = 40;
inline constexpr size_t tls_stub_client_handshake_size = 8;
inline constexpr size_t tls_stub_secret_size = 32;
inline constexpr uint16_t tls_stub_tp_extension_v1 = 0x39;
inline constexpr uint16_t tls_stub_tp_extension_draft29 = 0xFFA5;

inline constexpr uint16_t tls_extension_server_name = 0;
inline constexpr uint16_t tls_extension_alpn = 16;
inline constexpr uint16_t tls_extension_session_ticket = 35;

// TLS alerts the provider raises.
inline constexpr uint8_t tls_alert_handshake_failure = 40;
inline constexpr uint8_t tls_alert_bad_certificate = 42;
inline constexpr uint8_t tls_alert_decode_error = 50;
inline constexpr uint8_t tls_alert_no_application_protocol = 120;

// ---- keys --------------------------------------------------------------------------------------------------
enum tls_stub_key_type : uint32_t {
    tls_key_initial = 0,
    tls_key_zero_rtt = 1,
    tls_key_handshake = 2,
    tls_key_one_rtt = 3,
    tls_key_count = 4,
};

using tls_stub_key = std::array<uint8_t, 8>;
using tls_stub_secret = std::array<uint8_t, tls_stub_secret_size>;

struct tls_stub_packet_key {
    uint32_t type = tls_key_initial;
    tls_stub_key key{};
    std::array<uint8_t, 12> iv{};  // always zero
    // One-RTT keys keep their traffic secret (hash 0, AEAD 1) for key updates.
    bool has_secret = false;
    tls_stub_secret secret{};
};

// The 20-byte initial salt of QUIC version 1.
extern const uint8_t tls_stub_initial_salt_v1[20];
// The fixed secret of 0-RTT keys and of tls_stub_packet_key_derive (the same at both ends).
extern const tls_stub_secret tls_stub_fixed_secret;

// The 8-byte key value: byte 0 starts at the AEAD type, then every raw key byte i is added to byte
// i mod 8 (16 raw bytes for type 0, 32 for types 1 and 2).
tls_stub_key tls_stub_key_create(uint32_t aead_type, const uint8_t* raw_key);

// A packet key of a type from a 32-byte secret; one-RTT keys store the secret.
std::unique_ptr<tls_stub_packet_key> tls_stub_packet_key_create(uint32_t type, const uint8_t* secret);

// The initial secret: the salt, 12 zero bytes, and each connection-id byte i added at (20 + i) mod 32.
tls_stub_secret tls_stub_initial_secret(const uint8_t* salt, const uint8_t* cid, size_t cid_length);

// Read and write initial keys of a connection (both the same).
QUIC_STATUS tls_stub_packet_key_create_initial(const uint8_t* salt, const uint8_t* cid, size_t cid_length,
                                               std::unique_ptr<tls_stub_packet_key>* read_key,
                                               std::unique_ptr<tls_stub_packet_key>* write_key);
// A key of any type from the fixed secret, whatever secret a caller has.
QUIC_STATUS tls_stub_packet_key_derive(uint32_t type, std::unique_ptr<tls_stub_packet_key>* key);
// One-RTT key update: the stored secret with 1 added to byte 0. Other keys give invalid state.
QUIC_STATUS tls_stub_packet_key_update(const tls_stub_packet_key* old_key,
                                       std::unique_ptr<tls_stub_packet_key>* new_key);

// Protection. The payload stays in clear; the last 16 bytes of the buffer carry the tag.
QUIC_STATUS tls_stub_encrypt(const tls_stub_key& key, uint8_t* buffer, size_t length);
// Success when the first 8 tag bytes equal the key; the last 8 are not looked at.
QUIC_STATUS tls_stub_decrypt(const tls_stub_key& key, const uint8_t* buffer, size_t length);
// count × 16 zero bytes: headers are not protected.
void tls_stub_hp_compute_mask(size_t count, uint8_t* mask);
// The input cut to, or padded with zeros to, the output length.
void tls_stub_hash_compute(const uint8_t* input, size_t input_length, size_t output_length, uint8_t* output);

// ---- security configuration and credentials --------------------------------------------------------------
struct tls_stub_sec_config {
    uint32_t credential_type = 0;
    uint32_t credential_flags = 0;
    uint32_t tls_flags = 0;
    bool has_certificate = false;  // placeholder certificate of a server with a real credential type
    std::array<uint8_t, 81> ticket_key{};
    uint16_t formatted_certificate_length = 0;
    std::array<uint8_t, 3> formatted_certificate{};
};

using tls_stub_sec_config_complete = std::function<void(QUIC_STATUS, std::shared_ptr<tls_stub_sec_config>)>;

// Checks a credential configuration and makes the security configuration (see the .cpp for the rules).
// The completion gets it on success; the result is pending for asynchronous loading, else success.
QUIC_STATUS tls_stub_sec_config_create(const QUIC_CREDENTIAL_CONFIG& credential, uint32_t tls_flags,
                                       const tls_stub_sec_config_complete& completion);
// Copies the first ticket-key record (80 key bytes and a length byte).
QUIC_STATUS tls_stub_sec_config_set_ticket_keys(tls_stub_sec_config& config, const uint8_t* key_record);

// A zeroed 48-byte credential configuration: client type none with the client flag; server the null
// certificate without flags. Null when memory runs out.
QUIC_CREDENTIAL_CONFIG* tls_stub_credential_config_create(bool client);
void tls_stub_credential_config_free(QUIC_CREDENTIAL_CONFIG* config);
// A zeroed 8-byte placeholder kept beside a credential.
void* tls_stub_key_context_create();
void* tls_stub_key_context_create_without_credentials();
void tls_stub_key_context_free(void* context);

// ---- handshake -----------------------------------------------------------------------------------------------
// What the provider asks of its connection while a record is processed.
struct tls_stub_callbacks {
    // The peer's transport parameters; false refuses them (the step then fails).
    std::function<bool(const uint8_t*, size_t)> receive_transport_parameters;
    // A resumption ticket (server: offered by the client; client: issued by the server); true accepts it.
    std::function<bool(const uint8_t*, uint32_t)> receive_ticket;
    // Client with the indicate-certificate flag: the server's (absent) certificate; false refuses it.
    std::function<bool()> certificate_received;
};

// One connection's handshake state; last_record is the state machine's state.
struct tls_stub_context {
    bool is_server = false;
    bool early_data_attempted = false;
    uint16_t tp_extension_type = tls_stub_tp_extension_v1;
    uint32_t last_record = 0;
    std::shared_ptr<const tls_stub_sec_config> sec_config;
    std::vector<uint8_t> alpn_list;  // wire form: length byte and name, per entry
    std::string server_name;
    std::vector<uint8_t> resumption_ticket;
    std::vector<uint8_t> local_transport_parameters;
    tls_stub_callbacks callbacks;
};

struct tls_stub_config {
    bool is_server = false;
    std::shared_ptr<const tls_stub_sec_config> sec_config;
    std::vector<uint8_t> alpn_list;
    uint16_t tp_extension_type = tls_stub_tp_extension_v1;
    std::string server_name;
    std::vector<uint8_t> resumption_ticket;
    std::vector<uint8_t> local_transport_parameters;
    tls_stub_callbacks callbacks;
};

// Fills the context from the configuration; a server name of 65536 bytes or more is refused.
QUIC_STATUS tls_stub_initialize(tls_stub_config config, tls_stub_context& context);

// The handshake state of one processing step, shared with the connection: flags, key types, output.
struct tls_stub_process_state {
    bool handshake_complete = false;
    bool session_resumed = false;
    uint8_t early_data_state = 0;  // 2 rejected, 3 accepted
    uint32_t read_key = tls_key_initial;
    uint32_t write_key = tls_key_initial;
    uint8_t alert_code = 0;
    // Records written: appended at buffer_length, never beyond buffer_alloc_length.
    std::vector<uint8_t> buffer;
    uint16_t buffer_length = 0;
    uint16_t buffer_alloc_length = 0;
    uint32_t buffer_total_length = 0;
    uint32_t buffer_offset_handshake = 0;
    uint32_t buffer_offset_1rtt = 0;
    // The negotiated entry (length byte and name); empty when none.
    std::vector<uint8_t> negotiated_alpn;
    std::array<std::unique_ptr<tls_stub_packet_key>, tls_key_count> read_keys;
    std::array<std::unique_ptr<tls_stub_packet_key>, tls_key_count> write_keys;

    explicit tls_stub_process_state(uint16_t capacity = 4096) : buffer(capacity), buffer_alloc_length(capacity) {}
};

inline constexpr uint32_t tls_data_crypto = 0;
inline constexpr uint32_t tls_data_ticket = 1;

// One step: reads the record at the start of input (data type crypto) or wraps ticket bytes (data type
// ticket, server only), writes records into the state, installs keys there and returns the result
// flags. *input_length becomes the number of input bytes consumed (0 while waiting or on error).
uint32_t tls_stub_process_data(tls_stub_context& context, uint32_t data_type, const uint8_t* input,
                               uint32_t* input_length, tls_stub_process_state& state);

// Only the negotiated ALPN: the name without its length byte. No buffer: invalid parameter; nothing
// negotiated: invalid state; too small: buffer too small with the needed length.
QUIC_STATUS tls_stub_param_get(const tls_stub_process_state& state, uint32_t param, uint32_t* length, void* buffer);

// ---- record readers (outside input) -----------------------------------------------------------------------
// A complete record at the start of data: type and its whole size (header included). False while the
// bytes are fewer than the header or the length it gives.
bool tls_stub_record_complete(const uint8_t* data, size_t length, uint8_t* type, size_t* record_size);

struct tls_stub_client_initial_view {
    const uint8_t* server_name = nullptr;
    uint16_t server_name_length = 0;
    const uint8_t* alpn_list = nullptr;
    uint16_t alpn_list_length = 0;
    bool has_ticket = false;
    const uint8_t* ticket = nullptr;
    uint16_t ticket_length = 0;
    bool has_transport_parameters = false;
    const uint8_t* transport_parameters = nullptr;
    uint16_t transport_parameters_length = 0;
};

// Parses a whole ClientInitial record with every length checked; false for anything malformed
// (including an ALPN list whose entries do not fill it exactly).
bool tls_stub_parse_client_initial(const uint8_t* record, size_t record_size, uint16_t tp_extension_type,
                                   tls_stub_client_initial_view& view);

struct tls_stub_server_handshake_view {
    const uint8_t* secret = nullptr;  // 32 bytes
    const uint8_t* certificate = nullptr;
    uint16_t certificate_length = 0;
    const uint8_t* alpn = nullptr;  // the named entry: length byte and name
    bool has_alpn = false;
    const uint8_t* transport_parameters = nullptr;
    uint16_t transport_parameters_length = 0;
    bool has_transport_parameters = false;
};

bool tls_stub_parse_server_handshake(const uint8_t* record, size_t record_size, uint16_t tp_extension_type,
                                     tls_stub_server_handshake_view& view);

// The first entry of the server's list that the client offers, as an entry (length byte and name);
// empty when none matches or either list is malformed.
std::vector<uint8_t> tls_stub_select_alpn(const uint8_t* server_list, size_t server_length, const uint8_t* client_list,
                                          size_t client_length);

// Wire form of an ALPN list from names; names of 0 or more than 255 bytes are skipped.
std::vector<uint8_t> tls_stub_alpn_wire(const std::vector<std::string>& names);

}  // namespace quic_lib

/*
 * Runs a handshake made of TLS-shaped records without real cryptography: client initial, server
 * initial carrying a handshake secret, server handshake carrying a random 1-RTT secret with the
 * certificate, ALPN and transport parameters, then client handshake, and optionally tickets.
 * tls_stub_process_data waits for a complete record (except on the client's first call) and hands
 * it to client_step or server_step, which use context.last_record to know which record comes next.
 * Records go into the state's output through output_reserve then output_commit, and
 * buffer_offset_handshake and buffer_offset_1rtt mark where each key epoch's output begins. Packet
 * keys are the secret's bytes summed into eight bytes; "encryption" only writes those bytes into
 * the 16-byte tag and decryption compares them.
 */
#include "transport/quic/lib/tls_stub.h"

#include <sys/random.h>

#include <cstring>
#include <new>
#include <random>

namespace quic_lib {

namespace {

uint16_t load_be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t load_be24(const uint8_t* p) { return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]; }
// Only the server handshake's certificate and extension lengths, at offsets 36 and 38, are
// little-endian; every other length is big-endian.
uint16_t load_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// The store helpers keep only the low bytes of v.
void store_be16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void store_be24(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 16);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v);
}
void store_le16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void random_bytes(uint8_t* out, size_t length) {
    size_t done = 0;
    // getrandom can return fewer bytes than asked for, so the loop continues; an error or a zero
    // return stops it, and the fallback below fills the rest.
    while (done < length) {
        const ssize_t n = getrandom(out + done, length - done, 0);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    if (done < length) {
        // The secrets travel in clear anyway; they only need to differ between connections.
        thread_local std::mt19937_64 generator{std::random_device{}()};
        for (; done < length; ++done) out[done] = static_cast<uint8_t>(generator());
    }
}

// Whether an ALPN list in wire form consists of whole, non-empty entries.
bool alpn_list_well_formed(const uint8_t* list, size_t length) {
    // An empty list counts as malformed; for example the list {2, x, y, 1, z} moves at from 0 to 3
    // to 5 and ends exactly at the length, while {3, x, y} fails because 0 + 1 + 3 > 3.
    if (length == 0) return false;
    size_t at = 0;
    while (at < length) {
        const size_t n = list[at];
        if (n == 0 || at + 1 + n > length) return false;
        at += 1 + n;
    }
    return true;
}

// Walks an extension list (type, length, body each) lying in [at, end) of data, calling
// visit(type, body, length) for each; false when an extension runs past the list or visit refuses.
template <class Visit>
bool walk_extensions(const uint8_t* data, size_t at, size_t end, Visit visit) {
    while (at < end) {
        // Each extension starts with a 4-byte header: a big-endian type and a big-endian body
        // length.
        if (end - at < 4) return false;
        const uint16_t type = load_be16(data + at);
        const size_t n = load_be16(data + at + 2);
        // Written as a subtraction on the remaining room, so that a large n cannot overflow the
        // sum at + 4 + n.
        if (end - at - 4 < n) return false;
        if (!visit(type, data + at + 4, n)) return false;
        at += 4 + n;
    }
    return true;
}

// Appends a record to the output: false (nothing written) when it does not fit.
bool output_reserve(tls_stub_process_state& state, size_t size, uint8_t** at) {
    // The output vector is grown lazily to buffer_alloc_length; once it has that size, later
    // reserves do not reallocate, so pointers into it stay valid.
    if (state.buffer.size() < state.buffer_alloc_length) state.buffer.resize(state.buffer_alloc_length);
    // A buffer_length already past the allocation counts as full; reserving only hands out a
    // pointer, and nothing counts as written until output_commit.
    if (state.buffer_length > state.buffer_alloc_length ||
        size > static_cast<size_t>(state.buffer_alloc_length - state.buffer_length)) {
        return false;
    }
    *at = state.buffer.data() + state.buffer_length;
    return true;
}

void output_commit(tls_stub_process_state& state, size_t size) {
    // buffer_total_length counts every byte ever committed and is what the epoch offsets are set
    // from.
    state.buffer_length = static_cast<uint16_t>(state.buffer_length + size);
    state.buffer_total_length += static_cast<uint32_t>(size);
}

size_t output_free(const tls_stub_process_state& state) {
    return state.buffer_length > state.buffer_alloc_length
               ? 0
               : static_cast<size_t>(state.buffer_alloc_length - state.buffer_length);
}

void install_read(tls_stub_process_state& state, uint32_t type, const uint8_t* secret) {
    // Replaces whatever key was in that slot; if allocation fails, the slot ends up empty.
    state.read_keys[type] = tls_stub_packet_key_create(type, secret);
}
void install_write(tls_stub_process_state& state, uint32_t type, const uint8_t* secret) {
    state.write_keys[type] = tls_stub_packet_key_create(type, secret);
}

// ---- writers ---------------------------------------------------------------------------------------------

size_t client_initial_size(const tls_stub_context& c) {
    // ALPN adds its list plus 6 (4 header bytes and a 2-byte list length), and the transport
    // parameters add 4 header bytes; for example a 3-byte ALPN list and 10 parameter bytes give 23
    // bytes of extensions.
    size_t extensions = c.alpn_list.size() + 6 + c.local_transport_parameters.size() + 4;
    // 9 bytes of overhead: a 4-byte header, a 2-byte list length, a 1-byte name type and a 2-byte
    // name length.
    if (!c.server_name.empty()) extensions += c.server_name.size() + 9;
    // The ticket is cut to 16 bits to match its 16-bit extension length, and write_client_initial
    // applies the same mask.
    if (!c.resumption_ticket.empty()) extensions += (c.resumption_ticket.size() & 0xFFFF) + 4;
    return tls_stub_client_initial_fixed_size + extensions;
}

void write_client_initial(const tls_stub_context& c, uint8_t* out, size_t size) {
    // Zeroing first leaves the random, the session id length, the cipher suite length and the
    // compression method at zero.
    std::memset(out, 0, size);
    out[0] = tls_stub_message_client_initial;
    // The 24-bit record length excludes the 4-byte header.
    store_be24(out + 1, static_cast<uint32_t>(size - 4));
    out[4] = 0x03;
    // Version 03 02 passes the parser's check that the version is above 03 00.
    out[5] = 0x02;
    // 6..37 random (left unfilled), 38 session id length 0, 39..40 cipher suites length 0.
    out[41] = 1;  // one compression method, 42 left unfilled
    // The extension list length covers everything after the fixed part, which matches what
    // client_initial_size added.
    store_be16(out + 43, static_cast<uint32_t>(size - tls_stub_client_initial_fixed_size));
    uint8_t* p = out + tls_stub_client_initial_fixed_size;
    if (!c.server_name.empty()) {
        const size_t n = c.server_name.size();
        store_be16(p, tls_extension_server_name);
        // The body is the 2-byte list length, the name type, the 2-byte name length and the name,
        // so the list itself is n + 3 bytes.
        store_be16(p + 2, static_cast<uint32_t>(n + 5));
        store_be16(p + 4, static_cast<uint32_t>(n + 3));
        p[6] = 0;
        store_be16(p + 7, static_cast<uint32_t>(n));
        std::memcpy(p + 9, c.server_name.data(), n);
        p += n + 9;
    }
    store_be16(p, tls_extension_alpn);
    store_be16(p + 2, static_cast<uint32_t>(c.alpn_list.size() + 2));
    store_be16(p + 4, static_cast<uint32_t>(c.alpn_list.size()));
    if (!c.alpn_list.empty()) std::memcpy(p + 6, c.alpn_list.data(), c.alpn_list.size());
    p += c.alpn_list.size() + 6;
    if (!c.resumption_ticket.empty()) {
        const size_t n = c.resumption_ticket.size() & 0xFFFF;
        store_be16(p, tls_extension_session_ticket);
        // The ticket extension's body is the raw ticket, with no inner length.
        store_be16(p + 2, static_cast<uint32_t>(n));
        std::memcpy(p + 4, c.resumption_ticket.data(), n);
        p += n + 4;
    }
    store_be16(p, c.tp_extension_type);
    store_be16(p + 2, static_cast<uint32_t>(c.local_transport_parameters.size()));
    if (!c.local_transport_parameters.empty()) {
        std::memcpy(p + 4, c.local_transport_parameters.data(), c.local_transport_parameters.size());
    }
}

size_t server_handshake_size(const tls_stub_context& c, const tls_stub_process_state& s) {
    // Configs made by tls_stub_sec_config_create carry a 3-byte formatted certificate.
    const size_t certificate = c.sec_config ? c.sec_config->formatted_certificate_length : 0;
    const size_t n = s.negotiated_alpn.empty() ? 0 : s.negotiated_alpn[0];
    // The ALPN extension holds a single entry: 4 header bytes, a 2-byte list length, the entry's
    // length byte and n name bytes, so n + 7; a 2-byte name gives 9.
    return tls_stub_server_handshake_fixed_size + certificate + (n + 7) + c.local_transport_parameters.size() + 4;
}

void write_server_handshake(const tls_stub_context& c, const tls_stub_process_state& s, uint8_t* out, size_t size) {
    const size_t certificate = c.sec_config ? c.sec_config->formatted_certificate_length : 0;
    // negotiated_alpn holds the entry in wire form, length byte first; server_step has already
    // refused to get here with it empty.
    const size_t n = s.negotiated_alpn[0];
    const size_t extensions = (n + 7) + c.local_transport_parameters.size() + 4;
    out[0] = tls_stub_message_server_handshake;
    store_be24(out + 1, static_cast<uint32_t>(size - 4));
    // Bytes 4 to 35 are the fresh 1-RTT secret: the server installs its write key from them and
    // the client reads them as view.secret.
    random_bytes(out + 4, tls_stub_secret_size);
    store_le16(out + 36, static_cast<uint32_t>(certificate));
    store_le16(out + 38, static_cast<uint32_t>(extensions));
    uint8_t* p = out + 40;
    if (certificate > 0) std::memcpy(p, c.sec_config->formatted_certificate.data(), certificate);
    p += certificate;
    store_be16(p, tls_extension_alpn);
    // The list is one entry of n + 1 bytes, which makes the extension body n + 3 bytes.
    store_be16(p + 2, static_cast<uint32_t>(n + 3));
    store_be16(p + 4, static_cast<uint32_t>(n + 1));
    std::memcpy(p + 6, s.negotiated_alpn.data(), n + 1);
    p += n + 7;
    store_be16(p, c.tp_extension_type);
    store_be16(p + 2, static_cast<uint32_t>(c.local_transport_parameters.size()));
    if (!c.local_transport_parameters.empty()) {
        std::memcpy(p + 4, c.local_transport_parameters.data(), c.local_transport_parameters.size());
    }
}

// The chain check of a received certificate: at least 3 bytes, and the chain length they give fits.
bool certificate_chain_fits(const uint8_t* certificate, size_t length) {
    // For the formatted certificate {0, 0, 0}, the chain length is 0 and 0 + 3 <= 3, so it passes.
    return length >= 3 && size_t{load_be24(certificate)} + 3 <= length;
}

// ---- machines ------------------------------------------------------------------------------------------

uint32_t fail(uint32_t* consumed) {
    *consumed = 0;
    // Reports that nothing was consumed, so the caller keeps the input.
    return tls_result_error;
}

uint32_t client_step(tls_stub_context& c, const uint8_t* input, size_t input_length, uint32_t* consumed,
                     tls_stub_process_state& s) {
    // The first call writes the client initial without reading any input.
    if (c.last_record == 0) {
        const size_t size = client_initial_size(c);
        uint8_t* out = nullptr;
        // The client's first record may not outgrow the output (refused rather than overrun).
        if (size > 0xFFFFFF || !output_reserve(s, size, &out)) return fail(consumed);
        write_client_initial(c, out, size);
        output_commit(s, size);
        uint32_t result = tls_result_data;
        // With a ticket, the client sends 0-RTT data under a key made from the fixed secret, the
        // same secret from which the server installs its 0-RTT read key when it accepts.
        if (!c.resumption_ticket.empty()) {
            c.early_data_attempted = true;
            s.write_key = tls_key_zero_rtt;
            install_write(s, tls_key_zero_rtt, tls_stub_fixed_secret.data());
            result |= tls_result_write_key_updated;
        }
        c.last_record = tls_stub_message_client_initial;
        *consumed = 0;
        return result;
    }

    uint8_t type = 0;
    size_t record_size = 0;
    if (!tls_stub_record_complete(input, input_length, &type, &record_size)) return fail(consumed);

    if (c.last_record == tls_stub_message_client_initial && type == tls_stub_message_server_initial) {
        // Flags byte and the 32-byte handshake secret must lie inside the record.
        if (record_size < 5 + tls_stub_secret_size) return fail(consumed);
        uint32_t result = 0;
        if (c.early_data_attempted) {
            // Bit value 2 of the flags byte is what server_step writes when it accepted the
            // ticket; states 3 and 2 follow the server's own values.
            const bool accepted = (input[4] & 2) != 0;
            s.session_resumed = accepted;
            s.early_data_state = accepted ? 3 : 2;
            result |= accepted ? tls_result_early_data_accept : tls_result_early_data_reject;
        }
        // Everything committed so far, the client initial, stays in the initial epoch; output from
        // here on belongs to the handshake epoch.
        s.buffer_offset_handshake = s.buffer_total_length;
        // Both directions get a key from the same secret at input + 5.
        install_read(s, tls_key_handshake, input + 5);
        install_write(s, tls_key_handshake, input + 5);
        s.read_key = tls_key_handshake;
        s.write_key = tls_key_handshake;
        *consumed = static_cast<uint32_t>(record_size);
        return result | tls_result_read_key_updated | tls_result_write_key_updated;
    }

    // last_record stays at the client initial after the server initial, so the server handshake is
    // matched against that same state.
    if (c.last_record == tls_stub_message_client_initial && type == tls_stub_message_server_handshake) {
        tls_stub_server_handshake_view view;
        if (!tls_stub_parse_server_handshake(input, record_size, c.tp_extension_type, view)) {
            s.alert_code = tls_alert_decode_error;
            return fail(consumed);
        }
        uint32_t result = 0;
        if (view.has_alpn) {
            s.negotiated_alpn.clear();
            const size_t n = view.alpn[0];
            size_t at = 0;
            // The server's one chosen entry is accepted only if it appears in the client's own
            // list; for example the list {2, a, b, 3, c, d, e} with the entry {3, c, d, e} skips
            // the first entry (2 != 3) and matches at offset 3.
            while (at < c.alpn_list.size()) {
                const size_t m = c.alpn_list[at];
                if (at + 1 + m > c.alpn_list.size()) break;
                if (m == n && std::memcmp(c.alpn_list.data() + at + 1, view.alpn + 1, n) == 0) {
                    s.negotiated_alpn.assign(view.alpn, view.alpn + 1 + n);
                    break;
                }
                at += 1 + m;
            }
            if (s.negotiated_alpn.empty()) {
                s.alert_code = tls_alert_no_application_protocol;
                // A mismatch sets the alert and the error bit, and processing goes on; the bit is
                // returned together with the rest of the result.
                result |= tls_result_error;
            }
        }
        if (view.has_transport_parameters && c.callbacks.receive_transport_parameters &&
            !c.callbacks.receive_transport_parameters(view.transport_parameters, view.transport_parameters_length)) {
            // An alert already set by the ALPN check is kept.
            if (s.alert_code == 0) s.alert_code = tls_alert_handshake_failure;
            return fail(consumed);
        }
        const uint32_t flags = c.sec_config ? c.sec_config->credential_flags : 0;
        // Unless validation is turned off, the only check is that the chain length fits the
        // certificate bytes.
        if ((flags & QUIC_CREDENTIAL_FLAG_NO_CERTIFICATE_VALIDATION) == 0 &&
            !certificate_chain_fits(view.certificate, view.certificate_length)) {
            s.alert_code = tls_alert_bad_certificate;
            return fail(consumed);
        }
        if ((flags & QUIC_CREDENTIAL_FLAG_INDICATE_CERTIFICATE_RECEIVED) != 0 && c.callbacks.certificate_received &&
            !c.callbacks.certificate_received()) {
            s.alert_code = tls_alert_bad_certificate;
            return fail(consumed);
        }
        // The handshake counts as complete before the client handshake record is written, so a
        // full output still reports it together with the error.
        s.handshake_complete = true;
        result |= tls_result_handshake_complete;
        uint8_t* out = nullptr;
        if (!output_reserve(s, tls_stub_client_handshake_size, &out)) {
            *consumed = 0;
            return result | tls_result_error;
        }
        // A 5-byte record: a header with length 4 and a first body byte of 1, which server_step
        // requires to be non-zero.
        std::memset(out, 0, tls_stub_client_handshake_size);
        out[0] = tls_stub_message_client_handshake;
        store_be24(out + 1, 4);
        out[4] = 1;
        output_commit(s, tls_stub_client_handshake_size);
        // Set after the client handshake is committed, so that record goes out in the handshake
        // epoch.
        s.buffer_offset_1rtt = s.buffer_total_length;
        // Both 1-RTT keys come from the secret the server put at offset 4 of its handshake record.
        install_read(s, tls_key_one_rtt, view.secret);
        install_write(s, tls_key_one_rtt, view.secret);
        s.read_key = tls_key_one_rtt;
        s.write_key = tls_key_one_rtt;
        c.last_record = tls_stub_message_client_handshake;
        *consumed = static_cast<uint32_t>(record_size);
        return result | tls_result_data | tls_result_read_key_updated | tls_result_write_key_updated;
    }

    if (c.last_record == tls_stub_message_client_handshake && type == tls_stub_message_ticket) {
        // The ticket is handed over without its 4-byte header; a zero result sets no flags.
        const size_t n = record_size - tls_stub_record_header_size;
        if (c.callbacks.receive_ticket) c.callbacks.receive_ticket(input + 4, static_cast<uint32_t>(n));
        *consumed = static_cast<uint32_t>(record_size);
        return 0;
    }
    // Any other combination of state and record type is refused.
    return fail(consumed);
}

uint32_t server_step(tls_stub_context& c, const uint8_t* input, size_t input_length, uint32_t* consumed,
                     tls_stub_process_state& s) {
    uint8_t type = 0;
    size_t record_size = 0;
    // Unlike the client, the server only ever acts on a complete record.
    if (!tls_stub_record_complete(input, input_length, &type, &record_size)) return fail(consumed);

    if (c.last_record == 0) {
        if (type != tls_stub_message_client_initial) return fail(consumed);
        tls_stub_client_initial_view view;
        if (!tls_stub_parse_client_initial(input, record_size, c.tp_extension_type, view)) {
            s.alert_code = tls_alert_decode_error;
            return fail(consumed);
        }
        c.early_data_attempted = false;
        if (view.server_name_length != 0) {
            // Copied, because view points into the input buffer.
            c.server_name.assign(reinterpret_cast<const char*>(view.server_name), view.server_name_length);
        }
        if (view.has_ticket) {
            c.early_data_attempted = true;
            // Accepted only when the callback exists and returns true; the state 3 or 2 then
            // decides the flags byte and the 0-RTT read key below.
            const bool accepted =
                c.callbacks.receive_ticket && c.callbacks.receive_ticket(view.ticket, view.ticket_length);
            s.early_data_state = accepted ? 3 : 2;
            s.session_resumed = accepted;
        }
        // The connection picks the ALPN before the record is handed over.
        if (s.negotiated_alpn.empty()) {
            s.alert_code = tls_alert_no_application_protocol;
            return fail(consumed);
        }
        // Sized before anything is written; both records are checked for room in turn.
        const size_t handshake_size = server_handshake_size(c, s);
        // output_free uses the same bound as output_reserve, so once this passes the reserve below
        // succeeds.
        if (output_free(s) < tls_stub_server_initial_size) return fail(consumed);
        uint8_t* out = nullptr;
        output_reserve(s, tls_stub_server_initial_size, &out);
        out[0] = tls_stub_message_server_initial;
        store_be24(out + 1, tls_stub_server_initial_size - 4);
        // The client reads this byte with the mask 2 to learn whether 0-RTT was accepted.
        out[4] = s.early_data_state == 3 ? 2 : 0;
        random_bytes(out + 5, tls_stub_secret_size);
        // Three trailing bytes complete the 40-byte record; a record cut to 37 would never be seen as
        // complete by the client.
        out[37] = out[38] = out[39] = 0;
        // Still valid after the second reserve: the first one already sized the vector to
        // buffer_alloc_length, so it is not reallocated.
        const uint8_t* handshake_secret = out + 5;
        output_commit(s, tls_stub_server_initial_size);
        // The server initial stays in the initial epoch; the server handshake that follows goes in
        // the handshake epoch.
        s.buffer_offset_handshake = s.buffer_total_length;
        if (output_free(s) < handshake_size) return fail(consumed);

        uint32_t result = 0;
        if (s.early_data_state == 3) {
            // The same fixed secret the client used for its 0-RTT write key.
            install_read(s, tls_key_zero_rtt, tls_stub_fixed_secret.data());
            result |= tls_result_early_data_accept;
        }
        install_read(s, tls_key_handshake, handshake_secret);
        install_write(s, tls_key_handshake, handshake_secret);
        s.read_key = tls_key_handshake;
        s.write_key = tls_key_handshake;
        result |= tls_result_read_key_updated | tls_result_write_key_updated;

        output_reserve(s, handshake_size, &out);
        write_server_handshake(c, s, out, handshake_size);
        output_commit(s, handshake_size);
        s.buffer_offset_1rtt = s.buffer_total_length;
        // The server can send 1-RTT at once; its 1-RTT read key waits for the client handshake
        // record.
        install_write(s, tls_key_one_rtt, out + 4);
        s.write_key = tls_key_one_rtt;
        c.last_record = tls_stub_message_server_handshake;
        *consumed = static_cast<uint32_t>(record_size);
        return result | tls_result_data | tls_result_write_key_updated;
    }

    if (c.last_record == tls_stub_message_server_handshake) {
        // The record must have a body whose first byte is non-zero, as client_step writes it.
        if (type != tls_stub_message_client_handshake || record_size < 5 || input[4] == 0) return fail(consumed);
        const tls_stub_packet_key* write = s.write_keys[tls_key_one_rtt].get();
        // The 1-RTT write key keeps its secret; the read key is made from the same secret, so both
        // directions match what the client installed.
        if (write == nullptr || !write->has_secret) return fail(consumed);
        // Drops the context's reference to the security config; server_handshake_size and
        // write_server_handshake, which read it, have already run.
        c.sec_config.reset();
        s.read_key = tls_key_one_rtt;
        install_read(s, tls_key_one_rtt, write->secret.data());
        s.handshake_complete = true;
        *consumed = static_cast<uint32_t>(record_size);
        return tls_result_read_key_updated | tls_result_handshake_complete;
    }
    return fail(consumed);
}

}  // namespace

// Copied into the first 20 bytes of the initial secret by tls_stub_initial_secret.
const uint8_t tls_stub_initial_salt_v1[20] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                              0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};

// The source of every 0-RTT key and of every key made by tls_stub_packet_key_derive.
const tls_stub_secret tls_stub_fixed_secret = {0x5a, 0x41, 0x56, 0x2d, 0x30, 0x52, 0x54, 0x54, 0x9e, 0x37, 0x79,
                                               0xb9, 0x7f, 0x4a, 0x7c, 0x15, 0xf3, 0x9c, 0xc0, 0x60, 0x5c, 0xed,
                                               0xc8, 0x34, 0x10, 0x82, 0x27, 0x6b, 0xf3, 0xa2, 0x72, 0x37};

tls_stub_key tls_stub_key_create(uint32_t aead_type, const uint8_t* raw_key) {
    tls_stub_key key{};
    const uint64_t start = aead_type;
    // The first eight bytes start as aead_type, little-endian; each raw byte is then added into
    // position i % 8. For aead_type 1 and 32 raw bytes all equal to 1, each position receives four
    // of them, so key[0] = 5 and key[1..7] = 4.
    for (size_t i = 0; i < 8; ++i) key[i] = static_cast<uint8_t>(start >> (8 * i));
    const size_t length = aead_type == 0 ? 16 : 32;
    for (size_t i = 0; i < length; ++i) key[i % 8] = static_cast<uint8_t>(key[i % 8] + raw_key[i]);
    return key;
}

std::unique_ptr<tls_stub_packet_key> tls_stub_packet_key_create(uint32_t type, const uint8_t* secret) {
    auto key = std::unique_ptr<tls_stub_packet_key>(new (std::nothrow) tls_stub_packet_key);
    if (!key) return key;
    key->type = type;
    // Always called with type 1, which reads 32 raw bytes of the secret.
    key->key = tls_stub_key_create(1, secret);
    // Only 1-RTT keys keep their secret, because key updates and the server's 1-RTT read key are
    // derived from it.
    if (type == tls_key_one_rtt) {
        key->has_secret = true;
        std::memcpy(key->secret.data(), secret, tls_stub_secret_size);
    }
    return key;
}

tls_stub_secret tls_stub_initial_secret(const uint8_t* salt, const uint8_t* cid, size_t cid_length) {
    tls_stub_secret secret{};
    // Salt first, then each connection ID byte is added from position 20 on, wrapping around; with
    // a 32-byte secret and a 15-byte ID, bytes 20 to 31 get ID bytes 0 to 11, and ID bytes 12 to
    // 14 wrap onto positions 0 to 2.
    std::memcpy(secret.data(), salt, 20);
    for (size_t i = 0; i < cid_length; ++i) {
        uint8_t& b = secret[(20 + i) % tls_stub_secret_size];
        b = static_cast<uint8_t>(b + cid[i]);
    }
    return secret;
}

QUIC_STATUS tls_stub_packet_key_create_initial(const uint8_t* salt, const uint8_t* cid, size_t cid_length,
                                               std::unique_ptr<tls_stub_packet_key>* read_key,
                                               std::unique_ptr<tls_stub_packet_key>* write_key) {
    // Read and write come from one secret, so both ends derive the same keys from the same salt
    // and connection ID.
    const tls_stub_secret secret = tls_stub_initial_secret(salt, cid, cid_length);
    if (read_key != nullptr) {
        *read_key = tls_stub_packet_key_create(tls_key_initial, secret.data());
        if (!*read_key) return QUIC_STATUS_OUT_OF_MEMORY;
    }
    if (write_key != nullptr) {
        *write_key = tls_stub_packet_key_create(tls_key_initial, secret.data());
        if (!*write_key) return QUIC_STATUS_OUT_OF_MEMORY;
    }
    return QUIC_STATUS_SUCCESS;
}

QUIC_STATUS tls_stub_packet_key_derive(uint32_t type, std::unique_ptr<tls_stub_packet_key>* key) {
    *key = tls_stub_packet_key_create(type, tls_stub_fixed_secret.data());
    return *key ? QUIC_STATUS_SUCCESS : QUIC_STATUS_OUT_OF_MEMORY;
}

QUIC_STATUS tls_stub_packet_key_update(const tls_stub_packet_key* old_key,
                                       std::unique_ptr<tls_stub_packet_key>* new_key) {
    if (old_key == nullptr || old_key->type != tls_key_one_rtt || !old_key->has_secret) {
        return QUIC_STATUS_INVALID_STATE;
    }
    tls_stub_secret secret = old_key->secret;
    // Each update adds 1 to the first secret byte, wrapping at 256, so successive keys differ.
    secret[0] = static_cast<uint8_t>(secret[0] + 1);
    *new_key = tls_stub_packet_key_create(tls_key_one_rtt, secret.data());
    return *new_key ? QUIC_STATUS_SUCCESS : QUIC_STATUS_OUT_OF_MEMORY;
}

QUIC_STATUS tls_stub_encrypt(const tls_stub_key& key, uint8_t* buffer, size_t length) {
    // The payload is left as is; the last 16 bytes are the tag, which gets the first eight key
    // bytes followed by eight zeros.
    if (length < 16) return QUIC_STATUS_INVALID_PARAMETER;
    std::memcpy(buffer + length - 16, key.data(), 8);
    std::memset(buffer + length - 8, 0, 8);
    return QUIC_STATUS_SUCCESS;
}

QUIC_STATUS tls_stub_decrypt(const tls_stub_key& key, const uint8_t* buffer, size_t length) {
    if (length < 16) return QUIC_STATUS_INVALID_PARAMETER;
    // Only the first eight tag bytes are compared; the zero half is not checked.
    return std::memcmp(buffer + length - 16, key.data(), 8) == 0 ? QUIC_STATUS_SUCCESS : QUIC_STATUS_INVALID_PARAMETER;
}

// Sixteen zero bytes per sample, so applying the mask leaves the header unchanged.
void tls_stub_hp_compute_mask(size_t count, uint8_t* mask) { std::memset(mask, 0, count * 16); }

void tls_stub_hash_compute(const uint8_t* input, size_t input_length, size_t output_length, uint8_t* output) {
    // The output is the input's prefix, padded with zeros when the input is shorter than the
    // output.
    const size_t n = input_length < output_length ? input_length : output_length;
    if (n > 0) std::memcpy(output, input, n);
    if (output_length > n) std::memset(output + n, 0, output_length - n);
}

QUIC_STATUS tls_stub_sec_config_create(const QUIC_CREDENTIAL_CONFIG& credential, uint32_t tls_flags,
                                       const tls_stub_sec_config_complete& completion) {
    const uint32_t flags = credential.Flags;
    const bool client = (flags & QUIC_CREDENTIAL_FLAG_CLIENT) != 0;
    const bool asynchronous = (flags & QUIC_CREDENTIAL_FLAG_LOAD_ASYNCHRONOUS) != 0;
    // The checks run in this order, so an asynchronous load without a handler is refused before
    // the flag checks.
    if (asynchronous && credential.AsyncHandler == nullptr) return QUIC_STATUS_INVALID_PARAMETER;
    if ((flags & (QUIC_CREDENTIAL_FLAG_ENABLE_OCSP | QUIC_CREDENTIAL_FLAG_DEFER_CERTIFICATE_VALIDATION)) != 0) {
        return QUIC_STATUS_NOT_SUPPORTED;
    }
    // A client may not carry any credential, and a server must carry one.
    if (client && credential.Type != QUIC_CREDENTIAL_TYPE_NONE) return QUIC_STATUS_NOT_SUPPORTED;
    if (!client && credential.Type == QUIC_CREDENTIAL_TYPE_NONE) return QUIC_STATUS_INVALID_PARAMETER;

    auto config = std::shared_ptr<tls_stub_sec_config>(new (std::nothrow) tls_stub_sec_config);
    if (!config) return QUIC_STATUS_OUT_OF_MEMORY;
    config->credential_type = credential.Type;
    config->credential_flags = flags;
    config->tls_flags = tls_flags;
    if (!client) {
        // A null-certificate server needs no fields; the certificate types require their pointers,
        // and any other type is refused.
        if (credential.Type != QUIC_CREDENTIAL_TYPE_NULL_CERTIFICATE) {
            switch (credential.Type) {
                case QUIC_CREDENTIAL_TYPE_CERTIFICATE_HASH:
                    if (credential.Certificate == nullptr && credential.Principal == nullptr) {
                        return QUIC_STATUS_INVALID_PARAMETER;
                    }
                    break;
                case QUIC_CREDENTIAL_TYPE_CERTIFICATE_HASH_STORE:
                case QUIC_CREDENTIAL_TYPE_CERTIFICATE_CONTEXT:
                case QUIC_CREDENTIAL_TYPE_CERTIFICATE_FILE:
                    if (credential.Certificate == nullptr) return QUIC_STATUS_INVALID_PARAMETER;
                    break;
                default: return QUIC_STATUS_INVALID_PARAMETER;
            }
            config->has_certificate = true;
        }
        // Every server config gets the same 3-byte formatted certificate, which passes
        // certificate_chain_fits as a chain of length 0.
        config->formatted_certificate = {0, 0, 0};
        config->formatted_certificate_length = 3;
    }
    // The completion runs before this function returns, even when PENDING is returned for an
    // asynchronous load.
    if (completion) completion(QUIC_STATUS_SUCCESS, config);
    return asynchronous ? QUIC_STATUS_PENDING : QUIC_STATUS_SUCCESS;
}

QUIC_STATUS tls_stub_sec_config_set_ticket_keys(tls_stub_sec_config& config, const uint8_t* key_record) {
    if (key_record == nullptr) return QUIC_STATUS_INVALID_PARAMETER;
    // Reads exactly ticket_key.size() bytes from key_record.
    std::memcpy(config.ticket_key.data(), key_record, config.ticket_key.size());
    return QUIC_STATUS_SUCCESS;
}

QUIC_CREDENTIAL_CONFIG* tls_stub_credential_config_create(bool client) {
    auto* config = new (std::nothrow) QUIC_CREDENTIAL_CONFIG{};
    if (config == nullptr) return nullptr;
    if (client) {
        config->Type = QUIC_CREDENTIAL_TYPE_NONE;
        config->Flags = QUIC_CREDENTIAL_FLAG_CLIENT;
    } else {
        // A server default that tls_stub_sec_config_create accepts without any certificate fields.
        config->Type = QUIC_CREDENTIAL_TYPE_NULL_CERTIFICATE;
        config->Flags = QUIC_CREDENTIAL_FLAG_NONE;
    }
    return config;
}

void tls_stub_credential_config_free(QUIC_CREDENTIAL_CONFIG* config) { delete config; }

// Both creators return a heap uint64_t, so tls_stub_key_context_free releases either one.
void* tls_stub_key_context_create() { return new (std::nothrow) uint64_t{0}; }
void* tls_stub_key_context_create_without_credentials() { return new (std::nothrow) uint64_t{0}; }
void tls_stub_key_context_free(void* context) { delete static_cast<uint64_t*>(context); }

QUIC_STATUS tls_stub_initialize(tls_stub_config config, tls_stub_context& context) {
    // The name has to fit the 16-bit name length of the server name extension.
    if (config.server_name.size() >= 65536) return QUIC_STATUS_INVALID_PARAMETER;
    // Resetting the context puts last_record back to 0, so the first step writes the client
    // initial or expects one.
    context = tls_stub_context{};
    context.is_server = config.is_server;
    context.sec_config = std::move(config.sec_config);
    context.alpn_list = std::move(config.alpn_list);
    context.tp_extension_type = config.tp_extension_type;
    context.server_name = std::move(config.server_name);
    context.resumption_ticket = std::move(config.resumption_ticket);
    context.local_transport_parameters = std::move(config.local_transport_parameters);
    context.callbacks = std::move(config.callbacks);
    return QUIC_STATUS_SUCCESS;
}

uint32_t tls_stub_process_data(tls_stub_context& context, uint32_t data_type, const uint8_t* input,
                               uint32_t* input_length, tls_stub_process_state& state) {
    const size_t length = *input_length;
    if (data_type == tls_data_ticket) {
        // A ticket record beyond the provider's 16-bit limit, or one that does not fit, is refused.
        uint8_t* out = nullptr;
        // Only a server sends tickets; the record is a 4-byte header with a 24-bit length, then
        // the ticket.
        if (!context.is_server || length >= 65535 || !output_reserve(state, length + 4, &out)) {
            *input_length = 0;
            return tls_result_error;
        }
        out[0] = tls_stub_message_ticket;
        store_be24(out + 1, static_cast<uint32_t>(length));
        if (length > 0) std::memcpy(out + 4, input, length);
        output_commit(state, length + 4);
        // input_length is left unchanged, so the whole ticket counts as consumed.
        context.last_record = tls_stub_message_ticket;
        return tls_result_data;
    }

    uint8_t type = 0;
    size_t record_size = 0;
    const bool complete = tls_stub_record_complete(input, length, &type, &record_size);
    const bool client_first = !context.is_server && context.last_record == 0;
    // An incomplete record returns 0 with nothing consumed, and the caller supplies more bytes
    // later; only the client's very first call goes on without a record.
    if (!complete && !client_first) {
        *input_length = 0;
        return 0;
    }
    return context.is_server ? server_step(context, input, length, input_length, state)
                             : client_step(context, input, length, input_length, state);
}

QUIC_STATUS tls_stub_param_get(const tls_stub_process_state& state, uint32_t param, uint32_t* length, void* buffer) {
    // Only the negotiated ALPN can be read; it is copied without its length byte.
    if (param != QUIC_PARAM_TLS_NEGOTIATED_ALPN) return QUIC_STATUS_NOT_SUPPORTED;
    if (length == nullptr || buffer == nullptr) return QUIC_STATUS_INVALID_PARAMETER;
    if (state.negotiated_alpn.empty()) return QUIC_STATUS_INVALID_STATE;
    const uint32_t n = state.negotiated_alpn[0];
    // When the buffer is too small, the needed size is written back and nothing is copied.
    if (*length < n) {
        *length = n;
        return QUIC_STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, state.negotiated_alpn.data() + 1, n);
    *length = n;
    return QUIC_STATUS_SUCCESS;
}

bool tls_stub_record_complete(const uint8_t* data, size_t length, uint8_t* type, size_t* record_size) {
    if (data == nullptr || length < tls_stub_record_header_size) return false;
    // A type byte and a 24-bit body length; for example a length of 5 makes the record the header
    // plus 5 bytes, and it is complete once length reaches that.
    const size_t size = tls_stub_record_header_size + load_be24(data + 1);
    if (length < size) return false;
    *type = data[0];
    *record_size = size;
    return true;
}

bool tls_stub_parse_client_initial(const uint8_t* record, size_t record_size, uint16_t tp_extension_type,
                                   tls_stub_client_initial_view& view) {
    view = tls_stub_client_initial_view{};
    // The declared length must match record_size exactly, so trailing bytes are refused; every
    // view pointer points into record.
    if (record_size < tls_stub_record_header_size || record[0] != tls_stub_message_client_initial ||
        tls_stub_record_header_size + load_be24(record + 1) != record_size) {
        return false;
    }
    // Version above 03 00, session id of at most 32 bytes, even cipher-suites length, at least one
    // compression method, then the extension list, all inside the record.
    size_t at = 4;
    if (record_size < at + 2 + 32 + 1) return false;
    if (load_be16(record + at) <= 0x0300) return false;
    at += 2 + 32;
    const size_t session_id = record[at];
    if (session_id > 32 || record_size < at + 1 + session_id + 2) return false;
    at += 1 + session_id;
    const size_t suites = load_be16(record + at);
    if ((suites & 1) != 0 || record_size < at + 2 + suites + 1) return false;
    at += 2 + suites;
    const size_t methods = record[at];
    if (methods == 0 || record_size < at + 1 + methods + 2) return false;
    at += 1 + methods;
    const size_t extensions = load_be16(record + at);
    at += 2;
    if (record_size - at < extensions) return false;
    return walk_extensions(record, at, at + extensions, [&](uint16_t type, const uint8_t* body, size_t n) {
        if (type == tls_extension_server_name) {
            if (n < 5) return false;
            const size_t list = load_be16(body);
            const size_t name = load_be16(body + 3);
            // For a 9-byte name, n is 14, the list is 12 and the name 9: 9 + 3 <= 12 and 12 + 2 <=
            // 14 pass, and the name type must be 0.
            if (list + 2 > n || list < 3 || name + 3 > list || body[2] != 0) return false;
            view.server_name = body + 5;
            view.server_name_length = static_cast<uint16_t>(name);
        } else if (type == tls_extension_alpn) {
            if (n < 2) return false;
            const size_t list = load_be16(body);
            // The ALPN list must fill the body exactly and be well formed.
            if (list + 2 != n || !alpn_list_well_formed(body + 2, list)) return false;
            view.alpn_list = body + 2;
            view.alpn_list_length = static_cast<uint16_t>(list);
        } else if (type == tls_extension_session_ticket) {
            // A ticket of any length is taken, empty included; for a repeated extension the last
            // one wins, and unknown types are skipped.
            view.has_ticket = true;
            view.ticket = body;
            view.ticket_length = static_cast<uint16_t>(n);
        } else if (type == tp_extension_type) {
            view.has_transport_parameters = true;
            view.transport_parameters = body;
            view.transport_parameters_length = static_cast<uint16_t>(n);
        }
        return true;
    });
}

bool tls_stub_parse_server_handshake(const uint8_t* record, size_t record_size, uint16_t tp_extension_type,
                                     tls_stub_server_handshake_view& view) {
    view = tls_stub_server_handshake_view{};
    if (record_size < tls_stub_server_handshake_fixed_size || record[0] != tls_stub_message_server_handshake ||
        tls_stub_record_header_size + load_be24(record + 1) != record_size) {
        return false;
    }
    // The 1-RTT secret the server wrote at offset 4.
    view.secret = record + 4;
    const size_t certificate = load_le16(record + 36);
    const size_t extensions = load_le16(record + 38);
    // The lists must lie inside the record; bytes after the extension list are ignored.
    if (record_size - tls_stub_server_handshake_fixed_size < certificate + extensions) return false;
    view.certificate = record + 40;
    view.certificate_length = static_cast<uint16_t>(certificate);
    const size_t at = 40 + certificate;
    return walk_extensions(record, at, at + extensions, [&](uint16_t type, const uint8_t* body, size_t n) {
        if (type == tls_extension_alpn) {
            if (n < 3) return false;
            const size_t list = load_be16(body);
            const size_t entry = body[2];
            // At least one entry, and the first entry must fit the list; view.alpn points at that
            // entry's length byte, and only that entry is used.
            if (list + 2 > n || entry == 0 || entry + 1 > list) return false;
            view.alpn = body + 2;
            view.has_alpn = true;
        } else if (type == tp_extension_type) {
            view.transport_parameters = body;
            view.transport_parameters_length = static_cast<uint16_t>(n);
            view.has_transport_parameters = true;
        }
        return true;
    });
}

std::vector<uint8_t> tls_stub_select_alpn(const uint8_t* server_list, size_t server_length, const uint8_t* client_list,
                                          size_t client_length) {
    if (!alpn_list_well_formed(server_list, server_length) || !alpn_list_well_formed(client_list, client_length)) {
        return {};
    }
    // Server preference: the first server entry that also appears in the client's list wins; for
    // example a server list {1, x, 2, a, b} and a client list {2, a, b} give {2, a, b}.
    for (size_t s = 0; s < server_length; s += 1 + server_list[s]) {
        const size_t n = server_list[s];
        for (size_t c = 0; c < client_length; c += 1 + client_list[c]) {
            if (client_list[c] == n && std::memcmp(server_list + s + 1, client_list + c + 1, n) == 0) {
                return std::vector<uint8_t>(server_list + s, server_list + s + 1 + n);
            }
        }
    }
    // Empty when either list is malformed or they share no entry.
    return {};
}

std::vector<uint8_t> tls_stub_alpn_wire(const std::vector<std::string>& names) {
    std::vector<uint8_t> wire;
    for (const std::string& name : names) {
        // Names that are empty or longer than 255 bytes cannot be given a one-byte length and are
        // skipped; {"h3", ""} gives {2, 'h', '3'}.
        if (name.empty() || name.size() > 255) continue;
        wire.push_back(static_cast<uint8_t>(name.size()));
        wire.insert(wire.end(), name.begin(), name.end());
    }
    return wire;
}

}  // namespace quic_lib

// The tls_stub provider as plain functions: records byte for byte, the key rules, protection, the
// credential rules, and refusal of malformed records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "transport/quic/lib/tls_stub.h"

namespace quic_tls_stub_test {

namespace {

using namespace quic_lib;

// A length-prefixed ALPN list with one entry: the leading 10 is the length of the ten characters
// after it, so the list is 11 bytes, which is the list-length value the records below carry.
const std::vector<uint8_t> alpn_wire = {10, 'Z', 'A', 'V', '_', 'S', 'D', 'K', '_', 'v', '5'};
// The two ends use transport parameters of different sizes (5 and 3 bytes), so P in the size
// formulas differs by end and a mix-up between them changes the expected lengths.
const std::vector<uint8_t> client_tps = {1, 2, 3, 4, 5};
const std::vector<uint8_t> server_tps = {9, 8, 7};

// Copies the process state's output from byte `from` up to buffer_length, so the result holds only
// what the last step wrote (step resets buffer_length first).
std::vector<uint8_t> output_of(const tls_stub_process_state& s, size_t from = 0) {
    return std::vector<uint8_t>(s.buffer.begin() + static_cast<long>(from), s.buffer.begin() + s.buffer_length);
}

// Returns whatever sec config the completion callback stored before tls_stub_sec_config_create
// returned; the extra flag bits are the same values that CredentialRules expects to succeed for a
// client (0x55) and for a server (0x54).
std::shared_ptr<tls_stub_sec_config> sec_config(bool client) {
    QUIC_CREDENTIAL_CONFIG* c = tls_stub_credential_config_create(client);
    c->Flags |= client ? 0x55 : 0x54;
    std::shared_ptr<tls_stub_sec_config> made;
    EXPECT_EQ(tls_stub_sec_config_create(*c, 0, [&](QUIC_STATUS, std::shared_ptr<tls_stub_sec_config> s) { made = s; }),
              QUIC_STATUS_SUCCESS);
    tls_stub_credential_config_free(c);
    return made;
}

// A client and a server context, each with its own process state, plus what the client's callbacks
// saw, so a test can drive both ends by hand and check what the client accepted.
struct ends {
    tls_stub_context client;
    tls_stub_context server;
    tls_stub_process_state client_state;
    tls_stub_process_state server_state;
    bool certificate_seen = false;
    std::vector<uint8_t> tps_at_client;

    // An empty server_name leaves out the server-name extension, which ServerNameAddsItsExtension
    // shows costs 18 bytes. The callbacks capture `this`, so an ends object must stay where it was
    // built.
    explicit ends(const std::string& server_name = "") {
        tls_stub_config c;
        c.is_server = false;
        c.sec_config = sec_config(true);
        c.alpn_list = alpn_wire;
        c.server_name = server_name;
        c.local_transport_parameters = client_tps;
        // Keeps a copy of the peer's transport parameters and returns true to accept them.
        c.callbacks.receive_transport_parameters = [this](const uint8_t* d, size_t n) {
            tps_at_client.assign(d, d + n);
            return true;
        };
        // Returns true to accept the certificate; RefusedCertificateGivesAlert42 swaps in a
        // callback that returns false.
        c.callbacks.certificate_received = [this] {
            certificate_seen = true;
            return true;
        };
        EXPECT_EQ(tls_stub_initialize(c, client), QUIC_STATUS_SUCCESS);
        tls_stub_config s;
        s.is_server = true;
        s.sec_config = sec_config(false);
        s.alpn_list = alpn_wire;
        s.local_transport_parameters = server_tps;
        EXPECT_EQ(tls_stub_initialize(s, server), QUIC_STATUS_SUCCESS);
        // The server answers with whatever this field holds, so AlpnTheClientDoesNotOfferIsAnError
        // overwrites it before the server flight is built.
        server_state.negotiated_alpn = alpn_wire;  // chosen by the connection before the record
    }

    // The ClientInitial, then the server's answer to it (ServerInitial and ServerHandshake).
    std::vector<uint8_t> client_initial() {
        uint32_t consumed = 0;
        // A client step with no input writes the ClientInitial.
        step(false, {}, &consumed);
        return output_of(client_state);
    }
    // Builds a fresh ClientInitial on each call and feeds it to the server, so every call advances
    // the client state as well.
    std::vector<uint8_t> server_flight() {
        uint32_t consumed = 0;
        step(true, client_initial(), &consumed);
        return output_of(server_state);
    }

    // Offers the whole input by setting *consumed to its size; process_data writes back how much
    // it used (0 when a record is incomplete or refused, as the tests show) and returns result
    // flags. Clearing buffer_length first means output_of sees only this step's bytes.
    uint32_t step(bool at_server, const std::vector<uint8_t>& input, uint32_t* consumed) {
        *consumed = static_cast<uint32_t>(input.size());
        auto& st = at_server ? server_state : client_state;
        st.buffer_length = 0;
        return tls_stub_process_data(at_server ? server : client, tls_data_crypto, input.data(), consumed, st);
    }
};

TEST(QuicTlsStub, ClientInitialWithoutServerNameIs66PlusPBytes) {
    ends e;
    uint32_t consumed = 0;
    const uint32_t flags = e.step(false, {}, &consumed);
    EXPECT_EQ(flags, tls_result_data);
    EXPECT_EQ(consumed, 0u);
    // Record type 1, then a 3-byte length that excludes the 4-byte header: 66 + 5 - 4 = 67. Bytes
    // 4 and 5 are the version that the "version" mutation overwrites.
    std::vector<uint8_t> expected = {1, 0, 0, 67, 3, 2};
    expected.resize(expected.size() + 32, 0);                 // random, not filled
    // Offsets 38 to 44: session id length 0 at 38, cipher-suite length 0 at 39 and 40, one
    // compression method at 41 and 42, then the extensions length 26 at 43 and 44. That 26 is the
    // 17-byte ALPN extension plus the 4 + 5 bytes of the transport-parameter extension.
    expected.insert(expected.end(), {0, 0, 0, 1, 0, 0, 26});  // session id, suites, compression, E = 21 + P
    // Extension type 16, extension length 13 (2 bytes of list length plus the 11-byte list), then
    // list length 11.
    expected.insert(expected.end(), {0, 16, 0, 13, 0, 11});   // ALPN extension and list lengths
    expected.insert(expected.end(), alpn_wire.begin(), alpn_wire.end());
    expected.insert(expected.end(), {0, 0x39, 0, 5});  // transport parameters
    expected.insert(expected.end(), client_tps.begin(), client_tps.end());
    EXPECT_EQ(output_of(e.client_state), expected);
    // 4 + 2 + 32 + 1 + 2 + 2 + 2 = 45 bytes before the extensions, plus 21 + P, gives 66 + P = 71.
    EXPECT_EQ(expected.size(), 66u + client_tps.size());
    // Equals the ClientInitial's type byte, 1.
    EXPECT_EQ(e.client.last_record, 1u);
}

TEST(QuicTlsStub, ServerNameAddsItsExtension) {
    ends e("127.0.0.1");
    uint32_t consumed = 0;
    e.step(false, {}, &consumed);
    const std::vector<uint8_t> record = output_of(e.client_state);
    // The extension header (4) + list length (2) + name type (1) + name length (2) + the
    // 9-character name = 18 bytes, written as 9 + 9.
    EXPECT_EQ(record.size(), 66u + client_tps.size() + 9 + 9);
    // Extension type 0, extension length 14, list length 12, name type 0, name length 9, then the
    // name.
    const std::vector<uint8_t> sni = {0, 0, 0, 14, 0, 12, 0, 0, 9, '1', '2', '7', '.', '0', '.', '0', '.', '1'};
    // Offset 45 is just past the extensions length, so the server-name extension comes before
    // ALPN.
    EXPECT_TRUE(std::equal(sni.begin(), sni.end(), record.begin() + 45));
    tls_stub_client_initial_view view;
    // 0x39 is the extension type the transport parameters use in these records (see the expected
    // bytes in the first test).
    ASSERT_TRUE(tls_stub_parse_client_initial(record.data(), record.size(), 0x39, view));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(view.server_name), view.server_name_length), "127.0.0.1");
    EXPECT_EQ(std::vector<uint8_t>(view.alpn_list, view.alpn_list + view.alpn_list_length), alpn_wire);
    EXPECT_EQ(
        std::vector<uint8_t>(view.transport_parameters, view.transport_parameters + view.transport_parameters_length),
        client_tps);
}

TEST(QuicTlsStub, FullExchangeRecordsAndKeys) {
    ends e;
    uint32_t consumed = 0;
    e.step(false, {}, &consumed);
    const std::vector<uint8_t> client_initial = output_of(e.client_state);

    // Server: ServerInitial (40 bytes) and ServerHandshake (64 + P) in one step.
    uint32_t flags = e.step(true, client_initial, &consumed);
    EXPECT_EQ(consumed, client_initial.size());
    EXPECT_EQ(flags, tls_result_data | tls_result_read_key_updated | tls_result_write_key_updated);
    const std::vector<uint8_t> out = output_of(e.server_state);
    // 40 + 64 + 3 = 107 bytes.
    ASSERT_EQ(out.size(), 40u + 64u + server_tps.size());
    const std::vector<uint8_t> server_initial(out.begin(), out.begin() + 40);
    // Type 3 and length 36 = 40 - 4; bytes 5 to 36 are the 32 bytes the client derives its
    // handshake key from, and 37 to 39 are zero.
    EXPECT_EQ(std::vector<uint8_t>(server_initial.begin(), server_initial.begin() + 5),
              (std::vector<uint8_t>{3, 0, 0, 36, 0}));
    EXPECT_EQ(std::vector<uint8_t>(server_initial.begin() + 37, server_initial.end()), (std::vector<uint8_t>{0, 0, 0}));
    const std::vector<uint8_t> server_handshake(out.begin() + 40, out.end());
    const size_t p = server_tps.size();
    EXPECT_EQ(server_handshake[0], 4);
    // 60 + P = 63, which is the 67-byte record minus its 4-byte header.
    EXPECT_EQ(server_handshake[3], 60 + p);
    // The certificate and extension lengths are little-endian, unlike the big-endian ALPN and
    // transport-parameter fields after them.
    EXPECT_EQ(server_handshake[36], 3);  // certificate length, little-endian
    EXPECT_EQ(server_handshake[37], 0);
    EXPECT_EQ(server_handshake[38], 21 + p);  // extensions length, little-endian
    EXPECT_EQ(server_handshake[39], 0);
    // From offset 40: the 3 certificate bytes (all zero), then the ALPN extension header; 3 + 6 +
    // 11 + 4 + 3 = 27, and 40 + 27 = 67 = 64 + P.
    std::vector<uint8_t> tail = {0, 0, 0, 0, 16, 0, 13, 0, 11};
    tail.insert(tail.end(), alpn_wire.begin(), alpn_wire.end());
    tail.insert(tail.end(), {0, 0x39, 0, static_cast<uint8_t>(p)});
    tail.insert(tail.end(), server_tps.begin(), server_tps.end());
    EXPECT_EQ(std::vector<uint8_t>(server_handshake.begin() + 40, server_handshake.end()), tail);
    // Handshake-level output starts after the 40-byte ServerInitial; the 1-RTT offset sits at the
    // end, so no 1-RTT bytes were written.
    EXPECT_EQ(e.server_state.buffer_offset_handshake, 40u);
    EXPECT_EQ(e.server_state.buffer_offset_1rtt, out.size());
    EXPECT_EQ(e.server_state.write_key, tls_key_one_rtt);
    EXPECT_EQ(e.server_state.read_key, tls_key_handshake);

    // Client: handshake keys from the ServerInitial's secret.
    flags = e.step(false, server_initial, &consumed);
    // The ServerInitial alone produces no output, only the new read and write keys.
    EXPECT_EQ(consumed, 40u);
    EXPECT_EQ(flags, tls_result_read_key_updated | tls_result_write_key_updated);
    // Key label 1 over the 32 bytes at offset 5 gives the same key the server wrote with, so both
    // ends agree on handshake protection.
    EXPECT_EQ(e.client_state.read_keys[tls_key_handshake]->key, tls_stub_key_create(1, server_initial.data() + 5));
    EXPECT_EQ(e.client_state.read_keys[tls_key_handshake]->key, e.server_state.write_keys[tls_key_handshake]->key);

    // Client: the ServerHandshake completes it and writes the 8-byte ClientHandshake.
    flags = e.step(false, server_handshake, &consumed);
    EXPECT_EQ(consumed, server_handshake.size());
    EXPECT_EQ(flags, tls_result_data | tls_result_read_key_updated | tls_result_write_key_updated |
                         tls_result_handshake_complete);
    EXPECT_TRUE(e.certificate_seen);
    EXPECT_EQ(e.tps_at_client, server_tps);
    const std::vector<uint8_t> client_handshake = output_of(e.client_state);
    // Type 2, length 4, then a success byte of 1 and three zero bytes; MalformedRecordsAreRefused
    // shows that 0 in the success byte fails.
    EXPECT_EQ(client_handshake, (std::vector<uint8_t>{2, 0, 0, 4, 1, 0, 0, 0}));
    EXPECT_EQ(e.client_state.negotiated_alpn, alpn_wire);
    EXPECT_EQ(e.client_state.write_keys[tls_key_one_rtt]->key, e.server_state.write_keys[tls_key_one_rtt]->key);

    // Server: 1-RTT read key from its own write key's secret.
    flags = e.step(true, client_handshake, &consumed);
    EXPECT_EQ(flags, tls_result_read_key_updated | tls_result_handshake_complete);
    EXPECT_EQ(e.server_state.read_keys[tls_key_one_rtt]->key, e.client_state.write_keys[tls_key_one_rtt]->key);
    EXPECT_TRUE(e.server_state.handshake_complete);
    // Once the handshake completes, the server context no longer holds its sec config.
    EXPECT_EQ(e.server.sec_config, nullptr);
}

TEST(QuicTlsStub, IncompleteRecordsWaitAndExtraBytesInsideARecordAreIgnored) {
    ends e;
    uint32_t consumed = 0;
    const std::vector<uint8_t> out = e.server_flight();
    std::vector<uint8_t> server_initial(out.begin(), out.begin() + 40);
    std::vector<uint8_t> server_handshake(out.begin() + 40, out.end());
    // A record cut short is waited for: no flags, nothing consumed.
    EXPECT_EQ(e.step(false, std::vector<uint8_t>(server_initial.begin(), server_initial.begin() + 37), &consumed), 0u);
    EXPECT_EQ(consumed, 0u);
    // The complete ServerInitial installs the handshake keys the ServerHandshake needs.
    e.step(false, server_initial, &consumed);
    // Three bytes more than the extension list, covered by the record length, are consumed and ignored.
    server_handshake[3] = static_cast<uint8_t>(server_handshake[3] + 3);
    server_handshake.insert(server_handshake.end(), {0xEE, 0xEE, 0xEE});
    const uint32_t flags = e.step(false, server_handshake, &consumed);
    EXPECT_EQ(flags & tls_result_error, 0u);
    EXPECT_EQ(consumed, server_handshake.size());
}

TEST(QuicTlsStub, AlpnTheClientDoesNotOfferIsAnError) {
    ends e;
    uint32_t consumed = 0;
    // The client offered only alpn_wire, so the server's choice of this entry is not in its list.
    e.server_state.negotiated_alpn = {5, 'o', 't', 'h', 'e', 'r'};
    const std::vector<uint8_t> out = e.server_flight();
    e.step(false, std::vector<uint8_t>(out.begin(), out.begin() + 40), &consumed);
    const uint32_t flags = e.step(false, std::vector<uint8_t>(out.begin() + 40, out.end()), &consumed);
    EXPECT_NE(flags & tls_result_error, 0u);
    // On rejection the client records no ALPN and sets the no-application-protocol alert.
    EXPECT_TRUE(e.client_state.negotiated_alpn.empty());
    EXPECT_EQ(e.client_state.alert_code, tls_alert_no_application_protocol);
}

TEST(QuicTlsStub, MalformedRecordsAreRefused) {
    ends e;
    uint32_t consumed = 0;
    const std::vector<uint8_t> out = e.server_flight();
    // Built from a separate ends, because e's client has already sent its ClientInitial.
    const std::vector<uint8_t> ci = ends().client_initial();
    const std::vector<uint8_t> sh(out.begin() + 40, out.end());

    struct mutation {
        const char* what;
        size_t at;
        uint8_t value;
    };
    // ServerHandshake lengths that run past the record.
    for (const mutation& m : {mutation{"certificate length", 36, 0xF0}, mutation{"extensions length", 38, 0xF0},
                              mutation{"ALPN extension length", 46, 0x40}, mutation{"ALPN list length", 48, 0x40},
                              mutation{"ALPN entry length", 49, 0x30}, mutation{"TP extension length", 63, 0x40}}) {
        std::vector<uint8_t> bad = sh;
        bad[m.at] = m.value;
        tls_stub_server_handshake_view view;
        EXPECT_FALSE(tls_stub_parse_server_handshake(bad.data(), bad.size(), 0x39, view)) << m.what;
    }
    // ClientInitial lengths that run past the record or break the list.
    for (const mutation& m : {mutation{"extensions length", 44, 0xF0}, mutation{"session id length", 38, 33},
                              mutation{"cipher suites odd", 40, 1}, mutation{"no compression", 41, 0},
                              mutation{"ALPN extension length", 48, 0x30}, mutation{"ALPN list length", 50, 5},
                              mutation{"ALPN entry length", 51, 0}, mutation{"version", 4, 3}}) {
        std::vector<uint8_t> bad = ci;
        // The version spans bytes 4 and 5, so this row sets both and ignores at and value.
        if (std::string(m.what) == "version") {
            bad[4] = 3;
            bad[5] = 0;
        } else {
            bad[m.at] = m.value;
        }
        tls_stub_client_initial_view view;
        EXPECT_FALSE(tls_stub_parse_client_initial(bad.data(), bad.size(), 0x39, view)) << m.what;
    }
    // A server in its first state takes nothing but a ClientInitial.
    ends fresh;
    const std::vector<uint8_t> handshake = {2, 0, 0, 4, 1, 0, 0, 0};
    // A ClientHandshake sent to a server still waiting for a ClientInitial is an error, and none
    // of it is consumed.
    EXPECT_NE(fresh.step(true, handshake, &consumed) & tls_result_error, 0u);
    EXPECT_EQ(consumed, 0u);
    // A ClientHandshake whose success byte is 0 fails.
    ends f2;
    f2.step(false, {}, &consumed);
    // Takes the server through its flight so it is waiting for the ClientHandshake.
    f2.step(true, output_of(f2.client_state), &consumed);
    EXPECT_NE(f2.step(true, {2, 0, 0, 4, 0, 0, 0, 0}, &consumed) & tls_result_error, 0u);
}

TEST(QuicTlsStub, RefusedCertificateGivesAlert42) {
    ends e;
    // Replacing the callback in the context after initialization is enough to make the client
    // refuse the certificate.
    e.client.callbacks.certificate_received = [] { return false; };
    uint32_t consumed = 0;
    const std::vector<uint8_t> out = e.server_flight();
    e.step(false, std::vector<uint8_t>(out.begin(), out.begin() + 40), &consumed);
    // The result is exactly the error flag, with nothing consumed and no other flags.
    EXPECT_EQ(e.step(false, std::vector<uint8_t>(out.begin() + 40, out.end()), &consumed), tls_result_error);
    EXPECT_EQ(consumed, 0u);
    EXPECT_EQ(e.client_state.alert_code, tls_alert_bad_certificate);
}

TEST(QuicTlsStub, KeyValuesAndSecrets) {
    uint8_t raw[32];
    for (int i = 0; i < 32; ++i) raw[i] = static_cast<uint8_t>(i + 1);
    // With input bytes 1 to 32, the exact outputs for labels 0 and 1 pin down the key derivation,
    // so any change to it breaks this test.
    EXPECT_EQ(tls_stub_key_create(0, raw), (tls_stub_key{0x0A, 0x0C, 0x0E, 0x10, 0x12, 0x14, 0x16, 0x18}));
    EXPECT_EQ(tls_stub_key_create(1, raw), (tls_stub_key{0x35, 0x38, 0x3C, 0x40, 0x44, 0x48, 0x4C, 0x50}));

    // Initial secret: salt, zeros, the connection id added from byte 20 on (wrapping).
    const std::vector<uint8_t> cid(16, 1);
    const tls_stub_secret secret = tls_stub_initial_secret(tls_stub_initial_salt_v1, cid.data(), cid.size());
    // With a 16-byte id of ones, bytes 20 to 31 get +1 and the 4 remaining id bytes wrap to 0 to
    // 3. For example, byte 2 is salt[2] + 1, byte 10 is salt[10], and byte 25 is 0 + 1.
    for (int i = 0; i < 32; ++i) {
        const uint8_t base = i < 20 ? tls_stub_initial_salt_v1[i] : 0;
        const uint8_t added = (i >= 20 || i < 4) ? 1 : 0;
        EXPECT_EQ(secret[i], static_cast<uint8_t>(base + added)) << i;
    }
    // Both ends derive equal initial keys from the same salt and id.
    std::unique_ptr<tls_stub_packet_key> r1, w1, r2, w2;
    ASSERT_EQ(tls_stub_packet_key_create_initial(tls_stub_initial_salt_v1, cid.data(), cid.size(), &r1, &w1), 0u);
    ASSERT_EQ(tls_stub_packet_key_create_initial(tls_stub_initial_salt_v1, cid.data(), cid.size(), &r2, &w2), 0u);
    // Identical inputs give one call's read key equal to another call's write key, and both come
    // from key label 1 over the initial secret.
    EXPECT_EQ(r1->key, w2->key);
    EXPECT_EQ(r1->key, tls_stub_key_create(1, secret.data()));

    // Key update adds 1 to the secret's first byte each time.
    auto one_rtt = tls_stub_packet_key_create(tls_key_one_rtt, raw);
    std::unique_ptr<tls_stub_packet_key> next, after;
    ASSERT_EQ(tls_stub_packet_key_update(one_rtt.get(), &next), 0u);
    ASSERT_EQ(tls_stub_packet_key_update(next.get(), &after), 0u);
    // Each update adds 1 to the first key byte and leaves the other seven as they were.
    EXPECT_EQ(next->key[0], static_cast<uint8_t>(one_rtt->key[0] + 1));
    EXPECT_EQ(after->key[0], static_cast<uint8_t>(one_rtt->key[0] + 2));
    EXPECT_TRUE(std::equal(after->key.begin() + 1, after->key.end(), one_rtt->key.begin() + 1));
    auto handshake = tls_stub_packet_key_create(tls_key_handshake, raw);
    // Only a 1-RTT key can be updated; a handshake key and a null key both give INVALID_STATE.
    EXPECT_EQ(tls_stub_packet_key_update(handshake.get(), &next), QUIC_STATUS_INVALID_STATE);
    EXPECT_EQ(tls_stub_packet_key_update(nullptr, &next), QUIC_STATUS_INVALID_STATE);
}

TEST(QuicTlsStub, TagProtection) {
    const tls_stub_key key = {1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<uint8_t> packet(40, 0xAB);
    ASSERT_EQ(tls_stub_encrypt(key, packet.data(), packet.size()), QUIC_STATUS_SUCCESS);
    // The tag occupies the last 16 of the 40 bytes, so the first 24 are left unchanged.
    EXPECT_TRUE(std::all_of(packet.begin(), packet.begin() + 24, [](uint8_t b) { return b == 0xAB; }));
    EXPECT_EQ(std::vector<uint8_t>(packet.begin() + 24, packet.end()),
              (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(tls_stub_decrypt(key, packet.data(), packet.size()), QUIC_STATUS_SUCCESS);
    // Only the 8 key bytes of the tag are checked: flipping one of them makes decrypt fail, and
    // flipping one of the 8 zero bytes after them still passes.
    for (size_t i = 0; i < 16; ++i) {
        std::vector<uint8_t> changed = packet;
        changed[24 + i] ^= 0x80;
        EXPECT_EQ(tls_stub_decrypt(key, changed.data(), changed.size()),
                  i < 8 ? QUIC_STATUS_INVALID_PARAMETER : QUIC_STATUS_SUCCESS)
            << i;
    }
    uint8_t mask[32];
    std::memset(mask, 0xFF, sizeof mask);
    tls_stub_hp_compute_mask(2, mask);
    // The mask comes out all zero, whatever the buffer held before.
    EXPECT_TRUE(std::all_of(mask, mask + 32, [](uint8_t b) { return b == 0; }));
    uint8_t hash[6];
    const uint8_t in[4] = {9, 8, 7, 6};
    tls_stub_hash_compute(in, 4, 6, hash);
    // The hash copies the 4 input bytes and zero-fills up to the 6 bytes asked for.
    EXPECT_EQ(std::vector<uint8_t>(hash, hash + 6), (std::vector<uint8_t>{9, 8, 7, 6, 0, 0}));
}

TEST(QuicTlsStub, NegotiatedAlpnParameter) {
    tls_stub_process_state s;
    uint8_t buffer[16];
    uint32_t length = sizeof buffer;
    // An empty negotiated_alpn means nothing has been negotiated yet, which gives INVALID_STATE.
    EXPECT_EQ(tls_stub_param_get(s, QUIC_PARAM_TLS_NEGOTIATED_ALPN, &length, buffer), QUIC_STATUS_INVALID_STATE);
    s.negotiated_alpn = alpn_wire;
    length = 4;
    EXPECT_EQ(tls_stub_param_get(s, QUIC_PARAM_TLS_NEGOTIATED_ALPN, &length, buffer), QUIC_STATUS_BUFFER_TOO_SMALL);
    // The required size, 10, is returned without the list's length byte.
    EXPECT_EQ(length, 10u);
    length = sizeof buffer;
    EXPECT_EQ(tls_stub_param_get(s, QUIC_PARAM_TLS_NEGOTIATED_ALPN, &length, buffer), QUIC_STATUS_SUCCESS);
    // The value is the ALPN entry without its length prefix.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), length), "ZAV_SDK_v5");
    EXPECT_EQ(tls_stub_param_get(s, QUIC_PARAM_TLS_NEGOTIATED_ALPN, &length, nullptr), QUIC_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(tls_stub_param_get(s, QUIC_PARAM_STREAM_ID, &length, buffer), QUIC_STATUS_NOT_SUPPORTED);
}

TEST(QuicTlsStub, CredentialRules) {
    auto handler = [](HQUIC, void*, QUIC_STATUS) {};
    struct row {
        const char* what;
        uint32_t type;
        uint32_t flags;
        bool async_handler;
        void* certificate;
        QUIC_STATUS expected;
    };
    int dummy = 0;
    const row rows[] = {
        {"client", QUIC_CREDENTIAL_TYPE_NONE, 0x55, false, nullptr, QUIC_STATUS_SUCCESS},
        {"server null certificate", QUIC_CREDENTIAL_TYPE_NULL_CERTIFICATE, 0x54, false, nullptr, QUIC_STATUS_SUCCESS},
        {"asynchronous without handler", QUIC_CREDENTIAL_TYPE_NONE, 0x3, false, nullptr, QUIC_STATUS_INVALID_PARAMETER},
        {"asynchronous with handler", QUIC_CREDENTIAL_TYPE_NONE, 0x3, true, nullptr, QUIC_STATUS_PENDING},
        {"OCSP", QUIC_CREDENTIAL_TYPE_NONE, 0x9, false, nullptr, QUIC_STATUS_NOT_SUPPORTED},
        {"deferred validation", QUIC_CREDENTIAL_TYPE_NONE, 0x21, false, nullptr, QUIC_STATUS_NOT_SUPPORTED},
        {"client with certificate", QUIC_CREDENTIAL_TYPE_CERTIFICATE_FILE, 0x1, false, &dummy,
         QUIC_STATUS_NOT_SUPPORTED},
        {"server without credential", QUIC_CREDENTIAL_TYPE_NONE, 0x0, false, nullptr, QUIC_STATUS_INVALID_PARAMETER},
        {"server hash without hash", QUIC_CREDENTIAL_TYPE_CERTIFICATE_HASH, 0x0, false, nullptr,
         QUIC_STATUS_INVALID_PARAMETER},
        {"server file", QUIC_CREDENTIAL_TYPE_CERTIFICATE_FILE, 0x0, false, &dummy, QUIC_STATUS_SUCCESS},
        {"server unknown type", 7, 0x0, false, &dummy, QUIC_STATUS_INVALID_PARAMETER},
    };
    // Each row builds a credential config from scratch; only the async rows get an AsyncHandler,
    // and with flags 0x3 that turns INVALID_PARAMETER into PENDING.
    for (const row& r : rows) {
        QUIC_CREDENTIAL_CONFIG c{};
        c.Type = static_cast<QUIC_CREDENTIAL_TYPE>(r.type);
        c.Flags = r.flags;
        c.Certificate = r.certificate;
        if (r.async_handler) c.AsyncHandler = handler;
        std::shared_ptr<tls_stub_sec_config> made;
        EXPECT_EQ(
            tls_stub_sec_config_create(c, 0, [&](QUIC_STATUS, std::shared_ptr<tls_stub_sec_config> s) { made = s; }),
            r.expected)
            << r.what;
        // For each status that QUIC_FAILED doesn't treat as a failure, the callback must already
        // have delivered a config. Servers report a formatted certificate of 3 bytes, the same 3
        // the ServerHandshake carries, and clients report 0.
        if (!QUIC_FAILED(r.expected)) {
            ASSERT_TRUE(made) << r.what;
            const bool server = (r.flags & QUIC_CREDENTIAL_FLAG_CLIENT) == 0;
            EXPECT_EQ(made->formatted_certificate_length, server ? 3 : 0) << r.what;
        }
    }
    QUIC_CREDENTIAL_CONFIG* client = tls_stub_credential_config_create(true);
    QUIC_CREDENTIAL_CONFIG* server = tls_stub_credential_config_create(false);
    EXPECT_EQ(client->Type, QUIC_CREDENTIAL_TYPE_NONE);
    EXPECT_EQ(client->Flags, QUIC_CREDENTIAL_FLAG_CLIENT);
    EXPECT_EQ(server->Type, QUIC_CREDENTIAL_TYPE_NULL_CERTIFICATE);
    EXPECT_EQ(server->Flags, 0u);
    tls_stub_credential_config_free(client);
    tls_stub_credential_config_free(server);
    // A 65536-character server name is refused at initialization.
    EXPECT_EQ(tls_stub_initialize(tls_stub_config{false, nullptr, {}, 0x39, std::string(65536, 'x'), {}, {}, {}},
                                  *std::make_unique<tls_stub_context>()),
              QUIC_STATUS_INVALID_PARAMETER);
}

}  // namespace

}  // namespace quic_tls_stub_test

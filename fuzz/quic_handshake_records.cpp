// The QUIC handshake records and datagram walking on arbitrary bytes: the record readers, both
// handshake machines in every state that reads a record, the transport-parameter scan, the tag shim and
// a coalesced receive cut into datagrams. Nothing may crash, read outside the input or write beyond the
// output.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transport/quic/lib/quic_binding.h"
#include "transport/quic/lib/quic_handshake.h"
#include "transport/quic/lib/quic_tag_shim.h"
#include "transport/quic/lib/tls_stub.h"

using namespace quic_lib;

namespace {

const std::vector<uint8_t> alpn = {10, 'Z', 'A', 'V', '_', 'S', 'D', 'K', '_', 'v', '5'};

std::shared_ptr<tls_stub_sec_config> make_sec_config(bool client) {
    QUIC_CREDENTIAL_CONFIG c{};
    c.Type = client ? QUIC_CREDENTIAL_TYPE_NONE : QUIC_CREDENTIAL_TYPE_NULL_CERTIFICATE;
    c.Flags = client ? 0x55 : 0x54;
    std::shared_ptr<tls_stub_sec_config> made;
    tls_stub_sec_config_create(c, 0, [&](QUIC_STATUS, std::shared_ptr<tls_stub_sec_config> s) { made = s; });
    return made;
}

void run_machine(bool server, uint32_t last_record, const uint8_t* data, size_t size) {
    tls_stub_config config;
    config.is_server = server;
    config.sec_config = make_sec_config(!server);
    config.alpn_list = alpn;
    config.local_transport_parameters = {1, 2, 3};
    config.callbacks.receive_transport_parameters = [](const uint8_t* d, size_t n) {
        bool malformed = false;
        quic_tp_has_disable_1rtt(d, n, &malformed);
        return !malformed;
    };
    config.callbacks.receive_ticket = [](const uint8_t*, uint32_t) { return false; };
    config.callbacks.certificate_received = [] { return true; };
    tls_stub_context context;
    tls_stub_initialize(config, context);
    context.last_record = last_record;
    tls_stub_process_state state(512);
    if (server) state.negotiated_alpn = alpn;
    if (last_record == tls_stub_message_server_handshake) {
        uint8_t secret[32] = {};
        state.write_keys[tls_key_one_rtt] = tls_stub_packet_key_create(tls_key_one_rtt, secret);
    }
    // Fed the way the connection feeds it: whole records while they come, stopping at no progress.
    std::vector<uint8_t> input(data, data + size);
    for (int round = 0; round < 8 && !input.empty(); ++round) {
        uint32_t consumed = static_cast<uint32_t>(input.size());
        const uint32_t flags = tls_stub_process_data(context, tls_data_crypto, input.data(), &consumed, state);
        if (consumed > input.size()) std::abort();
        if ((flags & tls_result_error) != 0) break;  // the connection ends the handshake here
        if (state.buffer_length > state.buffer_alloc_length) std::abort();
        state.buffer_length = 0;
        if (consumed == 0) break;
        input.erase(input.begin(), input.begin() + consumed);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0] % 8;
    const uint8_t* body = data + 1;
    const size_t n = size - 1;
    switch (mode) {
        case 0: {
            tls_stub_client_initial_view view;
            if (tls_stub_parse_client_initial(body, n, 0x39, view)) {
                if (view.alpn_list_length > 0 && view.alpn_list + view.alpn_list_length > body + n) std::abort();
                if (view.server_name + view.server_name_length > body + n) std::abort();
            }
            break;
        }
        case 1: {
            tls_stub_server_handshake_view view;
            if (tls_stub_parse_server_handshake(body, n, 0x39, view)) {
                if (view.certificate + view.certificate_length > body + n) std::abort();
                if (view.has_alpn && view.alpn + 1 + view.alpn[0] > body + n) std::abort();
            }
            break;
        }
        case 2: run_machine(true, 0, body, n); break;
        case 3: run_machine(true, tls_stub_message_server_handshake, body, n); break;
        case 4: run_machine(false, tls_stub_message_client_initial, body, n); break;
        case 5: run_machine(false, tls_stub_message_client_handshake, body, n); break;
        case 6: {
            bool malformed = false;
            quic_tp_has_disable_1rtt(body, n, &malformed);
            break;
        }
        default: {
            std::vector<uint8_t> datagram(body, body + n);
            const size_t stripped = quic_shim_strip(datagram.data(), datagram.size());
            if (stripped > datagram.size()) std::abort();
            datagram.resize(stripped + quic_tag_size);
            const size_t restored = quic_shim_restore(datagram.data(), stripped, datagram.size());
            if (restored > datagram.size()) std::abort();
            // The same bytes as a coalesced receive of datagrams of (first byte + 1) bytes, each given
            // the tag shim's room as a binding gives it; afterwards the receive reads as it came.
            if (n == 0) break;
            const size_t segment = size_t{body[0]} + 1;
            std::vector<uint8_t> receive(body, body + n);
            receive.resize(n + body[n - 1] % 32);
            const std::vector<uint8_t> original = receive;
            quic_split_coalesced(
                receive.data(), n, segment, receive.size(), [&](uint8_t* d, size_t length, size_t room) {
                    if (d < receive.data() || length > room || d + room > receive.data() + receive.size()) std::abort();
                    quic_shim_restore(d, length, room);
                });
            if (!std::equal(receive.begin(), receive.begin() + static_cast<std::ptrdiff_t>(n), original.begin())) {
                std::abort();
            }
            break;
        }
    }
    return 0;
}

/*
 * Loads the QUIC library once per process and unloads it at exit, and builds the core: the API
 * table, a registration, and a server and a client configuration that share one settings block and
 * one ALPN buffer list, each with a credential loaded into it. core_impl::open stores every handle
 * as soon as it has it, so close() can release whatever part succeeded, and the destructor calls
 * close(). The core handle keeps an implementation only when every step succeeded. Otherwise the
 * temporary implementation closes the partial state when it is destroyed.
 */
#include "transport/quic/wrapper/orv_quic_core.h"

#include <cstdlib>
#include <mutex>

#include "transport/quic/lib/tls_stub.h"

namespace orv_quic {

namespace {

std::once_flag g_load_once;
// Non-null only once quic_library_load has returned, so the exit hook unloads only a library that
// was actually loaded.
uint8_t* g_library_token = nullptr;

// Runs from atexit; clearing the token makes a second call a no-op.
void unload_at_exit() {
    if (g_library_token == nullptr) return;
    quic_library_unload();
    delete g_library_token;
    g_library_token = nullptr;
}

// Registered when this unit is initialised, so the unload runs at process exit.
const int g_exit_hook = std::atexit(unload_at_exit);

}  // namespace

void load_library_once() {
    // call_once makes concurrent first callers wait for a single load. The token is published only
    // after the load returns.
    std::call_once(g_load_once, [] {
        auto* token = new uint8_t(0);
        quic_library_load();
        g_library_token = token;
    });
    (void)g_exit_hook;
}

// A function-local static, built on first use with thread-safe initialisation, so every invalid
// handle can return the same record.
const connection_info& connection_info::defaults() {
    static const connection_info value;
    return value;
}

const listener_info& listener_info::defaults() {
    static const listener_info value;
    return value;
}

// A null pointer still yields a one-element list, so the core always gets exactly one protocol
// entry.
std::vector<std::string> make_alpn_list(const char* alpn) { return {alpn != nullptr ? alpn : ""}; }

namespace details {

credential_type::credential_type(core_impl* owner, bool server, bool require_client_authentication,
                                 bool validate_certificates)
    : server_(server),
      require_client_authentication_(require_client_authentication),
      validate_certificates_(validate_certificates),
      owner_(owner) {
    // Every early return leaves failed_ true. Only a config loaded into its configuration plus a
    // created key context clears it.
    config_ = quic_lib::tls_stub_credential_config_create(!server);
    if (config_ == nullptr) return;
    if (require_client_authentication_) config_->Flags |= QUIC_CREDENTIAL_FLAG_REQUIRE_CLIENT_AUTHENTICATION;
    if (!validate_certificates_) config_->Flags |= QUIC_CREDENTIAL_FLAG_NO_CERTIFICATE_VALIDATION;
    // Asks the library to report the peer's certificate to the connection as an event.
    config_->Flags |= QUIC_CREDENTIAL_FLAG_INDICATE_CERTIFICATE_RECEIVED;
    // The configuration of this side must already be open, which is why core_impl::open builds
    // each credential right after its ConfigurationOpen.
    HQUIC configuration = server_ ? owner_->server_configuration : owner_->client_configuration;
    if (QUIC_FAILED(owner_->api->ConfigurationLoadCredential(configuration, config_))) return;
    key_context_ = quic_lib::tls_stub_key_context_create();
    if (key_context_ != nullptr) failed_ = false;
}

credential_type::credential_type(core_impl* owner)
    : server_(true), require_client_authentication_(false), validate_certificates_(false), owner_(owner) {
    // Only a key context; nothing is loaded, so config_ stays null.
    key_context_ = quic_lib::tls_stub_key_context_create_without_credentials();
    if (key_context_ != nullptr) failed_ = false;
}

credential_type::~credential_type() {
    quic_lib::tls_stub_key_context_free(key_context_);
    quic_lib::tls_stub_credential_config_free(config_);
}

QUIC_STATUS core_impl::open(const std::vector<std::string>& alpn) {
    alpn_texts = alpn;
    // Set before any step so that every early return leaves the core marked as failed.
    failed = true;
    load_library_once();
    QUIC_STATUS status = quic_open_version(2, &api);
    if (QUIC_FAILED(status)) {
        api = nullptr;
        return status;
    }
    const QUIC_REGISTRATION_CONFIG registration_config{"orv_quic", QUIC_EXECUTION_PROFILE_LOW_LATENCY};
    status = api->RegistrationOpen(&registration_config, &registration);
    if (QUIC_FAILED(status)) return status;
    // The buffers point into the strings of alpn_texts, so that vector must not change while the
    // configurations use them; close() clears the buffers together with the texts.
    for (std::string& text : alpn_texts) {
        alpn_buffers.push_back(
            QUIC_BUFFER{static_cast<uint32_t>(text.size()), reinterpret_cast<uint8_t*>(text.data())});
    }
    // Only fields marked with quic_setting_mark take effect: keep-alive every 20 s, up to 65535
    // peer-opened bidirectional streams, and send buffering and pacing off. With buffering off,
    // sends stay in the caller's buffers until they complete.
    QUIC_SETTINGS settings{};
    settings.KeepAliveIntervalMs = 20000;
    quic_setting_mark(settings, QUIC_SETTING_BIT_KEEP_ALIVE_INTERVAL);
    settings.PeerBidiStreamCount = 65535;
    quic_setting_mark(settings, QUIC_SETTING_BIT_PEER_BIDI_STREAM_COUNT);
    settings.SendBufferingEnabled = 0;
    quic_setting_mark(settings, QUIC_SETTING_BIT_SEND_BUFFERING);
    settings.PacingEnabled = 0;
    quic_setting_mark(settings, QUIC_SETTING_BIT_PACING);
    const uint32_t count = static_cast<uint32_t>(alpn_buffers.size());
    status = api->ConfigurationOpen(registration, alpn_buffers.data(), count, &settings, sizeof settings, nullptr,
                                    &server_configuration);
    if (QUIC_FAILED(status)) return status;
    // The server side requires client authentication and skips certificate validation; the client
    // credential below uses the same flags.
    server_credential = std::make_unique<credential_type>(this, true, true, false);
    // 1 is returned as a failing status, since statuses above 0 fail.
    if (server_credential->failed()) return 1;
    status = api->ConfigurationOpen(registration, alpn_buffers.data(), count, &settings, sizeof settings, nullptr,
                                    &client_configuration);
    if (QUIC_FAILED(status)) return status;
    client_credential = std::make_unique<credential_type>(this, false, true, false);
    if (client_credential->failed()) return 1;
    failed = false;
    return QUIC_STATUS_SUCCESS;
}

// Every handle is checked and then nulled, so close() works on a partial open and may run twice.
void core_impl::close() {
    if (api != nullptr) {
        if (server_configuration != nullptr) api->ConfigurationClose(server_configuration);
        if (client_configuration != nullptr) api->ConfigurationClose(client_configuration);
        if (registration != nullptr) api->RegistrationClose(registration);
    }
    server_configuration = client_configuration = registration = nullptr;
    client_credential.reset();
    server_credential.reset();
    // The table is closed last, after the credentials that were loaded through it.
    if (api != nullptr) quic_close(api);
    api = nullptr;
    alpn_buffers.clear();
    alpn_texts.clear();
}

}  // namespace details

core::core(const std::vector<std::string>& alpn) {
    auto impl = std::make_unique<details::core_impl>();
    if (QUIC_FAILED(impl->open(alpn)) || impl->failed) return;  // the partial state closes with impl
    impl_ = std::move(impl);
}

core& core::operator=(core&& other) noexcept {
    if (this != &other) {
        // The old core is closed before the other one is taken over, and a self-move leaves the
        // core untouched.
        impl_.reset();
        impl_ = std::move(other.impl_);
    }
    return *this;
}

}  // namespace orv_quic

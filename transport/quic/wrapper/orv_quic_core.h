// orv_quic: the layer between the QUIC transport and the QUIC API table. This file: the library's
// once-per-process load, the core (table, registration, server and client configurations with their
// settings and credentials, the application protocols) and the option records of connections and
// listeners.
//
// Every public orv_quic type is a movable, non-copyable handle over its implementation; a handle
// without one is invalid. Statuses above 0 are failures.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transport/quic/lib/quic_api.h"
#include "transport/quic/wrapper/orv_quic_address.h"

namespace orv_quic {

// Options of one connection, copied into it when it is created.
class connection_info {
public:
    const address& remote_address() const { return remote_address_; }
    const address& local_address() const { return local_address_; }
    address& remote_address() { return remote_address_; }
    address& local_address() { return local_address_; }
    void set_remote_address(const address& a) { remote_address_ = a; }
    void set_local_address(const address& a) { local_address_ = a; }
    uint8_t encryption() const { return encryption_; }
    void set_encryption(bool on) { encryption_ = on ? 1 : 0; }
    uint8_t send_buffering() const { return send_buffering_; }
    void set_send_buffering(bool on) { send_buffering_ = on ? 1 : 0; }
    uint8_t stream_scheduling() const { return stream_scheduling_; }
    void set_stream_scheduling(uint8_t scheme) { stream_scheduling_ = scheme; }
    const std::string& alpn() const { return alpn_; }
    void set_alpn(std::string alpn) { alpn_ = std::move(alpn); }

    // The record with every default, returned for invalid handles.
    static const connection_info& defaults();

private:
    address remote_address_{};
    address local_address_{};
    uint8_t encryption_ = 1;
    uint8_t send_buffering_ = 0;
    uint8_t stream_scheduling_ = 0;
    std::string alpn_;
};

// Options of one listener: the address it binds (unspecified: every local address; port 0: any port)
// and the encryption setting handed to the connections it accepts.
class listener_info {
public:
    address& address_ref() { return address_; }
    const address& address_ref() const { return address_; }
    uint8_t encryption() const { return encryption_; }
    void set_encryption(bool on) { encryption_ = on ? 1 : 0; }

    static const listener_info& defaults();

private:
    address address_{};
    uint8_t encryption_ = 1;
};

// The list holding one application protocol.
std::vector<std::string> make_alpn_list(const char* alpn);

namespace details {

struct core_impl;

// A credential loaded into one configuration, or made for a peer's certificate.
class credential_type {
public:
    // Loads into the core's server or client configuration.
    credential_type(core_impl* owner, bool server, bool require_client_authentication, bool validate_certificates);
    // For a received peer certificate: only the key context, nothing loaded.
    explicit credential_type(core_impl* owner);
    ~credential_type();
    credential_type(const credential_type&) = delete;
    credential_type& operator=(const credential_type&) = delete;

    bool failed() const { return failed_; }
    const QUIC_CREDENTIAL_CONFIG* config() const { return config_; }

private:
    bool server_;
    bool require_client_authentication_;
    bool validate_certificates_;
    core_impl* owner_;
    QUIC_CREDENTIAL_CONFIG* config_ = nullptr;
    void* key_context_ = nullptr;
    bool failed_ = true;
};

struct core_impl {
    HQUIC registration = nullptr;
    HQUIC server_configuration = nullptr;
    HQUIC client_configuration = nullptr;
    std::unique_ptr<credential_type> server_credential;
    std::unique_ptr<credential_type> client_credential;
    const QUIC_API_TABLE* api = nullptr;
    std::vector<std::string> alpn_texts;
    std::vector<QUIC_BUFFER> alpn_buffers;
    bool failed = true;

    // 0 when every step succeeded; the partial state stays for close().
    QUIC_STATUS open(const std::vector<std::string>& alpn);
    void close();
    ~core_impl() { close(); }
};

}  // namespace details

class core {
public:
    core() = default;
    // Opens a core for the application protocols; invalid when any step fails.
    explicit core(const std::vector<std::string>& alpn);
    static core open(const std::vector<std::string>& alpn) { return core(alpn); }
    core(core&&) noexcept = default;
    core& operator=(core&& other) noexcept;
    ~core() = default;

    bool valid() const { return impl_ != nullptr; }
    explicit operator bool() const { return valid(); }
    bool operator!() const { return !valid(); }
    details::core_impl* get() const { return impl_.get(); }
    details::core_impl* operator->() const { return impl_.get(); }

private:
    std::unique_ptr<details::core_impl> impl_;
};

// Loads the QUIC library once per process (unloaded at exit). A failure of the once mechanism is
// raised as std::system_error.
void load_library_once();

}  // namespace orv_quic

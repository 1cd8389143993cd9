// The QUIC server: one listener per receiving process, on the first UDP port from 5960 up that no
// other process of the machine has reserved (unique name "ORV_ZAV_QUIC_SERVER_V5_<port>") and that the
// system lets it bind. Accepted connections go to the device's connection manager. Once created it
// lives until the process ends; a forked child keeps the one it inherited as it is (its listener is the
// parent's: see quic_device.h), and one it makes itself has no listener (the device failed there).
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/fork_generation.h"
#include "foundation/unique_name.h"
#include "transport/quic/quic_device.h"

namespace ZAV_quic::details {

inline constexpr uint16_t quic_server_first_port = 5960;

class server_impl_type {
public:
    server_impl_type();
    ~server_impl_type();
    server_impl_type(const server_impl_type&) = delete;
    server_impl_type& operator=(const server_impl_type&) = delete;

    // Claims a port and starts the listener (runs at creation).
    void open();
    bool has_failed() const { return !device || device->has_failed() || !listener; }
    // The port the listener bound; 0 without a listener.
    uint16_t port() const;
    const orv_quic::listener_type& listener_handle() const { return listener; }
    // Made before a fork that made this process.
    bool inherited() const { return owner_.inherited(); }

    orv_quic::listener_type listener;
    std::shared_ptr<device_impl_type> device;
    Processing::ZAV::Plugins::Lib::strings::unique_name name;

private:
    Processing::ZAV::Plugins::Lib::fork_owner owner_;
};

// The process's server, created (and opened) on first use.
std::shared_ptr<server_impl_type> get_server();

}  // namespace ZAV_quic::details

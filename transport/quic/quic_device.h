// The QUIC device: the process's one wrapper core, opened for "ZAV_SDK_v5", and the connection
// manager on top of it. Every QUIC object of the process hangs off it; it ends with its last user.
#pragma once

#include <memory>

#include "transport/quic/wrapper/orv_quic_core.h"
#include "transport/quic/wrapper/orv_quic_listener.h"

namespace ZAV_quic::details {

class device_impl_type {
public:
    device_impl_type();
    ~device_impl_type();
    device_impl_type(const device_impl_type&) = delete;
    device_impl_type& operator=(const device_impl_type&) = delete;

    // The core or the manager is missing (for instance when the QUIC library could not start).
    bool has_failed() const { return !core || !connection_manager; }

    orv_quic::core core;
    orv_quic::connection_manager connection_manager;
};

// The process's device, created on first use.
std::shared_ptr<device_impl_type> get_device();

}  // namespace ZAV_quic::details

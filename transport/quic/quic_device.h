// The QUIC device: the process's one wrapper core, opened for "ZAV_SDK_v5", and the connection
// manager on top of it. Every QUIC object of the process hangs off it; it ends with its last user.
//
// Fork: a forked child does not get working QUIC. Its QUIC library, device, server and dispatcher are
// the parent's, inherited without the library's worker threads: there the device counts as failed (so
// a receiver or sender the child makes leaves QUIC out, as when QUIC cannot start) and a device made in
// the child opens nothing. The process-wide objects (device, server, dispatcher) are kept as they are at
// their end in the child, never closed: closing would wait for the parent's workers and would end the
// parent's connections. A QUIC object the child inherited inside a receiver or sender handle must not
// be used or destroyed there (its calls reach the absent workers).
#pragma once

#include <memory>

#include "foundation/fork_generation.h"
#include "transport/quic/wrapper/orv_quic_core.h"
#include "transport/quic/wrapper/orv_quic_listener.h"

namespace ZAV_quic::details {

class device_impl_type {
public:
    device_impl_type();
    ~device_impl_type();
    device_impl_type(const device_impl_type&) = delete;
    device_impl_type& operator=(const device_impl_type&) = delete;

    // The core or the manager is missing (for instance when the QUIC library could not start), or the
    // device is a forked child's inheritance.
    bool has_failed() const { return !core || !connection_manager || inherited(); }
    // Made before a fork that made this process.
    bool inherited() const { return owner_.inherited(); }

    orv_quic::core core;
    orv_quic::connection_manager connection_manager;

private:
    Processing::ZAV::Plugins::Lib::fork_owner owner_;
};

// The process's device, created on first use (kept, not ended, in a forked child that inherited it).
std::shared_ptr<device_impl_type> get_device();

}  // namespace ZAV_quic::details

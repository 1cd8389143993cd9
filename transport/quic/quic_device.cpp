#include "transport/quic/quic_device.h"

#include <mutex>
#include <shared_mutex>

#include "foundation/fork_locks.h"
#include "transport/quic/quic_stream_prefix.h"

namespace ZAV_quic::details {

namespace {

std::shared_mutex g_device_lock;
std::weak_ptr<device_impl_type> g_device;

// Held while the device is made (the QUIC library loaded, its worker started): a fork holds it, so a
// forked child's senders and receivers find the device and leave QUIC out.
[[maybe_unused]] const bool device_lock_forks = Processing::ZAV::Plugins::Lib::hold_lock_across_fork<g_device_lock>(
    Processing::ZAV::Plugins::Lib::fork_lock_rank::quic_device);

}  // namespace

device_impl_type::device_impl_type() {
    // In a forked child whose library is the parent's, every call would wait for its workers: failed.
    if (quic_library_inherited()) return;
    core = orv_quic::core(orv_quic::make_alpn_list(quic_alpn));
    if (core) connection_manager = orv_quic::connection_manager(core);
}

device_impl_type::~device_impl_type() {
    // Connections first (they live on the core), then the core.
    connection_manager = orv_quic::connection_manager();
    core = orv_quic::core();
}

std::shared_ptr<device_impl_type> get_device() {
    std::unique_lock<std::shared_mutex> lock(g_device_lock);
    std::shared_ptr<device_impl_type> device = g_device.lock();
    if (!device) {
        device.reset(new device_impl_type, Processing::ZAV::Plugins::Lib::delete_unless_inherited<device_impl_type>);
        g_device = device;
    }
    return device;
}

}  // namespace ZAV_quic::details

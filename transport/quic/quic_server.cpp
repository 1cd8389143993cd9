#include "transport/quic/quic_server.h"

#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "foundation/fork_locks.h"
#include "foundation/string_utils.h"

namespace ZAV_quic::details {

namespace {

namespace lib = Processing::ZAV::Plugins::Lib;

std::shared_mutex g_server_lock;
std::shared_ptr<server_impl_type> g_server;

// Held while the server is made (a listener started on the QUIC worker; nothing on the network is
// waited for): a fork holds it, so a forked child's receivers find the QUIC server and leave QUIC out.
[[maybe_unused]] const bool server_lock_forks =
    lib::hold_lock_across_fork<g_server_lock>(lib::fork_lock_rank::quic_server);

}  // namespace

server_impl_type::server_impl_type() { open(); }

server_impl_type::~server_impl_type() {
    if (!has_failed()) listener->stop();
    name = lib::strings::unique_name();
    device.reset();
    listener = orv_quic::listener_type();
}

void server_impl_type::open() {
    listener = orv_quic::listener_type();
    name = lib::strings::unique_name();
    device = get_device();
    if (device->has_failed()) return;
    for (uint32_t port = quic_server_first_port; port <= 65535; ++port) {
        name = lib::strings::unique_name::claim_name(lib::format_string("ORV_ZAV_QUIC_SERVER_V5_%u", port));
        if (!name.is_claimed()) {
            // Lock files that cannot be used here make the search meaningless.
            if (!name.lock_usable()) return;
            continue;  // another process holds this port
        }
        orv_quic::listener_info info;
        std::memset(&info.address_ref(), 0, sizeof(orv_quic::address));
        orv_quic::address_set_port(info.address_ref(), static_cast<uint16_t>(port));
        info.set_encryption(false);
        orv_quic::listener_type candidate(device->core, info);
        bool address_in_use = false;
        if (candidate && candidate->start(device->connection_manager, &address_in_use)) {
            listener = std::move(candidate);
            return;
        }
        if (!address_in_use) return;
        name = lib::strings::unique_name();  // bound by some other program: give the name back
    }
}

uint16_t server_impl_type::port() const { return listener ? orv_quic::address_port(listener.info().address_ref()) : 0; }

std::shared_ptr<server_impl_type> get_server() {
    std::unique_lock<std::shared_mutex> lock(g_server_lock);
    // Kept, not ended, in a forked child (quic_device.h).
    if (!g_server) g_server.reset(new server_impl_type, lib::delete_unless_inherited<server_impl_type>);
    return g_server;
}

}  // namespace ZAV_quic::details

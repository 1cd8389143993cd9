#include "discovery/avahi_entry.h"

#include <atomic>
#include <cstdint>

#include "foundation/fork_generation.h"

namespace zav::reference::mdns {

namespace {

constexpr uint32_t never_entered = UINT32_MAX;

// The fork generation of the process that first entered the client; inherited by its children.
std::atomic<uint32_t> g_entered_generation{never_entered};

}  // namespace

bool enter_avahi() {
    const uint32_t now = Processing::ZAV::Plugins::Lib::fork_generation();
    uint32_t entered = never_entered;
    if (g_entered_generation.compare_exchange_strong(entered, now)) {
        // In memory before anything of Avahi is, so a fork that copies what the client holds copies the
        // record too.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        return true;
    }
    return entered == now;
}

bool avahi_entered() { return g_entered_generation.load() != never_entered; }

}  // namespace zav::reference::mdns

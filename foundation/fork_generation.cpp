#include "foundation/fork_generation.h"

#include <pthread.h>

#include <atomic>
#include <new>

namespace Processing::ZAV::Plugins::Lib {

namespace {

std::atomic<uint32_t> g_generation{0};

struct kept_object {
    const void* object;
    kept_object* next;
};

// Only pushed to, never freed: a lock-free list needs no lock that a parent's thread could have held.
std::atomic<kept_object*> g_kept{nullptr};

}  // namespace

uint32_t fork_generation() {
    static const bool registered = [] {
        pthread_atfork(nullptr, nullptr, [] { g_generation.fetch_add(1, std::memory_order_relaxed); });
        return true;
    }();
    (void)registered;
    return g_generation.load(std::memory_order_relaxed);
}

void keep_inherited(const void* object) {
    auto* node = new (std::nothrow) kept_object{object, g_kept.load(std::memory_order_relaxed)};
    if (node == nullptr) return;  // still never freed; a leak checker may then name it
    while (!g_kept.compare_exchange_weak(node->next, node, std::memory_order_release, std::memory_order_relaxed)) {}
}

}  // namespace Processing::ZAV::Plugins::Lib

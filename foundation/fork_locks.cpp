#include "foundation/fork_locks.h"

#include <pthread.h>

#include <atomic>

#include "foundation/fork_generation.h"

namespace Processing::ZAV::Plugins::Lib {

namespace {

constexpr unsigned fork_rank_count = static_cast<unsigned>(fork_lock_rank::count);
static_assert(fork_rank_count <= 32, "the ranks a fork took are kept in 32 bits");

// Filled while the library loads; both arrays are zero before any initialiser runs.
fork_lock_hooks g_fork_hooks[fork_rank_count];
std::atomic<bool> g_fork_enrolled[fork_rank_count];

std::atomic<unsigned> g_fork_being_taken{fork_rank_count};

// The ranks this thread's fork took: a lock enrolled between the prepare and the parent's or child's
// handler is not given back or renewed by that fork.
thread_local uint32_t t_fork_taken = 0;

bool rank_enrolled(unsigned rank) { return g_fork_enrolled[rank].load(std::memory_order_acquire); }

void before_fork() {
    uint32_t taken = 0;
    for (unsigned rank = 0; rank < fork_rank_count; ++rank) {
        if (!rank_enrolled(rank) || g_fork_hooks[rank].take == nullptr) continue;
        g_fork_being_taken.store(rank, std::memory_order_relaxed);
        g_fork_hooks[rank].take();
        taken |= uint32_t{1} << rank;
    }
    g_fork_being_taken.store(fork_rank_count, std::memory_order_relaxed);
    t_fork_taken = taken;
}

void after_fork_in_parent() {
    const uint32_t taken = t_fork_taken;
    t_fork_taken = 0;
    for (unsigned rank = fork_rank_count; rank-- > 0;) {
        if ((taken & (uint32_t{1} << rank)) != 0) g_fork_hooks[rank].release();
    }
}

void after_fork_in_child() {
    t_fork_taken = 0;
    for (unsigned rank = fork_rank_count; rank-- > 0;) {
        if (rank_enrolled(rank) && g_fork_hooks[rank].renew != nullptr) g_fork_hooks[rank].renew();
    }
    g_fork_being_taken.store(fork_rank_count, std::memory_order_relaxed);
}

}  // namespace

bool hold_across_fork(fork_lock_rank rank, fork_lock_hooks hooks) {
    static const bool registered = [] {
        // The fork generation's handler is registered now too, as the library loads: else its first use
        // could register it under an enrolled lock, while a fork that waits for that lock runs handlers.
        fork_generation();
        return pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
    }();
    (void)registered;
    const auto index = static_cast<unsigned>(rank);
    if (index >= fork_rank_count || rank_enrolled(index)) return true;
    // A lock the fork takes must be given back in the parent.
    if (hooks.take != nullptr && hooks.release == nullptr) hooks.take = nullptr;
    g_fork_hooks[index] = hooks;
    g_fork_enrolled[index].store(true, std::memory_order_release);
    return true;
}

namespace testing {

fork_lock_rank fork_lock_being_taken() {
    return static_cast<fork_lock_rank>(g_fork_being_taken.load(std::memory_order_relaxed));
}

bool fork_lock_enrolled(fork_lock_rank rank) {
    const auto index = static_cast<unsigned>(rank);
    return index < fork_rank_count && rank_enrolled(index);
}

bool take_fork_lock(fork_lock_rank rank) {
    if (!fork_lock_enrolled(rank)) return false;
    const fork_lock_hooks& hooks = g_fork_hooks[static_cast<unsigned>(rank)];
    if (hooks.take == nullptr) return false;
    hooks.take();
    return true;
}

void release_fork_lock(fork_lock_rank rank) {
    if (!fork_lock_enrolled(rank)) return;
    const fork_lock_hooks& hooks = g_fork_hooks[static_cast<unsigned>(rank)];
    if (hooks.release != nullptr) hooks.release();
}

}  // namespace testing

}  // namespace Processing::ZAV::Plugins::Lib

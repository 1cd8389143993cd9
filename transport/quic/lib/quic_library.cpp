#include "transport/quic/lib/quic_library.h"

#include <atomic>
#include <new>

#include "foundation/fork_locks.h"

namespace quic_lib {

namespace {

// One worker carries every connection of the process: far above the rate of a few media streams, and
// no cross-worker waits to reason about.
constexpr int worker_count = 1;

std::mutex g_mutex;
std::atomic<library*> g_library{nullptr};
size_t g_registrations = 0;
bool g_unload_pending = false;

// Held while the library is loaded or unloaded (its worker started or joined): a fork holds it, so a
// forked child of a parent that never loaded it can load its own.
[[maybe_unused]] const bool library_mutex_forks = Processing::ZAV::Plugins::Lib::hold_lock_across_fork<g_mutex>(
    Processing::ZAV::Plugins::Lib::fork_lock_rank::quic_library);

// The loaded library came from the parent: a forked child leaves it alone. Asked before g_mutex, which a
// thread of the parent may have held at the fork.
bool loaded_and_inherited() {
    library* lib = g_library.load();
    return lib != nullptr && lib->inherited();
}

// Called with g_mutex held.
void teardown_locked() {
    library* lib = g_library.load();
    // A worker cannot join itself; the library then stays until the process ends.
    if (lib == nullptr || lib->is_worker_thread() || lib->inherited()) return;
    g_library.store(nullptr);
    g_unload_pending = false;
    delete lib;
}

}  // namespace

library::library() {
    for (int i = 0; i < worker_count; ++i) {
        auto w = std::make_unique<worker>(i);
        if (!w->ok()) return;
        workers_.push_back(std::move(w));
    }
    ok_ = true;
}

library::~library() {
    for (auto& w : workers_) w->stop();
    workers_.clear();
}

library* library::get() { return g_library.load(); }

bool library::is_worker_thread() const {
    for (const auto& w : workers_) {
        if (w->on_worker()) return true;
    }
    return false;
}

QUIC_STATUS library::load() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_unload_pending = false;
    if (g_library.load() != nullptr) return QUIC_STATUS_SUCCESS;
    auto* lib = new (std::nothrow) library;
    if (lib == nullptr) return QUIC_STATUS_OUT_OF_MEMORY;
    if (!lib->ok()) {
        delete lib;
        return QUIC_STATUS_INTERNAL_ERROR;
    }
    g_library.store(lib);
    return QUIC_STATUS_SUCCESS;
}

void library::request_unload() {
    if (loaded_and_inherited()) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_registrations == 0) {
        teardown_locked();
    } else {
        g_unload_pending = true;
    }
}

void library::registration_opened() {
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_registrations;
}

void library::registration_closed() {
    if (loaded_and_inherited()) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_registrations > 0) --g_registrations;
    if (g_registrations == 0 && g_unload_pending) teardown_locked();
}

worker& library::pick_worker() {
    std::lock_guard<std::mutex> lock(mutex_);
    worker& w = *workers_[next_worker_];
    next_worker_ = (next_worker_ + 1) % workers_.size();
    return w;
}

quic_effective_settings library::default_settings() const {
    quic_effective_settings s;
    s.apply(global_settings());
    return s;
}

void library::set_global_settings(const QUIC_SETTINGS& settings) {
    std::lock_guard<std::mutex> lock(mutex_);
    global_ = settings;
}

QUIC_SETTINGS library::global_settings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return global_;
}

}  // namespace quic_lib

QUIC_STATUS quic_library_load() { return quic_lib::library::load(); }

void quic_library_unload() { quic_lib::library::request_unload(); }

bool quic_library_inherited() { return quic_lib::loaded_and_inherited(); }

bool quic_on_worker_thread() { return quic_lib::worker::on_any_worker(); }

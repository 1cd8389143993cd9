#include "api/library_context.h"

#include <memory>
#include <mutex>

#include "foundation/fork_locks.h"
#include "zav/zav.h"

namespace {

// Guards the count and the holder only: a share of the context is taken before it and given back after
// it, so it is held briefly, and a fork holds it (a forked child may start and end the library).
std::mutex startup_mutex;
int initialize_count = 0;
std::shared_ptr<zavlib_init> global_holder;

[[maybe_unused]] const bool startup_mutex_forks = Processing::ZAV::Plugins::Lib::hold_lock_across_fork<startup_mutex>(
    Processing::ZAV::Plugins::Lib::fork_lock_rank::library_start);

}  // namespace

int zavlib_initialize_count() {
    std::lock_guard<std::mutex> guard(startup_mutex);
    return initialize_count;
}

extern "C" {

ZAV_LIB_API bool ZAVlib_is_supported_CPU(void) {
    // Advanced SIMD is part of every AArch64 processor; there is nothing to detect.
    return true;
}

ZAV_LIB_API bool ZAVlib_initialize(void) {
    if (!ZAVlib_is_supported_CPU()) return false;
    // Made before the lock (the first configuration load may wait on name resolution); unused when the
    // library is started already, and then given back after it.
    std::shared_ptr<zavlib_init> share;
    try {
        share = std::make_shared<zavlib_init>();
    } catch (...) {
        return false;  // nothing counted
    }
    std::lock_guard<std::mutex> guard(startup_mutex);
    if (initialize_count + 1 == 1) global_holder = std::move(share);
    ++initialize_count;
    return true;
}

ZAV_LIB_API void ZAVlib_destroy(void) {
    std::shared_ptr<zavlib_init> released;
    std::lock_guard<std::mutex> guard(startup_mutex);
    if (initialize_count-- == 1) released = std::move(global_holder);
}

ZAV_LIB_API const char* ZAVlib_version(void) {
    static const char version[] = "ZAV SDK LINUX 09:49:47 Apr  2 2024 6.0.0";
    return version;
}

}  // extern "C"

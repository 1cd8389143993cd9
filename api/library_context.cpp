#include "api/library_context.h"

#include <sys/resource.h>

#include <mutex>

#include "foundation/config.h"
#include "zav/zav.h"

namespace Config = Processing::ZAV::Config;
namespace Lib = Processing::ZAV::Plugins::Lib;

namespace {

std::mutex& context_lock() {
    static std::mutex m;
    return m;
}
std::weak_ptr<zavlib_init::context>& current_context() {
    static std::weak_ptr<zavlib_init::context> weak;
    return weak;
}

std::mutex startup_mutex;
int initialize_count = 0;
std::shared_ptr<zavlib_init> global_holder;

}  // namespace

void raise_open_files_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    if (limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

zavlib_init::context::context() : network_(Lib::network::details::network_init_acquire()) {
    Config::config::global();
    raise_open_files_limit();
}

zavlib_init::context::~context() = default;

std::shared_ptr<zavlib_init::context> zavlib_init::context::instance() {
    // Load the configuration before taking the context lock: the first load may wait on name
    // resolution of discovery servers, and holders on other threads need not wait behind it.
    Config::config::global();
    std::lock_guard<std::mutex> guard(context_lock());
    if (auto live = current_context().lock()) return live;
    auto fresh = std::make_shared<context>();
    current_context() = fresh;
    return fresh;
}

bool zavlib_init::context::is_alive() {
    std::lock_guard<std::mutex> guard(context_lock());
    return !current_context().expired();
}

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
    std::lock_guard<std::mutex> guard(startup_mutex);
    if (initialize_count + 1 == 1) {
        try {
            global_holder = std::make_shared<zavlib_init>();
        } catch (...) {
            return false;  // nothing counted
        }
    }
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

#include "api/library_context.h"

#include <memory>
#include <mutex>

#include "zav/zav.h"

namespace {

std::mutex startup_mutex;
int initialize_count = 0;
std::shared_ptr<zavlib_init> global_holder;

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

// The exported finder calls: create, destroy, the change wait and the three get calls.
#include <new>

#include "api/find_context.h"
#include "api/record_versions.h"
#include "zav/zav.h"

namespace {

// The handle is the context pointer itself, cast back without any check.
zavlib_find_context* context_of(ZAVlib_find_handle_t handle) { return reinterpret_cast<zavlib_find_context*>(handle); }

}  // namespace

extern "C" {

ZAV_LIB_API ZAVlib_find_handle_t ZAVlib_find_create_v3(const ZAVlib_find_create_t* settings,
                                                       const char* json_settings) {
    try {
        // Exceptions thrown while resolving settings or building the context, allocation failure
        // included, give a null handle.
        const ZAVlib_find_create_t in_use = zav::api::find_settings_or_defaults(settings);
        return reinterpret_cast<ZAVlib_find_handle_t>(new zavlib_find_context(in_use, json_settings));
    } catch (const std::exception&) {
        return nullptr;
    }
}

ZAV_LIB_API ZAVlib_find_handle_t ZAVlib_find_create_v2(const ZAVlib_find_create_t* settings) {
    // Both older names forward without JSON settings.
    return ZAVlib_find_create_v3(settings, nullptr);
}

ZAV_LIB_API ZAVlib_find_handle_t ZAVlib_find_create2(const ZAVlib_find_create_t* settings) {
    return ZAVlib_find_create_v3(settings, nullptr);
}

ZAV_LIB_API ZAVlib_find_handle_t ZAVlib_find_create(const ZAVlib_find_create_v1_t* settings) {
    ZAVlib_find_create_t local;
    // local only has to outlive the create call, because the context is built inside it.
    return ZAVlib_find_create_v3(zav::api::upgrade(settings, local), nullptr);
}

// Deleting a null handle does nothing.
ZAV_LIB_API void ZAVlib_find_destroy(ZAVlib_find_handle_t handle) { delete context_of(handle); }

ZAV_LIB_API bool ZAVlib_find_wait_for_sources(ZAVlib_find_handle_t handle, uint32_t timeout_ms) {
    if (handle == nullptr) return false;
    return context_of(handle)->wait_for_sources(timeout_ms);
}

ZAV_LIB_API const ZAVlib_source_t* ZAVlib_find_get_current_sources(ZAVlib_find_handle_t handle, uint32_t* count) {
    // The count is zeroed first, so every failure path leaves 0 in it.
    if (count != nullptr) *count = 0;
    if (handle == nullptr) return nullptr;
    try {
        return context_of(handle)->get_current_sources(count);
    } catch (const std::exception&) {
        return nullptr;
    }
}

ZAV_LIB_API const ZAVlib_source_v2_t* ZAVlib_find_get_current_sources_v2(ZAVlib_find_handle_t handle, uint32_t* count) {
    if (count != nullptr) *count = 0;
    if (handle == nullptr) return nullptr;
    try {
        return context_of(handle)->get_current_sources_v2(count);
    } catch (const std::exception&) {
        return nullptr;
    }
}

ZAV_LIB_API const ZAVlib_source_t* ZAVlib_find_get_sources(ZAVlib_find_handle_t handle, uint32_t* count,
                                                           uint32_t timeout_ms) {
    if (count != nullptr) *count = 0;
    if (handle == nullptr) return nullptr;
    try {
        // As get_current_sources, but passes the timeout through to the context.
        return context_of(handle)->get_sources(count, timeout_ms);
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // extern "C"

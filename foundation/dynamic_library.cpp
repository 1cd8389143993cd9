/*
 * Loads a shared library with dlopen by trying candidate names in turn, looks up symbols in it
 * with dlsym and unloads it on request; the handle stays null until a load succeeds.
 */
#include "foundation/dynamic_library.h"

#include <dlfcn.h>

namespace Processing::ZAV::Plugins::Lib {

void dynamic_library::open(const char* const* candidates, size_t count) {
    if (candidates == nullptr) return;
    for (size_t i = 0; i < count; ++i) {
        if (candidates[i] == nullptr) continue;
        handle = dlopen(candidates[i], RTLD_LAZY);
        if (handle != nullptr) {
            name = candidates[i];
            return;
        }
    }
}

void* dynamic_library::symbol(const char* symbol_name) const {
    if (handle == nullptr || symbol_name == nullptr) return nullptr;
    return dlsym(handle, symbol_name);
}

bool dynamic_library::close() {
    if (handle == nullptr) return false;
    dlclose(handle);
    // Cleared so that a second close() returns false rather than calling dlclose twice on one
    // handle.
    handle = nullptr;
    return true;
}

}  // namespace Processing::ZAV::Plugins::Lib

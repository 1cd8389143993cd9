// A shared library loaded by the first of several candidate file names that loads. Destroying the
// record does not unload it: only close() does, and the library itself never closes what it loaded.
#pragma once

#include <cstddef>
#include <string>

namespace Processing::ZAV::Plugins::Lib {

struct dynamic_library {
    void* handle = nullptr;
    std::string name;  // the candidate that loaded; empty until a load succeeds

    // Tries the candidates in order (null entries skipped) with lazy binding; stops at the first that
    // loads. Meant for a record with nothing loaded: a handle already present is overwritten.
    void open(const char* const* candidates, size_t count);
    // Null when nothing is loaded or the symbol is missing.
    void* symbol(const char* symbol_name) const;
    // True when a library was loaded and has now been closed.
    bool close();
    bool not_loaded() const { return handle == nullptr; }
    const std::string& loaded_name() const { return name; }
};

}  // namespace Processing::ZAV::Plugins::Lib

// Where plug-in code comes from and when it may go: the checked reading of the plug-in list file, the
// checked opening of plug-in libraries, and the rule that a library is never closed on one of its own
// threads.
//
// Loading code is a trust decision, so nothing another user could have written is read or loaded: the
// list file and every library (and the library's directory) must be owned by the effective user or
// root and not writable by group or others (a sticky directory may be); a library path must be
// absolute and is loaded by its resolved path, so the file checked is the file loaded. Each refusal is
// reported as one "WARNING" line naming the file and the reason.
//
// Closing a library unmaps its code; if the closing thread is running plug-in code further up its
// stack, it would return into nothing. Every entry point that plug-in code calls into opens a
// plugin_callback_scope; a teardown that finds itself inside one, or finds a return address inside
// a library on its stack, leaves that library loaded for the rest of the process.
#pragma once

#include <optional>
#include <set>
#include <string>

namespace Processing::ZAV::plugins {

inline constexpr size_t max_list_file_bytes = 1u << 20;

// "<home>/.zav/zav-plugins.v1.json", <home> the effective user's home from the password database
// (never HOME); empty when that user has no home directory.
std::string default_list_file_path();

// The directory (with a trailing '/') that holds the code of this library; empty when unknown.
std::string own_library_directory();

// The whole list file; nothing when it is absent (silently) or refused (with a warning).
std::optional<std::string> read_list_file(const std::string& path);

// A handle from dlopen(resolved path, RTLD_NOW | RTLD_LOCAL) after the checks; null (with a warning)
// when refused or when the loader fails. `resolved` receives the path that was loaded.
void* open_checked_library(const std::string& path, std::string& resolved);

// Marks the calling thread as running a callback that plug-in code made.
class plugin_callback_scope {
public:
    plugin_callback_scope();
    ~plugin_callback_scope();
    plugin_callback_scope(const plugin_callback_scope&) = delete;
    plugin_callback_scope& operator=(const plugin_callback_scope&) = delete;
};

// What the calling thread is running: inside a plug-in callback, and the base addresses of every
// object on its stack. Taken once per teardown.
struct thread_code_snapshot {
    bool in_callback = false;
    std::set<const void*> stack_objects;

    static thread_code_snapshot take();
    // Whether the library whose code starts at `base` may be closed on this thread.
    bool may_close(const void* base) const { return !in_callback && stack_objects.count(base) == 0; }
};

// The base address of the object that holds `address` (dladdr), or null.
const void* object_base_of(const void* address);

}  // namespace Processing::ZAV::plugins

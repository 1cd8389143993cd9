// The control interface of the test plug-in (libzav_test_plugin.so), handed out by its get_interface for
// test_plugin_control_id. Through it a test sets what the plug-in lists, fires its change reports,
// makes creations refuse, reads how often each operation was called and drives its own thread.
#pragma once

#include <cstdint>

#include "zav/zav_plugin.h"

namespace zav::testing {

inline constexpr uintptr_t test_plugin_control_id = 0x7e57c0de;
// Any other identifier gets null from the test plug-in.

enum class plugin_call : int {
    entry_point,  // calls of zav_plugin_v2 since the library was loaded (all objects)
    get_find,
    add_listener,
    remove_listener,
    get_sources,
    release_sources,
    recv_create,
    recv_destroy,
    send_create,
    send_free,
    send_video,
    send_audio,
    send_metadata,
    object_destroyed,  // plug-in objects destroyed since the library was loaded (all objects)
    count
};

class test_plugin_control {
public:
    // The sources get_sources lists from now on (copied); marks nothing as changed.
    virtual void set_sources(const ZAV_plugin_source_t* sources, uint32_t count) = 0;
    // Calls on_changed of every listener, on the calling thread or on the plug-in's own thread (then
    // returns once it has been called).
    virtual void fire_changed(bool on_own_thread) = 0;
    // Receive and send creations answer false while set.
    virtual void refuse_creations(bool refuse) = 0;
    virtual uint64_t calls(plugin_call which) = 0;
    // While set, sends are completed on the plug-in's own thread (in order) instead of at once.
    virtual void complete_on_own_thread(bool on_thread) = 0;
    // Waits until the plug-in's thread has run everything queued so far.
    virtual void drain() = 0;
    // Reports of every live send instance to its callbacks.
    virtual void report_wanted(bool video_0, bool video_1, bool audio) = 0;
    virtual void report_flags(bool first, bool second) = 0;
    virtual void report_notify(uintptr_t value) = 0;
    // Send instances report wanted_changed(true, false, false) from inside their creation while set.
    virtual void report_during_create(bool report) = 0;

protected:
    ~test_plugin_control() = default;
};

}  // namespace zav::testing

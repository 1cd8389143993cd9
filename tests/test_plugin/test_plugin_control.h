// The control interface of the test plug-in (libzav_test_plugin.so), handed out by its get_interface for
// test_plugin_control_id. Through it a test sets what the plug-in lists, fires its change reports,
// makes creations refuse, reads how often each operation was called and drives its own thread.
// Each receive instance runs a delivery thread of its own that drives its ZAV_recv_callbacks as a test
// asks (deliver), and every text any receive instance is sent is kept, in order, in one log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// One job for a receive instance's delivery thread.
struct test_delivery {
    enum kind_type { video, audio, metadata, connection, stream } kind = video;
    uint32_t fourcc = 0;  // the format record's FourCC
    int32_t width = 16, height = 8;
    int32_t samples = 64, channels = 2, sample_rate = 48000;
    uint32_t data_size = 0;  // compressed payload bytes asked for
    // What the plug-in writes into its own header (flags, data size, extra size at bytes 24, 28, 32);
    // header_data_size -1 stands for data_size.
    uint32_t flags = 0;
    int64_t header_data_size = -1;
    uint32_t header_extra_size = 0;
    int32_t stream_kind = 1;
    int32_t field_type = 0;
    std::string text;          // metadata: the text; video and audio: the frame's metadata (empty: none)
    int64_t text_length = -1;  // the length asked for (-1: the text's)
    bool discard = false;
    bool connected = true;  // connection: what is reported
    int64_t timecode = 0;
    uint32_t count = 1;  // repetitions
};

// What a receive instance was told by its last allocation.
struct test_allocation {
    bool record = false;  // a frame record was returned
    int32_t fourcc = 0;
    int32_t stride_or_size = 0;
    bool data = false;  // a buffer was given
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

    // Receive side. Runs the job on the delivery thread of the newest live receive instance; with `wait`
    // returns once it ran. False when no receive instance lives.
    virtual bool deliver(const test_delivery& job, bool wait) = 0;
    // Until stopped (or the instance destroyed), the newest instance's delivery thread delivers small
    // UYVY frames, FLTp audio, metadata and connection changes as fast as it can.
    virtual bool deliver_continuously(bool on) = 0;
    virtual test_allocation last_allocation() = 0;
    // Every text receive instances were sent (send_metadata), in order; and their source names.
    virtual std::vector<std::string> received_texts() = 0;
    virtual void clear_received_texts() = 0;
    virtual std::vector<std::string> receive_sources() = 0;
    virtual uint32_t live_receive_instances() = 0;

protected:
    ~test_plugin_control() = default;
};

}  // namespace zav::testing

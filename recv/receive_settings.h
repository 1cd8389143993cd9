// What a receiver handle shares with the receivers it creates and with nested handles below it: the
// frame allocators and the texts lent to the application, the handle's logger, the source finder, the
// per-handle configuration, the configured applications and the codec services decoding runs on. One
// record per top-level handle; nested handles borrow it, so it outlives every receiver of the chain.
//
// The finder is reached through `source_finder`, a narrow view of the discovery finder, so tests can
// stand in a double for discovery.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/config.h"
#include "foundation/finder_source.h"
#include "foundation/logger.h"
#include "recv/codec_seam.h"
#include "recv/connection.h"
#include "recv/frame_allocators.h"
#include "recv/lent_texts.h"

namespace zav::reference::mdns {
class finder;
}

namespace zav::reference::recv {

class receiver;

// Video wanted, audio wanted, metadata wanted (1 or 0).
using enabled_streams = std::array<uint8_t, 3>;
inline constexpr enabled_streams all_streams_enabled = {1, 1, 1};

// The source lookups a receiver and its handle make.
class source_finder {
public:
    virtual ~source_finder() = default;
    virtual bool find_source(const std::string& name, finder_source& out) = 0;
    virtual std::vector<finder_source> get_current_sources() = 0;
    // True when the list changed within the time-out; false, at once, when `stop` is set and
    // wake_waiters was called after that.
    virtual bool wait_for_change(int64_t timeout_ms, const std::atomic<bool>& stop) = 0;
    // Has every wait look at its stop again: those stopped return, the others wait on.
    virtual void wake_waiters() = 0;
};

// The discovery finder behind a source_finder.
class discovery_source_finder : public source_finder {
public:
    explicit discovery_source_finder(std::unique_ptr<mdns::finder> finder);
    ~discovery_source_finder() override;
    bool find_source(const std::string& name, finder_source& out) override;
    std::vector<finder_source> get_current_sources() override;
    bool wait_for_change(int64_t timeout_ms, const std::atomic<bool>& stop) override;
    void wake_waiters() override;

private:
    std::unique_ptr<mdns::finder> finder_;
};

// The capture settings a handle was created with, passed unchanged to its receivers.
struct capture_settings {
    bool lowest_bandwidth = false;
    bool metadata_only = false;
    bool audio_only = false;
    int32_t video_format = 2;
    int32_t video_format_alpha = 1;
    bool natural_depth = false;
    bool keep_fields = false;
    bool fields_disallowed = false;
    int32_t compressed_video_level = 0;
    int32_t compressed_audio_level = 0;
};

// The codec services receivers decode with when their handle is given none: the codec framework's
// holders unless replaced (tests replace them with doubles).
void set_default_codec_services(const codec_services& services);
codec_services default_codec_services();

struct shared_receive_settings {
    // Declared first: torn down last, audio before video, after every receiver that lends frames.
    video_frame_allocator video_allocator;
    audio_frame_allocator audio_allocator;
    // Every text a capture or query of the handle (or a nested one) handed out and not yet given back;
    // those still out go with the record.
    lent_texts texts;
    std::shared_ptr<Processing::ZAV::Config::logger> logger;
    // The finder reads the configuration: declared after it, so it ends first.
    std::unique_ptr<Processing::ZAV::Config::config> configuration;
    std::unique_ptr<source_finder> finder;  // none: the source is reached by address only
    Processing::ZAV::Config::json_array applications;
    codec_services codecs = default_codec_services();
    // Called by each receiver's reconnection thread at the start of every pass with the moment the pass
    // started, as the pacing measured it (tests check the spacing without depending on when they run).
    std::function<void(std::chrono::steady_clock::time_point)> reconnect_pass_hook;
    // Called by each receiver's reconnection thread once its control connection is up, before it decides
    // whether it may ask that sender for multicast; the sender's first messages are read meanwhile (tests
    // hold it there to have them read first).
    std::function<void()> connected_hook;
    // The pause after a connect that timed out or an unknown address (tests lengthen it).
    std::chrono::milliseconds unknown_address_pause{500};
    // How long a connect waits for the sender to name itself before a standing failover gives way
    // (tests lengthen it).
    std::chrono::milliseconds identity_wait{500};
    // How long a connect waits for the sender's host to answer (tests lengthen it), and when a control
    // connection gone silent is given up (tests shorten it).
    std::chrono::milliseconds connect_wait = default_connect_wait;
    keep_alive_rule keep_alive;
    // How long a handle searching a source by name waits on the finder, and then on the plug-in
    // sources, for a change before it turns to the other (tests lengthen it).
    std::chrono::milliseconds search_wait{1000};
    // A receiver's end: for how long after a message was written its sender may not have read it yet
    // (the connection's end then waits for the sender's), and how long that wait lasts at most. The wait
    // is carried out away from the caller (recv/connection_endings.h). Tests change both.
    std::chrono::milliseconds unread_window{500};
    std::chrono::milliseconds ending_limit{500};
    // Called by each receiver's reconnection thread as the receiver ends, once its streams are closed and
    // before its control connection ends (tests deliver there what a late message from the sender would).
    std::function<void(receiver&)> ending_hook;
};

}  // namespace zav::reference::recv

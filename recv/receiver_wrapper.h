// The receiver handle: the object behind every receiver an application creates. It opens a source
// by URL at once ("zav://..." or a resolvable "host:port"), through a receive plug-in that lists the
// source, or by name on its thread "zavr:wrap", which waits on the finder and the plug-in list until
// the name appears. It keeps what the application set (tally, connection metadata, enabled streams)
// and hands it to whichever receiver it creates, and forwards every receive call to that receiver.
// A native receiver that routes or fails over to another source creates a nested handle, which
// borrows the outermost handle's shared settings.
//
// At most one receiver is active. Receivers are created under the active lock (written) and
// destroyed outside it; captures hold it for reading for their whole call, so opening a new source
// waits for running captures (at most one 250 ms slice for the exported capture loop).
//
// What a capture or query hands out is the handle's to take back, whatever its receiver does by then
// (none after a disconnect, one still being searched for, another one since): the texts are lent
// through the shared settings (lent_texts.h) and the buffers come from the shared allocators, so the
// free calls go there and never need a receiver. Destroy releases whatever is still out.
//
// Threads: "zavr:wrap" (owned here) while a source is searched by name; it ends once it created a
// receiver, or at once when asked to (a connect or destroy wakes its wait on the finder or on the
// plug-in sources).
//
// A plug-in source is opened with the plug-in receiver (receiver_plugin.h): at once when the URL is
// given and a plug-in lists the name, else by the wrap thread. A plug-in that gives no receive
// instance is closed again and the next matching source is tried.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/library_context.h"
#include "foundation/log_pacer.h"
#include "foundation/unique_name.h"
#include "plugins/zav_plugin_handler.h"
#include "recv/receive_settings.h"
#include "zav/zav_records.h"

namespace zav::reference::recv {

class receiver;
class receiver_plugin;

// The source and capture settings of one handle.
struct receiver_settings {
    std::string source_name;
    std::string source_url;
    capture_settings capture;
    receiver* parent = nullptr;
    int32_t nesting_depth = 8;
};

// The wrap thread's observer of the plug-in sources.
class zav_plugin_finder : public ZAV_plugin_interface_v2::find_interface::find_changed_interface {
public:
    void on_changed() override;
    // Waits up to timeout_ms for a change; true (and the flag cleared) when there was one. Ends early
    // (false, the flag kept) once `stop` is set and wake() was called after that.
    bool wait_changed(int64_t timeout_ms, const std::atomic<bool>& stop);
    void wake();

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    std::atomic<bool> changed_{false};
};

// Whether the text holds "://" or ":\\".
bool url_has_scheme(const std::string& url);

class receiver_wrapper : public zavlib_init {
public:
    // A top-level handle. The finder is made from the handle's configuration unless one is given
    // (tests give a double); codecs: the default codec services unless given.
    receiver_wrapper(const ZAVlib_source_t* source, const char* receiver_name, const char* json_settings,
                     const capture_settings& capture, std::unique_ptr<source_finder> finder = nullptr,
                     const codec_services* codecs = nullptr);
    // A nested handle of a routing or failover receiver.
    static std::unique_ptr<receiver_wrapper> receiver_wrapper_for_receiver(
        const std::string& name, const std::string& url, const capture_settings& capture, receiver* parent,
        int32_t nesting_depth, shared_receive_settings& shared, const enabled_streams& triple);
    ~receiver_wrapper();
    receiver_wrapper(const receiver_wrapper&) = delete;
    receiver_wrapper& operator=(const receiver_wrapper&) = delete;

    void open_receiver(const ZAVlib_source_t* source);
    void destroy();

    int capture_v2(ZAVlib_video_frame_v2_t* video, ZAVlib_audio_frame_v2_t* audio, ZAVlib_metadata_frame_t* metadata,
                   uint32_t timeout_ms);
    int capture_v3(ZAVlib_video_frame_v2_t* video, ZAVlib_audio_frame_v3_t* audio, ZAVlib_metadata_frame_t* metadata,
                   uint32_t timeout_ms);
    void free_video(const ZAVlib_video_frame_t* frame);
    void free_video_v2(const ZAVlib_video_frame_v2_t* frame, bool keep_buffers);
    void free_audio(const ZAVlib_audio_frame_t* frame);
    void free_audio_v2(const ZAVlib_audio_frame_v2_t* frame, bool keep_buffers);
    void free_audio_v3(const ZAVlib_audio_frame_v3_t* frame, bool keep_buffers);
    void free_metadata(const ZAVlib_metadata_frame_t* frame);
    void free_string(const char* text);
    void get_performance(ZAVlib_recv_performance_t* total, ZAVlib_recv_performance_t* dropped);
    void get_queue(ZAVlib_recv_queue_t* queue);
    // From the application, or forwarded by the receiver this handle is nested in (with its origin).
    bool send_metadata(const char* text, int64_t timecode, bool version_1,
                       text_origin origin = text_origin::application);
    bool set_tally(bool on_program, bool on_preview);
    int get_no_connections();
    bool ptz_is_supported();
    bool recording_is_supported();
    bool kvm_is_supported();
    bool recording_is_recording();
    char* get_web_control();
    char* recording_get_filename();
    char* recording_get_error();
    bool recording_get_times(ZAVlib_recv_recording_time_t* times);
    bool enabled_streams_changed(const enabled_streams& triple);
    bool wait_if_held();
    void wake_capture();

    void add_connection_metadata(const char* text);
    // A connection-metadata text the exported call did not keep, as its source would drop it (`reason`:
    // xml_refusal's): a warning on the handle's log with the guard's words, paced per reason (the first
    // line, then one per interval telling how many went unsaid), as an application may add texts in a loop.
    // The handle has no timer: what is still unsaid when it is destroyed is said then.
    void connection_metadata_refused(const char* reason);
    // The pace of those lines (tests).
    void set_refusal_log_interval(int64_t interval_ns);
    void clear_connection_metadata();
    bool capture_should_wait() const { return opening_.load(std::memory_order_acquire); }
    enabled_streams get_enabled_streams();
    void set_video_allocator(void* user, frame_allocator_base<ZAVlib_video_frame_v2_t>::function_type allocate,
                             frame_allocator_base<ZAVlib_video_frame_v2_t>::function_type free);
    void set_audio_allocator(void* user, frame_allocator_base<ZAVlib_audio_frame_v3_t>::function_type allocate,
                             frame_allocator_base<ZAVlib_audio_frame_v3_t>::function_type free);

    // For tests and the owner of the handle.
    const std::string& own_name() const { return own_name_; }
    std::shared_ptr<Processing::ZAV::Config::logger> logger() const { return shared_->logger; }
    shared_receive_settings& shared_settings() { return *shared_; }
    bool has_receiver();
    bool has_wrap_thread() const { return wrap_thread_.joinable(); }
    // The active native or plug-in receiver (tests); valid while the handle keeps it.
    receiver* native_receiver();
    receiver_plugin* plugin_receiver();
    receiver_settings settings();

private:
    struct nested_tag {};
    receiver_wrapper(nested_tag, const std::string& name, const std::string& url, const capture_settings& capture,
                     receiver* parent, int32_t nesting_depth, shared_receive_settings& shared,
                     const enabled_streams& triple);

    bool open_native_by_url();
    bool create_native_receiver(const std::string& url);
    bool create_plugin_receiver(bool skip_check);
    void close_plugin_receiver();
    void resolve_configured_app();
    void close_receivers();
    void close_native_receiver();
    // Records a text handed out as lent; one that cannot be recorded is freed and not handed out.
    void lend(const char*& text);
    template <class Audio>
    int lend_captured(int type, ZAVlib_video_frame_v2_t* video, Audio* audio, ZAVlib_metadata_frame_t* metadata);
    char* lend_query(char* text);
    void wrap_thread();
    void log_info(const char* format, const char* a, const char* b = "");

    receiver_settings settings_;
    Processing::ZAV::Plugins::Lib::strings::unique_name unique_name_;
    std::string own_name_;
    std::unique_ptr<shared_receive_settings> owned_shared_;
    shared_receive_settings* shared_ = nullptr;

    std::shared_mutex active_lock_;
    std::unique_ptr<receiver> native_;
    std::unique_ptr<receiver_plugin> plugin_;

    std::atomic<bool> tally_program_{false}, tally_preview_{false};
    std::atomic<bool> opening_{false};
    std::shared_mutex connection_metadata_lock_;
    std::vector<std::string> connection_metadata_;
    // Refused connection metadata: nesting, nodes, any other reason (the last such one kept for its words).
    std::mutex refusal_log_mutex_;
    std::array<Processing::ZAV::Plugins::Lib::log_pacer, 3> refusal_log_;
    std::string other_refusal_;
    void say_refusal(const char* reason, uint64_t unsaid, bool closing);
    void say_unsaid_refusals();
    std::thread wrap_thread_;
    std::atomic<bool> stop_requested_{false};
    // The wrap thread's observer of the plug-in sources; here, so that a stop can wake its wait.
    zav_plugin_finder plugin_observer_;
    std::condition_variable_any receiver_ready_;
    zav_plugin_handler plugins_;
    // Written under the shared active lock by enabled_streams_changed; read without it only while the
    // active lock is held for writing (receiver creation).
    std::mutex triple_lock_;
    enabled_streams triple_ = all_streams_enabled;
    bool destroyed_ = false;
};

}  // namespace zav::reference::recv

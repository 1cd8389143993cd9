// The receiver of a source that a receive plug-in serves instead of the network. The receiver handle
// creates one when a plug-in lists the source; it asks the plug-in host for a receive instance and
// hands it this object as the instance's ZAV_recv_callbacks. The plug-in asks here for frame buffers
// (from the handle's frame allocators), delivers into three bounded queues the application captures
// from exactly as from a native receiver, and reports its connection; control messages (version,
// quality, enabled streams, tally, connection metadata) go to the plug-in as texts while it reports
// itself connected, and are resent at every connection.
//
// Limits: at most 5 uncompressed video or planar-float audio frames wait (newer ones are dropped), at
// most 240 compressed video frames (a key frame arriving while more than 60 wait empties the queue;
// frames past 240 are dropped after taking their sequence number, so the decoder's gate sees the gap),
// compressed audio is emptied whenever more than 60 wait, and at most 64 metadata texts wait. Sizes a
// plug-in asks for are computed in 64 bits; a compressed payload above max_stream_message_bytes, a
// metadata text above max_metadata_payload_bytes, and sizes the allocators refuse get no buffer.
// Deliveries without a buffer, or whose compressed header claims more than the buffer holds, are
// dropped and counted. A frame's metadata text is the receiver's own heap copy of the plug-in's.
//
// Threads: slots 0-6 run on the plug-in's threads (each under a plugin_callback_scope, no exception
// leaves them); captures and the forwarded calls on the application's. A message to the plug-in is
// sent while the mutex of its kind is held, so a plug-in must not call slots 0-6 from inside its
// instance's send_metadata. The plug-in's receive instance is destroyed first at destruction, so no
// slot runs while the rest is torn down.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/pool_allocator.h"
#include "plugins/plugin_interfaces.h"
#include "recv/receive_settings.h"
#include "zav/zav_records.h"

class zav_plugin_handler;

namespace zav::reference::recv {

class receiver;

// What the receive interface's create operation is handed (48 bytes, offsets fixed).
using plugin_receive_record = ZAV_plugin_recv_create_t;
static_assert(offsetof(plugin_receive_record, source_name) == 0);
static_assert(offsetof(plugin_receive_record, source_url) == 8);
static_assert(offsetof(plugin_receive_record, callbacks) == 16);
static_assert(offsetof(plugin_receive_record, version) == 24);
static_assert(offsetof(plugin_receive_record, reserved0) == 32);
static_assert(offsetof(plugin_receive_record, reserved1) == 40);
static_assert(sizeof(plugin_receive_record) == 48);

inline constexpr size_t plugin_uncompressed_queue_limit = 5;
inline constexpr size_t plugin_compressed_flush_above = 60;
inline constexpr size_t plugin_compressed_video_limit = 240;
inline constexpr size_t plugin_metadata_queue_limit = 64;

class receiver_plugin final : public ZAV_recv_callbacks {
public:
    // `receive` stands in for the plug-in host's receive interface when given (tests, fuzzing);
    // otherwise a plug-in handler is created and its receive interface asked.
    receiver_plugin(const std::string& source_name, const std::string& source_url, const capture_settings& capture,
                    receiver* parent, shared_receive_settings& shared, const enabled_streams& triple,
                    ZAV_plugin_interface_v2::recv_interface* receive = nullptr);
    ~receiver_plugin() override;
    receiver_plugin(const receiver_plugin&) = delete;
    receiver_plugin& operator=(const receiver_plugin&) = delete;

    bool creation_failed() const { return instance_.load(std::memory_order_acquire) == nullptr; }

    // ZAV_recv_callbacks: slots 0-6.
    ZAVlib_video_frame_v2_t* allocate_video(const plugin_video_format* format, int32_t* fourcc, int32_t* stride_or_size,
                                            uint8_t** data) override;
    ZAVlib_audio_frame_v3_t* allocate_audio(const plugin_audio_format* format, int32_t* fourcc, int32_t* stride_or_size,
                                            uint8_t** data) override;
    void allocate_metadata(const plugin_metadata_info* info, char** text) override;
    void video_frame(ZAVlib_video_frame_v2_t* frame, bool discard, const plugin_video_format* format) override;
    void audio_frame(ZAVlib_audio_frame_v3_t* frame, bool discard, const plugin_audio_format* format) override;
    void metadata_frame(char* text, bool discard, const plugin_metadata_info* info) override;
    void connection_state(bool connected) override;

    // Capture: 0 nothing, 1 video, 2 audio, 3 metadata, 100 status change.
    int capture_v3(ZAVlib_video_frame_v2_t* video, ZAVlib_audio_frame_v3_t* audio, ZAVlib_metadata_frame_t* metadata,
                   uint32_t timeout_ms);
    int capture_v2(ZAVlib_video_frame_v2_t* video, ZAVlib_audio_frame_v2_t* audio, ZAVlib_metadata_frame_t* metadata,
                   uint32_t timeout_ms);

    // Outgoing messages.
    bool send_to_plugin(const char* text, int64_t timecode);
    bool set_tally(bool on_program, bool on_preview);
    bool set_enabled_streams(const enabled_streams& triple, bool send, bool force);
    void add_connection_metadata(const char* text);
    void clear_connection_metadata();

    // Queries.
    bool is_connected() const { return connected_.load(std::memory_order_acquire); }
    bool ptz_is_supported() const { return ptz_.load(); }
    bool recording_is_supported() const { return recording_supported_.load(); }
    bool kvm_is_supported() const { return kvm_.load(); }
    bool recording_is_recording() const { return recording_.load(); }
    char* get_web_control();
    char* recording_get_filename();
    char* recording_get_error();
    bool recording_get_times(ZAVlib_recv_recording_time_t* times);
    void get_performance(ZAVlib_recv_performance_t* total, ZAVlib_recv_performance_t* dropped);
    void get_queue(ZAVlib_recv_queue_t* queue);
    // Wakes every waiting capture (they then return after re-checking the queues).
    void wake_capture();

    // Frees.
    void free_video(const ZAVlib_video_frame_t* frame);
    void free_video_v2(const ZAVlib_video_frame_v2_t* frame, bool keep_buffers);
    void free_audio(const ZAVlib_audio_frame_t* frame);
    void free_audio_v2(const ZAVlib_audio_frame_v2_t* frame, bool keep_buffers);
    void free_audio_v3(const ZAVlib_audio_frame_v3_t* frame, bool keep_buffers);
    void free_metadata(const ZAVlib_metadata_frame_t* frame);
    void free_string(const char* text);

    // Deliveries refused for a missing buffer or a header that claims more than the buffer (tests).
    uint64_t refused_deliveries() const { return refused_.load(); }

private:
    struct metadata_entry {
        int32_t length;
        int64_t timecode;
        char* text;
    };
    template <class T>
    using pooled_deque = std::deque<T, Processing::ZAV::Plugins::Lib::memory::allocator<T>>;

    int capture(ZAVlib_video_frame_v2_t* video, ZAVlib_audio_frame_v3_t* audio, ZAVlib_metadata_frame_t* metadata,
                uint32_t timeout_ms, bool planar_float_only);
    ZAVlib_video_frame_v2_t* new_video_record();
    ZAVlib_audio_frame_v3_t* new_audio_record();
    void release_video(ZAVlib_video_frame_v2_t* frame);  // buffer, metadata text, record
    void release_audio(ZAVlib_audio_frame_v3_t* frame);
    bool convert_header(uint8_t* data, int64_t buffer_bytes, uint32_t tag, std::atomic<uint32_t>& sequence);
    void on_status_text(const char* text);
    void notify_status();
    char* copy_text(const std::string& text);
    void send_opening_messages();
    void resume_opening();

    shared_receive_settings& shared_;
    const std::string source_name_;
    const std::string source_url_;
    const bool lowest_bandwidth_;
    const bool metadata_only_;
    const bool audio_only_;
    const int32_t video_format_;
    const int32_t compressed_video_level_;
    const int32_t compressed_audio_level_;
    receiver* const parent_;
    std::atomic<uint32_t> video_sequence_{0};
    std::atomic<uint32_t> audio_sequence_{0};

    std::atomic<bool> connected_{false};
    std::atomic<void*> instance_{nullptr};
    // A plug-in may report its connection before its create operation has returned the instance. The
    // opening messages then go out at its next slot call: not from the constructor, whose thread may
    // hold the parent receiver's routing lock that the chain's resend takes.
    std::atomic<bool> opening_pending_{false};

    std::mutex capture_mutex_;
    std::condition_variable capture_condition_;
    pooled_deque<ZAVlib_video_frame_v2_t*> video_queue_;
    pooled_deque<ZAVlib_audio_frame_v3_t*> audio_queue_;
    pooled_deque<metadata_entry> metadata_queue_;
    std::atomic<int64_t> video_total_{0}, video_dropped_{0};
    std::atomic<int64_t> audio_total_{0}, audio_dropped_{0};
    std::atomic<int64_t> metadata_total_{0}, metadata_dropped_{0};
    std::atomic<uint64_t> refused_{0};

    std::string version_text_;
    std::string quality_text_;
    std::mutex enabled_streams_mutex_;
    std::string enabled_streams_text_;
    enabled_streams stored_streams_ = all_streams_enabled;
    std::mutex tally_mutex_;
    std::string tally_text_;
    std::atomic<bool> on_program_{false}, on_preview_{false};

    std::mutex connection_metadata_mutex_;
    std::vector<std::string> connection_metadata_;

    std::atomic<bool> status_changed_{false};
    std::atomic<bool> ptz_{false}, recording_supported_{false}, recording_{false}, kvm_{false};
    std::string recording_filename_, recording_error_, web_control_;
    std::atomic<int64_t> recording_start_{0}, recording_last_{0}, recording_frames_{0};

    std::unique_ptr<zav_plugin_handler> handler_;
    ZAV_plugin_interface_v2::recv_interface* receive_ = nullptr;
};

}  // namespace zav::reference::recv

// The object behind every send handle. It owns the sender (through api/send_context_sender.h), hears
// what the sender reports (tally, connections, receiver counts, key-frame requests, metadata from
// receivers) and keeps it for the waiting send calls, and carries frames along the send road
// (send_road.cpp): validation, time stamps, pacing, synthesised timecodes and the four hand-overs of
// video (uncompressed or caller-compressed, synchronous or asynchronous).
//
// Threads: "zavs:async" sends asynchronous uncompressed pictures; "zavs:async:q" and "zavs:async:Q"
// hand caller-compressed frames of the proxy and the full-quality stream to the sender; "zavs:done"
// calls the application's completions in order. Each starts with its first job.
//
// Completions never run on the sender's threads or under the handle's locks: the moment a frame is
// done is queued without blocking and "zavs:done" makes the call, so a completion may send the next
// frame (or make any send call but destroy).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "api/q_factor_tracker.h"
#include "api/send_context_sender.h"
#include "foundation/clock.h"
#include "foundation/frame_pacer.h"
#include "foundation/job_thread.h"
#include "foundation/library_context.h"
#include "foundation/logger.h"
#include "foundation/unique_name.h"
#include "send/callbacks.h"
#include "send/send_clock.h"
#include "zav/zav_send.h"

namespace zav::reference::mdns {
class discovery_server;
}

// Completions queued by the handle and called in order on "zavs:done".
class zavlib_completion_queue {
public:
    struct entry {
        ZAVlib_send_video_completion_t fn;
        void* opaque;
        ZAVlib_video_frame_v2_t frame;
    };

    ~zavlib_completion_queue() { drain_and_stop(); }
    // Never blocks on anything but the queue's own mutex.
    void push(const entry& e);
    // Runs every queued completion (also those queued meanwhile), then ends the worker.
    void drain_and_stop();

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<entry> queue_;
    bool stop_ = false;
    std::thread worker_;
};

class zavlib_send_context final : public zav::reference::send::callbacks, public zavlib_init {
public:
    struct async_data {
        async_data(const char* name);
        virtual ~async_data();
        virtual void wait_idle(bool);

        job_thread* worker = nullptr;
        zav::api::sender_video_frame* record = nullptr;
        int32_t colorspace = 0;
        std::string metadata;
        bool has_metadata = false;
        ZAVlib_send_video_completion_t completion_fn = nullptr;
        void* completion_opaque = nullptr;
        ZAVlib_video_frame_v2_t frame{};
    };
    struct async_data_compressed : async_data {
        using async_data::async_data;
        void wait_idle(bool mutex_held) override;

        std::mutex mutex;
        std::condition_variable cond;
        bool in_flight = false;
        uint16_t sequence = 0;
    };

    zavlib_send_context(const Processing::ZAV::Config::config& configuration,
                        Processing::ZAV::Plugins::Lib::strings::unique_name name, bool pace_video, bool pace_audio);
    ~zavlib_send_context();
    zavlib_send_context(const zavlib_send_context&) = delete;
    zavlib_send_context& operator=(const zavlib_send_context&) = delete;

    // The sender's reports.
    void on_metadata(const uint8_t* timecode, const char* text) override;
    void on_tally(bool on_program, bool on_preview) override;
    void on_connection_count(uint32_t count) override;
    void on_receiver_counts(int32_t proxy_video, int32_t full_video, int32_t audio) override;
    void on_keyframe_request(int32_t stream) override;

    // Key-frame bookkeeping before a caller-compressed frame goes out; always false (lateness never
    // stops a frame).
    bool update_keyframe_state(const zav::api::sender_video_frame& frame, int32_t colorspace, int stream);
    void update_q_factor(const zav::api::sender_video_frame& frame, int32_t colorspace, uint32_t code, int stream);
    // Counts a status change and wakes every waiting call.
    void count_change();

    // The send road (send_road.cpp).
    void send_video_sync(const ZAVlib_video_frame_v2_t* frame, const ZAVlib_video_frame_scatter_t* scatter);
    void send_video_async(const ZAVlib_video_frame_v2_t* frame, const ZAVlib_video_frame_scatter_t* scatter);
    void send_audio(const ZAVlib_audio_frame_v3_t* frame, const ZAVlib_video_frame_scatter_t* scatter);
    void send_metadata(const ZAVlib_metadata_frame_t* frame);
    void flush_async();

    // The destroy call's steps before the destructor: waits for frames in flight, unregisters, ends the
    // sender, then runs every completion still owed.
    void shut_down();

    // 1
    Processing::ZAV::Plugins::Lib::strings::unique_name instance_name;
    // 2
    std::shared_ptr<Processing::ZAV::Config::logger> log;
    // 3, 4
    std::shared_ptr<zav::reference::mdns::discovery_server> source_list_server;
    int32_t service_id = -1;
    // 5
    std::unique_ptr<zav::api::send_context_sender> sender;
    // 6
    std::string full_name;
    ZAVlib_source_t source_record{};
    // 7
    float codec_quality = 1.0f;
    int32_t codec_mode = 0;
    // 8, 9, 10
    std::shared_mutex send_lock;
    std::mutex audio_mutex;
    std::mutex metadata_mutex;
    uint16_t audio_sequence = 0;
    // 11
    bool tally_program = false;
    bool tally_preview = false;
    uint32_t tally_seen = 0;
    // 12
    struct received_entry {
        int64_t timecode;
        char* text;
    };
    std::deque<received_entry> received_metadata;
    std::mutex received_mutex;
    std::condition_variable received_cond;
    // 13
    int32_t connection_count = 0;
    int32_t low_video_receivers = 0;
    int32_t high_video_receivers = 0;
    int32_t audio_receivers = 0;
    // 14
    std::mutex status_mutex;
    std::condition_variable status_cond;
    uint32_t change_count = 1;
    uint32_t simple_status_seen = 0;
    // 15
    uint64_t low_keyframes_sent = 0;
    uint64_t high_keyframes_sent = 0;
    bool keyframe_late = false;
    bool low_keyframe_required = false;
    bool low_keyframe_pending = false;
    bool high_keyframe_required = false;
    bool high_keyframe_pending = false;
    int64_t low_request_time = 0;
    int64_t high_request_time = 0;
    // 16
    zav::api::q_factor_tracker low_tracker;
    zav::api::q_factor_tracker high_tracker;
    // 17
    bool pace_video = false;
    bool pace_audio = false;
    // 18
    zav::reference::send::send_clock video_clock;
    zav::reference::send::send_clock low_clock;
    zav::reference::send::send_clock high_clock;
    // 19
    std::shared_mutex completion_lock;
    ZAVlib_send_video_completion_t completion_fn = nullptr;
    void* completion_opaque = nullptr;
    // 20, 21
    async_data async_slot{"zavs:async"};
    async_data_compressed low_slot{"zavs:async:q"};
    async_data_compressed high_slot{"zavs:async:Q"};
    // 22
    Processing::ZAV::Plugins::Lib::frame_pacer video_pacer;
    Processing::ZAV::Plugins::Lib::frame_pacer low_pacer;
    Processing::ZAV::Plugins::Lib::frame_pacer high_pacer;
    Processing::ZAV::Plugins::Lib::frame_pacer audio_pacer;
    std::mutex video_pacer_mutex;
    std::mutex low_pacer_mutex;
    std::mutex high_pacer_mutex;
    std::mutex audio_pacer_mutex;

    // Completions owed to the application, and whether destroy has begun (later sends are dropped).
    zavlib_completion_queue completions;
    std::atomic<bool> closing{false};
    // Calls inside the road or a sender setting; destroy waits for them after closing is set, so a call
    // made by a completion never meets a sender being destroyed.
    class call_guard {
    public:
        explicit call_guard(zavlib_send_context& c);
        ~call_guard();
        call_guard(const call_guard&) = delete;
        call_guard& operator=(const call_guard&) = delete;
        explicit operator bool() const { return entered_; }

    private:
        zavlib_send_context& context_;
        bool entered_;
    };
    std::mutex calls_mutex;
    std::condition_variable calls_done;
    int32_t calls_running = 0;
    // The monotonic clock of the key-frame bookkeeping (tests script it).
    std::atomic<int64_t (*)()> monotonic_ns{&Processing::ZAV::Plugins::Lib::clock_ns};

private:
    struct prepared;
    bool prepare_video_frame(const ZAVlib_video_frame_v2_t& frame, const ZAVlib_video_frame_scatter_t* scatter,
                             prepared& out);
    bool check_compressed(prepared& p);
    void stamp_pace_and_time(prepared& p);
    void send_uncompressed(prepared& p);
    void hand_over_compressed(prepared& p, async_data_compressed& slot, bool with_completion,
                              ZAVlib_send_video_completion_t fn, void* opaque, const ZAVlib_video_frame_v2_t& frame);
    void wait_video_idle();
    void queue_refused(const ZAVlib_video_frame_v2_t& frame);
    static void async_video_job(job_thread*, void* context, void*);
    static void async_compressed_job(job_thread*, void* context, void* slot);
    void release_async_frame(async_data_compressed& slot, ZAVlib_send_video_completion_t fn, void* opaque,
                             const ZAVlib_video_frame_v2_t& frame);
};

// The length-limit function of the unique name maker: a full name "%s (%s)" never exceeds 253 bytes.
size_t source_name_limit(const char* machine, const char* candidate);

// The create calls of the send and routing families.
zavlib_send_context* create_sender_from_settings(const ZAVlib_send_create_t* settings, const char* json, bool routing);

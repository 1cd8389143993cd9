// The send road: how a frame given to a send call reaches the handle's sender. Video is validated and
// described as a list of parts, stamped, held to its rate when the handle paces video, given a timecode,
// and handed over one of four ways (uncompressed or caller-compressed, synchronous or asynchronous);
// audio and metadata take shorter roads.
//
// The road builds on the handle's context (send_context.h) and never the other way: it sends through the
// context's sender, stamps with its clocks, enters through its call guard and feeds its key-frame
// bookkeeping and quality trackers; the pacing flags of the create settings are the context's too. What
// the road alone holds lives here: the submission slots and their workers, the locks that order
// submissions, the pacers, the audio sequence and the completions.
//
// Threads: "zavs:async" sends asynchronous uncompressed pictures; "zavs:async:q" and "zavs:async:Q"
// hand caller-compressed frames of the proxy and the full-quality stream to the sender, which copies
// their blocks into its own pooled message before the job ends (so no send call, completion or flush
// waits for a receiver); "zavs:done" calls the application's completions in order. Each starts with
// its first job.
//
// Completions never run on the sender's threads or under the road's locks: the moment a frame is done is
// queued without blocking and "zavs:done" makes the call, so a completion may send the next frame (or
// make any send call but destroy).
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "api/send_context.h"
#include "foundation/frame_pacer.h"
#include "foundation/job_thread.h"
#include "foundation/log_pacer.h"
#include "zav/zav_send.h"

// Completions queued by the road and called in order on "zavs:done".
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

class zavlib_send_road {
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

    explicit zavlib_send_road(zavlib_send_context& context);
    // Ends the workers (each waits for a running job), then runs every completion still owed.
    ~zavlib_send_road();
    zavlib_send_road(const zavlib_send_road&) = delete;
    zavlib_send_road& operator=(const zavlib_send_road&) = delete;

    void send_video_sync(const ZAVlib_video_frame_v2_t* frame, const ZAVlib_video_frame_scatter_t* scatter);
    void send_video_async(const ZAVlib_video_frame_v2_t* frame, const ZAVlib_video_frame_scatter_t* scatter);
    void send_audio(const ZAVlib_audio_frame_v3_t* frame, const ZAVlib_video_frame_scatter_t* scatter);
    void send_metadata(const ZAVlib_metadata_frame_t* frame);
    // Returns when every frame handed over earlier has left the road (caller-compressed blocks copied
    // by the sender). Destroy calls it before the sender ends.
    void flush_async();
    // The completion of later asynchronous frames (a null function: none).
    void set_completion(ZAVlib_send_video_completion_t fn, void* opaque);
    // Destroy, after the sender has ended: runs every completion still owed, then ends "zavs:done".
    void finish_completions();

    // Orders submissions: compressed ones share it, uncompressed ones, flushes and destroy hold it alone.
    std::shared_mutex send_lock;
    std::mutex audio_mutex;
    std::mutex metadata_mutex;
    // The running number written into compressed audio packets.
    uint16_t audio_sequence = 0;
    // Why a planar float frame is refused; each reason's log line has its own pace (under audio_mutex).
    enum class fltp_refusal : uint8_t { no_samples, several_blocks, bad_counts, short_stride, short_block };
    static constexpr size_t fltp_refusal_count = 5;
    std::array<Processing::ZAV::Plugins::Lib::log_pacer, fltp_refusal_count> fltp_refusal_log;
    // The completion installed for asynchronous frames.
    std::shared_mutex completion_lock;
    ZAVlib_send_video_completion_t completion_fn = nullptr;
    void* completion_opaque = nullptr;
    // Asynchronous uncompressed video, then caller-compressed video of the proxy and the full-quality stream.
    async_data async_slot{"zavs:async"};
    async_data_compressed low_slot{"zavs:async:q"};
    async_data_compressed high_slot{"zavs:async:Q"};
    // Pacers of uncompressed video, of the two compressed streams and of audio, each under its own mutex.
    Processing::ZAV::Plugins::Lib::frame_pacer video_pacer;
    Processing::ZAV::Plugins::Lib::frame_pacer low_pacer;
    Processing::ZAV::Plugins::Lib::frame_pacer high_pacer;
    Processing::ZAV::Plugins::Lib::frame_pacer audio_pacer;
    std::mutex video_pacer_mutex;
    std::mutex low_pacer_mutex;
    std::mutex high_pacer_mutex;
    std::mutex audio_pacer_mutex;
    // Completions owed to the application.
    zavlib_completion_queue completions;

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
    static void async_video_job(job_thread*, void* road, void*);
    static void async_compressed_job(job_thread*, void* road, void* slot);
    void release_async_frame(async_data_compressed& slot, ZAVlib_send_video_completion_t fn, void* opaque,
                             const ZAVlib_video_frame_v2_t& frame);

    zavlib_send_context& context_;
};

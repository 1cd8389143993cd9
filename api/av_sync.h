// The A/V synchroniser behind the ZAVlib_avsync_ calls: an unnamed worker captures only the audio of a
// receiver the application captures video from, and holds it per channel with the (smoothed) time
// stamps of the frames it came from. For each video frame the application asks for the matching
// audio: the video time stamp is smoothed, the samples between this frame's start and the next are cut
// from the held audio, and the call waits briefly (8 ms slices, at most four frame durations) when that
// audio has not arrived. No resampling: audio comes out at the incoming rate.
//
// The logic (`on_audio_frame`, `on_no_audio`, `synchronize`) runs without a thread on an injected
// clock; `start` adds the worker, which only captures and forwards.
//
// Limits: one thread at a time calls `synchronize` (the condition is signalled, not broadcast). About
// one second of audio is held, and at most 1,024 spans or 4 MiB of their metadata. Peer time stamps
// are used with wrapping and 128-bit arithmetic, so hostile values give odd cuts, never a bad copy.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/ring_queue.h"
#include "api/sync_seams.h"
#include "foundation/buffer_pool.h"

struct ZAVlib_avsync_impl {
public:
    ZAVlib_avsync_impl(zav::api::sync_receiver& receiver, zav::api::sync_clock& clock);
    ~ZAVlib_avsync_impl();
    ZAVlib_avsync_impl(const ZAVlib_avsync_impl&) = delete;
    ZAVlib_avsync_impl& operator=(const ZAVlib_avsync_impl&) = delete;

    void start();
    void stop();

    // The worker's steps for one captured frame (not given back here) and for a capture that timed out.
    void on_audio_frame(const ZAVlib_audio_frame_v3_t& frame);
    void on_no_audio();

    // A result code of the synchronize call; `video` may be null (take_audio).
    int32_t synchronize(const ZAVlib_video_frame_v2_t* video, ZAVlib_audio_frame_v3_t* audio);
    static void free_audio(const ZAVlib_audio_frame_v3_t* audio);

    // The pool every handle's sample buffers come from.
    static buffer_pool* sample_pool();

    // Test views.
    int64_t held_samples();
    size_t held_spans();

private:
    struct span {
        int64_t timestamp = 0;
        int64_t timecode = 0;
        int32_t samples = 0;
        std::string metadata;
    };
    // One channel's held samples, oldest first; the front is dropped by moving a start index.
    struct channel_buffer {
        std::vector<float> samples;
        size_t start = 0;
        size_t size() const { return samples.size() - start; }
        const float* data() const { return samples.data() + start; }
        void drop_front(size_t n);
        void append(const float* from, size_t n);
    };

    void worker_thread();
    void drop_all();                   // lock held
    void consume(int64_t n);           // lock held
    void drop_front_spans(int64_t n);  // lock held: whole spans, until at most n samples stay
    int32_t take_audio(ZAVlib_audio_frame_v3_t* audio, int64_t wanted);
    bool deliver(ZAVlib_audio_frame_v3_t* audio, int64_t skip, int64_t n_end, int64_t timestamp, int64_t timecode);

    zav::api::sync_receiver& receiver_;
    zav::api::sync_clock& clock_;
    int64_t next_video_time_ = 0;
    std::atomic<bool> stop_{false};
    std::thread worker_;
    int64_t predicted_audio_time_ = 0;  // the worker's own

    std::mutex mutex_;
    std::condition_variable condition_;
    int32_t channels_ = 0;
    int32_t rate_ = 0;
    std::vector<channel_buffer> buffers_;
    zav::api::ring_queue<span> spans_;
    size_t held_metadata_bytes_ = 0;
};

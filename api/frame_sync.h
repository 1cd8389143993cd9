// The frame synchroniser behind the ZAVlib_framesync_ calls: a thread named "fsync" captures every video
// and audio frame of a receiver, and the application pulls at its own pace. A video pull gives the
// newest due frame (repeating the last, dropping a pile-up) by reference, never copying the picture;
// an audio pull gives exactly the samples asked for at the rate and channels asked for, from a queue
// that incoming audio is resampled into, with the ratio trimmed by up to 1 % to hold the queue near its
// target depth: the trim learns a steady drift between the two clocks (up to 1 %) and follows it.
//
// The logic (queue video, queue audio, the pulls, flush) runs without a thread: `start` adds the
// capture thread, which only captures and forwards. Frames go back to the receiver through
// `sync_receiver`.
//
// Limits: every pulled frame is freed once (the handed-out list grows while the application does not
// free). Peer audio outside the bounds of `audio_frame_in_bounds` is given back and counted, as is a
// frame whose block the pool cannot give. More than 1,024 queued entries or 4 MiB of queued metadata
// count as an overflow, like a queue beyond twice its target.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "api/audio_resampler.h"
#include "api/ring_queue.h"
#include "api/sync_seams.h"
#include "foundation/buffer_pool.h"

namespace zav::api {

class frame_sync_impl {
public:
    // One received video frame, held in the receiver's own storage; the last reference gives it back.
    struct video_frame_t {
        video_frame_t(sync_receiver& receiver, const ZAVlib_video_frame_v2_t& frame)
            : receiver(&receiver), frame(frame) {}
        ~video_frame_t() { receiver->free_video(&frame); }
        video_frame_t(const video_frame_t&) = delete;
        video_frame_t& operator=(const video_frame_t&) = delete;

        sync_receiver* receiver;
        ZAVlib_video_frame_v2_t frame;
    };

    enum audio_state : uint32_t { idle = 0, priming = 1, fed = 2, drawn = 3 };

    explicit frame_sync_impl(sync_receiver& receiver);
    // Stops the thread, gives back every frame still held (unfreed pulls included), frees all audio.
    ~frame_sync_impl();
    frame_sync_impl(const frame_sync_impl&) = delete;
    frame_sync_impl& operator=(const frame_sync_impl&) = delete;

    // The capture thread; stop is noticed within one 500 ms capture.
    void start();
    void stop();

    // What the capture thread does with a captured frame (each is given back to the receiver in time).
    void queue_video(const ZAVlib_video_frame_v2_t& frame);
    void queue_audio(const ZAVlib_audio_frame_v2_t& frame);

    void capture_video(ZAVlib_video_frame_v2_t* out, int32_t wanted_field);
    void free_video(const ZAVlib_video_frame_v2_t* frame);
    void capture_audio(ZAVlib_audio_frame_v2_t* out, int32_t rate, int32_t channels, int32_t samples);
    void free_audio(const float* data, const char* metadata);
    void flush();
    int32_t queue_depth() const { return queued_samples_.load(std::memory_order_relaxed); }

    // 2.1 x the largest request, or three quarters of an incoming frame in output samples if more.
    double target_audio_depth() const;

    // Test views.
    uint32_t rejected_audio_frames() const { return rejected_.load(std::memory_order_relaxed); }
    audio_state state() const;
    double correction() const;
    size_t video_queue_size() const;
    size_t handed_out_size() const;

private:
    struct audio_entry {
        int32_t rate = 0;
        int32_t channels = 0;
        int32_t samples = 0;
        int64_t timecode = 0;
        float* data = nullptr;
        int32_t stride_bytes = 0;
        char* metadata = nullptr;
        size_t metadata_bytes = 0;
        int64_t timestamp = 0;
    };

    void capture_thread();
    void release_entry(audio_entry& entry);
    void release_all_entries();  // audio lock held
    char* copy_metadata(const char* text, size_t& bytes);
    double trim_correction(double depth_error);  // audio lock held

    sync_receiver& receiver_;
    std::atomic<bool> stop_{false};
    std::thread thread_;

    buffer_pool video_pool_;
    mutable std::shared_mutex video_lock_;
    ring_queue<std::shared_ptr<video_frame_t>> video_queue_;
    std::vector<std::shared_ptr<video_frame_t>> handed_out_;
    std::shared_ptr<video_frame_t> current_;
    int32_t field_state_ = 3;

    buffer_pool audio_pool_;
    mutable std::shared_mutex audio_lock_;
    ring_queue<audio_entry> audio_queue_;
    std::atomic<int32_t> queued_samples_{0};
    int32_t first_offset_ = 0;
    int32_t output_rate_ = 48000;
    int32_t output_channels_ = 4;
    int32_t largest_request_ = 0;
    int32_t incoming_rate_ = 0;
    int32_t incoming_channels_ = 0;
    int32_t incoming_samples_ = 0;
    double correction_ = 0.0;
    double drift_integral_ = 0.0;
    double target_ = 0.0;
    audio_state state_ = idle;
    std::vector<audio_resampler> resamplers_;
    size_t queued_metadata_bytes_ = 0;
    std::vector<float> mixdown_;
    std::atomic<uint32_t> rejected_{0};
};

}  // namespace zav::api

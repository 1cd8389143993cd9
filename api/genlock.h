// The genlock behind the ZAVlib_genlock_ calls: an application paces its own output to the frame clock
// of a network source. The genlock opens a receiver of its own (video only, lowest bandwidth); an
// unnamed clock thread adds one frame (or field) period to the genlock clock for every video frame
// that arrives and gives the picture back at once. A wait before each produced frame holds the caller
// so that the media time it has produced does not run ahead of the genlock clock, and free-runs at the
// frame's nominal rate while the source is silent (more than 250 ms without a frame).
//
// The logic (`on_video_frame`, `wait`) runs without a thread on an injected clock.
//
// Limits: each stream record (video, audio) belongs to the one thread producing that kind of output.
// A frame whose rate is not positive or whose period exceeds one second neither advances the clock
// nor counts as activity; a record whose rate is 0 or less waits for nothing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "api/sync_seams.h"

namespace zav::api {

// The activity window and the guard, in clock ticks, rounded to the nearest tick.
extern const int64_t genlock_active_ticks;
extern const int64_t genlock_guard_ticks;

// (ticks per second x a + b / 2) / b, or 0 when b is 0 or less.
int64_t genlock_period(int64_t a, int64_t b);

struct zav_genlock_type {
public:
    struct stream {
        int64_t next_due = 0;
        int64_t position = 0;
    };

    // `receiver` may be null (never active). The clock thread starts with `start`.
    zav_genlock_type(sync_receiver* receiver, sync_clock& clock);
    ~zav_genlock_type();
    zav_genlock_type(const zav_genlock_type&) = delete;
    zav_genlock_type& operator=(const zav_genlock_type&) = delete;

    void start();
    void stop();

    // The clock thread's step for one captured frame.
    void on_video_frame(int32_t rate_num, int32_t rate_den, int32_t field_mode);
    bool is_active();
    bool wait_video(int32_t rate_num, int32_t rate_den, int32_t field_mode);
    bool wait_audio(int32_t rate_hz, int32_t samples);

    // Test views.
    int64_t genlock_clock();
    const stream& video_stream() const { return video_; }
    const stream& audio_stream() const { return audio_; }

private:
    void clock_thread();
    bool wait(stream& s, int64_t a, int64_t b);
    bool active_at(int64_t now) const;

    sync_receiver* receiver_;
    sync_clock& clock_;
    stream video_;
    stream audio_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable condition_;
    int64_t clock_ticks_ = 0;
    std::atomic<int64_t> last_update_{0};
    std::atomic<bool> counted_{false};
};

}  // namespace zav::api

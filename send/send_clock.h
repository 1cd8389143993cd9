// Timecodes for frames whose timecode the application left to the library (INT64_MAX): a send clock
// turns the moments frames are handed in into 100 ns timecodes that advance by one frame interval when
// frames come on time, by 15/16 of an interval when they come early, and jump to the next grid point
// when the caller falls behind. Metadata without a timecode takes the nearer of the last video and audio
// timecodes when it is within 250 ms, else the clock's own time.
//
// The clock reads two sources: a monotonic reading in 100 ns units and the time of day in 100 ns units
// (used once, by init). Both are injectable so the stepping rules can be tested on a scripted clock.
// Every operation takes the clock's own lock: the owner's synchronous and asynchronous send paths and its
// metadata path share one clock.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

namespace zav::reference::send {

// Monotonic ticks (ticks_per_second to the second) in 100 ns units, rounded to nearest; split into a
// whole-second and a remainder term for large readings so the product cannot overflow.
int64_t ticks_to_100ns(int64_t ticks, int64_t ticks_per_second);
// The monotonic clock in 100 ns units.
int64_t local_time_100ns();
// count / rate seconds in 100 ns units, rounded to nearest; 0 when rate is 0. A video frame interval is
// rescale_to_100ns(frame_rate_d, frame_rate_n), halved for a single field; an audio frame's is
// rescale_to_100ns(samples, sample_rate).
int64_t rescale_to_100ns(int64_t count, int64_t rate);

// One step of a (last, earliest) pair at time now, interval a (Algorithms in send_clock.cpp). An
// interval of 0 or less returns earliest without dividing.
int64_t send_clock_advance(int64_t& last, int64_t& earliest, int64_t interval, int64_t now);

class send_clock {
public:
    using time_source = std::function<int64_t()>;

    // The real sources: local_time_100ns and the library's time of day.
    send_clock();
    // Scripted sources for tests; either may be empty for the real one.
    send_clock(time_source local_100ns, time_source time_of_day_100ns);

    send_clock(const send_clock&) = delete;
    send_clock& operator=(const send_clock&) = delete;

    // Zeroes everything and anchors the clock: the current time of day is current now.
    void init();
    // Re-anchors the clock: timecode is current now. The last and earliest values stay.
    void reset(int64_t timecode);
    // The timecode for a video or audio frame of the given interval (100 ns).
    int64_t next_video_time(int64_t interval);
    int64_t next_audio_time(int64_t interval);
    // The timecode for a metadata frame.
    int64_t current_timecode();

private:
    int64_t now_timecode_locked() const;

    time_source local_;
    time_source time_of_day_;
    std::mutex lock_;
    int64_t reference_timecode_ = 0;
    int64_t reference_local_ = 0;
    int64_t video_last_ = 0;
    int64_t video_earliest_ = 0;
    int64_t audio_last_ = 0;
    int64_t audio_earliest_ = 0;
};

}  // namespace zav::reference::send

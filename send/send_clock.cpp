/*
 * Implements the send clock: conversions to 100 ns units, the stepping rule send_clock_advance,
 * and a send_clock whose timecode is the time of day read at init (or a reset timecode) advanced
 * by the monotonic source's elapsed time. Video and audio each keep a (last, earliest) pair that
 * this rule steps under the clock's one lock, and current_timecode reads both pairs to place
 * metadata.
 */
#include "send/send_clock.h"

#include <cstdlib>
#include <utility>

#include "foundation/clock.h"

namespace zav::reference::send {

namespace lib = Processing::ZAV::Plugins::Lib;

namespace {

// A metadata frame takes the nearer media timecode when it is at most this far from now (250 ms).
constexpr int64_t media_snap_window = 2500000;

}  // namespace

int64_t ticks_to_100ns(int64_t ticks, int64_t ticks_per_second) {
    if (ticks_per_second <= 0) return 0;
    // Below 2^31 ticks the product ticks * 10^7 stays near 2.2e16 at most, far inside int64;
    // adding half the divisor rounds to nearest, e.g. 1,500,000,000 ns at 10^9 per second gives
    // 15,000,000.
    if (ticks <= 2147483647) return (ticks * 10000000 + ticks_per_second / 2) / ticks_per_second;
    return (ticks / ticks_per_second) * 10000000 +
           ((ticks % ticks_per_second) * 10000000 + ticks_per_second / 2) / ticks_per_second;
}

int64_t local_time_100ns() { return ticks_to_100ns(lib::clock_ns(), lib::clock_ticks_per_second()); }

int64_t rescale_to_100ns(int64_t count, int64_t rate) {
    if (rate == 0) return 0;
    // E.g. 1001 / 30000: (10,010,000,000 + 15,000) / 30000 = 333,667.
    return (count * 10000000 + rate / 2) / rate;
}

int64_t send_clock_advance(int64_t& last, int64_t& earliest, int64_t interval, int64_t now) {
    // Without a usable interval there is no grid to step on: keep handing out the earliest value.
    const int64_t step = interval > 0 ? interval : 0;
    int64_t result = earliest;
    if (step > 0) {
        // Ceiling of the time since last in whole intervals; it is 0 or less whenever now is not
        // past last, and earliest is then used. With step 400,000 and last 1,200,000: now
        // 1,580,000 gives 1 step, so 1,600,000; now 1,200,000 gives 0, so earliest, 1,575,000.
        const int64_t steps = (now - last + step - 1) / step;
        if (steps > 0) result = last + steps * step;
    }
    last = result;
    earliest = result + (15 * step) / 16;
    return result;
}

send_clock::send_clock() : send_clock(time_source{}, time_source{}) {}

send_clock::send_clock(time_source local_100ns, time_source time_of_day_100ns)
    : local_(local_100ns ? std::move(local_100ns) : time_source(&local_time_100ns)),
      time_of_day_(time_of_day_100ns ? std::move(time_of_day_100ns) : time_source(&lib::time_100ns)) {}

void send_clock::init() {
    std::lock_guard<std::mutex> guard(lock_);
    video_last_ = video_earliest_ = audio_last_ = audio_earliest_ = 0;
    reference_local_ = local_();
    reference_timecode_ = time_of_day_();
}

void send_clock::reset(int64_t timecode) {
    std::lock_guard<std::mutex> guard(lock_);
    reference_local_ = local_();
    reference_timecode_ = timecode;
}

// Elapsed monotonic time is added to the anchored timecode, so changes to the time of day after
// init do not move it.
int64_t send_clock::now_timecode_locked() const { return local_() - reference_local_ + reference_timecode_; }

int64_t send_clock::next_video_time(int64_t interval) {
    std::lock_guard<std::mutex> guard(lock_);
    return send_clock_advance(video_last_, video_earliest_, interval, now_timecode_locked());
}

int64_t send_clock::next_audio_time(int64_t interval) {
    std::lock_guard<std::mutex> guard(lock_);
    return send_clock_advance(audio_last_, audio_earliest_, interval, now_timecode_locked());
}

int64_t send_clock::current_timecode() {
    std::lock_guard<std::mutex> guard(lock_);
    const int64_t now = now_timecode_locked();
    const int64_t video_distance = std::llabs(now - video_last_);
    const int64_t audio_distance = std::llabs(now - audio_last_);
    // The comparison is strict: on equal distances the audio timecode is the candidate.
    const bool video_nearer = video_distance < audio_distance;
    const int64_t candidate = video_nearer ? video_last_ : audio_last_;
    const int64_t distance = video_nearer ? video_distance : audio_distance;
    return distance <= media_snap_window ? candidate : now;
}

}  // namespace zav::reference::send

/*
 * Paces output to a network source's frame rate. Once started, a background thread captures video
 * frames from the receiver, gives each back at once, and adds the frame or field period to a tick
 * counter under mutex_. It then wakes any waiters and stamps last_update_. Before each unit it
 * produces, a producer calls wait_video or wait_audio: wait sleeps until the stream's next_due,
 * then, while frames keep arriving, blocks until the counter reaches the stream's position and
 * moves that position on by its own period. stop, which the destructor also runs, joins the
 * thread.
 */
#include "api/genlock.h"

#include "foundation/clock.h"

namespace zav::api {

namespace lib = Processing::ZAV::Plugins::Lib;

namespace {

constexpr uint32_t genlock_capture_timeout_ms = 500;

int64_t ms_to_ticks(int64_t ms) { return (lib::clock_ticks_per_second() * ms + 500) / 1000; }

// Adds b / 2 before dividing, so a non-negative numerator rounds to the nearest value (7 over 2
// gives 4). The 128-bit quotient is clamped to the int64 range.
int64_t rounded_quotient(__int128 numerator, int64_t b) {
    if (b <= 0) return 0;
    const __int128 q = (numerator + b / 2) / b;
    return q > INT64_MAX ? INT64_MAX : (q < INT64_MIN ? INT64_MIN : static_cast<int64_t>(q));
}

}  // namespace

const int64_t genlock_active_ticks = ms_to_ticks(250);
const int64_t genlock_guard_ticks = ms_to_ticks(950);

// At 90,000 ticks per second, for example, a = 1001 and b = 30000 (one frame at 30000/1001) give
// 3003 ticks. A b of 0 or less gives 0.
int64_t genlock_period(int64_t a, int64_t b) {
    return rounded_quotient(static_cast<__int128>(lib::clock_ticks_per_second()) * a, b);
}

zav_genlock_type::zav_genlock_type(sync_receiver* receiver, sync_clock& clock) : receiver_(receiver), clock_(clock) {}

zav_genlock_type::~zav_genlock_type() { stop(); }

void zav_genlock_type::start() {
    if (receiver_ == nullptr || thread_.joinable()) return;
    stop_.store(false, std::memory_order_relaxed);
    thread_ = std::thread([this] { clock_thread(); });
}

void zav_genlock_type::stop() {
    stop_.store(true, std::memory_order_relaxed);
    if (thread_.joinable()) thread_.join();
}

void zav_genlock_type::clock_thread() {
    while (!stop_.load(std::memory_order_relaxed)) {
        ZAVlib_video_frame_v2_t video{};
        video.fourcc_code = ZAVlib_fourcc_UYVY;
        video.rate_num = 30000;
        video.rate_den = 1001;
        video.field_mode = ZAVlib_frame_format_type_progressive;
        video.timecode = INT64_MAX;
        // A timeout or any other frame type goes straight back to the stop check without touching
        // the clock.
        if (receiver_->capture_v3(&video, nullptr, genlock_capture_timeout_ms) != ZAVlib_frame_type_video) continue;
        receiver_->free_video(&video);
        on_video_frame(video.rate_num, video.rate_den, video.field_mode);
    }
}

void zav_genlock_type::on_video_frame(int32_t rate_num, int32_t rate_den, int32_t field_mode) {
    if (rate_num <= 0 || rate_den <= 0) return;
    // Field modes 2 and 3 double the divisor, so the clock advances one field per call: 30000/1001
    // in mode 2 gives 1001/60000 s.
    const int64_t f = field_mode == 2 || field_mode == 3 ? 2 : 1;
    const int64_t period = genlock_period(rate_den, int64_t{rate_num} * f);
    // A period beyond a second is no source a genlock can follow, and would run the clock away.
    if (period <= 0 || period > lib::clock_ticks_per_second()) return;
    {
        std::lock_guard lock(mutex_);
        clock_ticks_ += period;
    }
    condition_.notify_all();
    last_update_.store(clock_.now(), std::memory_order_relaxed);
    counted_.store(true, std::memory_order_relaxed);
}

bool zav_genlock_type::active_at(int64_t now) const {
    return counted_.load(std::memory_order_relaxed) &&
           now - last_update_.load(std::memory_order_relaxed) <= genlock_active_ticks;
}

bool zav_genlock_type::is_active() { return active_at(clock_.now()); }

int64_t zav_genlock_type::genlock_clock() {
    std::lock_guard lock(mutex_);
    return clock_ticks_;
}

bool zav_genlock_type::wait(stream& s, int64_t a, int64_t b) {
    if (a < 0) a = 0;
    int64_t now = clock_.now();
    if (now < s.next_due) {
        clock_.sleep(s.next_due - now);
        now = s.next_due;
    }
    const int64_t period = genlock_period(a, b);
    // Free-run: with no recent frame the caller is paced only by next_due, and position is reset
    // so that it is synced afresh once frames return.
    if (!active_at(now)) {
        s.next_due = now + period;
        s.position = 0;
        return false;
    }
    {
        std::unique_lock lock(mutex_);
        const int64_t apart = s.position - clock_ticks_;
        // More than the activity window apart in either direction: jump to the clock instead of
        // waiting or catching up.
        if (apart > genlock_active_ticks || apart < -genlock_active_ticks) {
            s.position = clock_ticks_;
        } else {
            // Each broadcast starts a new 250 ms slice; a slice without one ends the waiting.
            while (s.position > clock_ticks_) {
                if (!clock_.wait_until(lock, condition_, clock_.now() + genlock_active_ticks)) break;
            }
        }
    }
    s.position += period;
    // While locked, the next sleep ends at 95% of a period, so the genlock wait decides the pace
    // rather than the sleep. At 90,000 ticks per second and 30000/1001 that is 2853 ticks against
    // a 3003-tick period.
    s.next_due = now + rounded_quotient(static_cast<__int128>(genlock_guard_ticks) * a, b);
    return true;
}

bool zav_genlock_type::wait_video(int32_t rate_num, int32_t rate_den, int32_t field_mode) {
    const int64_t f = field_mode == 2 || field_mode == 3 ? 2 : 1;
    return wait(video_, rate_den, int64_t{rate_num} * f);
}

bool zav_genlock_type::wait_audio(int32_t rate_hz, int32_t samples) { return wait(audio_, samples, rate_hz); }

}  // namespace zav::api

/*
 * Keeps a frame schedule in clock ticks: set_adjustment derives the period, step scales it to one
 * frame, and wait, advance and advance_and_get_wait each move next_deadline on from the later of
 * the old deadline and now. The system clock reads clock_ns and sleeps with nanosleep; callers may
 * pass another clock.
 */
#include "foundation/frame_pacer.h"

#include <time.h>

#include <algorithm>
#include <cmath>

#include "foundation/clock.h"
#include "foundation/report_message.h"

namespace Processing::ZAV::Plugins::Lib {

namespace {

class system_clock_impl final : public pacer_clock {
public:
    int64_t now() override { return clock_ns(); }
    // Splits milliseconds into seconds and nanoseconds, so 1500 ms becomes 1 s and 500000000 ns; a
    // signal may end the nanosleep early, and the rest is not slept.
    void sleep_ms(int64_t ms) override {
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(ms / 1000);
        ts.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
        nanosleep(&ts, nullptr);
    }
};

}  // namespace

pacer_clock& system_pacer_clock() {
    static system_clock_impl clock;
    return clock;
}

void frame_pacer::reset(double adjustment_ms) {
    next_deadline = 0;
    set_adjustment(adjustment_ms);
}

double frame_pacer::set_adjustment(double adjustment_ms) {
    adjustment = adjustment_ms;
    // r is microseconds per second of schedule: adjustment 1.5 ms gives 1000000 - 1500 = 998500.
    // The next line turns it into ticks, rounded to nearest.
    const auto r = static_cast<int32_t>(std::lround(1000000.0 - 1000.0 * adjustment_ms));
    period = static_cast<int32_t>((clock_ticks_per_second() * static_cast<int64_t>(r) + 500000) / 1000000);
    return adjustment;
}

int64_t frame_pacer::step(uint32_t n, uint32_t d) const {
    const uint32_t dd = d == 0 ? 1 : d;
    const uint32_t nn = std::min(n, dd);
    // Rounded to nearest: n = 1, d = 3 with a period of 1000000000 gives (1000000000 + 1) / 3 =
    // 333333333 ticks. n is clamped to d, so one step never exceeds a period.
    return (static_cast<int64_t>(nn) * period + static_cast<int64_t>(dd) / 2) / static_cast<int64_t>(dd);
}

bool frame_pacer::wait(uint32_t n, uint32_t d, const char* tag, pacer_clock& clock) {
    const int64_t s = step(n, d);
    const int64_t now = clock.now();
    int64_t base = 0;
    bool early = false;
    if (now < next_deadline) {
        const int64_t ms = ticks_to_rounded_ms(next_deadline - now);
        if (tag != nullptr) report_message(tag, "Sleep %d", static_cast<int>(ms));
        if (ms > 0) clock.sleep_ms(ms);
        base = next_deadline;
        early = true;
    } else {
        if (tag != nullptr) report_message(tag, "Reset %d", static_cast<int>(ticks_to_rounded_ms(now - next_deadline)));
        base = now;
    }
    next_deadline = base + s;
    return early;
}

int64_t frame_pacer::advance(uint32_t n, uint32_t d, pacer_clock& clock) {
    const int64_t now = clock.now();
    const int64_t base = now >= next_deadline ? now : next_deadline;
    next_deadline = base + step(n, d);
    return base;
}

int64_t frame_pacer::advance_and_get_wait(uint32_t n, uint32_t d, pacer_clock& clock) {
    const int64_t now = clock.now();
    int64_t result = 0;
    int64_t base = now;
    if (now < next_deadline) {
        result = next_deadline - now;
        base = next_deadline;
    }
    next_deadline = base + step(n, d);
    return result;
}

int32_t frame_pacer::time_to_next(int32_t scale, pacer_clock& clock) const {
    const int64_t now = clock.now();
    if (now > next_deadline || period <= 0) return 0;
    const int64_t left = next_deadline - now;
    const int64_t p = period;
    // Below 2^31 ticks left, left * scale fits in 64 bits for any int32 scale; beyond that the
    // whole periods and the remainder are scaled apart so the product cannot overflow.
    if (left <= 2147483647) return static_cast<int32_t>((left * scale + p / 2) / p);
    const int64_t q = left / p;
    return static_cast<int32_t>(q * scale + ((left - q * p) * scale + p / 2) / p);
}

}  // namespace Processing::ZAV::Plugins::Lib

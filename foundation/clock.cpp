#include "foundation/clock.h"

#include <sched.h>
#include <sys/time.h>
#include <time.h>

namespace Processing::ZAV::Plugins::Lib {

namespace {

int64_t read_clock(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * clock_ticks_per_second() + ts.tv_nsec;
}

struct time_base {
    int64_t base_100ns = 0;
    int64_t base_realtime_ns = 0;
};

time_base read_time_base() {
    time_base b;
    timeval tv{};
    gettimeofday(&tv, nullptr);
    b.base_100ns = static_cast<int64_t>(tv.tv_sec) * 10000000 + static_cast<int64_t>(tv.tv_usec) * 10;
    b.base_realtime_ns = read_clock(CLOCK_REALTIME);
    return b;
}

// Read on first use, and forced at load by the constructor below, so code running in other static
// initialisers still sees a set base.
const time_base& base() {
    static const time_base b = read_time_base();
    return b;
}

[[maybe_unused]] __attribute__((constructor)) void set_time_base_at_load() { base(); }

}  // namespace

int64_t clock_ns() { return read_clock(CLOCK_MONOTONIC); }

int64_t time_100ns() {
    const time_base& b = base();
    const uint64_t elapsed =
        static_cast<uint64_t>(read_clock(CLOCK_REALTIME)) - static_cast<uint64_t>(b.base_realtime_ns);
    // A wall clock set back before the load time makes the difference wrap; that reads as a huge
    // elapsed time, so it is taken as signed instead and the stamp goes back with the clock.
    return b.base_100ns + static_cast<int64_t>(elapsed) / 100;
}

int64_t ticks_to_rounded_ms(int64_t d) {
    constexpr int64_t tps = clock_ticks_per_second();
    if (d >= -2147483647 && d <= 2147483647) return (d * 1000 + tps / 2) / tps;
    // Same value without overflow for long durations.
    return (d / tps) * 1000 + ((d % tps) * 1000 + tps / 2) / tps;
}

void sleep_ns(int64_t ticks) {
    const int64_t ms = ticks_to_rounded_ms(ticks);
    if (ms == 0) {
        sched_yield();
        return;
    }
    if (ms < 0) return;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ms / 1000);
    ts.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
    nanosleep(&ts, nullptr);
}

void sleep_ns_if_positive(int64_t ticks) {
    if (ticks >= 0) sleep_ns(ticks);
}

void sleep_until_ns(int64_t deadline) {
    const int64_t left = deadline - clock_ns();
    if (left >= 0) sleep_ns(left);
}

}  // namespace Processing::ZAV::Plugins::Lib

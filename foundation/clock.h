// The two clocks of the library and its sleeps: a monotonic clock in nanosecond ticks for deadlines,
// intervals and time-outs, and a wall clock in 100 ns units for the time stamps that frames carry.
#pragma once

#include <cstdint>

namespace Processing::ZAV::Plugins::Lib {

// Ticks of clock_ns per second. Conversions between ticks and milliseconds go through this, so the
// tick stays a named unit.
constexpr int64_t clock_ticks_per_second() { return 1000000000; }

// Monotonic clock in ticks.
int64_t clock_ns();

// Wall-clock time in 100 ns units since 1970-01-01 UTC: the wall clock read once at load plus the
// real-time clock elapsed since. A frame time stamp on the wire.
int64_t time_100ns();

// Duration in ticks rounded half up to whole milliseconds, truncating toward zero (so -1,499,999 to
// 499,999 give 0).
int64_t ticks_to_rounded_ms(int64_t ticks);

// Sleeps for the duration rounded to whole milliseconds: 0 ms yields the processor once, a negative
// result returns at once. A sleep cut short by a signal is not resumed.
void sleep_ns(int64_t ticks);
// Nothing for a negative duration, else sleep_ns (so 0 yields).
void sleep_ns_if_positive(int64_t ticks);
// Nothing when the deadline (a clock_ns value) has passed, else sleep_ns of the time left.
void sleep_until_ns(int64_t deadline);

}  // namespace Processing::ZAV::Plugins::Lib

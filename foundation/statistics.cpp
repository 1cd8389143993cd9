/*
 * Three timing trackers fed by clock readings: profiler reports gap statistics per window through
 * report_message, interval_stats gathers gaps until update() asks for report(), and arrival_stats
 * measures arrivals against an expected spacing of n/d seconds. Each needs init or reset first.
 */
#include "foundation/statistics.h"

#include <cfloat>
#include <cmath>

#include "foundation/clock.h"
#include "foundation/report_message.h"

namespace Processing::ZAV::Plugins::Lib {

namespace {

float ticks_per_ms_single() {
    static const float t = static_cast<float>(clock_ticks_per_second()) / 1000.0f;
    return t;
}

}  // namespace

void profiler::init(const char* n, int32_t report_period_ms) {
    window_start = 0;
    last_tick = 0;
    shortest = INT64_MAX;
    longest = 0;
    report_interval = clock_ticks_per_second() * report_period_ms / 1000;
    count = 0;
    name = n != nullptr ? n : "";
}

void profiler::tick() { tick(clock_ns()); }

void profiler::tick(int64_t now) {
    // A tick past the window reports the finished window and starts a new one, counting itself as
    // the new window's first tick.
    if (now - window_start > report_interval) {
        if (count > 0) {
            const float t = ticks_per_ms_single();
            // The average gap is the window's length divided by its tick count, converted to
            // milliseconds.
            const float avg = static_cast<float>(now - window_start) / (static_cast<float>(count) * t);
            report_message("Profile", "%s N=%d Avg=%1.1fms Min=%1.1fms Max=%1.1fms", name.c_str(), count,
                           static_cast<double>(avg), static_cast<double>(static_cast<float>(shortest) / t),
                           static_cast<double>(static_cast<float>(longest) / t));
        }
        window_start = now;
        shortest = INT64_MAX;
        longest = 0;
        count = 1;
    } else {
        ++count;
    }
    // A last_tick of 0 means there was no earlier tick, so no gap is recorded. last_tick carries
    // over when a window changes, so the gap across a boundary counts in the new window.
    if (last_tick != 0) {
        const int64_t d = now - last_tick;
        if (d < shortest) shortest = d;
        if (d > longest) longest = d;
    }
    last_tick = now;
}

void interval_stats::reset(int32_t every) {
    ms_per_tick = 1000.0 / static_cast<double>(clock_ticks_per_second());
    report_every = every;
    last_time = 0;
    clear();
}

bool interval_stats::update() { return update(clock_ns()); }

bool interval_stats::update(int64_t now) {
    if (last_time != 0) {
        const double f = static_cast<double>(now - last_time) * ms_per_tick;
        if (f < minimum) minimum = f;
        if (f > maximum) maximum = f;
        sum += f;
        sum_of_squares = std::fma(f, f, sum_of_squares);
    }
    ++count;
    last_time = now;
    // Returns true once more than report_every updates are counted; the caller then calls
    // report(), which clears the sums.
    return count > report_every;
}

void interval_stats::report(double& mean, double& deviation, double& min, double& max) {
    const double inv = 1.0 / static_cast<double>(count);
    mean = inv * sum;
    // The deviation is the square root of sum of squares minus mean times sum, divided by count.
    // Gaps of 10 and 20 ms with count 2 give mean 15, then (500 - 450) / 2 = 25, so the deviation
    // is 5.
    deviation = std::sqrt((sum_of_squares - mean * sum) * inv);
    min = minimum;
    max = maximum;
    clear();
}

void interval_stats::clear() {
    sum_of_squares = 0.0;
    sum = 0.0;
    maximum = 0.0;
    minimum = DBL_MAX;
    count = 0;
}

void arrival_stats::reset(int32_t report_interval_ms) {
    ms_per_tick = 1000.0 / static_cast<double>(clock_ticks_per_second());
    // The +500 rounds the interval to the nearest tick.
    report_interval = (static_cast<int64_t>(report_interval_ms) * clock_ticks_per_second() + 500) / 1000;
    last_report = 0;
    expected = 0;
    deviation_sum = 0;
    max_late = 0;
    max_early = 0;
    count = 0;
    lowest_offset = 0;
    offset = 0;
}

bool arrival_stats::update(int32_t n, int32_t d) { return update(n, d, clock_ns()); }

bool arrival_stats::update(int32_t n, int32_t d, int64_t now) {
    if (d == 0) return false;  // no expected spacing: nothing to measure against
    // step is n/d seconds in ticks, rounded to the nearest tick: with 1000 ticks per second, n 1
    // and d 30, half is 15 and step is (1000 + 15) / 30 = 33.
    const int64_t half = static_cast<int64_t>(std::floor(static_cast<double>(d) / 2.0));
    const int64_t step = (clock_ticks_per_second() * n + half) / d;
    // The first arrival only sets the expectation and starts the report clock.
    if (expected == 0) {
        last_report = now;
        expected = now + step;
        ++count;
        return false;
    }
    // f is positive for an early arrival and negative for a late one. offset adds them up, so its
    // lowest value is the deepest lateness reached.
    const int64_t f = expected - now;
    if (f < 0) {
        deviation_sum += -f;
        if (-f > max_late) max_late = -f;
    } else if (f > 0) {
        deviation_sum += f;
        if (f > max_early) max_early = f;
    }
    offset += f;
    ++count;
    if (offset < lowest_offset) lowest_offset = offset;
    // Each expectation counts from the actual arrival, not from the previous expectation.
    expected = now + step;
    if (now - last_report > report_interval) {
        last_report = now;
        return true;
    }
    return false;
}

void arrival_stats::report(double& deepest_late, double& current_offset, double& mean_deviation) {
    deepest_late = static_cast<double>(-lowest_offset) * ms_per_tick;
    current_offset = static_cast<double>(offset) * ms_per_tick;
    mean_deviation = (static_cast<double>(deviation_sum) / static_cast<double>(count)) * ms_per_tick;
    clear();
}

void arrival_stats::report_detailed(double& deepest_late, double& current_offset, double& mean_deviation, double& late,
                                    double& early) {
    late = static_cast<double>(max_late) * ms_per_tick;
    early = static_cast<double>(max_early) * ms_per_tick;
    // The extremes are read before report(), because report() clears them.
    report(deepest_late, current_offset, mean_deviation);
}

void arrival_stats::clear() {
    deviation_sum = 0;
    max_late = 0;
    max_early = 0;
    count = 0;
    lowest_offset = 0;
    // A late (negative) running offset starts again at zero after each report, while an early lead
    // carries over.
    if (offset < 0) offset = 0;
}

}  // namespace Processing::ZAV::Plugins::Lib

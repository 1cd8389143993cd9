// Measuring records for repeated events: the spacing of calls (profiler, interval_stats) and the
// lateness of arrivals against their expected times (arrival_stats). Plain values, one user at a time.
// Every operation that reads the clock has a form taking the current clock_ns time, for tests.
#pragma once

#include <cstdint>
#include <string>

namespace Processing::ZAV::Plugins::Lib {

// Reports "%s N=%d Avg=%1.1fms Min=%1.1fms Max=%1.1fms" under "Profile" once per report period.
struct profiler {
    int64_t window_start = 0;
    int64_t last_tick = 0;
    int64_t shortest = INT64_MAX;
    int64_t longest = 0;
    int64_t report_interval = 0;
    int32_t count = 0;
    std::string name;

    void init(const char* name, int32_t report_period_ms);
    void tick();
    void tick(int64_t now);
};

struct interval_stats {
    double ms_per_tick = 0.0;
    int32_t report_every = 0;
    int64_t last_time = 0;
    double sum_of_squares = 0.0;
    double sum = 0.0;
    double minimum = 0.0;
    double maximum = 0.0;
    int32_t count = 0;

    void reset(int32_t report_every);
    // True when more than report_every calls are in the window.
    bool update();
    bool update(int64_t now);
    // Mean, standard deviation, minimum and maximum in ms; then clears the window.
    void report(double& mean, double& deviation, double& min, double& max);
    void clear();
};

struct arrival_stats {
    double ms_per_tick = 0.0;
    int64_t report_interval = 0;
    int64_t last_report = 0;
    int64_t expected = 0;
    int64_t deviation_sum = 0;
    int64_t max_late = 0;
    int64_t max_early = 0;
    int32_t count = 0;
    int64_t lowest_offset = 0;
    int64_t offset = 0;  // running sum of signed deviations, positive when arrivals are early

    void reset(int32_t report_interval_ms);
    // One arrival; the expected spacing is n/d seconds (d must not be 0). True when a report is due.
    bool update(int32_t n, int32_t d);
    bool update(int32_t n, int32_t d, int64_t now);
    // Deepest accumulated lateness, current offset and mean absolute deviation in ms; then clears.
    void report(double& deepest_late, double& current_offset, double& mean_deviation);
    void report_detailed(double& deepest_late, double& current_offset, double& mean_deviation, double& late,
                         double& early);
    void clear();
};

}  // namespace Processing::ZAV::Plugins::Lib

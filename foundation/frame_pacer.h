// Paces a caller to a frame rate or an audio rate. The next deadline follows from the previous
// deadline, not from when a sleep ended, so millisecond sleeps do not drift; a caller that falls
// behind is re-anchored to the present rather than allowed a burst of catch-up frames.
#pragma once

#include <cstdint>

namespace Processing::ZAV::Plugins::Lib {

// What a pacer reads and how it sleeps; tests substitute a fake clock.
class pacer_clock {
public:
    virtual ~pacer_clock() = default;
    virtual int64_t now() = 0;              // a clock_ns value
    virtual void sleep_ms(int64_t ms) = 0;  // ms > 0
};

// clock_ns and nanosleep.
pacer_clock& system_pacer_clock();

// A plain value; its owner serialises the calls.
struct frame_pacer {
    int32_t period = 1000000000;  // ticks of one full unit of the schedule (one second at adjustment 0)
    int64_t next_deadline = 0;    // clock_ns time the next frame is due; 0 = not started
    double adjustment = 0.0;      // milliseconds taken off each second of the period

    // Unstarted, with the given adjustment.
    void reset(double adjustment_ms);
    double set_adjustment(double adjustment_ms);
    double get_adjustment() const { return adjustment; }
    // The next wait or advance starts the schedule from the current time.
    void restart() { next_deadline = 0; }

    // Ticks of one step of n units out of d per period (d = 0 counts as 1; one step is at most a period).
    int64_t step(uint32_t n, uint32_t d) const;

    // Sleeps until the frame is due and advances the schedule. True when the caller was early, false
    // when late (the schedule then restarts from now). With a tag, reports "Sleep %d" or "Reset %d".
    bool wait(uint32_t n, uint32_t d, const char* tag, pacer_clock& clock = system_pacer_clock());
    // Advances without sleeping; returns the clock_ns time at which this frame is due.
    int64_t advance(uint32_t n, uint32_t d, pacer_clock& clock = system_pacer_clock());
    // Advances without sleeping; returns the ticks the caller should wait (0 when late).
    int64_t advance_and_get_wait(uint32_t n, uint32_t d, pacer_clock& clock = system_pacer_clock());
    // Time left until the next deadline in units of period / scale, rounded to nearest; 0 once passed.
    int32_t time_to_next(int32_t scale, pacer_clock& clock = system_pacer_clock()) const;
};

}  // namespace Processing::ZAV::Plugins::Lib

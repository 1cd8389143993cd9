// The one reading of an exported 32-bit time-out in milliseconds. Every waiting ZAVlib_ call (find,
// receive and send) turns its argument into a wait_limit here and waits through it, so 0 never waits,
// 0xFFFFFFFF never times out, and every other value becomes one deadline on the monotonic clock
// (clock_ns), taken once when the call starts.
//
// Why one place: a deadline of "now + 0xFFFFFFFF ms scaled up" overflows a signed 64-bit nanosecond
// count and reads as already passed, so "wait for ever" would return at once; and a time-out squeezed
// through a signed 32-bit int turns large values negative. Nothing here narrows below 64 bits.
//
// Condition waits go through wait(): std::condition_variable with a std::chrono::steady_clock
// deadline waits on CLOCK_MONOTONIC in libstdc++ (pthread_cond_clockwait), the same clock as
// clock_ns, so a wall-clock step neither shortens nor stretches a wait.
//
// Limits: header only; a wait_limit is a plain value read by the thread that made it.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

#include "foundation/clock.h"

namespace zav::api {

// The exported value that means "no limit".
inline constexpr uint32_t timeout_no_limit = 0xFFFFFFFFu;

class wait_limit {
public:
    enum class kind : uint8_t {
        no_wait,   // time-out 0: look once, never block
        no_limit,  // time-out 0xFFFFFFFF: block until the event
        until,     // any other value: block until deadline_ns() at the latest
    };

    // Reads the monotonic clock once (not for 0 or 0xFFFFFFFF).
    static wait_limit from_ms(uint32_t timeout_ms) noexcept {
        if (timeout_ms == 0) return wait_limit(kind::no_wait, 0);
        if (timeout_ms == timeout_no_limit) return wait_limit(kind::no_limit, 0);
        return at(Processing::ZAV::Plugins::Lib::clock_ns(), timeout_ms);
    }

    // The same with "now" given (for cores that take their clock as an argument, and for tests).
    static wait_limit from_ms(uint32_t timeout_ms, int64_t now_ns) noexcept {
        if (timeout_ms == 0) return wait_limit(kind::no_wait, 0);
        if (timeout_ms == timeout_no_limit) return wait_limit(kind::no_limit, 0);
        return at(now_ns, timeout_ms);
    }

    kind what() const noexcept { return kind_; }
    bool is_no_wait() const noexcept { return kind_ == kind::no_wait; }
    bool is_no_limit() const noexcept { return kind_ == kind::no_limit; }
    bool has_deadline() const noexcept { return kind_ == kind::until; }

    // The clock_ns deadline: INT64_MAX for no limit, 0 (long passed) for no wait.
    int64_t deadline_ns() const noexcept { return deadline_; }

    // Whether the time is up at now_ns: always for no wait, never for no limit.
    bool passed(int64_t now_ns) const noexcept {
        switch (kind_) {
            case kind::no_wait: return true;
            case kind::no_limit: return false;
            case kind::until: break;
        }
        return now_ns >= deadline_;
    }
    bool passed() const noexcept { return kind_ == kind::until ? passed(now()) : kind_ == kind::no_wait; }

    // Time left in nanoseconds: 0 for no wait or once passed, INT64_MAX for no limit.
    int64_t left_ns(int64_t now_ns) const noexcept {
        switch (kind_) {
            case kind::no_wait: return 0;
            case kind::no_limit: return std::numeric_limits<int64_t>::max();
            case kind::until: break;
        }
        return now_ns >= deadline_ ? 0 : deadline_ - now_ns;
    }
    int64_t left_ns() const noexcept { return kind_ == kind::until ? left_ns(now()) : left_ns(0); }

    // Time left in whole milliseconds, rounded up so that a positive remainder never reads as 0:
    // 0 for no wait or once passed, INT64_MAX for no limit (the value wait_for_change and other
    // millisecond-taking waits below the API accept as "no limit").
    int64_t left_ms(int64_t now_ns) const noexcept {
        if (kind_ == kind::no_limit) return std::numeric_limits<int64_t>::max();
        const int64_t ns = left_ns(now_ns);
        return ns / 1000000 + (ns % 1000000 != 0 ? 1 : 0);
    }
    int64_t left_ms() const noexcept { return kind_ == kind::until ? left_ms(now()) : left_ms(0); }

    // Waits on cv (with lock held by the caller) until pred() holds or the limit is reached, on the
    // monotonic clock. Returns pred() as last evaluated: no wait only tests it; no limit returns true.
    template <class CondVar, class Lock, class Pred>
    bool wait(CondVar& cv, Lock& lock, Pred pred) const {
        switch (kind_) {
            case kind::no_wait: return static_cast<bool>(pred());
            case kind::no_limit: cv.wait(lock, pred); return true;
            case kind::until: break;
        }
        return cv.wait_until(lock, steady_deadline(), pred);
    }

    // The deadline as a steady_clock time point (same epoch and clock as clock_ns on Linux).
    std::chrono::steady_clock::time_point steady_deadline() const noexcept {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline_));
    }

private:
    wait_limit(kind k, int64_t deadline) noexcept : kind_(k), deadline_(deadline) {
        if (k == kind::no_limit) deadline_ = std::numeric_limits<int64_t>::max();
    }
    static wait_limit at(int64_t now_ns, uint32_t timeout_ms) noexcept {
        // At most 4,294,967,294 ms = about 4.3e15 ns: no overflow for any monotonic "now" below
        // about 290 years of uptime, and saturated above that all the same.
        const int64_t span = static_cast<int64_t>(timeout_ms) * 1000000;
        const int64_t deadline =
            now_ns > std::numeric_limits<int64_t>::max() - span ? std::numeric_limits<int64_t>::max() : now_ns + span;
        return wait_limit(kind::until, deadline);
    }
    static int64_t now() noexcept { return Processing::ZAV::Plugins::Lib::clock_ns(); }

    kind kind_;
    int64_t deadline_;
};

static_assert(std::chrono::steady_clock::is_steady);

}  // namespace zav::api

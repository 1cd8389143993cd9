// A counting latch: work counts up when it starts and down when it ends; wait() blocks until the count
// reaches zero, optionally with a time-out measured on the monotonic clock (a wall-clock step neither
// stretches nor cuts a wait).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Processing::ZAV::Plugins::Lib {

class latch {
public:
    explicit latch(int32_t initial_count = 0) : count_(initial_count) {}
    latch(const latch&) = delete;
    latch& operator=(const latch&) = delete;

    void count_up();
    // Wakes every waiter when the count reaches zero. Counting below zero is a pairing error of the
    // caller: the latch then never reaches zero again.
    void count_down();
    // 0: waits without limit, returns true. Otherwise waits up to `milliseconds` (a negative value
    // returns at once) and returns whether the count is zero.
    bool wait(int32_t milliseconds);
    int32_t count() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable condition_;
    int32_t count_;
};

// Counts the latch down when it goes out of scope; counts nothing up itself.
class latch_guard {
public:
    explicit latch_guard(latch& l) : latch_(&l) {}
    ~latch_guard() { latch_->count_down(); }
    latch_guard(const latch_guard&) = delete;
    latch_guard& operator=(const latch_guard&) = delete;

private:
    latch* latch_;
};

}  // namespace Processing::ZAV::Plugins::Lib

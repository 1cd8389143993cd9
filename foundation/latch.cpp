/*
 * Every change and read of the count happens under one mutex, and waits re-check the count through
 * a predicate, so spurious wake-ups are absorbed.
 */
#include "foundation/latch.h"

#include <chrono>

namespace Processing::ZAV::Plugins::Lib {

void latch::count_up() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
}

void latch::count_down() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--count_ == 0) condition_.notify_all();
}

bool latch::wait(int32_t milliseconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (milliseconds == 0) {
        condition_.wait(lock, [this] { return count_ == 0; });
        return true;
    }
    // A negative value gives a deadline already past: the predicate is checked once and its result
    // returned.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    return condition_.wait_until(lock, deadline, [this] { return count_ == 0; });
}

int32_t latch::count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

}  // namespace Processing::ZAV::Plugins::Lib

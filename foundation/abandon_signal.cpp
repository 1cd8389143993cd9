/*
 * raise() sets the flag before locking, so a wait registered later still sees raised();
 * scoped_wake installs and clears the wake under the same lock.
 */
#include "foundation/abandon_signal.h"

#include <utility>

namespace Processing::ZAV::Plugins::Lib {

void abandon_signal::raise() {
    raised_.store(true, std::memory_order_release);
    std::lock_guard<std::mutex> lock(mutex_);
    if (wake_) wake_();
}

abandon_signal::scoped_wake::scoped_wake(abandon_signal* signal, std::function<void()> wake) : signal_(signal) {
    if (signal_ == nullptr) return;
    std::lock_guard<std::mutex> lock(signal_->mutex_);
    signal_->wake_ = std::move(wake);
}

abandon_signal::scoped_wake::~scoped_wake() {
    if (signal_ == nullptr) return;
    // Declared before the lock, so the old wake is destroyed only after the lock is released.
    std::function<void()> dropped;
    std::lock_guard<std::mutex> lock(signal_->mutex_);
    dropped.swap(signal_->wake_);
}

}  // namespace Processing::ZAV::Plugins::Lib

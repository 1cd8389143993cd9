// A signal that gives up a blocking call from another thread. A call that may wait long for a peer (a
// QUIC handshake that gets no answer) registers how to wake its wait for as long as it waits, and checks
// raised() in its wait's condition; raise() sets the signal for good and wakes the registered wait.
// Any thread. One wait registered at a time: a second registration replaces the first.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

namespace Processing::ZAV::Plugins::Lib {

class abandon_signal {
public:
    abandon_signal() = default;
    abandon_signal(const abandon_signal&) = delete;
    abandon_signal& operator=(const abandon_signal&) = delete;

    // Sets the signal and runs the registered wake (under the signal's own lock: the wake takes only
    // the lock of the wait it wakes).
    void raise();
    bool raised() const { return raised_.load(std::memory_order_acquire); }

    // Registers wake on a signal (null: none) for its own lifetime. The waiter checks raised() under its
    // wait's lock, and wake takes that lock before notifying, so a raise between the check and the wait
    // is not lost.
    class scoped_wake {
    public:
        scoped_wake(abandon_signal* signal, std::function<void()> wake);
        ~scoped_wake();
        scoped_wake(const scoped_wake&) = delete;
        scoped_wake& operator=(const scoped_wake&) = delete;

    private:
        abandon_signal* signal_;
    };

private:
    std::atomic<bool> raised_{false};
    std::mutex mutex_;
    std::function<void()> wake_;
};

}  // namespace Processing::ZAV::Plugins::Lib

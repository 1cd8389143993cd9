// The callback lock of a connection, stream or listener: a recursive mutex that knows its owning
// thread and how deep that thread holds it, so that an operation can tell whether it runs inside one
// of the object's own callbacks.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

namespace orv_quic::details {

class callback_lock {
public:
    // Takes one level; returns the depth now held.
    // The owner is only ever compared with the reading thread's own id, which that thread itself wrote
    // (or cleared) last when it matters, so no ordering beyond the mutex is needed.
    int lock() {
        mutex_.lock();
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        return ++depth_;
    }
    void unlock() {
        if (--depth_ == 0) owner_.store(std::thread::id(), std::memory_order_relaxed);
        mutex_.unlock();
    }
    bool held_by_me() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

private:
    std::recursive_mutex mutex_;
    std::atomic<std::thread::id> owner_{};
    int depth_ = 0;
};

// One level for a scope.
class callback_guard {
public:
    explicit callback_guard(callback_lock& lock) : lock_(lock), depth_(lock.lock()) {}
    ~callback_guard() {
        if (held_) lock_.unlock();
    }
    callback_guard(const callback_guard&) = delete;
    callback_guard& operator=(const callback_guard&) = delete;

    int depth() const { return depth_; }
    void release() {
        if (held_) lock_.unlock();
        held_ = false;
    }
    void reacquire() {
        if (!held_) lock_.lock();
        held_ = true;
    }

private:
    callback_lock& lock_;
    int depth_;
    bool held_ = true;
};

}  // namespace orv_quic::details

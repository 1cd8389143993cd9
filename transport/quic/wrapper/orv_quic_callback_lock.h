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
    int lock() {
        mutex_.lock();
        owner_.store(std::this_thread::get_id());
        return ++depth_;
    }
    void unlock() {
        if (--depth_ == 0) owner_.store(std::thread::id());
        mutex_.unlock();
    }
    bool held_by_me() const { return owner_.load() == std::this_thread::get_id(); }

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

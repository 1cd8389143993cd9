#include "recv/connection_endings.h"

#include <pthread.h>

#include <algorithm>
#include <new>
#include <system_error>
#include <thread>

#include "foundation/library_context.h"
#include "foundation/thread_utils.h"
#include "recv/connection.h"

namespace zav::reference::recv {

connection_endings& connection_endings::instance() {
    // Never destroyed: the library context can end during the process's exit (ZAVlib_initialize's holder
    // is a static), after function statics are gone, and it finishes these then.
    static connection_endings& endings = []() -> connection_endings& {
        auto* made = new connection_endings;
        zavlib_init::context::at_end([] { instance().finish(); });
        // The lock is held across a fork, so the child finds the set whole, and then gives up what it
        // inherited: its parent's connections, with no thread to serve them there.
        pthread_atfork([] { instance().mutex_.lock(); }, [] { instance().mutex_.unlock(); },
                       [] {
                           instance().forget_after_fork();
                           instance().mutex_.unlock();
                       });
        return *made;
    }();
    return endings;
}

connection_endings::~connection_endings() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !running_; });
}

void connection_endings::adopt(std::unique_ptr<connection> ending, std::chrono::steady_clock::time_point until) {
    if (ending == nullptr) return;
    // Before it is listed: once listed, the thread may close and destroy it at any moment.
    ending->end_writing([this] {
        std::lock_guard lock(mutex_);
        changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    entries_.push_back({std::move(ending), until, next_++});
    if (running_) {
        changed_.notify_all();
        return;
    }
    try {
        std::thread([this] { run(); }).detach();
        running_ = true;
    } catch (const std::system_error&) {
        // No thread to wait on it: closed now, as an ending would be at its deadline.
        std::unique_ptr<connection> now = std::move(entries_.back().ending);
        entries_.pop_back();
        lock.unlock();
        now->close();
    }
}

uint64_t connection_endings::oldest_pending() const {
    uint64_t oldest = next_;
    for (const entry& e : entries_) oldest = std::min(oldest, e.number);
    for (uint64_t number : closing_) oldest = std::min(oldest, number);
    return oldest;
}

void connection_endings::finish() {
    std::unique_lock lock(mutex_);
    // Later endings belong to whoever adopted them (a library started again meanwhile): not waited for.
    const uint64_t mark = next_;
    ++finishing_;
    changed_.wait(lock, [&] { return oldest_pending() >= mark; });
    --finishing_;
}

size_t connection_endings::pending() {
    std::lock_guard lock(mutex_);
    return entries_.size() + closing_.size();
}

size_t connection_endings::finishing() {
    std::lock_guard lock(mutex_);
    return finishing_;
}

void connection_endings::forget_after_fork() {
    // Left as they are, never destroyed: their reading threads were not copied into this process.
    for (entry& e : entries_) e.ending.release()->abandon_after_fork();
    entries_.clear();
    closing_.clear();
    running_ = false;
    finishing_ = 0;
    // Its waiters were the parent's threads, which this process does not have: made anew.
    new (&changed_) std::condition_variable;
}

void connection_endings::run() {
    Processing::ZAV::Plugins::Lib::set_thread_name("zavr:ending");
    std::unique_lock lock(mutex_);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        std::vector<entry> done;
        auto next = std::chrono::steady_clock::time_point::max();
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->ending->reading_ended() || now >= it->until) {
                closing_.push_back(it->number);
                done.push_back(std::move(*it));
                it = entries_.erase(it);
            } else {
                next = std::min(next, it->until);
                ++it;
            }
        }
        if (!done.empty()) {
            std::vector<uint64_t> closed;
            for (const entry& e : done) closed.push_back(e.number);
            lock.unlock();
            // Closing joins the reading thread, which may be calling back into this object.
            for (entry& e : done) e.ending->close();
            done.clear();
            lock.lock();
            for (uint64_t number : closed) closing_.erase(std::find(closing_.begin(), closing_.end(), number));
            changed_.notify_all();
            continue;
        }
        if (entries_.empty()) {
            // Detached, and nothing of this object is touched once the lock is released: the thread ends
            // with no one to join it, so an idle set holds no thread.
            running_ = false;
            changed_.notify_all();
            return;
        }
        changed_.wait_until(lock, next);
    }
}

}  // namespace zav::reference::recv

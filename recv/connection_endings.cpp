#include "recv/connection_endings.h"

#include <algorithm>
#include <system_error>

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
        return *made;
    }();
    return endings;
}

connection_endings::~connection_endings() { finish(); }

void connection_endings::adopt(std::unique_ptr<connection> ending, std::chrono::steady_clock::time_point until) {
    if (ending == nullptr) return;
    // Before it is listed: once listed, the thread may close and destroy it at any moment.
    ending->end_writing([this] {
        std::lock_guard lock(mutex_);
        changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    entries_.push_back({std::move(ending), until});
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

void connection_endings::finish() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !running_; });
}

size_t connection_endings::pending() {
    std::lock_guard lock(mutex_);
    return entries_.size() + closing_;
}

void connection_endings::run() {
    Processing::ZAV::Plugins::Lib::set_thread_name("zavr:ending");
    std::unique_lock lock(mutex_);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        std::vector<std::unique_ptr<connection>> done;
        auto next = std::chrono::steady_clock::time_point::max();
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->ending->reading_ended() || now >= it->until) {
                done.push_back(std::move(it->ending));
                it = entries_.erase(it);
            } else {
                next = std::min(next, it->until);
                ++it;
            }
        }
        if (!done.empty()) {
            closing_ += done.size();
            lock.unlock();
            // Closing joins the reading thread, which may be calling back into this object.
            for (auto& c : done) c->close();
            const size_t closed = done.size();
            done.clear();
            lock.lock();
            closing_ -= closed;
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

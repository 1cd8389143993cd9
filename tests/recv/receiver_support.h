// Pieces the receiver and receiver-handle tests share: a finder double, shared settings on the codec
// doubles, and a recorder of reconnection passes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <strings.h>

#include "recv/receive_settings.h"
#include "tests/recv/fake_sender.h"
#include "tests/recv/recv_test_support.h"

namespace zav::testing {

// Lists what the test puts in; wait_for_change wakes on every change and, once stopped, on wake_waiters.
class finder_double : public rcv::source_finder {
public:
    // Inserts or replaces the entry keyed by the exact name. The notify comes after the lock is
    // released, so woken waiters can take the mutex at once.
    void set(const std::string& name, const std::string& url) {
        {
            std::lock_guard lock(mutex_);
            finder_source s;
            s.name = name;
            s.url = url;
            sources_[name] = s;
            changed_ = true;
        }
        condition_.notify_all();
    }
    void remove(const std::string& name) {
        {
            std::lock_guard lock(mutex_);
            sources_.erase(name);
            changed_ = true;
        }
        condition_.notify_all();
    }
    // Every lookup is counted, hit or miss. strcasecmp matches "src (A)" to "SRC (a)". The map key
    // is case-sensitive, so two casings set separately both stay, and the first in map order wins.
    bool find_source(const std::string& name, finder_source& out) override {
        std::lock_guard lock(mutex_);
        ++lookups_;
        for (const auto& [n, s] : sources_)
            if (strcasecmp(n.c_str(), name.c_str()) == 0) {
                out = s;
                return true;
            }
        return false;
    }
    // Copies are returned in map order, that is, sorted by exact name.
    std::vector<finder_source> get_current_sources() override {
        std::lock_guard lock(mutex_);
        std::vector<finder_source> list;
        for (const auto& [n, s] : sources_) list.push_back(s);
        return list;
    }
    // Returns false on stop or on a time-out with no change. A reported change clears the flag, so
    // each change is reported to one wait only. A stop that comes with a pending change leaves the
    // flag set.
    bool wait_for_change(int64_t timeout_ms, const std::atomic<bool>& stop) override {
        std::unique_lock lock(mutex_);
        ++waits_;
        condition_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return changed_ || stop.load(); });
        if (stop.load()) return false;
        const bool changed = changed_;
        changed_ = false;
        return changed;
    }
    void wake_waiters() override {
        { std::lock_guard lock(mutex_); }
        condition_.notify_all();
    }
    int lookups() {
        std::lock_guard lock(mutex_);
        return lookups_;
    }
    // The waits for a change begun so far.
    int waits() {
        std::lock_guard lock(mutex_);
        return waits_;
    }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    std::map<std::string, finder_source> sources_;
    bool changed_ = false;
    int lookups_ = 0;
    int waits_ = 0;
};

// Start times of reconnection passes.
class pass_recorder {
public:
    void stamp(std::chrono::steady_clock::time_point at) {
        {
            std::lock_guard lock(mutex_);
            passes_.push_back(at);
        }
        condition_.notify_all();
    }
    // Returns true once at least n passes are stamped. The margin is passed through scaled.
    bool wait(size_t n, std::chrono::milliseconds margin = std::chrono::milliseconds(10000)) {
        std::unique_lock lock(mutex_);
        return condition_.wait_for(lock, scaled(margin), [&] { return passes_.size() >= n; });
    }
    std::vector<std::chrono::steady_clock::time_point> passes() {
        std::lock_guard lock(mutex_);
        return passes_;
    }
    // The smallest gap between the starts of passes first..last.
    std::chrono::milliseconds min_gap(size_t count) {
        const auto p = passes();
        auto smallest = std::chrono::milliseconds::max();
        for (size_t i = 1; i < p.size() && i < count; ++i)
            smallest = std::min(smallest, std::chrono::duration_cast<std::chrono::milliseconds>(p[i] - p[i - 1]));
        return smallest;
    }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    std::vector<std::chrono::steady_clock::time_point> passes_;
};

// Each call builds new settings. A null json gives the default configuration, and a null finder is
// allowed. Receivers borrow the settings by reference, so the settings must outlive them.
inline std::unique_ptr<rcv::shared_receive_settings> make_shared_settings(
    const char* json = nullptr, std::unique_ptr<rcv::source_finder> finder = nullptr) {
    auto s = std::make_unique<rcv::shared_receive_settings>();
    s->configuration = std::make_unique<Processing::ZAV::Config::config>(json, true);
    s->logger = Processing::ZAV::Config::logger::get("recv-test");
    s->finder = std::move(finder);
    s->codecs = double_services();
    return s;
}

inline std::string loopback_url(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// The received texts of one connection, in order.
inline std::vector<std::string> texts_of(const std::vector<fake_sender::message>& all, int connection) {
    // Keeps the texts of one connection number in the order they arrived.
    std::vector<std::string> out;
    for (const auto& m : all)
        if (m.connection == connection) out.push_back(m.text());
    return out;
}

}  // namespace zav::testing

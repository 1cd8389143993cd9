// A packet sink for transport benchmarks: takes every byte, counts whole messages, allocates nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "transport/packet_sink.h"

namespace zav_bench {

class counting_sink : public ZAV_multicast::buffer_destination_t {
public:
    bool begin_message(uint64_t size) override {
        left_ = size;
        return true;
    }
    uint64_t write(const uint8_t*, uint64_t count) override {
        const uint64_t n = count < left_ ? count : left_;
        left_ -= n;
        return n;
    }
    void commit() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++messages_;
        }
        changed_.notify_all();
    }
    void wait_for(uint64_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return messages_ >= n; });
    }
    // False when fewer than n messages were complete by the deadline.
    bool wait_for(uint64_t n, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return messages_ >= n; });
    }
    uint64_t messages() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }

private:
    uint64_t left_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t messages_ = 0;
};

}  // namespace zav_bench

// What the transport benchmarks share: packet sinks that take every byte and count whole messages
// without allocating, the per-message counters a stream benchmark reports, and the one time limit of
// every wait (a benchmark that waits longer skips with what it saw instead of hanging).
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "transport/packet_sink.h"

namespace zav_bench {

// No wait of a transport benchmark lasts longer: seconds for what takes milliseconds when it works.
inline constexpr std::chrono::seconds wait_limit{20};

// Whole messages so far, and waits for a number of them.
class message_counter {
public:
    void add() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++messages_;
        changed_.notify_all();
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
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t messages_ = 0;
};

// The TCP and UDP receivers' sink.
class counting_sink : public ZAV_multicast::buffer_destination_t, public message_counter {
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
    void commit() override { add(); }

private:
    uint64_t left_ = 0;
};

// Waits up to wait_limit for n whole messages; otherwise skips the benchmark with `what`, how many came
// and `detail` (the sender's or receiver's view), and returns false.
template <class Detail>
bool wait_or_skip(benchmark::State& state, message_counter& counter, uint64_t n, const char* what, Detail detail) {
    if (counter.wait_for(n, wait_limit)) return true;
    const std::string text = std::string(what) + ": " + std::to_string(counter.messages()) + " of " +
                             std::to_string(n) + " messages after " + std::to_string(wait_limit.count()) + " s; " +
                             detail();
    state.SkipWithError(text.c_str());
    return false;
}

inline double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Rates in bytes of message_bytes each iteration, CPU seconds of the whole process per GB, and heap
// allocations per message.
inline void set_stream_counters(benchmark::State& state, uint64_t message_bytes, double cpu, uint64_t allocations,
                                uint64_t messages) {
    const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(message_bytes);
    state.SetItemsProcessed(static_cast<int64_t>(bytes));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["cpu_s_per_gb"] = cpu / (bytes / 1e9);
    state.counters["allocs_per_msg"] =
        messages == 0 ? 0.0 : static_cast<double>(allocations) / static_cast<double>(messages);
}

}  // namespace zav_bench

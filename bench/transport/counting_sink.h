// What the transport benchmarks share: packet sinks that take every byte and count whole messages
// without allocating, the per-message counters a stream benchmark reports, and the one time limit of
// every wait (a benchmark that waits longer skips with what it saw instead of hanging).
#pragma once

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <linux/perf_event.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "../foundation/allocation_counter.h"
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

// System calls and context switches of every thread the process has when counting starts (a thread
// started later is not seen: steady-state streams start none). Counts through perf events per thread;
// where the kernel refuses them the counts stay negative and the counters are left out.
class kernel_counter {
public:
    kernel_counter() {
        const long syscall_tracepoint = tracepoint_id("raw_syscalls/sys_enter");
        DIR* tasks = opendir("/proc/self/task");
        if (tasks == nullptr) return;
        while (const dirent* e = readdir(tasks)) {
            const int tid = std::atoi(e->d_name);
            if (tid <= 0) continue;
            if (syscall_tracepoint >= 0) open_event(syscalls_, PERF_TYPE_TRACEPOINT, syscall_tracepoint, tid);
            open_event(switches_, PERF_TYPE_SOFTWARE, PERF_COUNT_SW_CONTEXT_SWITCHES, tid);
        }
        closedir(tasks);
    }
    ~kernel_counter() {
        for (int fd : syscalls_) close(fd);
        for (int fd : switches_) close(fd);
    }
    kernel_counter(const kernel_counter&) = delete;
    kernel_counter& operator=(const kernel_counter&) = delete;

    double syscalls() const { return sum(syscalls_); }
    double context_switches() const { return sum(switches_); }

private:
    static long tracepoint_id(const char* name) {
        for (const char* root : {"/sys/kernel/tracing/events/", "/sys/kernel/debug/tracing/events/"}) {
            FILE* f = std::fopen((std::string(root) + name + "/id").c_str(), "r");
            if (f == nullptr) continue;
            long id = -1;
            if (std::fscanf(f, "%ld", &id) != 1) id = -1;
            std::fclose(f);
            return id;
        }
        return -1;
    }
    static void open_event(std::vector<int>& fds, uint32_t type, uint64_t config, int tid) {
        perf_event_attr a{};
        a.size = sizeof a;
        a.type = type;
        a.config = config;
        a.exclude_hv = 1;
        const int fd = static_cast<int>(syscall(SYS_perf_event_open, &a, tid, -1, -1, 0));
        if (fd >= 0) fds.push_back(fd);
    }
    static double sum(const std::vector<int>& fds) {
        if (fds.empty()) return -1;
        uint64_t total = 0;
        for (int fd : fds) {
            uint64_t v = 0;
            if (read(fd, &v, sizeof v) == static_cast<ssize_t>(sizeof v)) total += v;
        }
        return static_cast<double>(total);
    }
    std::vector<int> syscalls_;
    std::vector<int> switches_;
};

// Everything a stream benchmark reports per message, measured from construction (after the warm-up)
// to finish(): the rate, process CPU per GB, heap allocations, system calls and context switches.
class stream_measure {
public:
    stream_measure() : allocations_(allocations()), cpu_(process_cpu_seconds()) {}
    void finish(benchmark::State& state, uint64_t message_bytes, uint64_t messages) {
        const double cpu = process_cpu_seconds() - cpu_;
        set_stream_counters(state, message_bytes, cpu, allocations() - allocations_, messages);
        if (messages == 0) return;
        const double m = static_cast<double>(messages);
        if (kernel_.syscalls() >= 0) state.counters["syscalls_per_msg"] = kernel_.syscalls() / m;
        if (kernel_.context_switches() >= 0) state.counters["ctx_sw_per_msg"] = kernel_.context_switches() / m;
    }

private:
    kernel_counter kernel_;
    uint64_t allocations_;
    double cpu_;
};

}  // namespace zav_bench

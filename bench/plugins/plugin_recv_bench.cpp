// The plug-in receiver against the plainest hand-over, in the same run, the plug-in delivering on one
// thread and the application capturing on another (at most 4 frames in flight, so nothing is dropped):
// - plugin_recv_uyvy_1080p: a 1920x1080 UYVY buffer asked for, filled, delivered, captured and freed,
//   against the same buffers handed between two threads through a mutex, a condition and a deque.
//   Items are frames; counter: heap allocations per frame (expect 0).
// - plugin_recv_metadata: a 200-byte text from delivery to capture, against the same text in a
//   malloc'd block through the mutex queue.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../foundation/allocation_counter.h"
#include "recv/fourcc.h"
#include "recv/receiver_plugin.h"

namespace {

namespace rcv = zav::reference::recv;

// Cap on frames delivered but not yet captured. The producer yields while the cap is reached, so
// at most 4 frames wait for capture. The warm-up in plugin_recv_uyvy_1080p_zav delivers exactly
// this many.
constexpr int in_flight_limit = 4;

// Minimal receive interface for the receiver_plugin. create_instance returns the one embedded
// instance and destroy_instance does nothing, so no plug-in library is involved.
class stub_receive : public ZAV_plugin_interface_v2::recv_interface {
public:
    class instance : public recv_instance {
    public:
        // Metadata sent back to the plug-in is discarded.
        void send_metadata(const char*, int64_t) override {}
    };
    bool create_instance(void** out, const ZAV_plugin_recv_create_t*) override {
        *out = static_cast<recv_instance*>(&inst);
        return true;
    }
    void destroy_instance(void*) override {}
    instance inst;
};

// The plug-in side: delivers until stopped, keeping at most in_flight_limit frames not yet captured.
template <class Deliver>
class producer {
public:
    // thread_ is started in the initialiser list. deliver_, stop_ and in_flight_ are declared
    // before it, so they are constructed before run() can read them; reordering the members would
    // break this.
    explicit producer(Deliver deliver) : deliver_(deliver), thread_([this] { run(); }) {}
    // The loop checks stop_ only between deliveries, so a delivery in progress finishes before
    // join returns.
    ~producer() {
        stop_ = true;
        thread_.join();
    }
    // The consumer calls this after each capture to free one slot.
    void captured() { in_flight_.fetch_sub(1); }

private:
    void run() {
        while (!stop_) {
            // The load and the fetch_add below are separate steps. Only this thread increments
            // in_flight_, though, and the consumer only lowers it, so the count never passes the
            // limit.
            if (in_flight_.load() >= in_flight_limit) {
                std::this_thread::yield();
                continue;
            }
            // Counted before delivering, so the consumer can never decrement a frame the count
            // does not yet include.
            in_flight_.fetch_add(1);
            deliver_();
        }
    }
    Deliver deliver_;
    std::atomic<bool> stop_{false};
    std::atomic<int> in_flight_{0};
    std::thread thread_;
};

void plugin_recv_uyvy_1080p_zav(benchmark::State& state) {
    rcv::shared_receive_settings shared;
    stub_receive stub;
    rcv::capture_settings capture;
    capture.video_format = 0;
    rcv::receiver_plugin r("B", "plug://b", capture, nullptr, shared, rcv::all_streams_enabled, &stub);
    plugin_video_format f{};
    f.fourcc = rcv::fourcc_UYVY;
    f.width = 1920;
    f.height = 1080;
    f.stream_kind = 1;
    // Asks the receiver for a buffer, fills stride*1080 bytes with 0x80 (the fill is part of the
    // cost), and hands it back through video_frame. If no buffer is returned, the fill is skipped
    // but video_frame is still called.
    auto deliver = [&] {
        int32_t fourcc = 0, stride = 0;
        uint8_t* data = nullptr;
        ZAVlib_video_frame_v2_t* frame = r.allocate_video(&f, &fourcc, &stride, &data);
        if (data != nullptr) std::memset(data, 0x80, static_cast<size_t>(stride) * 1080);
        r.video_frame(frame, false, &f);
    };
    // Warm the pools before counting.
    for (int i = 0; i < in_flight_limit; ++i) deliver();
    for (int i = 0; i < in_flight_limit; ++i) {
        ZAVlib_video_frame_v2_t v{};
        // Only a return of 1 is treated as a captured video frame and freed.
        if (r.capture_v3(&v, nullptr, nullptr, 1000) == 1) r.free_video_v2(&v, false);
    }
    producer<decltype(deliver)> plugin(deliver);
    // The baseline is read after the producer thread has started, so the thread's own setup is not
    // in the count.
    const uint64_t before = zav_bench::allocations();
    for (auto _ : state) {
        ZAVlib_video_frame_v2_t v{};
        // On any other return, such as after the 1000 wait argument runs out, the iteration still
        // counts. captured() is not called then, so no slot is released.
        if (r.capture_v3(&v, nullptr, nullptr, 1000) == 1) {
            benchmark::DoNotOptimize(v.data[0]);
            r.free_video_v2(&v, false);
            plugin.captured();
        }
    }
    // The counter's rise over the timed loop, divided by iterations. 0 means every frame reused an
    // existing buffer.
    state.counters["allocs_per_frame"] =
        static_cast<double>(zav_bench::allocations() - before) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
}
// Real time, because delivery runs on another thread and waiting for it would not appear in this
// thread's CPU time.
BENCHMARK(plugin_recv_uyvy_1080p_zav)->Name("plugin_recv_uyvy_1080p/zav")->UseRealTime();

// The same buffers, recycled, handed over through a mutex, a condition and a deque.
struct mutex_queue {
    // One lock guards both the ready deque and the spare list.
    std::mutex mutex;
    std::condition_variable condition;
    std::deque<uint8_t*> items;
    // Buffers the consumer has finished with. take_spare reuses them and calls aligned_alloc only
    // when none is left, so allocation stops once enough buffers circulate.
    std::vector<uint8_t*> spare;

    uint8_t* take_spare(size_t bytes) {
        std::lock_guard lock(mutex);
        // The alignment is 32. bytes is 3840*1080 = 4,147,200, a multiple of 32, as aligned_alloc
        // requires.
        if (spare.empty()) return static_cast<uint8_t*>(std::aligned_alloc(32, bytes));
        uint8_t* p = spare.back();
        spare.pop_back();
        return p;
    }
    void push(uint8_t* p) {
        {
            std::lock_guard lock(mutex);
            items.push_back(p);
        }
        // Notifies after the lock is released, so the woken consumer does not block at once on the
        // mutex.
        condition.notify_all();
    }
    uint8_t* pop() {
        std::unique_lock lock(mutex);
        // The predicate is rechecked after each wake, so a spurious wake-up cannot pop from an
        // empty deque.
        condition.wait(lock, [&] { return !items.empty(); });
        uint8_t* p = items.front();
        items.pop_front();
        return p;
    }
    void give_back(uint8_t* p) {
        std::lock_guard lock(mutex);
        spare.push_back(p);
    }
    // Frees only buffers sitting in the two lists. The producer must be joined first; below it is
    // declared after q, so it is destroyed before q.
    ~mutex_queue() {
        for (uint8_t* p : items) std::free(p);
        for (uint8_t* p : spare) std::free(p);
    }
};

void plugin_recv_uyvy_1080p_mutex_queue(benchmark::State& state) {
    // UYVY at 1920x1080: 2 bytes per pixel, 3840 per row, 4,147,200 in all.
    constexpr size_t bytes = 3840u * 1080u;
    mutex_queue q;
    // Reserved so that give_back's push_back has room for every buffer that can circulate with
    // in_flight_limit at 4.
    q.spare.reserve(16);
    auto deliver = [&] {
        uint8_t* p = q.take_spare(bytes);
        std::memset(p, 0x80, bytes);
        q.push(p);
    };
    producer<decltype(deliver)> plugin(deliver);
    const uint64_t before = zav_bench::allocations();
    for (auto _ : state) {
        uint8_t* p = q.pop();
        benchmark::DoNotOptimize(p[0]);
        q.give_back(p);
        plugin.captured();
    }
    state.counters["allocs_per_frame"] =
        static_cast<double>(zav_bench::allocations() - before) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(plugin_recv_uyvy_1080p_mutex_queue)->Name("plugin_recv_uyvy_1080p/mutex_queue")->UseRealTime();

// 6 + 187 + 7 = 200 characters.
const std::string text_200 = "<text>" + std::string(187, 'x') + "</text>";

void plugin_recv_metadata_zav(benchmark::State& state) {
    rcv::shared_receive_settings shared;
    stub_receive stub;
    rcv::receiver_plugin r("B", "plug://b", {}, nullptr, shared, rcv::all_streams_enabled, &stub);
    plugin_metadata_info info{};
    // The length is the 200 characters, with no terminator counted.
    info.length = static_cast<int32_t>(text_200.size());
    auto deliver = [&] {
        char* text = nullptr;
        // The receiver provides the buffer, and the text is copied in only if one came back.
        r.allocate_metadata(&info, &text);
        if (text != nullptr) std::memcpy(text, text_200.data(), text_200.size());
        r.metadata_frame(text, false, &info);
    };
    producer<decltype(deliver)> plugin(deliver);
    for (auto _ : state) {
        ZAVlib_metadata_frame_t m{};
        // Only a return of 3 is treated as a captured metadata frame.
        if (r.capture_v3(nullptr, nullptr, &m, 1000) == 3) {
            benchmark::DoNotOptimize(m.text[0]);
            r.free_metadata(&m);
            plugin.captured();
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(plugin_recv_metadata_zav)->Name("plugin_recv_metadata/zav")->UseRealTime();

void plugin_recv_metadata_mutex_queue(benchmark::State& state) {
    std::mutex mutex;
    std::condition_variable condition;
    std::deque<char*> items;
    auto deliver = [&] {
        // size + 1 zeroed bytes, so the 200 copied characters end in a terminator. Each message
        // costs one calloc here and one free on the consumer side.
        char* text = static_cast<char*>(std::calloc(text_200.size() + 1, 1));
        std::memcpy(text, text_200.data(), text_200.size());
        {
            std::lock_guard lock(mutex);
            items.push_back(text);
        }
        condition.notify_all();
    };
    // Held in a unique_ptr so it can be reset explicitly. The producer must be joined before
    // leftover items are freed, or a final delivery could push after the cleanup loop.
    auto plugin = std::make_unique<producer<decltype(deliver)>>(deliver);
    for (auto _ : state) {
        char* text = nullptr;
        {
            std::unique_lock lock(mutex);
            condition.wait(lock, [&] { return !items.empty(); });
            text = items.front();
            items.pop_front();
        }
        benchmark::DoNotOptimize(text[0]);
        std::free(text);
        plugin->captured();
    }
    plugin.reset();
    // Messages delivered but never captured are freed here, after the producer has stopped.
    for (char* t : items) std::free(t);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(plugin_recv_metadata_mutex_queue)->Name("plugin_recv_metadata/mutex_queue")->UseRealTime();

}  // namespace

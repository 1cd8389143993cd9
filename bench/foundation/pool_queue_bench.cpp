// The recycling pool against the heap, and the lock-free queue against a locked deque, single- and
// eight-threaded. Items are operations (an allocate and a release count as one; so do a push and a pop).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <deque>
#include <mutex>

#include "foundation/buffer_pool.h"
#include "foundation/lockfree_queue.h"

namespace {

// Both the pool and the malloc benchmarks use this size, so the two sides ask for the same
// payload.
constexpr size_t message_bytes = 216;  // about one message object

// A single namespace-scope pool that every thread of the eight-thread run shares, so that run
// measures several threads working on one pool.
buffer_pool shared_pool;

void pool_allocate_release_zav(benchmark::State& state) {
    for (auto _ : state) {
        void* p = shared_pool.allocate(message_bytes, 8);
        benchmark::DoNotOptimize(p);
        shared_pool.release(p);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(pool_allocate_release_zav)->Name("pool_allocate_release/zav")->Threads(1)->Threads(8)->UseRealTime();

void pool_allocate_release_malloc(benchmark::State& state) {
    for (auto _ : state) {
        // The heap peer requests the message size plus the 8 alignment bytes plus the pool's
        // per-block overhead, so both sides ask for the same total footprint.
        void* p = std::malloc(message_bytes + 8 + buffer_pool::overhead_bytes);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(pool_allocate_release_malloc)->Name("pool_allocate_release/malloc")->Threads(1)->Threads(8)->UseRealTime();

// One queue shared by all threads, so in the eight-thread run a thread's pop may return another
// thread's value or find the queue empty.
lockfree_queue shared_queue;

struct locked_deque {
    std::mutex mutex;
    std::deque<void*> items;
} shared_deque;

void queue_push_pop_zav(benchmark::State& state) {
    // Any non-null pointer will do as the pushed value; it is never dereferenced.
    void* value = &state;
    for (auto _ : state) {
        // The results of try_push and try_pop are ignored, so a refused push or an empty pop still
        // counts as one item.
        shared_queue.try_push(value);
        void* out = nullptr;
        shared_queue.try_pop(out);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(queue_push_pop_zav)->Name("queue_push_pop/zav")->Threads(1)->Threads(8)->UseRealTime();

void queue_push_pop_mutex_deque(benchmark::State& state) {
    void* value = &state;
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> hold(shared_deque.mutex);
            // Capping the deque at the lock-free queue's capacity makes the locked peer refuse
            // pushes at the same fill level.
            if (shared_deque.items.size() < lockfree_queue::capacity) shared_deque.items.push_back(value);
        }
        void* out = nullptr;
        {
            // The pop takes the lock again rather than sharing the push's lock, so each side does
            // two separate operations.
            std::lock_guard<std::mutex> hold(shared_deque.mutex);
            if (!shared_deque.items.empty()) {
                out = shared_deque.items.front();
                shared_deque.items.pop_front();
            }
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(queue_push_pop_mutex_deque)->Name("queue_push_pop/mutex_deque")->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

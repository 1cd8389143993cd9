// A recycling pool of aligned heap blocks for objects that come and go at frame rate.
//
// Up to 256 raw blocks are cached in a lockfree_queue. A request reuses a cached block whose size lies
// between the request's total and twice that total; every 256th release returns its block to the heap,
// so a pool that once served large requests thins out. Every operation may run on any thread.
//
// Block layout: the first 8 bytes hold the block's total size (fixed when the block is made); the
// pointer handed out is aligned as asked, lies at least 16 bytes in, and the 8 bytes just before it
// hold the block's start.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "foundation/lockfree_queue.h"

class buffer_pool {
public:
    buffer_pool() = default;
    // Frees every cached block.
    ~buffer_pool() { drain(); }
    buffer_pool(const buffer_pool&) = delete;
    buffer_pool& operator=(const buffer_pool&) = delete;

    // Bytes of bookkeeping and alignment slack around a request: total = size + alignment + 19.
    static constexpr size_t overhead_bytes = 19;

    // Null when the alignment is not a power of two of at least 8, or the heap is exhausted.
    void* allocate(size_t size, size_t alignment);
    // A null pointer does nothing, not even count.
    void release(void* pointer);

    // Pools with a user count: the last user leaving frees the cached blocks (the pool stays).
    void add_user();
    void remove_user();
    // Frees every cached block now.
    void drain();

    uint32_t cached_blocks() const { return cache_.size_approx(); }
    uint32_t release_count() const { return releases_.load(std::memory_order_relaxed); }
    uint32_t user_count() const { return users_.load(std::memory_order_relaxed); }

private:
    friend struct process_wide_pool_list;

    std::atomic<uint32_t> users_{0};
    std::atomic<uint32_t> releases_{0};
    buffer_pool* next_process_wide_ = nullptr;
    lockfree_queue cache_;
};

// The same operations as free functions. A null pool gives plain blocks in the same layout that
// buffer_pool_release(nullptr, p) frees.
void* buffer_pool_allocate(buffer_pool* pool, size_t size, size_t alignment);
void buffer_pool_release(buffer_pool* pool, void* pointer);

// A heap pool, and its end: frees every cached block and the pool.
buffer_pool* buffer_pool_create();
void buffer_pool_destroy(buffer_pool* pool);

// A pool that lives as long as the process. Its cached blocks are freed when the library is unloaded;
// the pool object itself stays valid, so a late release (a static destructor, a thread still
// running at exit) only lands in an empty cache.
buffer_pool* buffer_pool_process_wide();

// The total size recorded in the block behind a pointer that a pool handed out.
uint64_t buffer_pool_block_total(const void* pointer);

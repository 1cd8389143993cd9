// A recycling pool of aligned heap blocks for objects that come and go at frame rate.
//
// Up to 256 raw blocks are cached in a lockfree_queue. A request reuses a cached block whose size lies
// between the request's total and twice that total; every 256th release returns its block to the heap,
// so a pool that once served large requests thins out. Every operation may run on any thread.
//
// Block layout: the first 8 bytes hold the block's total size (fixed when the block is made); the
// pointer handed out is aligned as asked, lies at least 16 bytes in, and the 8 bytes just before it
// hold the block's start.
//
// Lifetime. A block must go back to the pool that lent it, and a block may come back long after its
// owner is done (the QUIC library keeps the pieces of a send until the peer acknowledged them or the
// connection ended). So a heap pool (buffer_pool_create) counts the blocks it has out: its owner's end
// (buffer_pool_destroy) frees the cached blocks at once, and the pool object goes only when the last
// lent block is back as well; blocks returned after the owner's end are freed, not cached. A member
// pool or a process-wide pool is not counted: the first must outlive every block it lent, the second
// is never deleted.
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

    // Null when the alignment is not a power of two of at least 8, or the heap is exhausted. Not after
    // the owner's end of a heap pool.
    void* allocate(size_t size, size_t alignment);
    // A null pointer does nothing, not even count. The block's return to a heap pool whose owner ended
    // may be the pool's end: the caller must not touch the pool after this.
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
    friend buffer_pool* buffer_pool_create();
    friend void buffer_pool_destroy(buffer_pool* pool);

    void* take(size_t size, size_t alignment);
    void give_up_share();

    // Heap pools: the lent blocks plus 1 while the owner has not ended it; whoever brings it to 0
    // deletes the pool.
    bool counted_ = false;
    std::atomic<bool> ended_{false};
    std::atomic<uint64_t> shares_{1};
    std::atomic<uint32_t> users_{0};
    std::atomic<uint32_t> releases_{0};
    buffer_pool* next_process_wide_ = nullptr;
    lockfree_queue cache_;
};

// The same operations as free functions. A null pool gives plain blocks in the same layout that
// buffer_pool_release(nullptr, p) frees.
void* buffer_pool_allocate(buffer_pool* pool, size_t size, size_t alignment);
void buffer_pool_release(buffer_pool* pool, void* pointer);

// A heap pool that counts its lent blocks (null when memory is short), and its owner's end: frees
// every cached block now, and the pool once its last lent block is back (at once when none is out). A
// null pool does nothing.
buffer_pool* buffer_pool_create();
void buffer_pool_destroy(buffer_pool* pool);

// A pool that lives as long as the process. Its cached blocks are freed when the library is unloaded;
// the pool object itself stays valid, so a late release (a static destructor, a thread still
// running at exit) only lands in an empty cache.
buffer_pool* buffer_pool_process_wide();

// The total size recorded in the block behind a pointer that a pool handed out.
uint64_t buffer_pool_block_total(const void* pointer);

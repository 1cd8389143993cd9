#include "foundation/buffer_pool.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr uint32_t thinning_period = 256;

void* new_block(uint64_t total) {
    void* block = std::malloc(total);
    if (block != nullptr) std::memcpy(block, &total, sizeof total);
    return block;
}

uint64_t recorded_total(const void* block) {
    uint64_t total = 0;
    std::memcpy(&total, block, sizeof total);
    return total;
}

void* block_start_of(const void* pointer) {
    void* start = nullptr;
    std::memcpy(&start, static_cast<const uint8_t*>(pointer) - sizeof(void*), sizeof start);
    return start;
}

void* hand_out(void* block, size_t alignment) {
    const uintptr_t start = reinterpret_cast<uintptr_t>(block);
    const uintptr_t result = (start + alignment + 15) & ~(uintptr_t{alignment} - 1);
    void* out = reinterpret_cast<void*>(result);
    std::memcpy(static_cast<uint8_t*>(out) - sizeof(void*), &block, sizeof block);
    return out;
}

bool valid_request(size_t size, size_t alignment) {
    if (alignment < 8 || (alignment & (alignment - 1)) != 0) return false;
    return size <= SIZE_MAX / 4 - alignment - buffer_pool::overhead_bytes;
}

}  // namespace

void* buffer_pool::take(size_t size, size_t alignment) {
    if (!valid_request(size, alignment)) return nullptr;
    const uint64_t total = size + alignment + overhead_bytes;
    // Each cached block is looked at once at most; unsuitable ones go back to the heap.
    void* block = nullptr;
    for (uint32_t tries = 0; tries < lockfree_queue::capacity && cache_.try_pop(block); ++tries) {
        const uint64_t have = recorded_total(block);
        if (total <= have && have <= 2 * total) return hand_out(block, alignment);
        std::free(block);
        block = nullptr;
    }
    block = new_block(total);
    return block == nullptr ? nullptr : hand_out(block, alignment);
}

void* buffer_pool::allocate(size_t size, size_t alignment) {
    void* out = take(size, alignment);
    // The owner's share keeps the count above 0 while it allocates: no order is needed.
    if (out != nullptr && counted_) shares_.fetch_add(1, std::memory_order_relaxed);
    return out;
}

void buffer_pool::release(void* pointer) {
    if (pointer == nullptr) return;
    void* block = block_start_of(pointer);
    const uint32_t n = releases_.fetch_add(1, std::memory_order_relaxed) + 1;
    // After the owner's end nothing would take a cached block again. A stale read only caches one that
    // the pool's deletion then frees.
    if (n % thinning_period == 0 || ended_.load(std::memory_order_relaxed) || !cache_.try_push(block)) {
        std::free(block);
    }
    if (counted_) give_up_share();
}

void buffer_pool::give_up_share() {
    // Everything this thread did with the pool comes before the deletion another thread may do.
    if (shares_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void buffer_pool::add_user() { users_.fetch_add(1, std::memory_order_acq_rel); }

void buffer_pool::remove_user() {
    if (users_.fetch_sub(1, std::memory_order_acq_rel) == 1) drain();
}

void buffer_pool::drain() {
    void* block = nullptr;
    while (cache_.try_pop(block)) std::free(block);
}

void* buffer_pool_allocate(buffer_pool* pool, size_t size, size_t alignment) {
    if (pool != nullptr) return pool->allocate(size, alignment);
    if (!valid_request(size, alignment)) return nullptr;
    void* block = new_block(size + alignment + buffer_pool::overhead_bytes);
    return block == nullptr ? nullptr : hand_out(block, alignment);
}

void buffer_pool_release(buffer_pool* pool, void* pointer) {
    if (pointer == nullptr) return;
    if (pool != nullptr) {
        pool->release(pointer);
    } else {
        std::free(block_start_of(pointer));
    }
}

buffer_pool* buffer_pool_create() {
    auto* pool = new (std::nothrow) buffer_pool;
    if (pool != nullptr) pool->counted_ = true;
    return pool;
}

void buffer_pool_destroy(buffer_pool* pool) {
    if (pool == nullptr) return;
    pool->ended_.store(true, std::memory_order_relaxed);
    pool->drain();
    pool->give_up_share();
}

// Every process-wide pool, linked at creation, drained when the library is unloaded.
struct process_wide_pool_list {
    std::atomic<buffer_pool*> head{nullptr};

    void add(buffer_pool* pool) {
        pool->next_process_wide_ = head.load(std::memory_order_relaxed);
        while (!head.compare_exchange_weak(pool->next_process_wide_, pool, std::memory_order_acq_rel)) {}
    }

    // The pools themselves stay: objects released after this point still find a valid (empty) cache.
    ~process_wide_pool_list() {
        for (buffer_pool* p = head.load(std::memory_order_acquire); p != nullptr; p = p->next_process_wide_) {
            p->drain();
        }
    }
};

namespace {
process_wide_pool_list process_wide_pools;
}  // namespace

buffer_pool* buffer_pool_process_wide() {
    auto* pool = new buffer_pool;
    process_wide_pools.add(pool);
    return pool;
}

uint64_t buffer_pool_block_total(const void* pointer) { return recorded_total(block_start_of(pointer)); }

// Bounded multi-producer, multi-consumer queue of 256 pointers, without locks.
//
// Each slot carries a sequence number that hands its value from exactly one producer to exactly one
// consumer; positions grow without bound and wrap modulo 2^32 (compared by signed difference).
// The queue does not own its values: whoever fills it empties it (buffer_pool frees its cached blocks).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

class lockfree_queue {
public:
    static constexpr uint32_t capacity = 256;

    lockfree_queue() : lockfree_queue(0) {}
    // Both positions start at start_position (tests use it to run across the 32-bit wrap).
    explicit lockfree_queue(uint32_t start_position);
    ~lockfree_queue();
    lockfree_queue(const lockfree_queue&) = delete;
    lockfree_queue& operator=(const lockfree_queue&) = delete;

    // False when the queue is full.
    bool try_push(void* value);
    // False when the queue is empty.
    bool try_pop(void*& value);

    // Number of queued values; exact only while no other thread works on the queue.
    uint32_t size_approx() const;

private:
    struct slot {
        std::atomic<uint32_t> sequence;
        void* value;
    };

    // Producers and consumers write different cache lines, and neither shares one with the slot
    // pointer that both only read.
    alignas(64) slot* slots_ = nullptr;
    void* raw_ = nullptr;
    alignas(64) std::atomic<uint32_t> enqueue_pos_{0};
    alignas(64) std::atomic<uint32_t> dequeue_pos_{0};
};

/*
 * Keeps 256 pointer slots whose sequence numbers say whose turn it is. A sequence equal to a
 * position means the slot is free for that position's producer; one more means it holds that
 * position's value for its consumer. Producers and consumers claim positions by compare-and-swap
 * on their own counter, write or read the slot, then publish by storing the next sequence with
 * release order.
 */
#include "foundation/lockfree_queue.h"

#include <cstdlib>
#include <new>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

// A store barrier and a processor hint that we are spinning; no sleeping.
inline void spin_pause() {
    std::atomic_thread_fence(std::memory_order_release);
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

inline int32_t distance(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

}  // namespace

lockfree_queue::lockfree_queue(uint32_t start_position) {
    // 7 bytes of slack so the slot array can start on an 8-byte boundary whatever malloc returns.
    raw_ = std::malloc(sizeof(slot) * capacity + 7);
    if (raw_ == nullptr) throw std::bad_alloc();
    // Rounds up to a multiple of 8: raw at 0x1003 plus 7 is 0x100A, masked to 0x1008.
    const auto aligned = (reinterpret_cast<uintptr_t>(raw_) + 7) & ~uintptr_t{7};
    slots_ = reinterpret_cast<slot*>(aligned);
    for (uint32_t i = 0; i < capacity; ++i) {
        const uint32_t position = start_position + i;
        // Slot position % capacity starts with sequence position, so with start 300, slot 44 holds
        // 300 and is free for the first push.
        slot* s = new (&slots_[position % capacity]) slot;
        s->sequence.store(position, std::memory_order_relaxed);
        s->value = nullptr;
    }
    enqueue_pos_.store(start_position, std::memory_order_relaxed);
    dequeue_pos_.store(start_position, std::memory_order_relaxed);
}

lockfree_queue::~lockfree_queue() { std::free(raw_); }

bool lockfree_queue::try_push(void* value) {
    uint32_t pos = enqueue_pos_.load(std::memory_order_acquire);
    for (;;) {
        slot& s = slots_[pos % capacity];
        const uint32_t seq = s.sequence.load(std::memory_order_acquire);
        const int32_t diff = distance(seq, pos);
        if (diff == 0) {
            if (enqueue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                s.value = value;
                s.sequence.store(pos + 1, std::memory_order_release);
                return true;
            }
            // pos now holds the position the exchange saw.
            spin_pause();
        } else if (diff < 0) {
            // The slot still holds the value from one lap before, so the queue is full.
            return false;
        } else {
            spin_pause();
            pos = enqueue_pos_.load(std::memory_order_acquire);
        }
    }
}

bool lockfree_queue::try_pop(void*& value) {
    uint32_t pos = dequeue_pos_.load(std::memory_order_acquire);
    for (;;) {
        slot& s = slots_[pos % capacity];
        const uint32_t seq = s.sequence.load(std::memory_order_acquire);
        // A filled slot has sequence pos + 1; anything less means no value there yet, so the queue
        // is empty.
        const int32_t diff = distance(seq, pos + 1);
        if (diff == 0) {
            if (dequeue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                value = s.value;
                // pos + capacity frees the slot for the producer one lap later.
                s.sequence.store(pos + capacity, std::memory_order_release);
                return true;
            }
            spin_pause();
        } else if (diff < 0) {
            return false;
        } else {
            spin_pause();
            pos = dequeue_pos_.load(std::memory_order_acquire);
        }
    }
}

uint32_t lockfree_queue::size_approx() const {
    const uint32_t tail = dequeue_pos_.load(std::memory_order_acquire);
    const uint32_t head = enqueue_pos_.load(std::memory_order_acquire);
    const int32_t n = distance(head, tail);
    // Reading the two counters at different moments can give a negative difference, reported as 0.
    return n < 0 ? 0 : static_cast<uint32_t>(n);
}

// A double-ended queue over one growable ring of slots, for the synchronisers' frame-rate queues:
// std::deque frees and allocates a chunk every few entries as the queue slides along, while this
// ring allocates only when it grows past its largest size so far.
//
// Limits: push at the back, pop at the front, indexed access; a popped slot is reset to T{} at once
// (its resources go then, not when the slot is reused). T must be default-constructible and movable.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace zav::api {

template <class T>
class ring_queue {
public:
    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    T& front() { return slots_[head_]; }
    T& operator[](size_t i) { return slots_[(head_ + i) % slots_.size()]; }

    void push_back(T value) {
        if (size_ == slots_.size()) grow();
        slots_[(head_ + size_) % slots_.size()] = std::move(value);
        ++size_;
    }
    void pop_front() {
        slots_[head_] = T{};
        head_ = (head_ + 1) % slots_.size();
        --size_;
    }
    void clear() {
        while (size_ > 0) pop_front();
        head_ = 0;
    }

private:
    void grow() {
        std::vector<T> larger(slots_.empty() ? 8 : slots_.size() * 2);
        for (size_t i = 0; i < size_; ++i) larger[i] = std::move((*this)[i]);
        slots_ = std::move(larger);
        head_ = 0;
    }

    std::vector<T> slots_;
    size_t head_ = 0;
    size_t size_ = 0;
};

}  // namespace zav::api

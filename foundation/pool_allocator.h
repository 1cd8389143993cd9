// An allocator for shared ownership that recycles memory through one buffer_pool per object type:
// std::allocate_shared with it puts the object and its ownership count in one pooled block and hands
// the block back to the same pool when the count's storage goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "foundation/buffer_pool.h"

namespace Processing::ZAV::Plugins::Lib::memory {

// The process-wide pool of one object type.
template <class T>
buffer_pool& type_pool() {
    static buffer_pool* const pool = buffer_pool_process_wide();
    return *pool;
}

template <class T>
class allocator {
public:
    using value_type = T;

    // Rebinding (as allocate_shared does for its control block) keeps the pool of the original type.
    allocator() noexcept : pool_(&type_pool<T>()) {}
    explicit allocator(buffer_pool* pool) noexcept : pool_(pool) {}
    template <class U>
    allocator(const allocator<U>& other) noexcept : pool_(other.pool()) {}

    T* allocate(size_t n) {
        if (n > SIZE_MAX / 4 / sizeof(T)) throw std::bad_array_new_length();
        constexpr size_t alignment = alignof(T) < 8 ? 8 : alignof(T);
        void* p = buffer_pool_allocate(pool_, n * sizeof(T), alignment);
        if (p == nullptr) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t) noexcept { buffer_pool_release(pool_, p); }

    buffer_pool* pool() const noexcept { return pool_; }

    template <class U>
    bool operator==(const allocator<U>& other) const noexcept {
        return pool_ == other.pool();
    }

private:
    buffer_pool* pool_;
};

// A shared object of type T whose block comes from T's pool.
template <class T, class... Args>
std::shared_ptr<T> make_pooled(Args&&... args) {
    return std::allocate_shared<T>(allocator<T>(), std::forward<Args>(args)...);
}

}  // namespace Processing::ZAV::Plugins::Lib::memory

/*
 * Replaces the global operator new and new[], throwing and nothrow forms, so that each heap
 * allocation in the process adds one to a relaxed atomic counter before going to malloc; the
 * matching deletes hand memory back to free. allocations() reads that counter, and callers take
 * the difference between two reads.
 */
#include "allocation_counter.h"

#include <cstdlib>
#include <new>

namespace {

std::atomic<uint64_t> count{0};

void* counted(std::size_t size) {
    count.fetch_add(1, std::memory_order_relaxed);
    // A zero-byte request asks malloc for one byte, so a successful new never returns null; a
    // failed malloc throws bad_alloc.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

}  // namespace

namespace zav_bench {
uint64_t allocations() { return count.load(std::memory_order_relaxed); }
}  // namespace zav_bench

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
// The nothrow forms count the attempt even when malloc fails, and return null instead of throwing.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    count.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    count.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

// Counts heap allocations made anywhere in the benchmark process (operator new is replaced in
// allocation_counter.cpp).
#pragma once

#include <atomic>
#include <cstdint>

namespace zav_bench {

uint64_t allocations();

}  // namespace zav_bench

#pragma once
#include <cstddef>
#include <cstdint>

namespace zav::kernels {

// Swaps the two bytes of every 16-bit word: turns UYVY into YUY2 and back, and big-endian 16-bit
// samples into little-endian ones. `count` is in 16-bit words; src and dst may be the same buffer.
void swap_bytes16(const uint8_t* src, uint8_t* dst, size_t count);

// The plain twin: the same bytes, one word at a time.
void swap_bytes16_c(const uint8_t* src, uint8_t* dst, size_t count);

}  // namespace zav::kernels

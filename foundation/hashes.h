// FNV-1a with a caller-supplied starting value, so several texts can be hashed in a chain.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Processing::ZAV::Plugins::Lib {

inline constexpr uint32_t fnv1a_32_offset_basis = 2166136261u;
inline constexpr uint64_t fnv1a_64_offset_basis = 14695981039346656037ull;

uint32_t fnv1a_32(const void* bytes, size_t length, uint32_t start);
// Hash of the text without its terminator.
uint64_t fnv1a_64(const char* text, uint64_t start);

}  // namespace Processing::ZAV::Plugins::Lib

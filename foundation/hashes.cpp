/*
 * FNV-1a hashes of raw bytes (32-bit) and of terminated text (64-bit). Each starts from the
 * caller's value, so passing one result as the next start chains several inputs into one hash.
 */
#include "foundation/hashes.h"

namespace Processing::ZAV::Plugins::Lib {

uint32_t fnv1a_32(const void* bytes, size_t length, uint32_t start) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    uint32_t state = start;
    for (size_t i = 0; i < length; ++i) {
        state ^= p[i];
        state *= 16777619u;
    }
    return state;
}

uint64_t fnv1a_64(const char* text, uint64_t start) {
    uint64_t state = start;
    // A null text hashes as empty: the start value comes back unchanged.
    if (text == nullptr) return state;
    for (const auto* p = reinterpret_cast<const uint8_t*>(text); *p != 0; ++p) {
        state ^= *p;
        state *= 1099511628211ull;
    }
    return state;
}

}  // namespace Processing::ZAV::Plugins::Lib

#include "foundation/byte_array.h"

#include <cstdlib>

bool byte_array::reserve(uint64_t n) {
    if (n <= capacity_) return true;
    if (n > SIZE_MAX) {
        clear();
        return false;
    }
    void* grown = std::realloc(data_, static_cast<size_t>(n));
    if (grown == nullptr) {
        clear();
        return false;
    }
    data_ = static_cast<uint8_t*>(grown);
    capacity_ = n;
    return true;
}

bool byte_array::resize(uint64_t n) {
    if (!reserve(n)) return false;
    length_ = n;
    return true;
}

void byte_array::clear() {
    std::free(data_);
    data_ = nullptr;
    length_ = capacity_ = 0;
}

#include "foundation/byte_array.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

// n rounded up to whole pages: the length of a mapping of n bytes.
size_t mapping_length(uint64_t n) {
    static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return static_cast<size_t>((n + page - 1) / page * page);
}

}  // namespace

bool byte_array::reserve(uint64_t n) {
    if (n <= capacity_) return true;
    // Far beyond any message; also keeps the page rounding from overflowing.
    if (n > SIZE_MAX / 2) {
        clear();
        return false;
    }
    if (n < mapped_bytes) {
        // Capacity below n, so below mapped_bytes too: heap storage.
        void* grown = std::realloc(data_, static_cast<size_t>(n));
        if (grown == nullptr) {
            clear();
            return false;
        }
        data_ = static_cast<uint8_t*>(grown);
        capacity_ = n;
        return true;
    }
    void* grown = MAP_FAILED;
    if (mapped_) {
        grown = ::mremap(data_, mapping_length(capacity_), mapping_length(n), MREMAP_MAYMOVE);
    } else {
        grown = ::mmap(nullptr, mapping_length(n), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (grown != MAP_FAILED && length_ > 0) std::memcpy(grown, data_, static_cast<size_t>(length_));
        if (grown != MAP_FAILED) std::free(data_);
    }
    if (grown == MAP_FAILED) {
        clear();
        return false;
    }
    data_ = static_cast<uint8_t*>(grown);
    capacity_ = n;
    mapped_ = true;
    return true;
}

bool byte_array::resize(uint64_t n) {
    if (!reserve(n)) return false;
    length_ = n;
    return true;
}

void byte_array::clear() {
    if (mapped_)
        ::munmap(data_, mapping_length(capacity_));
    else
        std::free(data_);
    data_ = nullptr;
    length_ = capacity_ = 0;
    mapped_ = false;
}

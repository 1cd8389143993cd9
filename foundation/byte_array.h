// A growable byte buffer that reserves exactly what is asked (no doubling). When it cannot grow it
// drops its storage and reports failure, so a caller sees an empty array rather than stale bytes.
//
// Storage of mapped_bytes or more is mapped from the system directly and unmapped when it is freed:
// a large message (a received picture, or what a peer sent to make the process hold memory) gives its
// memory back the moment it goes, whatever thresholds the heap has adapted to; pages are used only
// as bytes are written. Smaller storage comes from the heap, which reuses it cheaply.
#pragma once

#include <cstddef>
#include <cstdint>

class byte_array {
public:
    static constexpr uint64_t mapped_bytes = uint64_t{1} << 20;

    byte_array() = default;
    ~byte_array() { clear(); }
    byte_array(const byte_array&) = delete;
    byte_array& operator=(const byte_array&) = delete;
    byte_array(byte_array&& other) noexcept { take(other); }
    byte_array& operator=(byte_array&& other) noexcept {
        if (this != &other) {
            clear();
            take(other);
        }
        return *this;
    }

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    uint64_t length() const { return length_; }
    uint64_t capacity() const { return capacity_; }
    // Whether the storage is mapped (mapped_bytes or more).
    bool mapped() const { return mapped_; }

    // Capacity becomes at least n; the bytes are kept. False (and no storage left) when that fails.
    bool reserve(uint64_t n);
    // Length becomes n, reserving exactly n when short; new bytes are not cleared.
    bool resize(uint64_t n);
    // Frees the storage.
    void clear();

private:
    void take(byte_array& other) {
        data_ = other.data_;
        length_ = other.length_;
        capacity_ = other.capacity_;
        mapped_ = other.mapped_;
        other.data_ = nullptr;
        other.length_ = other.capacity_ = 0;
        other.mapped_ = false;
    }

    uint8_t* data_ = nullptr;
    uint64_t length_ = 0;
    uint64_t capacity_ = 0;
    bool mapped_ = false;
};

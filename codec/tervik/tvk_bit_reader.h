// LSB-first bit reader for the Tervik bitstream (the counterpart of tvk_bit_writer): headers, length
// fields, and the start position of a decoder's own bit cache.
//
// The reader knows the size of its buffer. Reads within the buffer load a little-endian 32-bit word and
// shift it, so n is at most 24. Bits beyond the end read as zero and nothing outside the buffer is ever
// touched; overrun() tells afterwards whether any bit consumed lay beyond the end, so a parser of
// outside input checks once per field or record instead of per read.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "the bit reader loads little-endian words");

struct tvk_bit_reader {
    uint64_t bit_position;  // bits consumed from the start of data
    const uint8_t* data;
    size_t size;  // bytes readable at data

    void init(const uint8_t* buffer, size_t size_bytes) {
        data = buffer;
        size = size_bytes;
        bit_position = 0;
    }

    void copy(const tvk_bit_reader& source) { *this = source; }

    // The next n bits (1 <= n <= 24) as an LSB-first integer, without consuming them.
    uint32_t peek(int n) const {
        const uint64_t byte = bit_position >> 3;
        uint32_t word = 0;
        if (byte + 4 <= size) {
            std::memcpy(&word, data + byte, 4);
        } else {
            for (uint64_t i = 0; i < 4 && byte + i < size; ++i)
                word |= static_cast<uint32_t>(data[byte + i]) << (8 * i);
        }
        return (word >> (bit_position & 7)) & ((1u << n) - 1);
    }

    void skip(uint64_t n) { bit_position += n; }

    uint32_t read(int n) {
        const uint32_t value = peek(n);
        bit_position += static_cast<uint64_t>(n);
        return value;
    }

    uint64_t byte_position() const { return (bit_position + 7) / 8; }
    const uint8_t* get_data() const { return data; }
    uint64_t get_bit_position() const { return bit_position; }
    void set_bit_position(uint64_t position) { bit_position = position; }

    uint64_t align_to_byte() {
        bit_position = (bit_position + 7) & ~uint64_t{7};
        return bit_position;
    }

    // Bits not yet consumed (0 once past the end).
    uint64_t bits_left() const {
        const uint64_t total = static_cast<uint64_t>(size) * 8;
        return bit_position < total ? total - bit_position : 0;
    }
    // True when a read has gone past the end of the buffer.
    bool overrun() const { return bit_position > static_cast<uint64_t>(size) * 8; }
};

// The Tervik decoder's 64-bit bit cache: the stream from the current position in one register, first
// stream bit in bit 0, refilled with one unaligned 8-byte load.
//
// Bounded reading. A cache covers one slice (plain form) or one row record (skip-block form) of
// `limit` bytes at `data`. It never loads from a byte position beyond `limit`; a load at a position
// up to `limit` reads at most 7 bytes past it, which is why the decoder's caller provides 8 readable
// bytes after the picture. Reading past `limit` marks the cache damaged and yields zero bits (zero
// bits are never a complete run/level code, so every decoding loop ends); callers check `damaged` and
// the final position after each row.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "the bit cache loads little-endian words");

struct tvk_bit_cache {
    uint64_t bits;           // unconsumed bits of the loaded word, first stream bit in bit 0
    uint32_t byte_position;  // where the loaded word starts, from data
    uint32_t bit_offset;     // bits of the loaded word consumed
    const uint8_t* data;
    uint32_t limit;  // bytes of stream at data
    uint32_t damaged;

    // Reloads at the current position.
    void refill() {
        byte_position += bit_offset >> 3;
        bit_offset &= 7;
        if (byte_position <= limit) {
            uint64_t word;
            std::memcpy(&word, data + byte_position, 8);
            bits = word >> bit_offset;
        } else {
            bits = 0;
            damaged = 1;
        }
    }

    // Starts at a bit position (from data).
    void start(const uint8_t* stream, uint32_t stream_bytes, uint64_t bit_position) {
        data = stream;
        limit = stream_bytes;
        damaged = 0;
        const uint64_t byte = bit_position >> 3;
        byte_position = byte > stream_bytes ? stream_bytes + 1 : static_cast<uint32_t>(byte);
        bit_offset = static_cast<uint32_t>(bit_position & 7);
        refill();
    }

    // At least 24 valid bits after this.
    void ensure() {
        if (bit_offset > 40) refill();
    }

    uint32_t peek(int n) const { return static_cast<uint32_t>(bits) & ((1u << n) - 1); }
    void consume(int n) {
        bits >>= n;
        bit_offset += static_cast<uint32_t>(n);
    }
    uint32_t read(int n) {
        const uint32_t v = peek(n);
        consume(n);
        return v;
    }

    uint64_t position() const { return uint64_t{byte_position} * 8 + bit_offset; }
    // True when the stream was read past its end or held an invalid code.
    bool overrun() const { return damaged != 0 || position() > uint64_t{limit} * 8; }
};

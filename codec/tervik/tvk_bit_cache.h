// The Tervik decoder's 64-bit bit cache: the stream from the current position in one register, first
// stream bit in bit 0, refilled with one unaligned 8-byte load of which 56 bits are kept.
//
// A marker bit sits just above the unconsumed bits, so consuming is a single shift and the count of
// bits left is the marker's position: nothing else changes per code. At least 24 bits are left while
// the marker is at bit 24 or above.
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
    uint64_t bits;           // unconsumed bits, first stream bit in bit 0, and the marker above them
    uint32_t byte_position;  // where the loaded word starts, from data
    const uint8_t* data;
    uint32_t limit;  // bytes of stream at data
    uint32_t damaged;

    static constexpr int kept_bits = 56;

    // Bits consumed since byte_position.
    uint32_t consumed() const { return static_cast<uint32_t>(std::countl_zero(bits)) - (63 - kept_bits); }

    // Loads at byte_position with `offset` (0..7) bits of its first byte already consumed.
    void load(uint32_t offset) {
        constexpr uint64_t keep = (uint64_t{1} << kept_bits) - 1;
        uint64_t word = 0;
        if (byte_position <= limit) [[likely]] {
            std::memcpy(&word, data + byte_position, 8);
        } else {
            damaged = 1;
        }
        bits = ((word & keep) | (keep + 1)) >> offset;
    }

    // Reloads at the current position.
    void refill() {
        const uint32_t c = consumed();
        byte_position += c >> 3;
        load(c & 7);
    }

    // Starts at a bit position (from data).
    void start(const uint8_t* stream, uint32_t stream_bytes, uint64_t bit_position) {
        data = stream;
        limit = stream_bytes;
        damaged = 0;
        const uint64_t byte = bit_position >> 3;
        byte_position = byte > stream_bytes ? stream_bytes + 1 : static_cast<uint32_t>(byte);
        load(static_cast<uint32_t>(bit_position & 7));
    }

    // True while at least 24 bits are left.
    bool holds_24() const { return (bits & ~uint64_t{0xFFFFFF}) != 0; }
    // At least 24 valid bits after this.
    void ensure() {
        if (!holds_24()) refill();
    }

    uint32_t peek(int n) const { return static_cast<uint32_t>(bits) & ((1u << n) - 1); }
    void consume(int n) { bits >>= n; }
    uint32_t read(int n) {
        const uint32_t v = peek(n);
        consume(n);
        return v;
    }

    uint64_t position() const { return uint64_t{byte_position} * 8 + consumed(); }
    // True when the stream was read past its end or held an invalid code.
    bool overrun() const { return damaged != 0 || position() > uint64_t{limit} * 8; }
};

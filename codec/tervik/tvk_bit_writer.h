// LSB-first bit writer for the Tervik bitstream: stream bit k is bit (k mod 8) of byte k / 8.
//
// Integer fields go least significant bit first; a variable-length code goes first bit first, so the
// code values handed to put_bits hold the code bit-reversed (the first stream bit in bit 0).
//
// Every put_bits stores a whole little-endian 32-bit word at the current byte, so the buffer must
// extend at least 3 bytes (tvk_bit_writer::scratch_bytes) beyond the last byte of coded data; bytes
// past byte_count() are scratch. put_bits itself checks nothing: coders reserve room in larger steps
// with has_room() (per macroblock, per header) and stop cleanly when it fails.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "the bit writer stores little-endian words");

struct tvk_bit_writer {
    static constexpr size_t scratch_bytes = 3;

    uint8_t* data;
    uint32_t accumulator;  // bits of the current partial byte, right-aligned (fewer than 8)
    uint32_t bit_count;    // bits written from the start of data
    size_t capacity;       // bytes of data that may be touched, scratch included

    void init(uint8_t* buffer, size_t capacity_bytes) {
        data = buffer;
        accumulator = 0;
        bit_count = 0;
        capacity = capacity_bytes;
    }

    // Appends the low n bits of value (1 <= n <= 24), least significant first. value must hold no bits
    // above bit n-1.
    void put_bits(uint32_t value, int n) {
        const uint32_t offset = bit_count & 7;
        const uint32_t word = accumulator | (value << offset);
        std::memcpy(data + (bit_count >> 3), &word, 4);
        accumulator = word >> ((n + offset) & ~7u);
        bit_count += static_cast<uint32_t>(n);
    }

    // Rounds bit_count up to a byte boundary; the padding bits are the zeros the last store left.
    void align() {
        bit_count = (bit_count + 7) & ~7u;
        accumulator = 0;
    }

    void reset() {
        accumulator = 0;
        bit_count = 0;
    }

    // Only byte-aligned positions: rewriting from a byte boundary, or skipping to one.
    void set_bit_count(uint32_t n) {
        bit_count = n;
        accumulator = 0;
    }

    uint32_t get_bit_count() const { return bit_count; }
    size_t byte_count() const { return (static_cast<size_t>(bit_count) + 7) / 8; }
    uint8_t* get_data() const { return data; }

    // True when `bytes` more bytes of coded data (plus the store scratch) fit the buffer.
    bool has_room(size_t bytes) const { return byte_count() + bytes + scratch_bytes <= capacity; }

    // ORs a 24-bit little-endian length into a zero placeholder at a byte offset.
    void or_length24(size_t byte_offset, uint32_t length) {
        data[byte_offset] |= static_cast<uint8_t>(length);
        data[byte_offset + 1] |= static_cast<uint8_t>(length >> 8);
        data[byte_offset + 2] |= static_cast<uint8_t>(length >> 16);
    }
};

// A run of codes appended to a writer through a 64-bit register: put() gathers bits, flush() stores
// the whole bytes and the partial one (its higher bits zero, as the writer leaves them) with one
// unaligned 8-byte store and keeps the partial byte's bits. At most 56 bits may be put between
// flushes. A flush stores up to overhang_bytes bytes from the current byte on: a caller starts a run
// only where the run's bytes plus that many fit the buffer, and finishes it before using the writer
// again.
struct tvk_bit_run {
    static constexpr size_t overhang_bytes = 8;

    uint8_t* out;    // the current (partial) byte
    uint64_t bits;   // bits from *out on, first stream bit in bit 0
    uint64_t count;  // valid bits in `bits` (below 8 after a flush); 64-bit for the address arithmetic

    explicit tvk_bit_run(const tvk_bit_writer& w)
        : out(w.data + (w.bit_count >> 3)), bits(w.accumulator), count(w.bit_count & 7) {}

    void put(uint64_t value, int n) {
        bits |= value << count;
        count += static_cast<uint64_t>(n);
    }

    void flush() {
        std::memcpy(out, &bits, 8);
        out += count >> 3;
        bits >>= count & ~uint64_t{7};
        count &= 7;
    }

    void finish(tvk_bit_writer* w) {
        flush();
        w->bit_count = static_cast<uint32_t>((out - w->data) * 8 + static_cast<ptrdiff_t>(count));
        w->accumulator = static_cast<uint32_t>(bits);
    }
};

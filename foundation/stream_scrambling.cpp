/*
 * Implements both scrambling schemes and the message-level calls that pick one from a header. The
 * legacy scheme is a keystream whose state absorbs each plain word, so both directions must run
 * over the same bytes in the same order, the metadata payload continuing the first part's state.
 * The newer scheme XORs a fixed key block over the leading bytes, then chains whole 8-byte words,
 * each seeded by the low 32 bits of the previous scrambled word. run_message derives seed and
 * coverage from the header, and the public entry points check piece lengths with pieces_cover
 * first, so a short piece leaves everything unchanged.
 */
#include "foundation/stream_scrambling.h"

#include <algorithm>
#include <cstring>

#include "foundation/little_endian.h"
#include "foundation/packet_buffer.h"
#include "foundation/stream_scrambler_constants.h"

namespace {

constexpr size_t key_bytes = sizeof stream_scrambler::key_block;

// One xorshift128+ step: n becomes the next s1 before any plain word is mixed in, and the key is n
// plus the current s1.
inline uint64_t keystream_word(legacy_scramble_state& st, uint64_t& n) {
    uint64_t t = st.s0 ^ (st.s0 << 23);
    t ^= t >> 17;
    n = st.s1 ^ (st.s1 >> 26) ^ t;
    return n + st.s1;
}

// Mixing the plain word into s1 makes every later key depend on the data; both directions feed the
// plain word, so sender and receiver states stay equal.
inline void advance(legacy_scramble_state& st, uint64_t n, uint64_t plain) {
    st.s0 = st.s1;
    st.s1 = n ^ plain;
}

void legacy_run(legacy_scramble_state& st, uint8_t* buffer, size_t length, bool scramble) {
    if (buffer == nullptr) return;
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t n = 0;
        const uint64_t key = keystream_word(st, n);
        const uint64_t in = zav_le::load64(buffer + i);
        const uint64_t out = in ^ key;
        zav_le::store64(buffer + i, out);
        // Scrambling feeds its input, unscrambling its output: in both cases the plain word.
        advance(st, n, scramble ? in : out);
    }
    // 1-7 trailing bytes are padded with zeros to one word; only those rest bytes are written
    // back.
    const size_t rest = length - i;
    if (rest == 0) return;
    uint8_t word[8] = {};
    std::memcpy(word, buffer + i, rest);
    uint64_t n = 0;
    const uint64_t key = keystream_word(st, n);
    const uint64_t in = zav_le::load64(word);
    uint64_t out = in ^ key;
    // Only the real bytes exist: the plain word fed back is zero beyond them on both sides.
    const uint64_t mask = (uint64_t{1} << (8 * rest)) - 1;
    zav_le::store64(word, out);
    std::memcpy(buffer + i, word, rest);
    // On unscrambling, the decoded padding is key bytes, not zeros; the mask (rest 3 keeps the low
    // 24 bits, shift at most 56) clears them to match the zero padding the sender fed back.
    advance(st, n, scramble ? in : (out & mask));
}

// Wraps modulo 2^64 and depends on both the running seed and the piece's total length, so the same
// bytes in a piece of another length decode differently.
inline uint64_t chain_key(uint32_t seed, uint64_t length) {
    return uint64_t{seed} * stream_scrambler::multiplier * length + stream_scrambler::addend;
}

// Rounded down to whole words: in stream mode a 203-byte piece chains 200 bytes and its last 3 are
// not chained; in udp mode the chain also stops at key_bytes.
size_t chained_bytes(size_t length, packet_scramble_mode mode) {
    const size_t range = mode == packet_scramble_mode::udp ? std::min(length, key_bytes) : length;
    return range & ~size_t{7};
}

// Undoes the newer scheme's chain over the first `chained` bytes of a piece of `length` bytes.
void unchain(uint8_t* buffer, size_t chained, uint32_t seed, uint64_t length) {
    for (size_t i = 0; i < chained; i += 8) {
        const uint64_t r = zav_le::load64(buffer + i);
        const uint64_t w =
            (r ^ chain_key(seed, length)) * stream_scrambler::multiplier_inverse + stream_scrambler::inverse_addend;
        zav_le::store64(buffer + i, w);
        // The next seed comes from the scrambled word r, read before it was overwritten, matching
        // packet_scramble, which takes it from the word it produced.
        seed = static_cast<uint32_t>(r);
    }
}

// Scheme choice, seed and coverage from one header.
void run_message(const packet_header& h, std::span<uint8_t> first_part, std::span<uint8_t> payload, bool scramble) {
    const uint16_t version = packet_header_version(h);
    // The 32-bit sum wraps on overflow and is the same seed for both pieces.
    const uint32_t seed = h.first_part_size + h.payload_size;
    // Only metadata payloads are scrambled; video and audio payload spans are never read, so they
    // may be empty.
    const bool with_payload = h.kind == packet_kind_metadata;
    uint8_t* first = first_part.data();
    uint8_t* pay = payload.data();
    if (scramble_scheme_for(h.kind, version) == scramble_scheme::legacy) {
        // One state runs through the first part and then the payload, so the payload's keystream
        // depends on the first part and both ends must keep this order.
        legacy_scramble_state st = legacy_seed(seed);
        if (scramble) {
            legacy_scramble(st, first, h.first_part_size);
            if (with_payload) legacy_scramble(st, pay, h.payload_size);
        } else {
            legacy_unscramble(st, first, h.first_part_size);
            if (with_payload) legacy_unscramble(st, pay, h.payload_size);
        }
        return;
    }
    if (scramble) {
        // The newer scheme treats each piece on its own, chained with its own length.
        packet_scramble(first, h.first_part_size, seed, packet_scramble_mode::stream);
        if (with_payload) packet_scramble(pay, h.payload_size, seed, packet_scramble_mode::stream);
    } else {
        packet_unscramble(first, h.first_part_size, seed, packet_scramble_mode::stream);
        if (with_payload) packet_unscramble(pay, h.payload_size, seed, packet_scramble_mode::stream);
    }
}

// A size of zero needs no data; the payload is only checked for metadata, the only kind whose
// payload is changed.
bool pieces_cover(const packet_header& h, std::span<uint8_t> first_part, std::span<uint8_t> payload) {
    if (h.first_part_size > 0 && (first_part.data() == nullptr || first_part.size() < h.first_part_size)) {
        return false;
    }
    if (h.kind == packet_kind_metadata && h.payload_size > 0 &&
        (payload.data() == nullptr || payload.size() < h.payload_size)) {
        return false;
    }
    return true;
}

// Empty when the message gives no writable payload, which then fails pieces_cover for any nonzero
// metadata payload size.
std::span<uint8_t> own_payload(packet_buffer& message) {
    uint8_t* data = message.writable_payload();
    if (data == nullptr) return {};
    return {data, message.part_size(0)};
}

}  // namespace

// Example: video version 3 and audio version 2 use the legacy scheme, video version 4 and audio
// version 3 the newer one; an unknown kind always uses legacy.
scramble_scheme scramble_scheme_for(uint16_t kind, uint16_t version) {
    version = static_cast<uint16_t>(version & ~packet_scrambled_bit);
    switch (kind) {
        case packet_kind_video: return version <= 3 ? scramble_scheme::legacy : scramble_scheme::newer;
        case packet_kind_audio:
        case packet_kind_metadata: return version <= 2 ? scramble_scheme::legacy : scramble_scheme::newer;
        default: return scramble_scheme::legacy;
    }
}

// The 32-bit seed fills both halves of a word, and each half-pair is XORed with its own constant
// to form s0 and s1.
legacy_scramble_state legacy_seed(uint32_t seed) {
    const uint64_t w = uint64_t{seed} | (uint64_t{seed} << 32);
    return {w ^ stream_scrambler::seed_a, w ^ stream_scrambler::seed_b};
}

void legacy_scramble(legacy_scramble_state& state, uint8_t* buffer, size_t length) {
    legacy_run(state, buffer, length, true);
}

void legacy_unscramble(legacy_scramble_state& state, uint8_t* buffer, size_t length) {
    legacy_run(state, buffer, length, false);
}

void packet_scramble(uint8_t* buffer, size_t length, uint32_t seed, packet_scramble_mode mode) {
    if (buffer == nullptr || length == 0) return;
    // Key block first, chain second; packet_unscramble undoes them in reverse order.
    memxor(buffer, stream_scrambler::key_block, std::min(length, key_bytes));
    const size_t chained = chained_bytes(length, mode);
    for (size_t i = 0; i < chained; i += 8) {
        const uint64_t w = zav_le::load64(buffer + i);
        // The word goes through multiplier and addend, then is XORed with a key from the running
        // seed and length; the result's low 32 bits seed the next word.
        const uint64_t r = (w * stream_scrambler::multiplier + stream_scrambler::addend) ^ chain_key(seed, length);
        zav_le::store64(buffer + i, r);
        seed = static_cast<uint32_t>(r);
    }
}

void packet_unscramble(uint8_t* buffer, size_t length, uint32_t seed, packet_scramble_mode mode) {
    if (buffer == nullptr || length == 0) return;
    unchain(buffer, chained_bytes(length, mode), seed, length);
    memxor(buffer, stream_scrambler::key_block, std::min(length, key_bytes));
}

// memcpy through 64-bit temporaries avoids unaligned loads; the byte loop takes the last n mod 8
// bytes.
void memxor(void* destination, const void* source, size_t n) {
    auto* d = static_cast<uint8_t*>(destination);
    const auto* s = static_cast<const uint8_t*>(source);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t a;
        uint64_t b;
        std::memcpy(&a, d + i, 8);
        std::memcpy(&b, s + i, 8);
        a ^= b;
        std::memcpy(d + i, &a, 8);
    }
    for (; i < n; ++i) d[i] ^= s[i];
}

bool packet_header_prepare(packet_buffer& message, uint8_t* header, std::span<uint8_t> first_part,
                           std::span<uint8_t> payload) {
    // A null header means the message's own wire header; bit 15 is then set in whichever header
    // was used.
    if (header == nullptr) header = message.wire_header();
    const packet_header h = packet_header::read(header);
    // An already scrambled message returns true untouched, so calling this twice never scrambles
    // twice.
    if (packet_header_is_scrambled(h)) return true;
    if (first_part.data() == nullptr) first_part = {message.header_data(), message.header_size()};
    if (payload.data() == nullptr && h.kind == packet_kind_metadata) payload = own_payload(message);
    if (!pieces_cover(h, first_part, payload)) return false;
    run_message(h, first_part, payload, true);
    // Set only after scrambling, so a false return leaves the header as it was.
    zav_le::store16(header, static_cast<uint16_t>(h.version | packet_scrambled_bit));
    return true;
}

// Works on the message's own header and parts; the version stored back is the one
// packet_header_version returns.
bool packet_header_unscramble(packet_buffer& message) {
    const packet_header h = message.header();
    if (!packet_header_is_scrambled(h)) return false;
    const std::span<uint8_t> first_part{message.header_data(), message.header_size()};
    const std::span<uint8_t> payload = h.kind == packet_kind_metadata ? own_payload(message) : std::span<uint8_t>{};
    if (!pieces_cover(h, first_part, payload)) return false;
    run_message(h, first_part, payload, false);
    message.set_header_version(packet_header_version(h));
    return true;
}

// The header is only read, so bit 15 stays set afterwards although the pieces are now plain.
bool packet_header_unscramble_parts(const uint8_t* header, std::span<uint8_t> first_part, std::span<uint8_t> payload) {
    if (header == nullptr) return false;
    const packet_header h = packet_header::read(header);
    if (!packet_header_is_scrambled(h)) return false;
    if (!pieces_cover(h, first_part, payload)) return false;
    run_message(h, first_part, payload, false);
    return true;
}

// Works on a copy in out, which must hold n bytes; with bit 15 clear the copy is returned as it
// is, and n of 0 succeeds without touching either pointer.
bool packet_first_part_prefix(const packet_header& h, const uint8_t* first_part, size_t n, uint8_t* out) {
    if (n > h.first_part_size || (n % 8 != 0 && n != h.first_part_size)) return false;
    if (n == 0) return true;
    if (first_part == nullptr || out == nullptr) return false;
    std::memcpy(out, first_part, n);
    if (!packet_header_is_scrambled(h)) return true;
    const uint32_t seed = h.first_part_size + h.payload_size;
    if (scramble_scheme_for(h.kind, packet_header_version(h)) == scramble_scheme::legacy) {
        // Each word's key depends only on the words before it.
        legacy_scramble_state st = legacy_seed(seed);
        legacy_unscramble(st, out, n);
        return true;
    }
    // The chain runs over the whole part's words, keyed by the whole part's length.
    unchain(out, std::min(n, chained_bytes(h.first_part_size, packet_scramble_mode::stream)), seed, h.first_part_size);
    // After unchaining, as in packet_unscramble, the key block is XORed over at most the n bytes
    // copied.
    memxor(out, stream_scrambler::key_block, std::min(n, key_bytes));
    return true;
}

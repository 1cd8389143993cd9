// Scrambling of stream messages before they leave a connection, and unscrambling on arrival.
//
// Bit 15 of the header's version says the parts are scrambled. The first part is always covered, the
// payload only for metadata; video and audio payloads are never touched. Kind and version choose the
// scheme, so both ends agree from the header alone:
//   legacy keystream: video versions 0-3, audio and metadata versions 0-2, any other kind;
//   newer scheme:     video version 4 and above, audio and metadata version 3 and above.
// Both are seeded with S = first-part size + payload size (32-bit sum of the header fields). There is
// no check value: unscrambling with the wrong scheme yields garbage that the first-part readers must
// tolerate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "foundation/packet_header.h"

class packet_buffer;

enum class scramble_scheme { legacy, newer };
enum class packet_scramble_mode : int {
    stream = 0,  // key block over the first 128 bytes, chain over every whole word
    udp = 1,     // key block and chain over the first 128 bytes only
};

scramble_scheme scramble_scheme_for(uint16_t kind, uint16_t version);

// Legacy keystream: xorshift128+ whose state takes in each plain word, so an error spoils the rest.
struct legacy_scramble_state {
    uint64_t s0 = 0;
    uint64_t s1 = 0;
};
legacy_scramble_state legacy_seed(uint32_t seed);
// In place, carrying the state on; 1-7 trailing bytes count as one zero-padded word.
void legacy_scramble(legacy_scramble_state& state, uint8_t* buffer, size_t length);
void legacy_unscramble(legacy_scramble_state& state, uint8_t* buffer, size_t length);

// Newer scheme, in place.
void packet_scramble(uint8_t* buffer, size_t length, uint32_t seed, packet_scramble_mode mode);
void packet_unscramble(uint8_t* buffer, size_t length, uint32_t seed, packet_scramble_mode mode);

// XOR n bytes of source into destination, any alignment of either.
void memxor(void* destination, const void* source, size_t n);

// Scramble before sending. Each of header (12 bytes), first part and payload may be given (a
// connection's own copies) or left out (null data: the message's own). Sets bit 15 in the header used.
// True when the pieces are scrambled afterwards (now or already); false, with nothing changed, when a
// piece is shorter than the header says or a metadata payload is not the message's to change.
bool packet_header_prepare(packet_buffer& message, uint8_t* header, std::span<uint8_t> first_part,
                           std::span<uint8_t> payload);

// Unscramble a received message in place (header, first part, payload part 0). False, with nothing
// changed, when bit 15 is clear or the message holds fewer bytes than its header says.
bool packet_header_unscramble(packet_buffer& message);

// The same on explicitly given pieces; the header is only read (bit 15 stays as it is).
bool packet_header_unscramble_parts(const uint8_t* header, std::span<uint8_t> first_part, std::span<uint8_t> payload);

// The first n bytes of a received first part as they read unscrambled, copied to out (the part itself
// is not changed), so that a receiver can judge a message by its frame description before the rest
// of it arrives. The header is the one received (bit 15 clear: copied as they are). n must be a
// multiple of 8 or the whole part (a partial word of the newer scheme depends on the whole word);
// false otherwise, or when n exceeds the header's first-part size.
bool packet_first_part_prefix(const packet_header& h, const uint8_t* first_part, size_t n, uint8_t* out);

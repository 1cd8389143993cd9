/*
 * Checks packet scrambling against pinned bytes and hashes, and checks that every scramble is
 * undone by its matching unscramble. Two schemes are covered: the newer one, keyed by a per-call
 * seed and a stream or UDP mode, and a legacy one whose state carries from one call to the next.
 * The small helpers turn byte vectors into repeatable inputs, hex text or one FNV-1a hash, so long
 * outputs can be pinned as one number. Higher-level tests build whole messages through
 * packet_buffer and buffer_item and pass them through header prepare and unscramble, checking
 * which parts change. Further tests cover the scheme choice per kind and version, and reading the
 * start of a first part before all of it arrives.
 */
#include "foundation/stream_scrambling.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/buffer_item.h"
#include "foundation/hashes.h"
#include "foundation/packet_buffer.h"

namespace {

using Processing::ZAV::Plugins::Lib::fnv1a_32;
using Processing::ZAV::Plugins::Lib::fnv1a_32_offset_basis;

// Makes repeatable bytes: byte i is i*37 + 11 + salt*101, kept to its low 8 bits. For example, i =
// 1 with salt 0 gives 48. A different salt keeps a first part and a payload of the same length
// from matching.
std::vector<uint8_t> pattern(size_t n, int salt = 0) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 37 + 11 + salt * 101);
    return out;
}

std::string hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    // Three chars hold two hex digits plus the NUL that snprintf writes, so each byte adds exactly
    // two lowercase digits.
    char two[3];
    for (uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

// Hashes the whole vector with 32-bit FNV-1a from the standard offset basis, so an empty vector
// yields the basis itself.
uint32_t fnv(const std::vector<uint8_t>& bytes) { return fnv1a_32(bytes.data(), bytes.size(), fnv1a_32_offset_basis); }

// Known answers: these pin the wire format. A change here means peers no longer understand us.
TEST(StreamScrambling, KnownAnswerVectorsOfBothSchemes) {
    // A row with expected_hex set is compared byte for byte; a row with a null expected_hex is
    // compared through expected_fnv. The mode field is read only when legacy is false.
    struct row {
        const char* what;
        bool legacy;
        packet_scramble_mode mode;
        size_t length;
        uint32_t seed;
        const char* expected_hex;  // or null when the hash is pinned
        uint32_t expected_fnv;
    };
    // The "udp, 7-byte probe" row pins the same hex as "newer, 7 bytes" even though its seed
    // differs, because neither row reaches a whole word.
    const row table[] = {
        {"newer, 7 bytes", false, packet_scramble_mode::stream, 7, 0x12345678, "638a3d02773de8", 0},
        {"newer, 13 bytes", false, packet_scramble_mode::stream, 13, 99, "5413826a539377d5dc9d96462e", 0},
        {"newer, 57 bytes", false, packet_scramble_mode::stream, 57, 57,
         "76b7b5f5d03f154d2eb5b4cb96242c32b51b259237379c1f27b79e37fb3dfde6"
         "c8f6d255773997e124e92934ba5fd38b87fa2947c702e69623",
         0},
        {"newer, 1001 bytes", false, packet_scramble_mode::stream, 1001, 1001, nullptr, 0x0f9d81bbu},
        {"udp, 300 bytes", false, packet_scramble_mode::udp, 300, 300, nullptr, 0x2eb1f0cdu},
        {"udp, 7-byte probe", false, packet_scramble_mode::udp, 7, 5960, "638a3d02773de8", 0},
        {"legacy, 57 bytes", true, packet_scramble_mode::stream, 57, 57,
         "07e37254087976bc5b3a22385b5e9a8df31cd95067f431a98ff695fe3d11cd4e"
         "47e24989f46db3ddcb2fa9aad5273a6ce05103a7bc984cb48d",
         0},
        {"legacy, 13 bytes", true, packet_scramble_mode::stream, 13, 13, "0be3744e1c0e76c6057d07b64d", 0},
        {"legacy, 7 bytes", true, packet_scramble_mode::stream, 7, 7, "fde24b55660876", 0},
    };
    for (const row& r : table) {
        SCOPED_TRACE(r.what);
        const std::vector<uint8_t> plain = pattern(r.length);
        std::vector<uint8_t> buf = plain;
        if (r.legacy) {
            // The legacy state advances as it scrambles, so each direction starts from its own
            // fresh legacy_seed.
            legacy_scramble_state st = legacy_seed(r.seed);
            legacy_scramble(st, buf.data(), buf.size());
        } else {
            packet_scramble(buf.data(), buf.size(), r.seed, r.mode);
        }
        if (r.expected_hex != nullptr) {
            EXPECT_EQ(hex(buf), r.expected_hex);
        } else {
            EXPECT_EQ(fnv(buf), r.expected_fnv);
        }
        if (r.legacy) {
            // Reseeding is needed here: the st above has already been advanced by scrambling, and
            // reusing it would give different output.
            legacy_scramble_state st = legacy_seed(r.seed);
            legacy_unscramble(st, buf.data(), buf.size());
        } else {
            packet_unscramble(buf.data(), buf.size(), r.seed, r.mode);
        }
        // Passing the pin alone is not enough; the same call pair must also give back the plain
        // bytes exactly.
        EXPECT_EQ(buf, plain);
    }
}

TEST(StreamScrambling, NewerSchemeCoverage) {
    // 7 bytes: no whole word, so only the key block applies and the seed changes nothing.
    std::vector<uint8_t> a = pattern(7), b = pattern(7);
    packet_scramble(a.data(), 7, 1, packet_scramble_mode::stream);
    packet_scramble(b.data(), 7, 0xFFFFFFFF, packet_scramble_mode::stream);
    // Both seeds give identical output, which shows that the seed reaches only the whole words and
    // never the key-block part.
    EXPECT_EQ(a, b);

    // 1001 bytes, stream mode: 125 chained words, the last byte left as it was.
    const std::vector<uint8_t> plain = pattern(1001);
    std::vector<uint8_t> s = plain;
    packet_scramble(s.data(), s.size(), 42, packet_scramble_mode::stream);
    // 1001 = 125*8 + 1, so the chained words end at byte 999. Byte 1000 is left alone, while byte
    // 999 inside the last word changes.
    EXPECT_EQ(s[1000], plain[1000]);
    EXPECT_NE(s[999], plain[999]);

    // 300 bytes, UDP mode: nothing beyond the first 128 bytes changes.
    const std::vector<uint8_t> plain300 = pattern(300);
    std::vector<uint8_t> u = plain300;
    packet_scramble(u.data(), u.size(), 42, packet_scramble_mode::udp);
    // In UDP mode only a 128-byte head is scrambled. Byte 127 must change and every byte from 128
    // on must be untouched.
    EXPECT_TRUE(std::equal(u.begin() + 128, u.end(), plain300.begin() + 128));
    EXPECT_NE(u[127], plain300[127]);
}

TEST(StreamScrambling, RoundTripsForEveryLengthAndAlignment) {
    std::mt19937 rng(1234);
    std::vector<uint8_t> storage(400 + 8);
    // Every length from 0 to 140 is tried, then steps of 37: 177, 214, ..., 399, and the loop
    // stops at 436. Offset 3 puts the buffer off word alignment, and the 8 spare bytes in storage
    // keep offset 3 plus 400 inside it.
    for (size_t length = 0; length <= 400; length += (length < 140 ? 1 : 37)) {
        for (size_t offset : {size_t{0}, size_t{3}}) {
            uint8_t* buf = storage.data() + offset;
            for (size_t i = 0; i < length; ++i) buf[i] = static_cast<uint8_t>(rng());
            const std::vector<uint8_t> plain(buf, buf + length);
            // A fresh random seed for each length and offset; rng is seeded with a fixed value, so
            // a failure can be repeated.
            const uint32_t seed = rng();
            for (auto mode : {packet_scramble_mode::stream, packet_scramble_mode::udp}) {
                packet_scramble(buf, length, seed, mode);
                packet_unscramble(buf, length, seed, mode);
                ASSERT_TRUE(std::equal(plain.begin(), plain.end(), buf)) << length << " mode " << int(mode);
            }
            legacy_scramble_state st = legacy_seed(seed);
            legacy_scramble(st, buf, length);
            st = legacy_seed(seed);
            legacy_unscramble(st, buf, length);
            // The legacy path is reseeded between the directions for the same reason as in the
            // known-answer test.
            ASSERT_TRUE(std::equal(plain.begin(), plain.end(), buf)) << length << " legacy";
        }
    }
}

TEST(StreamScrambling, LegacyTrailingWordFeedsBackThePlainBytes) {
    // A metadata first part of an odd size continues into the payload: unscrambling must feed back
    // exactly what scrambling did, or the payload comes out wrong.
    std::vector<uint8_t> first = pattern(13, 1), payload = pattern(40, 2);
    const std::vector<uint8_t> first_plain = first, payload_plain = payload;
    // One state runs through both calls on each side. After 13 bytes the scrambler is partway
    // through a word, so the unscrambler must carry the same state across the part boundary for
    // the payload to come back.
    legacy_scramble_state st = legacy_seed(53);
    legacy_scramble(st, first.data(), first.size());
    legacy_scramble(st, payload.data(), payload.size());
    st = legacy_seed(53);
    legacy_unscramble(st, first.data(), first.size());
    legacy_unscramble(st, payload.data(), payload.size());
    EXPECT_EQ(first, first_plain);
    EXPECT_EQ(payload, payload_plain);
}

// Every pairing of destination offset 0-2 with source offset 0-2 over 61 bytes. For example, off_d
// 1 and off_s 2 need x[1] == d[1] ^ s[2], and bytes outside [off_d, off_d + 61) must keep d's
// values.
TEST(StreamScrambling, MemxorAnyAlignment) {
    std::vector<uint8_t> d(70), s(70);
    for (size_t i = 0; i < 70; ++i) {
        d[i] = static_cast<uint8_t>(i);
        s[i] = static_cast<uint8_t>(0xF0 ^ (i * 3));
    }
    for (size_t off_d = 0; off_d < 3; ++off_d) {
        for (size_t off_s = 0; off_s < 3; ++off_s) {
            std::vector<uint8_t> x = d;
            memxor(x.data() + off_d, s.data() + off_s, 61);
            for (size_t i = 0; i < 70; ++i) {
                const bool inside = i >= off_d && i < off_d + 61;
                ASSERT_EQ(x[i], inside ? uint8_t(d[i] ^ s[i - off_d + off_s]) : d[i]);
            }
        }
    }
}

TEST(StreamScrambling, SchemeByKindAndVersion) {
    struct row {
        uint16_t kind, version;
        scramble_scheme scheme;
    };
    // By this table kind 0 turns to the newer scheme at version 4 and kinds 1 and 2 at version 3,
    // while kind 5 stays legacy even at version 9. Version 0x8004 is judged like 4.
    const row table[] = {
        {0, 0, scramble_scheme::legacy},     {0, 3, scramble_scheme::legacy}, {0, 4, scramble_scheme::newer},
        {0, 6, scramble_scheme::newer},      {1, 2, scramble_scheme::legacy}, {1, 3, scramble_scheme::newer},
        {2, 2, scramble_scheme::legacy},     {2, 3, scramble_scheme::newer},  {5, 9, scramble_scheme::legacy},
        {0, 0x8004, scramble_scheme::newer},
    };
    for (const row& r : table) {
        EXPECT_EQ(scramble_scheme_for(r.kind, r.version), r.scheme) << r.kind << "/" << r.version;
    }
}

// Whole messages at every kind and version: first part (and the metadata payload) as pinned, other
// payloads untouched, and the receiver's unscramble restores everything.
TEST(StreamScrambling, MessageVectorsForEveryKindAndVersion) {
    struct row {
        uint16_t kind, version;
        uint32_t first_part, payload;
        // For metadata rows the hash runs over the scrambled first part followed by the scrambled
        // payload; for other kinds it covers the first part only.
        uint32_t expected_fnv;  // over the scrambled first part, then the metadata payload
    };
    const row table[] = {
        {0, 2, 48, 100, 0x12cdea31u},  {0, 3, 57, 100, 0x846979e0u},  {0, 4, 57, 100, 0x9d70fb91u},
        {0, 5, 57, 100, 0x9d70fb91u},  {0, 6, 57, 1000, 0x25cb1d7cu}, {0, 6, 200, 0, 0x03466b2au},
        {1, 1, 24, 64, 0x3b0ff189u},   {1, 2, 33, 64, 0x42fc5fd5u},   {1, 3, 33, 64, 0xa5da7022u},
        {1, 4, 33, 4096, 0x256733c9u}, {2, 1, 8, 23, 0x1d638fa1u},    {2, 2, 8, 23, 0x1d638fa1u},
        {2, 3, 8, 23, 0xd84e2561u},    {2, 3, 8, 301, 0xbd2f900du},   {7, 1, 16, 5, 0x6920977du},
    };
    for (const row& r : table) {
        SCOPED_TRACE(std::to_string(r.kind) + "/" + std::to_string(r.version));
        packet_buffer* m = packet_buffer::create(r.kind, r.version, r.first_part, r.payload, 0);
        ASSERT_NE(m, nullptr);
        const std::vector<uint8_t> first = pattern(r.first_part, 1), payload = pattern(r.payload, 2);
        std::memcpy(m->header_data(), first.data(), first.size());
        ASSERT_TRUE(m->append_payload_copy(payload.data(), r.payload));

        // With no header copy and empty pieces, prepare scrambles the message's own first part and
        // payload in place.
        ASSERT_TRUE(packet_header_prepare(*m, nullptr, {}, {}));
        // Prepare leaves the version with bit 0x8000 set, and unscramble below brings back the
        // plain version.
        EXPECT_EQ(m->header().version, r.version | 0x8000);
        std::vector<uint8_t> out(m->header_data(), m->header_data() + m->header_size());
        const std::vector<uint8_t> pay_out(m->part_data(0), m->part_data(0) + m->part_size(0));
        if (r.kind == packet_kind_metadata) {
            out.insert(out.end(), pay_out.begin(), pay_out.end());
        } else {
            EXPECT_EQ(pay_out, payload);  // media payloads are never scrambled
        }
        EXPECT_EQ(fnv(out), r.expected_fnv);

        // A second prepare changes nothing.
        ASSERT_TRUE(packet_header_prepare(*m, nullptr, {}, {}));
        // A second prepare must not scramble again, so the first part still equals the first
        // r.first_part bytes hashed above.
        EXPECT_EQ(std::vector<uint8_t>(m->header_data(), m->header_data() + m->header_size()),
                  std::vector<uint8_t>(out.begin(), out.begin() + r.first_part));

        ASSERT_TRUE(packet_header_unscramble(*m));
        EXPECT_EQ(m->header().version, r.version);
        EXPECT_EQ(std::vector<uint8_t>(m->header_data(), m->header_data() + m->header_size()), first);
        EXPECT_EQ(std::vector<uint8_t>(m->part_data(0), m->part_data(0) + m->part_size(0)), payload);
        // Unscramble on a message that is no longer scrambled returns false, and the following
        // check shows the first part is unchanged.
        EXPECT_FALSE(packet_header_unscramble(*m));  // not scrambled: false, nothing changed
        EXPECT_EQ(std::vector<uint8_t>(m->header_data(), m->header_data() + m->header_size()), first);
        m->release();
    }
}

TEST(StreamScrambling, LegacyMetadataContinuesOneStream) {
    std::vector<uint8_t> first = pattern(8, 1), payload = pattern(23, 2);
    std::vector<uint8_t> fresh = payload;
    legacy_scramble_state st = legacy_seed(31);
    legacy_scramble(st, first.data(), first.size());
    legacy_scramble(st, payload.data(), payload.size());
    legacy_scramble_state other = legacy_seed(31);
    legacy_scramble(other, fresh.data(), fresh.size());
    EXPECT_NE(payload, fresh);
    EXPECT_EQ(fnv(fresh), 0xa5431518u);
}

// A connection scrambles its own copies; the shared message stays as built for the others.
TEST(StreamScrambling, ConnectionCopiesLeaveTheMessageAlone) {
    // sizeof text includes the terminating NUL, so the NUL travels as part of the payload.
    const char text[] = "<zav_tally on_program=\"true\" on_preview=\"false\"/>";
    packet_buffer* m = packet_buffer::create(packet_kind_metadata, 0, 0, sizeof text, 0);
    ASSERT_TRUE(m->append_payload_copy(text, sizeof text));
    zav::reference::buffer_item* item = zav::reference::buffer_item::create(m);
    ASSERT_TRUE(item->copy_message_parts());
    // Here prepare is given the item's header, first-part and payload copies. It scrambles those
    // copies and leaves m, which other connections share, as built.
    ASSERT_TRUE(packet_header_prepare(*m, item->header_copy.data(), item->first_part_copy, item->payload_copy));
    // m's own header still reports metadata_version_current rather than a scrambled version, and
    // its payload still reads as the text.
    EXPECT_EQ(m->header().version, metadata_version_current);
    EXPECT_STREQ(reinterpret_cast<const char*>(m->part_data(0)), text);
    EXPECT_NE(std::memcmp(item->payload_copy.data(), text, sizeof text), 0);

    // The receiving side: the gathered bytes become a message again.
    std::vector<uint8_t> wire;
    // The gathered parts are the item's scrambled copies, concatenated in wire order.
    for (const packet_part& p : packet_buffer::gather_parts(*item)) {
        wire.insert(wire.end(), static_cast<const uint8_t*>(p.data), static_cast<const uint8_t*>(p.data) + p.size);
    }
    packet_buffer* r = packet_buffer::create_from_header(wire.data(), 0);
    ASSERT_NE(r, nullptr);
    // The first part is taken from 12 bytes into the gathered bytes, after the header bytes
    // create_from_header read, and the payload follows the first part.
    std::memcpy(r->header_data(), wire.data() + 12, r->header_size());
    ASSERT_TRUE(r->append_payload_copy(wire.data() + 12 + r->header_size(), sizeof text));
    // Explicit pieces: the header is only read.
    std::vector<uint8_t> first_copy(r->header_data(), r->header_data() + r->header_size());
    std::vector<uint8_t> text_copy(r->part_data(0), r->part_data(0) + r->part_size(0));
    // The parts variant reads the wire header and unscrambles only the given copies, so r's own
    // header stays scrambled, as the next check expects.
    ASSERT_TRUE(packet_header_unscramble_parts(r->wire_header(), first_copy, text_copy));
    EXPECT_STREQ(reinterpret_cast<const char*>(text_copy.data()), text);
    EXPECT_TRUE(packet_header_is_scrambled(r->header()));

    // The in-place path on r then restores both its payload text and its plain version.
    ASSERT_TRUE(packet_header_unscramble(*r));
    EXPECT_STREQ(reinterpret_cast<const char*>(r->part_data(0)), text);
    EXPECT_EQ(r->header().version, metadata_version_current);

    // Pieces shorter than the header says are refused, unchanged.
    std::vector<uint8_t> short_first(4, 0);
    // The 4-byte first part is shorter than the header describes, so the call refuses it and
    // leaves the bytes as zeros.
    EXPECT_FALSE(packet_header_unscramble_parts(item->header_copy.data(), short_first, item->payload_copy));
    EXPECT_EQ(short_first, std::vector<uint8_t>(4, 0));

    // The item is finished before m is released, and r is released on its own.
    zav::reference::buffer_item::finish(item);
    r->release();
    m->release();
}

TEST(StreamScrambling, LentMetadataTextIsNotScrambledInPlace) {
    // External parts belong to the caller: a metadata payload lent that way needs a connection copy.
    static const char text[] = "<a/>";
    const packet_part parts[] = {{text, sizeof text}};
    packet_buffer* m = packet_buffer::create_with_parts(packet_kind_metadata, 0, 0, parts, nullptr);
    ASSERT_NE(m, nullptr);
    // Lent parts cannot be scrambled in place, so without a header copy prepare returns false, the
    // header stays unscrambled and the caller's text is unchanged.
    EXPECT_FALSE(packet_header_prepare(*m, nullptr, {}, {}));
    EXPECT_FALSE(packet_header_is_scrambled(m->header()));
    EXPECT_STREQ(text, "<a/>");
    m->release();
}

// A receiver judges a message by the first words of its first part before the rest arrives: they must
// read as the whole part's unscrambling gives them, under either scheme and for any part length.
TEST(StreamScrambling, FirstPartPrefixReadsAsTheWholePartUnscrambled) {
    struct kind_version {
        uint16_t kind, version;
    } const schemes[] = {{packet_kind_video, 6},
                         {packet_kind_video, 3},
                         {packet_kind_audio, 4},
                         {packet_kind_audio, 2},
                         {packet_kind_metadata, 3}};
    for (const kind_version& s : schemes) {
        for (uint32_t length : {1u, 7u, 8u, 15u, 16u, 17u, 24u, 57u, 61u, 130u, 300u}) {
            const std::vector<uint8_t> plain = pattern(length, static_cast<int>(length));
            // Builds a plain header for this length with a 1000-byte payload count, then writes it
            // to bytes so prepare can scramble those bytes.
            packet_header h{s.version, s.kind, length, 1000};
            uint8_t header[packet_header_size];
            h.write(header);
            std::vector<uint8_t> scrambled = plain;
            packet_buffer* m = packet_buffer::create(s.kind, s.version, length, 0, 0);
            ASSERT_NE(nullptr, m);
            std::vector<uint8_t> text(1000, 'x');  // a metadata payload the header counts
            // Prepare rewrites the header bytes and the scrambled vector in place; m serves only
            // this call and is released right after.
            ASSERT_TRUE(packet_header_prepare(*m, header, scrambled, text));
            m->release();
            const packet_header received = packet_header::read(header);
            for (size_t n : {size_t{0}, size_t{8}, size_t{16}, size_t{length}}) {
                if (n > length) continue;
                // out has one guard byte past n set to 0xEE, which catches any write beyond the
                // prefix.
                std::vector<uint8_t> out(n + 1, 0xEE);
                ASSERT_TRUE(packet_first_part_prefix(received, scrambled.data(), n, out.data()))
                    << s.kind << "/" << s.version << " length " << length << " n " << n;
                EXPECT_EQ(std::vector<uint8_t>(plain.begin(), plain.begin() + n),
                          std::vector<uint8_t>(out.begin(), out.begin() + n))
                    << s.kind << "/" << s.version << " length " << length << " n " << n;
                EXPECT_EQ(0xEE, out[n]) << "nothing written past n";
            }
            // An unscrambled header: the bytes as they are.
            std::vector<uint8_t> out(length);
            // Under the plain header h the prefix call copies the bytes as they are.
            ASSERT_TRUE(packet_first_part_prefix(h, plain.data(), length, out.data()));
            EXPECT_EQ(plain, out);
            // A partial word short of the whole part depends on bytes not given.
            if (length > 12) {
                // Twelve bytes end partway through the second 8-byte word. When the part is longer
                // than 12, that word needs bytes not yet given, so the call must refuse.
                EXPECT_FALSE(packet_first_part_prefix(received, scrambled.data(), 12, out.data()));
            }
            // Asking for more bytes than the header's first part holds is refused.
            EXPECT_FALSE(packet_first_part_prefix(received, scrambled.data(), length + 1, out.data()));
        }
    }
}

}  // namespace

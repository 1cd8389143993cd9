/*
 * Checks message_assembler, which collects one message of a size announced by begin() from bytes
 * offered in chunks of any size and hands it over from finish(). Each test begins a message,
 * offers its wire bytes through offer(), and checks what finish() builds or refuses, together with
 * the dropped() and over_limit() counters. The cases cover a header whose sizes disagree with the
 * announced size, begin() below the 12-byte header, a restart mid-message, a message ended early,
 * and a limit callback that is asked once the whole first part is in.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "foundation/packet_header.h"
#include "transport/message_assembler.h"

using ZAV_multicast::message_assembler;

namespace {

// A message on the wire: header claiming (first, payload), then `body` bytes counting up.
std::vector<uint8_t> wire(uint32_t first, uint32_t payload, size_t body) {
    // The buffer always holds exactly header plus `body` bytes, whatever sizes the header claims,
    // so a test can make the header disagree with the announced size.
    std::vector<uint8_t> out(packet_header_size + body);
    packet_header h;
    h.version = video_version_current;
    h.kind = packet_kind_video;
    h.first_part_size = first;
    h.payload_size = payload;
    h.write(out.data());
    // A counting pattern (wrapping mod 256) makes the memcmp checks fail on any shifted byte.
    for (size_t i = 0; i < body; ++i) out[packet_header_size + i] = static_cast<uint8_t>(i * 7 + 1);
    return out;
}

// Offers the bytes in chunks of at most `chunk`, as a transport does, re-offering what was not taken.
uint64_t offer(message_assembler& a, const std::vector<uint8_t>& bytes, size_t chunk) {
    uint64_t taken = 0;
    size_t at = 0;
    while (at < bytes.size()) {
        const size_t n = std::min(chunk, bytes.size() - at);
        const uint64_t t = a.write(bytes.data() + at, n);
        // A write returning 0 ends the loop, so a complete or refusing assembler cannot spin it
        // forever; the caller then sees fewer bytes taken.
        if (t == 0) break;
        EXPECT_LE(t, n);
        at += t;
        taken += t;
    }
    return taken;
}

}  // namespace

TEST(MessageAssembler, BuildsMessagesByTheAnnouncedSize) {
    struct assemble_case {
        const char* what;
        uint32_t first;
        uint32_t payload;    // what the header claims
        uint64_t announced;  // begin_message size
        bool built;
        uint32_t built_payload;
    };
    // Built payload is the announced size minus 12 minus the first part: "announced longer" is 70
    // - 12 - 8 = 50, whatever the header claimed. With 57 first-part bytes but only 30 after the
    // header, nothing can be built.
    for (const assemble_case& c : std::vector<assemble_case>{
             {"sizes agree", 57, 1000, 12 + 57 + 1000, true, 1000},
             {"header only", 0, 0, 12, true, 0},
             {"first part only", 8, 0, 20, true, 0},
             {"announced longer: payload grows", 8, 10, 12 + 8 + 50, true, 50},
             {"announced shorter: payload shrinks", 8, 500, 12 + 8 + 20, true, 20},
             {"announced cannot hold the first part", 57, 0, 12 + 30, false, 0},
             {"first part beyond the limit", max_first_part_bytes + 1, 0, 12 + 100, false, 0},
         }) {
        // Chunks of 1, 5, 13 and one larger than any message show the result does not depend on
        // how the bytes are split.
        for (size_t chunk : {size_t{1}, size_t{5}, size_t{13}, size_t{100000}}) {
            message_assembler a(32);
            ASSERT_TRUE(a.begin(c.announced)) << c.what;
            // The wire carries announced - 12 body bytes, so offer() can always deliver the whole
            // announced size.
            const std::vector<uint8_t> bytes = wire(c.first, c.payload, c.announced - packet_header_size);
            EXPECT_EQ(c.announced, offer(a, bytes, chunk)) << c.what << " chunk " << chunk;
            EXPECT_TRUE(a.complete());
            EXPECT_EQ(0u, a.write(bytes.data(), bytes.size())) << "nothing is taken beyond the announced size";
            packet_buffer* m = a.finish();
            EXPECT_FALSE(a.in_message());
            if (!c.built) {
                EXPECT_EQ(nullptr, m) << c.what;
                // A message that cannot be built still takes all its bytes and counts one drop.
                EXPECT_EQ(1u, a.dropped());
                continue;
            }
            ASSERT_NE(nullptr, m) << c.what;
            const packet_header h = m->header();
            EXPECT_EQ(c.first, h.first_part_size);
            EXPECT_EQ(c.built_payload, h.payload_size) << c.what;
            if (c.first > 0) {
                // header_data() holds the first part, which sits right after the 12-byte header on
                // the wire.
                EXPECT_EQ(0, std::memcmp(m->header_data(), bytes.data() + 12, c.first));
            }
            if (c.built_payload > 0) {
                ASSERT_EQ(c.built_payload, m->part_size(0));
                EXPECT_EQ(0, std::memcmp(m->part_data(0), bytes.data() + 12 + c.first, c.built_payload)) << c.what;
            }
            m->release();
        }
    }
}

TEST(MessageAssembler, RefusalsRestartsAndIncompleteMessages) {
    message_assembler a;
    // Sizes below the 12-byte header are refused: 0 and 11 here, while 12 is accepted above.
    EXPECT_FALSE(a.begin(0));
    EXPECT_FALSE(a.begin(11));
    EXPECT_EQ(0u, a.write(reinterpret_cast<const uint8_t*>("x"), 1)) << "nothing begun";

    const std::vector<uint8_t> first = wire(8, 100, 108);
    ASSERT_TRUE(a.begin(first.size()));
    EXPECT_EQ(50u, a.write(first.data(), 50));
    // A new beginning forgets the partial message.
    const std::vector<uint8_t> second = wire(8, 4, 12);
    // The restart does not count the abandoned partial as dropped: dropped() is only 1 after the
    // single early finish below.
    ASSERT_TRUE(a.begin(second.size()));
    EXPECT_EQ(second.size(), offer(a, second, 3));
    packet_buffer* m = a.finish();
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(4u, m->header().payload_size);
    m->release();

    // Ended before its last byte: dropped.
    ASSERT_TRUE(a.begin(first.size()));
    // 100 of the 120 announced bytes, so finish() has no whole message to build.
    EXPECT_EQ(100u, a.write(first.data(), 100));
    EXPECT_EQ(nullptr, a.finish());
    EXPECT_EQ(1u, a.dropped());
    EXPECT_EQ(nullptr, a.finish()) << "finishing while idle drops nothing";
    EXPECT_EQ(1u, a.dropped());
}

namespace {

// The limit a test sink sets: the first byte of the first part times 100, seen only with the whole
// first part (its size is recorded).
size_t limit_asked_with = 0;
uint64_t first_byte_limit(const packet_header&, const uint8_t* first_part, size_t size) {
    limit_asked_with = size;
    // An empty first part yields limit 0, which still admits an empty payload.
    return size == 0 ? 0 : uint64_t{first_part[0]} * 100;
}

}  // namespace

TEST(MessageAssembler, APayloadPastTheLimitIsNeverStored) {
    struct limit_case {
        const char* what;
        uint8_t first_byte;  // limit: 100 x this
        uint32_t payload;
        bool built;
    };
    for (const limit_case& c : std::vector<limit_case>{
             {"within", 5, 500, true},
             {"empty payload at limit 0", 0, 0, true},
             {"one byte past", 5, 501, false},
             {"far past", 1, 100000, false},
         }) {
        for (size_t chunk : {size_t{1}, size_t{7}, size_t{100000}}) {
            // Each chunk size gets a fresh assembler, so the counters start at zero.
            message_assembler a(32, &first_byte_limit);
            std::vector<uint8_t> bytes = wire(20, c.payload, 20 + c.payload);
            // The first byte of the first part sets the limit, e.g. 5 gives 500: a payload of 500
            // passes, 501 is refused.
            bytes[packet_header_size] = c.first_byte;
            limit_asked_with = 0;
            ASSERT_TRUE(a.begin(bytes.size()));
            // Payload past the limit is still consumed, so the transport is never stalled, but it
            // is not stored.
            EXPECT_EQ(bytes.size(), offer(a, bytes, chunk)) << c.what << ": every byte is taken either way";
            EXPECT_EQ(20u, limit_asked_with) << c.what << ": asked once the first part was in";
            // finish() sets refused either way; it is false whenever a message is built.
            message_assembler::limit_refusal refusal;
            packet_buffer* m = a.finish(&refusal);
            EXPECT_EQ(c.built, m != nullptr) << c.what << " chunk " << chunk;
            EXPECT_EQ(!c.built, refusal.refused) << c.what;
            EXPECT_EQ(c.built ? 0u : 1u, a.over_limit()) << c.what;
            if (m != nullptr) {
                EXPECT_EQ(c.payload, m->header().payload_size);
                m->release();
            } else {
                EXPECT_EQ(uint64_t{c.first_byte} * 100, refusal.limit);
                EXPECT_EQ(c.payload, refusal.header.payload_size);
                EXPECT_EQ(packet_kind_video, refusal.header.kind);
            }
        }
    }
}

TEST(MessageAssembler, TheLimitJudgesThePayloadAsAnnounced) {
    // The header claims 10 payload bytes; the transport announces 600: the announced size counts.
    message_assembler a(0, &first_byte_limit);
    std::vector<uint8_t> bytes = wire(20, 10, 20 + 600);
    bytes[packet_header_size] = 5;
    ASSERT_TRUE(a.begin(bytes.size()));
    EXPECT_EQ(bytes.size(), offer(a, bytes, 64));
    message_assembler::limit_refusal refusal;
    EXPECT_EQ(nullptr, a.finish(&refusal));
    EXPECT_TRUE(refusal.refused);
    EXPECT_EQ(600u, refusal.header.payload_size);
    // An incomplete message is dropped without a refusal.
    bytes = wire(20, 100, 20 + 100);
    bytes[packet_header_size] = 5;
    ASSERT_TRUE(a.begin(bytes.size()));
    EXPECT_EQ(50u, a.write(bytes.data(), 50));
    // 50 of 132 bytes: the first part is in and 100 is within the limit, yet ending early gives a
    // drop, not a refusal.
    EXPECT_EQ(nullptr, a.finish(&refusal));
    EXPECT_FALSE(refusal.refused);
    // Two drops: the refused message counts here as well as in over_limit(), plus the early-ended
    // one.
    EXPECT_EQ(2u, a.dropped());
    EXPECT_EQ(1u, a.over_limit());
}

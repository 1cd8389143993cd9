#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "foundation/packet_header.h"
#include "transport/message_assembler.h"

using ZAV_multicast::message_assembler;

namespace {

// A message on the wire: header claiming (first, payload), then `body` bytes counting up.
std::vector<uint8_t> wire(uint32_t first, uint32_t payload, size_t body) {
    std::vector<uint8_t> out(packet_header_size + body);
    packet_header h;
    h.version = video_version_current;
    h.kind = packet_kind_video;
    h.first_part_size = first;
    h.payload_size = payload;
    h.write(out.data());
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
    for (const assemble_case& c : std::vector<assemble_case>{
             {"sizes agree", 57, 1000, 12 + 57 + 1000, true, 1000},
             {"header only", 0, 0, 12, true, 0},
             {"first part only", 8, 0, 20, true, 0},
             {"announced longer: payload grows", 8, 10, 12 + 8 + 50, true, 50},
             {"announced shorter: payload shrinks", 8, 500, 12 + 8 + 20, true, 20},
             {"announced cannot hold the first part", 57, 0, 12 + 30, false, 0},
             {"first part beyond the limit", max_first_part_bytes + 1, 0, 12 + 100, false, 0},
         }) {
        for (size_t chunk : {size_t{1}, size_t{5}, size_t{13}, size_t{100000}}) {
            message_assembler a(32);
            ASSERT_TRUE(a.begin(c.announced)) << c.what;
            const std::vector<uint8_t> bytes = wire(c.first, c.payload, c.announced - packet_header_size);
            EXPECT_EQ(c.announced, offer(a, bytes, chunk)) << c.what << " chunk " << chunk;
            EXPECT_TRUE(a.complete());
            EXPECT_EQ(0u, a.write(bytes.data(), bytes.size())) << "nothing is taken beyond the announced size";
            packet_buffer* m = a.finish();
            EXPECT_FALSE(a.in_message());
            if (!c.built) {
                EXPECT_EQ(nullptr, m) << c.what;
                EXPECT_EQ(1u, a.dropped());
                continue;
            }
            ASSERT_NE(nullptr, m) << c.what;
            const packet_header h = m->header();
            EXPECT_EQ(c.first, h.first_part_size);
            EXPECT_EQ(c.built_payload, h.payload_size) << c.what;
            if (c.first > 0) {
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
    EXPECT_FALSE(a.begin(0));
    EXPECT_FALSE(a.begin(11));
    EXPECT_EQ(0u, a.write(reinterpret_cast<const uint8_t*>("x"), 1)) << "nothing begun";

    const std::vector<uint8_t> first = wire(8, 100, 108);
    ASSERT_TRUE(a.begin(first.size()));
    EXPECT_EQ(50u, a.write(first.data(), 50));
    // A new beginning forgets the partial message.
    const std::vector<uint8_t> second = wire(8, 4, 12);
    ASSERT_TRUE(a.begin(second.size()));
    EXPECT_EQ(second.size(), offer(a, second, 3));
    packet_buffer* m = a.finish();
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(4u, m->header().payload_size);
    m->release();

    // Ended before its last byte: dropped.
    ASSERT_TRUE(a.begin(first.size()));
    EXPECT_EQ(100u, a.write(first.data(), 100));
    EXPECT_EQ(nullptr, a.finish());
    EXPECT_EQ(1u, a.dropped());
    EXPECT_EQ(nullptr, a.finish()) << "finishing while idle drops nothing";
    EXPECT_EQ(1u, a.dropped());
}

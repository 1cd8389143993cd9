#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "tests/transport/tcp/tcp_test_support.h"
#include "transport/tcp/tcp_send.h"

using namespace zav::testing;

namespace {

struct cut_record {
    uint32_t length;
    uint32_t pieces;
};

std::vector<cut_record> cut_records(const ZAV_tcp::send::send_message_t& m) {
    std::vector<cut_record> out;
    for (const ZAV_tcp::send::record* r = m.first(); r != nullptr; r = r->next)
        out.push_back({r->length, r->piece_count});
    return out;
}

}  // namespace

// Where records end depends only on the parts (cuts of at most 2,048 bytes, 16 per record), not on how
// the cuts are gathered: cuts that follow on in memory share one piece, and the pieces still cover
// every byte in order.
TEST(TcpPacketize, RecordsEndWhereTheCutsSayWithFewerPieces) {
    // No receiver: the sender is only the packetizer's owner here.
    ZAV_tcp::send::settings s;
    s.destination = asio::ip::make_address("127.0.0.1");
    s.port = 9;
    s.connect_timeout_us = 0;
    ZAV_tcp::send sender(s);
    ZAV_tcp::send::packetize cut(sender);

    const std::vector<uint8_t> bytes = make_stream_message(3 * 16378 + 40000, 1);
    struct split {
        const char* what;
        std::vector<size_t> part_sizes;  // consecutive parts of `bytes`
        std::vector<cut_record> records;
    };
    const std::vector<split> cases = {
        {"one part of two full records and a short one", {2 * 16378 + 5}, {{16384, 2}, {16384, 2}, {11, 2}}},
        {"three parts", {12, 57, 16378 - 69 + 1}, {{16384, 2}, {7, 2}}},
        // Ten one-byte parts take ten cuts: five cuts of 2,048 bytes fill the record's 16.
        {"small parts before a large one",
         {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 20000},
         {{6 + 10 + 5 * 2048, 2}, {6 + 9760, 2}}},
    };
    for (const split& c : cases) {
        std::vector<packet_part> parts;
        size_t at = 0;
        for (size_t n : c.part_sizes) {
            parts.push_back({bytes.data() + at, static_cast<uint32_t>(n)});
            at += n;
        }
        const auto message = cut(parts);
        ASSERT_TRUE(message) << c.what;
        const std::vector<cut_record> got = cut_records(*message);
        ASSERT_EQ(c.records.size(), got.size()) << c.what;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(c.records[i].length, got[i].length) << c.what << ", record " << i;
            EXPECT_EQ(c.records[i].pieces, got[i].pieces) << c.what << ", record " << i;
        }
        // The data pieces, in order, are the parts' bytes.
        const uint8_t* expected = bytes.data();
        for (const ZAV_tcp::send::record* r = message->first(); r != nullptr; r = r->next) {
            uint32_t length = 0;
            for (uint32_t p = 0; p < r->piece_count; ++p) length += static_cast<uint32_t>(r->pieces[p].iov_len);
            EXPECT_EQ(r->length, length) << c.what;
            for (uint32_t p = 1; p < r->piece_count; ++p) {
                EXPECT_EQ(expected, r->pieces[p].iov_base) << c.what;
                expected += r->pieces[p].iov_len;
            }
        }
        EXPECT_EQ(bytes.data() + at, expected) << c.what;
        EXPECT_EQ(at, message->data_bytes()) << c.what;
    }
}

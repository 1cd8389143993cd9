#include <gtest/gtest.h>

#include <vector>

#include "foundation/packet_header.h"
#include "tests/support/message_capture.h"
#include "tests/support/packet_sinks.h"
#include "transport/tcp/tcp_record.h"

namespace tcp_record_test {

using namespace ZAV_tcp;
using namespace ZAV_tcp::tcp_details;

namespace {

std::vector<uint8_t> bytes_of(uint16_t length, uint16_t sequence, uint8_t flags, size_t total) {
    std::vector<uint8_t> out(total, 0xAB);
    message_header_t{length, sequence, 0, flags}.write(out.data());
    return out;
}

// A record whose data are `n` copies of `fill`.
recv_record* make_record(uint16_t sequence, uint8_t flags, size_t n, uint8_t fill) {
    std::vector<uint8_t> b(6 + n, fill);
    const message_header_t h{static_cast<uint16_t>(6 + n), sequence, 0, flags};
    h.write(b.data());
    return recv_record::create(h, b.data());
}

}  // namespace

TEST(TcpRecord, ScanJudgesHeaders) {
    struct scan_case {
        const char* what;
        uint16_t length;
        uint8_t flags;
        size_t available;
        record_scan_status status;
    };
    for (const scan_case& c : std::vector<scan_case>{
             {"header incomplete", 100, 1, 5, record_scan_status::need_more},
             {"record incomplete", 100, 1, 99, record_scan_status::need_more},
             {"record", 100, 1, 100, record_scan_status::record},
             {"middle record", 100, 0, 150, record_scan_status::record},
             {"whole message", 16384, 3, 16384, record_scan_status::record},
             {"header only record", 6, 2, 6, record_scan_status::record},
             {"hello", 6, 4, 6, record_scan_status::hello},
             {"length 0", 0, 1, 6, record_scan_status::malformed},
             {"length 5", 5, 1, 6, record_scan_status::malformed},
             {"length above 16384, judged before it arrives", 16385, 1, 6, record_scan_status::malformed},
             {"unknown flag bit", 20, 0x10, 20, record_scan_status::malformed},
             {"hello with data", 7, 4, 7, record_scan_status::malformed},
             {"hello and last", 6, 6, 6, record_scan_status::malformed},
         }) {
        const auto b = bytes_of(c.length, 9, c.flags, std::max<size_t>(c.available, 6));
        EXPECT_EQ(c.status, scan_record(b.data(), c.available).status) << c.what;
    }
    uint8_t hello[6];
    write_hello(hello);
    EXPECT_TRUE(is_hello(hello));
    EXPECT_EQ(record_scan_status::hello, scan_record(hello, 6).status);
}

TEST(TcpRecord, ReassemblyRules) {
    zav::testing::raw_sink sink;
    zav::testing::message_capture reports;
    message_reassembler r(sink);

    // A message of three records, then one of a single record.
    r.add(make_record(0, 1, 10, 'a'), 0);
    r.add(make_record(1, 0, 10, 'b'), 0);
    EXPECT_EQ(0u, sink.committed()) << "nothing is offered before the last record";
    r.add(make_record(2, 2, 5, 'c'), 0);
    r.add(make_record(3, 3, 12, 'd'), 0);
    auto got = sink.messages();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(25u, got[0].announced);
    EXPECT_EQ(std::vector<uint8_t>(got[0].bytes.begin() + 20, got[0].bytes.end()), std::vector<uint8_t>(5, 'c'));
    EXPECT_EQ(12u, got[1].announced);

    // Too many records waiting when a message completes: dropped and reported.
    r.add(make_record(4, 3, 12, 'e'), overload_bytes);
    EXPECT_EQ(1u, r.counters().dropped_overload);
    ASSERT_EQ(1u, reports.lines().size());
    EXPECT_EQ("[zav:tcp] Cannot keep up with incoming stream. Message dropped.\n", reports.lines()[0]);

    // A refusing sink: the records are discarded.
    sink.refuse = true;
    r.add(make_record(5, 3, 12, 'f'), 0);
    sink.refuse = false;
    EXPECT_EQ(1u, r.counters().dropped_refused);

    // A gap given up: the unfinished message goes, and the records until the next message start.
    r.add(make_record(6, 1, 10, 'g'), 0);
    r.discontinuity();
    r.add(make_record(9, 0, 10, 'h'), 0);   // middle of a message whose start was lost
    r.add(make_record(10, 1, 12, 'i'), 0);  // a first record ends the skipping and is kept
    r.add(make_record(11, 2, 3, 'j'), 0);
    got = sink.messages();
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ(15u, got[2].announced);
    EXPECT_EQ('i', got[2].bytes[0]);
    EXPECT_EQ(1u, r.counters().dropped_gap);

    // Skipping also ends through a last record, which is dropped with its message.
    r.discontinuity();
    r.add(make_record(20, 2, 10, 'k'), 0);
    r.add(make_record(21, 3, 12, 'l'), 0);
    got = sink.messages();
    ASSERT_EQ(4u, got.size());
    EXPECT_EQ('l', got[3].bytes[0]);
    EXPECT_EQ(2u, r.counters().dropped_gap);
    EXPECT_EQ(4u, r.counters().delivered);
}

TEST(TcpRecord, UnfinishedMessageIsBounded) {
    zav::testing::raw_sink sink;
    message_reassembler r(sink);
    // Records without data and without an end: memory must not grow without bound.
    for (size_t i = 0; i <= message_reassembler::max_pending_records; ++i) {
        r.add(make_record(static_cast<uint16_t>(i), i == 0 ? 1 : 0, 0, 0), 0);
    }
    EXPECT_EQ(1u, r.counters().dropped_oversize);
    r.add(make_record(1, 0, 4, 'x'), 0);  // still the oversized message: skipped
    r.add(make_record(2, 2, 4, 'y'), 0);  // its end
    r.add(make_record(3, 3, 12, 'z'), 0);
    const auto got = sink.messages();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ('z', got[0].bytes[0]);
}

namespace {

// A sink that can use at most `limit` payload bytes of any message, and keeps what was dropped early.
class limiting_sink : public zav::testing::raw_sink {
public:
    uint64_t payload_limit(const packet_header&, const uint8_t*, size_t available) override {
        asked_with.push_back(available);
        return limit;
    }
    void over_limit(const packet_header& header, uint64_t l) override { refused.push_back({header, l}); }

    uint64_t limit = 100;
    std::vector<size_t> asked_with;
    std::vector<std::pair<packet_header, uint64_t>> refused;
};

recv_record* record_of(uint16_t sequence, uint8_t flags, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> b(6);
    message_header_t{static_cast<uint16_t>(6 + data.size()), sequence, 0, flags}.write(b.data());
    b.insert(b.end(), data.begin(), data.end());
    return recv_record::create(message_header_t::read(b.data()), b.data());
}

// A message's opening bytes: its packet header and a first part of `first` bytes.
std::vector<uint8_t> opening(uint32_t first, uint32_t payload) {
    std::vector<uint8_t> b(12 + first, 0x42);
    packet_header{6, 0, first, payload}.write(b.data());
    return b;
}

}  // namespace

// The records of a message that its sink cannot use are let go as they arrive, not kept to the end.
TEST(TcpRecord, AMessagePastTheSinksLimitIsDroppedWhileArriving) {
    limiting_sink sink;
    message_reassembler r(sink);
    // Header and first part (20 bytes), then 300 payload bytes; the sink can use 100.
    r.add(record_of(0, record_flag_first, opening(20, 300)), 0);
    ASSERT_EQ(1u, sink.asked_with.size());
    EXPECT_EQ(16u, sink.asked_with[0]) << "judged by the first part's first bytes";
    r.add(record_of(1, 0, std::vector<uint8_t>(100, 1)), 0);
    EXPECT_TRUE(sink.refused.empty()) << "up to the limit it waits";
    r.add(record_of(2, 0, std::vector<uint8_t>(100, 2)), 0);
    ASSERT_EQ(1u, sink.refused.size()) << "past it, dropped before its end";
    EXPECT_EQ(300u, sink.refused[0].first.payload_size);
    EXPECT_EQ(100u, sink.refused[0].second);
    EXPECT_EQ(1u, r.counters().dropped_oversize);
    r.add(record_of(3, record_flag_last, std::vector<uint8_t>(100, 3)), 0);  // its end: skipped

    // A header cut over two records is judged once both are in.
    std::vector<uint8_t> split = opening(20, 150);
    r.add(record_of(4, record_flag_first, std::vector<uint8_t>(split.begin(), split.begin() + 5)), 0);
    EXPECT_EQ(1u, sink.asked_with.size());
    r.add(record_of(5, 0, std::vector<uint8_t>(split.begin() + 5, split.end())), 0);
    EXPECT_EQ(2u, sink.asked_with.size());
    r.add(record_of(6, record_flag_last, std::vector<uint8_t>(150, 6)), 0);
    EXPECT_EQ(2u, sink.refused.size());

    // Within the limit: delivered whole.
    std::vector<uint8_t> fits = opening(20, 100);
    fits.resize(fits.size() + 100, 7);
    r.add(record_of(7, record_flag_first | record_flag_last, fits), 0);
    const auto got = sink.messages();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(fits, got[0].bytes);
    EXPECT_EQ(2u, r.counters().dropped_oversize);
    EXPECT_EQ(1u, r.counters().delivered);
}

// Records cut from a read chunk leave their bytes in it and keep it alive: the chunk goes back to
// the pool when the reader and the last of its records have let it go, in whatever order.
TEST(TcpRecord, RecordsInAChunkKeepItAlive) {
    receive_pools_add_user();
    recv_chunk* chunk = recv_chunk::create(64);
    ASSERT_NE(nullptr, chunk);
    const auto first = bytes_of(10, 7, record_flag_first, 10);
    const auto last = bytes_of(9, 8, record_flag_last, 9);
    std::copy(first.begin(), first.end(), chunk->data());
    std::copy(last.begin(), last.end(), chunk->data() + 10);
    recv_record* a = recv_record::refer(message_header_t::read(chunk->data()), chunk->data(), chunk);
    recv_record* b = recv_record::refer(message_header_t::read(chunk->data() + 10), chunk->data() + 10, chunk);
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(3u, chunk->references.load());
    EXPECT_EQ(chunk->data() + 6, a->data()) << "in place, not copied";
    EXPECT_EQ(4u, a->data_size());
    EXPECT_EQ(8, b->sequence);
    EXPECT_EQ(record_flag_last, b->flags);
    EXPECT_EQ(3u, b->data_size());

    recv_chunk::release(chunk);  // the reader moves on
    EXPECT_EQ(0xAB, b->data()[0]) << "still readable through its record";
    recv_record::release(b);
    EXPECT_EQ(1u, chunk->references.load());
    const size_t cached = receive_pools_cached_blocks();
    recv_record::release(a);
    EXPECT_EQ(cached + 2, receive_pools_cached_blocks()) << "the record's block and the chunk";
    receive_pools_remove_user();
    EXPECT_EQ(0u, receive_pools_cached_blocks());
}

// A connection's read buffer: a record split over two reads is cut once complete; the unfinished tail
// moves to the front when nothing refers to the chunk, and to a fresh chunk when a held record needs
// the old one and little room is left, the held record's bytes untouched either way.
TEST(TcpRecord, StreamKeepsHeldRecordsWhileReadingOn) {
    receive_pools_add_user();
    {
        constexpr size_t capacity = max_record_bytes + 2048;
        recv_stream stream(capacity, 2048);
        ASSERT_TRUE(stream.ok());
        auto feed = [&](const std::vector<uint8_t>& b, size_t from, size_t n) {
            ASSERT_LE(n, stream.room_size());
            std::copy(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + n),
                      stream.room());
            stream.filled(n);
        };
        std::vector<uint8_t> big(max_record_bytes, 0x11);
        message_header_t{static_cast<uint16_t>(max_record_bytes), 1, 0, record_flag_first}.write(big.data());
        std::vector<uint8_t> next(1000, 0x22);
        message_header_t{1000, 2, 0, record_flag_last}.write(next.data());

        feed(big, 0, 3);
        EXPECT_EQ(record_scan_status::need_more, stream.scan().status) << "half a header";
        feed(big, 3, big.size() - 3);
        const record_scan s1 = stream.scan();
        ASSERT_EQ(record_scan_status::record, s1.status);
        recv_record* held = stream.take(s1);
        ASSERT_NE(nullptr, held);
        feed(next, 0, 500);
        EXPECT_EQ(record_scan_status::need_more, stream.scan().status);
        ASSERT_TRUE(stream.make_room());
        EXPECT_EQ(capacity - 500, stream.room_size()) << "held record: the tail moved to a fresh chunk";
        feed(next, 500, 500);
        const record_scan s2 = stream.scan();
        ASSERT_EQ(record_scan_status::record, s2.status);
        recv_record* second = stream.take(s2);
        ASSERT_NE(nullptr, second);
        EXPECT_NE(held->chunk, second->chunk);
        EXPECT_EQ(0x11, held->data()[held->data_size() - 1]);
        EXPECT_EQ(0x22, second->data()[0]);
        recv_record::release(held);
        recv_record::release(second);
        feed(next, 0, 10);
        ASSERT_TRUE(stream.make_room());
        EXPECT_EQ(capacity - 10, stream.room_size()) << "nothing held: the tail moved to the front";
        EXPECT_EQ(10u, stream.unread());
    }
    receive_pools_remove_user();
    EXPECT_EQ(0u, receive_pools_cached_blocks());
}

}  // namespace tcp_record_test

#include "transport/tcp/tcp_send_batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

using ZAV_tcp::tcp_details::record_batch;

// Records as lists of piece sizes; every byte of the stream is numbered so that a wrong offset,
// a skipped or a repeated byte shows.
struct layout {
    std::vector<std::vector<size_t>> records;
};

struct built {
    std::vector<std::vector<uint8_t>> storage;
    std::vector<std::vector<iovec>> pieces;
    std::vector<uint8_t> stream;  // all bytes in order, as writing the records one by one sends them
};

built build(const layout& l) {
    built b;
    uint8_t next = 0;
    for (const auto& r : l.records) {
        std::vector<iovec> record;
        for (size_t size : r) {
            b.storage.emplace_back(size);
            for (uint8_t& byte : b.storage.back()) {
                byte = next++;
                b.stream.push_back(byte);
            }
        }
        b.pieces.emplace_back();
    }
    size_t s = 0;
    for (size_t r = 0; r < l.records.size(); ++r) {
        for (size_t p = 0; p < l.records[r].size(); ++p, ++s) {
            b.pieces[r].push_back({b.storage[s].data(), b.storage[s].size()});
        }
    }
    return b;
}

}  // namespace

// Whatever the kernel accepts per call and however few pieces one write may take, the bytes leave
// in the order of the records, each once.
TEST(TcpSendBatch, AcceptedBytesFollowTheRecords) {
    struct test_case {
        const char* name;
        layout records;
        std::vector<size_t> accepts;  // bytes accepted per write, the last repeated
        size_t max_pieces;
    };
    const layout one_record{{{6, 2048, 2048, 100}}};
    const layout three_records{{{6, 2048, 10}, {6, 2048, 2048}, {6, 1}}};
    const std::vector<test_case> cases = {
        {"everything at once", three_records, {1u << 20}, 1024},
        {"one byte per write", three_records, {1}, 1024},
        {"inside a piece, then across records", three_records, {7, 2050, 3, 2100, 1u << 20}, 1024},
        {"two pieces per write", three_records, {1u << 20}, 2},
        {"short write with few pieces", three_records, {5000, 1}, 3},
        {"a single record in parts", one_record, {6, 2047, 1, 2048, 99, 1}, 1024},
    };
    for (const test_case& t : cases) {
        SCOPED_TRACE(t.name);
        const built b = build(t.records);
        record_batch batch(b.pieces.size());
        for (const auto& r : b.pieces) batch.push({r.data(), static_cast<uint32_t>(r.size())});
        EXPECT_EQ(b.pieces.size(), batch.waiting());
        std::vector<uint8_t> sent;
        std::vector<iovec> out(t.max_pieces);
        size_t call = 0;
        while (!batch.empty() && call < 100000) {
            const size_t n = batch.gather(out.data(), out.size());
            ASSERT_GT(n, 0u);
            ASSERT_LE(n, t.max_pieces);
            size_t accept = t.accepts[std::min(call, t.accepts.size() - 1)];
            size_t taken = 0;
            for (size_t i = 0; i < n && accept > 0; ++i) {
                const size_t part = std::min(accept, out[i].iov_len);
                const auto* p = static_cast<const uint8_t*>(out[i].iov_base);
                sent.insert(sent.end(), p, p + part);
                accept -= part;
                taken += part;
            }
            batch.consume(taken);
            ++call;
        }
        EXPECT_TRUE(batch.empty());
        EXPECT_EQ(0u, batch.waiting());
        EXPECT_TRUE(sent == b.stream) << sent.size() << " of " << b.stream.size() << " bytes";
    }
}

// A partly written record still counts as waiting; clearing forgets everything, and the batch is
// used again for the next message.
TEST(TcpSendBatch, WaitingAndReuse) {
    const built b = build(layout{{{6, 10}, {6, 10}}});
    record_batch batch(2);
    EXPECT_TRUE(batch.empty());
    for (const auto& r : b.pieces) batch.push({r.data(), static_cast<uint32_t>(r.size())});
    batch.consume(17);
    EXPECT_EQ(1u, batch.waiting());
    iovec out[4];
    ASSERT_EQ(2u, batch.gather(out, 4));
    EXPECT_EQ(5u, out[0].iov_len) << "the rest of the second record's header";
    batch.clear();
    EXPECT_TRUE(batch.empty());
    batch.push({b.pieces[0].data(), 2});
    ASSERT_EQ(2u, batch.gather(out, 4));
    EXPECT_EQ(6u, out[0].iov_len);
    batch.consume(16);
    EXPECT_TRUE(batch.empty());
}

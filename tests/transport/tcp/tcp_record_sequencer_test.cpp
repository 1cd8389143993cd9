#include "transport/tcp/tcp_record_sequencer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/message_capture.h"
#include "tests/support/packet_sinks.h"
#include "tests/transport/tcp/tcp_test_support.h"

namespace tcp_record_sequencer_test {

namespace tcp = ZAV_tcp::tcp_details;

namespace {

constexpr int64_t gap = 500'000'000;      // the gap time-out of every case, in nanoseconds
constexpr int64_t stall = 5'000'000'000;  // the stall time-out, while a live connection may still bring it

// A record of one connection (owner) carrying `n` data bytes of `data`.
tcp::recv_record* make_record(uint16_t sequence, uint8_t flags, const uint8_t* data = nullptr, size_t n = 0) {
    std::vector<uint8_t> b(6 + n);
    const tcp::message_header_t h{static_cast<uint16_t>(6 + n), sequence, 0, flags};
    h.write(b.data());
    if (n > 0) std::copy(data, data + n, b.begin() + 6);
    return tcp::recv_record::create(h, b.data());
}

// One step of a case: a record read from a connection at a time, a run of records in order, a look at
// the gap time-out, or a record refused earlier offered again. A refused record is held by the case (as
// the receiver holds it with its stopped connection) and named at every look at the time-out.
struct step {
    enum kind { offer, in_order, give_up, give_up_while_it_may_come, retry } what;
    int64_t at;
    uint16_t sequence = 0;
    int owner = 0;
    int count = 1;
};
step offer(uint16_t sequence, int owner, int64_t at = 0) { return {step::offer, at, sequence, owner}; }
// `count` records from `first` on, one after another on connection 9, written "first..last" in the ready
// queue: drives the numbering on (round it, too) without holding the records.
step in_order(uint16_t first, int count, int64_t at = 0) { return {step::in_order, at, first, 9, count}; }
// A look at the time-out when no live connection can bring the missing record any more.
step give_up(int64_t at) { return {step::give_up, at}; }
// A look at it while a live connection may still bring it (TCP retransmitting it).
step give_up_while_it_may_come(int64_t at) { return {step::give_up_while_it_may_come, at}; }
// The record refused from `owner` offered again.
step retry(int owner, int64_t at) { return {step::retry, at, 0, owner}; }

// What the steps did, written compactly: per step q (queued), p (parked), r (refused), l (late: released),
// g (gave up), - (did not), + (a run all queued); the ready queue in order with | for given-up records;
// the owners resumed in order; records dropped as late.
struct outcome {
    std::string steps;
    std::string ready;
    std::string resumed;
    uint16_t expected = 0;
    size_t parked = 0;
    uint64_t late = 0;
};

outcome run(const std::vector<step>& steps, size_t max_parked = 64) {
    tcp::record_sequencer<int> s(gap, max_parked, stall);
    outcome out;
    std::vector<int> resumed;
    std::vector<tcp::recv_record*> ready;
    // Records refused and held, with their owners, and their numbers as the receiver names them.
    std::vector<std::pair<int, tcp::recv_record*>> held;
    std::vector<uint16_t> held_numbers;
    auto take_ready = [&] {
        s.take_ready(ready);
        for (tcp::recv_record* r : ready) {
            if (!out.ready.empty()) out.ready += ' ';
            out.ready += r == nullptr ? "|" : std::to_string(r->sequence);
            tcp::recv_record::release(r);
        }
        ready.clear();
    };
    for (const step& st : steps) {
        if (st.what == step::in_order) {
            take_ready();
            bool all_queued = true;
            for (int i = 0; i < st.count; ++i) {
                const auto sequence = static_cast<uint16_t>(st.sequence + i);
                all_queued =
                    s.offer(make_record(sequence, 0), st.owner, st.at, resumed) == tcp::sequencer_offer::queued &&
                    all_queued;
                s.take_ready(ready);
                for (tcp::recv_record* r : ready) tcp::recv_record::release(r);
                ready.clear();
            }
            out.steps += all_queued ? '+' : '!';
            if (!out.ready.empty()) out.ready += ' ';
            out.ready +=
                std::to_string(st.sequence) + ".." + std::to_string(static_cast<uint16_t>(st.sequence + st.count - 1));
            continue;
        }
        if (st.what == step::give_up || st.what == step::give_up_while_it_may_come) {
            out.steps +=
                s.give_up_if_due(st.at, resumed, st.what == step::give_up_while_it_may_come, held_numbers) ? 'g' : '-';
            continue;
        }
        tcp::recv_record* r = nullptr;
        if (st.what == step::retry) {
            const auto h = std::find_if(held.begin(), held.end(), [&](const auto& e) { return e.first == st.owner; });
            if (h == held.end()) {
                out.steps += '?';
                continue;
            }
            r = h->second;
            held_numbers.erase(std::find(held_numbers.begin(), held_numbers.end(), r->sequence));
            held.erase(h);
        } else {
            r = make_record(st.sequence, 0);
        }
        switch (s.offer(r, st.owner, st.at, resumed)) {
            case tcp::sequencer_offer::queued: out.steps += 'q'; break;
            case tcp::sequencer_offer::parked: out.steps += 'p'; break;
            case tcp::sequencer_offer::late: out.steps += 'l'; break;
            case tcp::sequencer_offer::refused:
                out.steps += 'r';
                held.emplace_back(st.owner, r);
                held_numbers.push_back(r->sequence);
                break;
        }
    }
    for (const auto& h : held) tcp::recv_record::release(h.second);
    take_ready();
    for (int o : resumed) out.resumed += std::to_string(o);
    out.expected = s.expected();
    out.parked = s.parked_count();
    out.late = s.late_records();
    return out;
}

// The steps of `first`, then those of `second`.
std::vector<step> then(std::vector<step> first, const std::vector<step>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

}  // namespace

TEST(TcpRecordSequencer, OrderingTable) {
    // Records 0, 2, ..., 16 never come; each is given up in turn and 1, 3, ..., 17 are taken.
    std::vector<step> nine_single_gaps;
    for (int i = 0; i < 9; ++i) {
        nine_single_gaps.push_back(offer(static_cast<uint16_t>(2 * i + 1), 1, i * gap));
        nine_single_gaps.push_back(give_up((i + 1) * gap));
    }
    struct sequencer_case {
        const char* what;
        std::vector<step> steps;
        outcome want;
        size_t max_parked = 64;
    };
    const std::vector<sequencer_case> cases = {
        {"in order", {offer(0, 0), offer(1, 1), offer(2, 0)}, {"qqq", "0 1 2", "", 3, 0}},
        {"0, 2, 1 on three connections: the one that carried 2 resumes once 1 came",
         {offer(0, 0), offer(2, 2), offer(1, 1)},
         {"qpq", "0 1 2", "2", 3, 0}},
        {"a run of parked records comes due at once, in order",
         {offer(3, 3), offer(1, 1), offer(2, 2), offer(0, 0)},
         {"pppq", "0 1 2 3", "123", 4, 0}},
        {"the first record lost: nothing moves until the gap is given up",
         {offer(1, 1, 0), offer(2, 2, 10), give_up(gap - 1), give_up(gap)},
         {"pp-g", "| 1 2", "12", 3, 0}},
        {"given up at exactly the deadline, not a nanosecond before",
         {offer(5, 1, 100), give_up(100 + gap - 1), give_up(100 + gap)},
         {"p-g", "| 5", "1", 6, 0}},
        {"an advancing sequence restarts the wait for what is still parked",
         {offer(2, 2, 0), offer(0, 0, gap - 10), give_up(gap), give_up(2 * gap - 11), give_up(2 * gap - 10)},
         {"pq--g", "0 | 2", "2", 3, 0}},
        {"nothing parked: nothing to give up", {offer(0, 0), give_up(10 * gap)}, {"q-", "0", "", 1, 0}},
        {"a record a live connection may still bring is waited for past the gap time-out",
         {offer(1, 1, 0), give_up_while_it_may_come(gap), give_up_while_it_may_come(stall - 1), offer(0, 0, stall - 1)},
         {"p--q", "0 1", "1", 2, 0}},
        {"... but not past the stall time-out",
         {offer(1, 1, 0), give_up_while_it_may_come(stall - 1), give_up_while_it_may_come(stall)},
         {"p-g", "| 1", "1", 2, 0}},
        {"once its connection has ended, the gap time-out counted from the stall applies at once",
         {offer(1, 1, 0), give_up_while_it_may_come(2 * gap), give_up(2 * gap)},
         {"p-g", "| 1", "1", 2, 0}},
        {"the nearest parked record is taken, counted forwards; the others stay parked",
         {offer(65000, 1), offer(7, 2), offer(5, 3), give_up(gap)},
         {"pppg", "| 5", "3", 6, 2}},
        {"wrap 65535 -> 0 inside a message spread over three connections",
         {offer(65533, 0), give_up(gap), offer(0, 2, gap), offer(1, 1, gap), offer(65534, 0, gap), offer(65535, 0, gap),
          offer(2, 2, gap)},
         {"pgppqqq", "| 65533 65534 65535 0 1 2", "021", 3, 0}},
        {"parking limit: an owner beyond it is refused, the others stay parked",
         {offer(3, 3), offer(4, 4), offer(5, 5), offer(0, 0)},
         {"pprq", "0", "", 1, 2},
         2},
        {"a record held for room nearer than every parked one: only the numbers before it are given up, it "
         "goes in next, and the next gap is given up in its turn",
         {offer(3, 3, 0), offer(4, 4, 0), offer(1, 1, 0), give_up(gap), retry(1, gap), give_up(2 * gap - 1),
          give_up(2 * gap)},
         {"pprgq-g", "| 1 | 3 4", "34", 5, 0, 0},
         2},
        {"a record held for room farther than the nearest parked one: the give-up goes to the parked one, and "
         "the held one parks in the room made",
         {offer(2, 2, 0), offer(5, 5, 0), offer(4, 4, 0), give_up(gap), retry(4, gap)},
         {"pprgp", "| 2", "2", 3, 2, 0},
         2},
        {"several held: the sequence goes to the nearest of them; nothing is given up while a held record is "
         "the expected one; then on to the next held, and the parked ones",
         {offer(5, 5, 0), offer(6, 6, 0), offer(3, 3, 0), offer(1, 1, 0), give_up(gap), give_up(10 * gap),
          retry(3, 10 * gap), retry(1, 10 * gap), retry(3, 10 * gap), give_up(11 * gap), retry(3, 11 * gap),
          give_up(12 * gap)},
         {"pprrg-rqrgqg", "| 1 | 3 | 5 6", "56", 7, 0, 0},
         2},
        {"a record that comes after it was given up is dropped and counted: it holds no place, so there is "
         "nothing left to give up",
         {offer(1, 1, 0), give_up(gap), offer(0, 2, gap), offer(2, 1, gap), give_up(10 * stall)},
         {"pglq-", "| 1 2", "1", 3, 0, 1}},
        {"... and the fresh records with their numbers, 65,536 records on, are taken in their turn, early or not",
         {offer(2, 1, 0), give_up(gap), offer(0, 2, gap), offer(1, 2, gap), in_order(3, 65533, gap), offer(1, 3, gap),
          offer(0, 2, gap)},
         {"pgll+pq", "| 2 3..65535 0 1", "13", 2, 0, 2}},
        {"two give-ups in a row: late records of the first and of the second",
         {offer(1, 1, 0), give_up(gap), offer(3, 1, gap), give_up(2 * gap), offer(0, 2, 2 * gap), offer(2, 3, 2 * gap),
          offer(4, 1, 2 * gap)},
         {"pgpgllq", "| 1 | 3 4", "11", 5, 0, 2}},
        {"more give-ups than spans kept: the oldest merge, a late record of each is still dropped",
         then(nine_single_gaps, {offer(0, 2, 9 * gap), offer(2, 2, 9 * gap), offer(16, 2, 9 * gap)}),
         {"pgpgpgpgpgpgpgpgpglll", "| 1 | 3 | 5 | 7 | 9 | 11 | 13 | 15 | 17", "111111111", 18, 0, 3}},
        {"a number given up is late while it lies less than half the numbering behind",
         {offer(1, 1, 0), give_up(gap), in_order(2, 0x7ffd, gap), offer(0, 2, gap)},
         {"pg+l", "| 1 2..32766", "1", 0x7fff, 0, 1}},
        {"... and is taken for an early record of the next round from half the numbering on",
         {offer(1, 1, 0), give_up(gap), in_order(2, 0x7ffe, gap), offer(0, 2, gap)},
         {"pg+p", "| 1 2..32767", "1", 0x8000, 1, 0}},
        {"a sender restarting its numbering on a new connection is still followed after the gap time-out",
         {in_order(0, 1000), offer(0, 1, 0), offer(1, 1, 0), give_up(gap - 1), give_up(gap), offer(2, 1, gap)},
         {"+pp-gq", "0..999 | 0 1 2", "11", 3, 0, 0}},
        {"... also after a restart it followed before",
         {in_order(0, 1000), offer(0, 1, 0), give_up(gap), in_order(1, 999, gap), offer(0, 2, gap), offer(1, 2, gap),
          give_up(2 * gap)},
         {"+pg+ppg", "0..999 | 0 1..999 | 0 1", "122", 2, 0, 0}},
        {"a restarted sender's first records taken for late ones (numbers given up, less than half the numbering "
         "behind): followed from its first record beyond the span",
         {offer(2, 1, 0), give_up(gap), in_order(3, 997, gap), offer(0, 2, gap), offer(1, 2, gap), offer(2, 2, gap),
          give_up(2 * gap)},
         {"pg+llpg", "| 2 3..999 | 2", "12", 3, 0, 2}},
    };
    for (const sequencer_case& c : cases) {
        const outcome got = run(c.steps, c.max_parked);
        EXPECT_EQ(c.want.steps, got.steps) << c.what;
        EXPECT_EQ(c.want.ready, got.ready) << c.what;
        EXPECT_EQ(c.want.resumed, got.resumed) << c.what;
        EXPECT_EQ(c.want.expected, got.expected) << c.what;
        EXPECT_EQ(c.want.parked, got.parked) << c.what;
        EXPECT_EQ(c.want.late, got.late) << c.what;
    }
}

// What the ready queue tells the receiver: bytes (to pause reading), message ends (to wake the thread)
// and records taken in order.
TEST(TcpRecordSequencer, ReadyQueueCounts) {
    tcp::record_sequencer<int> s(gap);
    std::vector<int> resumed;
    const uint8_t data[100] = {};
    s.offer(make_record(1, ZAV_tcp::record_flag_last, data, 100), 1, 0, resumed);
    EXPECT_EQ(0u, s.ready_bytes()) << "parked records do not count";
    s.offer(make_record(0, ZAV_tcp::record_flag_first, data, 10), 0, 0, resumed);
    EXPECT_EQ(16u + 106u, s.ready_bytes());
    EXPECT_EQ(2u, s.ready_count());
    EXPECT_EQ(1u, s.ready_message_ends());
    EXPECT_EQ(2u, s.records());
    std::vector<tcp::recv_record*> taken;
    s.take_ready(taken);
    EXPECT_EQ(0u, s.ready_bytes());
    EXPECT_EQ(0u, s.ready_count());
    EXPECT_EQ(0u, s.ready_message_ends());
    EXPECT_EQ(2u, s.records());
    for (tcp::recv_record* r : taken) tcp::recv_record::release(r);
    // Records still held when the sequencer goes are released by it (the sanitizer build checks).
    s.offer(make_record(9, 0), 3, 0, resumed);
    s.offer(make_record(2, 0), 2, 0, resumed);
}

// The sequencer and the reassembly together, as the receiver runs them: one connection whose record 1
// never arrives. Message 1 (records 0..3) is dropped when the gap is given up, the records up to the next
// message start are skipped, and the stream goes on with the two messages that follow.
TEST(TcpRecordSequencer, ResyncAfterAGapThatNeverFills) {
    const auto message = zav::testing::make_stream_message(120, 4);
    const uint8_t* m = message.data();
    zav::testing::assembling_sink sink;
    tcp::message_reassembler reassembler(sink);
    tcp::record_sequencer<int> s(gap);
    std::vector<int> resumed;

    EXPECT_EQ(tcp::sequencer_offer::queued, s.offer(make_record(0, 1, m, 60), 0, 0, resumed));
    // Record 1 is lost; record 2 parks the connection, which is not read any further.
    EXPECT_EQ(tcp::sequencer_offer::parked, s.offer(make_record(2, 0, m, 10), 0, 1, resumed));
    EXPECT_FALSE(s.give_up_if_due(gap, resumed));
    EXPECT_TRUE(s.give_up_if_due(gap + 1, resumed));
    ASSERT_EQ(std::vector<int>{0}, resumed);
    for (tcp::recv_record* r : {make_record(3, 2, m, 10),                                  // the rest of message 1
                                make_record(4, 3, m, 120),                                 // message 2, whole
                                make_record(5, 1, m, 60), make_record(6, 2, m + 60, 60)})  // message 3
        EXPECT_EQ(tcp::sequencer_offer::queued, s.offer(r, 0, gap + 2, resumed));

    std::vector<tcp::recv_record*> ready;
    s.take_ready(ready);
    for (tcp::recv_record* r : ready) {
        if (r == nullptr) {
            reassembler.discontinuity();
        } else {
            reassembler.add(r, 0);
        }
    }
    const auto got = sink.messages();
    ASSERT_EQ(2u, got.size());
    EXPECT_TRUE(got[0] == message);
    EXPECT_TRUE(got[1] == message);
    EXPECT_EQ(1u, reassembler.counters().dropped_gap);
    EXPECT_EQ(2u, reassembler.counters().delivered);
    EXPECT_EQ(6u, s.records());
}

// Resynchronising after a lost record that starts a message: the records that follow it up to the next
// message start are skipped once the gap is given up, whether they end the broken message or not.
TEST(TcpRecordSequencer, ResyncAfterALostFirstRecord) {
    constexpr uint8_t F = ZAV_tcp::record_flag_first;
    constexpr uint8_t L = ZAV_tcp::record_flag_last;
    struct arrival {
        uint16_t sequence;
        uint8_t flags;
        char fill;
    };
    struct resync_case {
        const char* what;
        std::vector<arrival> arrivals;  // record 0 (a message start) never comes
        std::string delivered;          // the fill of each delivered message, in order
    };
    for (const resync_case& c : std::vector<resync_case>{
             {"the rest of the message, then a whole one", {{1, 0, 'a'}, {2, L, 'a'}, {3, F | L, 'b'}}, "b"},
             {"only its last record, then a message of two", {{1, L, 'a'}, {2, F, 'b'}, {3, L, 'b'}}, "b"},
             {"a new message at once", {{1, F, 'b'}, {2, L, 'b'}, {3, F | L, 'c'}}, "bc"},
         }) {
        zav::testing::raw_sink sink;
        tcp::message_reassembler reassembler(sink);
        tcp::record_sequencer<int> s(gap);
        std::vector<int> resumed;
        int owner = 1;
        for (const arrival& a : c.arrivals) {
            const std::vector<uint8_t> data(8, static_cast<uint8_t>(a.fill));
            s.offer(make_record(a.sequence, a.flags, data.data(), data.size()), owner++, 0, resumed);
        }
        EXPECT_EQ(0u, s.ready_count()) << c.what << ": nothing moves while record 0 is missing";
        ASSERT_TRUE(s.give_up_if_due(gap, resumed)) << c.what;
        std::vector<tcp::recv_record*> batch;
        s.take_ready(batch);
        tcp::reassemble_batch(reassembler, batch, [] { return uint64_t{0}; });
        std::string delivered;
        for (const auto& m : sink.messages()) delivered += static_cast<char>(m.bytes.at(0));
        EXPECT_EQ(c.delivered, delivered) << c.what;
        EXPECT_EQ(1u, reassembler.counters().dropped_gap) << c.what;
    }
}

// Wrap 65535 -> 0 within a message, with the receiver brought near the wrap by giving up the records
// before 65533: every message arrives whole.
TEST(TcpRecordSequencer, WrapWithinAMessageDeliversWholeMessages) {
    const auto message = zav::testing::make_stream_message(120, 4);
    const uint8_t* m = message.data();
    zav::testing::assembling_sink sink;
    tcp::message_reassembler reassembler(sink);
    tcp::record_sequencer<int> s(gap);
    std::vector<int> resumed;
    std::vector<tcp::recv_record*> ready;
    auto reassemble = [&] {
        s.take_ready(ready);
        for (tcp::recv_record* r : ready) {
            if (r == nullptr) {
                reassembler.discontinuity();
            } else {
                reassembler.add(r, 0);
            }
        }
        ready.clear();
    };

    s.offer(make_record(65533, 3, m, 120), 0, 0, resumed);
    ASSERT_TRUE(s.give_up_if_due(gap, resumed));
    reassemble();
    ASSERT_EQ(1u, sink.committed());

    s.offer(make_record(0, 0, m + 60, 30), 2, gap, resumed);
    s.offer(make_record(1, 2, m + 90, 30), 1, gap, resumed);
    s.offer(make_record(65534, 1, m, 40), 0, gap, resumed);
    s.offer(make_record(65535, 0, m + 40, 20), 0, gap, resumed);
    s.offer(make_record(2, 3, m, 120), 2, gap, resumed);
    reassemble();

    const auto got = sink.messages();
    ASSERT_EQ(3u, got.size());
    for (const auto& g : got) EXPECT_TRUE(g == message);
    EXPECT_EQ(3u, reassembler.counters().delivered);
    EXPECT_EQ(6u, s.records());
}

// The overload rule, both sides: a completed message is dropped (with the report) only when
// overload_bytes or more wait behind it, whatever its own size; a receiver that keeps up on average
// never loses a message to a short stall.
TEST(TcpRecordSequencer, OverloadDropsOnlyBeyondTheByteLimit) {
    zav::testing::assembling_sink sink;
    zav::testing::message_capture reports;
    tcp::message_reassembler reassembler(sink);
    tcp::record_sequencer<int> s(gap);
    std::vector<int> resumed;
    std::vector<tcp::recv_record*> batch;
    uint16_t sequence = 0;
    // A message of `bytes` cut into full records, as the sender cuts it.
    auto queue_message = [&](size_t bytes, uint32_t seed) {
        const auto m = zav::testing::make_stream_message(bytes, seed);
        for (size_t at = 0; at < bytes; at += ZAV_tcp::max_record_data) {
            const size_t n = std::min<size_t>(ZAV_tcp::max_record_data, bytes - at);
            const uint8_t flags = static_cast<uint8_t>((at == 0 ? ZAV_tcp::record_flag_first : 0) |
                                                       (at + n == bytes ? ZAV_tcp::record_flag_last : 0));
            s.offer(make_record(sequence++, flags, m.data() + at, n), 0, 0, resumed);
        }
    };

    // After a stall, four 1 MiB messages (65 records each) wait at once, and three more arrive while
    // the first batch is reassembled: every one is delivered.
    for (uint32_t i = 0; i < 4; ++i) queue_message(1 << 20, i);
    s.take_ready(batch);
    for (uint32_t i = 4; i < 7; ++i) queue_message(1 << 20, i);
    tcp::reassemble_batch(reassembler, batch, [&] { return s.ready_bytes(); });
    s.take_ready(batch);
    tcp::reassemble_batch(reassembler, batch, [] { return uint64_t{0}; });
    EXPECT_EQ(7u, reassembler.counters().delivered);
    EXPECT_EQ(0u, reassembler.counters().dropped_overload);

    struct overload_case {
        const char* what;
        uint64_t behind;
        bool delivered;
    };
    for (const overload_case& c : std::vector<overload_case>{
             // What a retransmission stall of 600 ms holds back at 60 fps, with 2 MB frames (4K).
             {"a 600 ms stall of 4K at 60 fps behind it", uint64_t{36} * 2'000'000, true},
             {"one byte below the limit behind it", tcp::overload_bytes - 1, true},
             {"exactly the limit behind it", tcp::overload_bytes, false},
             {"far beyond the limit", tcp::overload_bytes * 4, false},
         }) {
        const uint64_t delivered = reassembler.counters().delivered;
        const uint64_t dropped = reassembler.counters().dropped_overload;
        reports.clear();
        queue_message(1 << 20, 9);
        s.take_ready(batch);
        tcp::reassemble_batch(reassembler, batch, [&] { return c.behind; });
        EXPECT_EQ(delivered + (c.delivered ? 1 : 0), reassembler.counters().delivered) << c.what;
        EXPECT_EQ(dropped + (c.delivered ? 0 : 1), reassembler.counters().dropped_overload) << c.what;
        const std::vector<std::string> want =
            c.delivered ? std::vector<std::string>{}
                        : std::vector<std::string>{"[zav:tcp] Cannot keep up with incoming stream. Message dropped.\n"};
        EXPECT_EQ(want, reports.lines()) << c.what;
    }
    // The stream goes on after a drop, and the records behind within the batch count too.
    queue_message(1000, 10);
    queue_message(1000, 11);
    s.take_ready(batch);
    tcp::reassemble_batch(reassembler, batch, [] { return tcp::overload_bytes - 1000; });
    EXPECT_EQ(3u, reassembler.counters().dropped_overload) << "the first of the two has the second behind it";
    const auto got = sink.messages();
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(got.back() == zav::testing::make_stream_message(1000, 11));
}

// A connection brings its records in increasing order: it can still bring the missing record only if its
// last record came before it, counted modulo 65,536 around the expected number.
TEST(TcpRecordSequencer, WhichConnectionsMayStillBringTheMissingRecord) {
    struct may_case {
        uint16_t expected;
        uint16_t last;
        bool may;
    };
    const may_case cases[] = {
        {10, 9, true},
        {10, 0, true},
        {10, 11, false},
        {10, 400, false},
        {0, 65535, true},
        {65535, 65534, true},
        {65535, 0, false},
        {10, 10 - 0x8000 + 65536, true},
        {10, 10 + 0x7fff, false},
    };
    for (const may_case& c : cases) {
        tcp::record_sequencer<int> s(gap);
        std::vector<int> resumed;
        // The sequence moves to `expected` by giving up everything before a record parked there.
        if (c.expected != 0) {
            s.offer(make_record(static_cast<uint16_t>(c.expected - 1), 0), 0, 0, resumed);
            ASSERT_TRUE(s.give_up_if_due(gap, resumed));
            std::vector<tcp::recv_record*> ready;
            s.take_ready(ready);
            for (tcp::recv_record* r : ready) tcp::recv_record::release(r);
        }
        ASSERT_EQ(c.expected, s.expected());
        EXPECT_EQ(c.may, s.may_come_after(c.last)) << "expected " << c.expected << " last " << c.last;
    }
}

}  // namespace tcp_record_sequencer_test

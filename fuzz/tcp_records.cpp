// Bytes as they arrive on the multi-TCP connections of one stream: split into records, put back into
// sequence order (parking, a full window holding records with their connections, gap give-up, late
// records dropped) and reassembled into stream messages by the receiver's rules. Each record's reserved
// byte picks its connection (low 2 bits) and how far the clock moves before it (the rest, in
// milliseconds), so that parking, holding, give-up, late records and overload are all reached. A
// connection reads on past its parked records; one holding a refused record is not read (its bytes
// never arrive) until the record goes in, as the receiver retries it: once the window has room or the
// record is the expected one. Payloads are bounded by their first part, as the receiver bounds them.
// Must never crash, overrun or grow without bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "foundation/packet_buffer.h"
#include "foundation/stream_first_part.h"
#include "transport/message_assembler.h"
#include "transport/packet_sink.h"
#include "transport/tcp/tcp_record.h"
#include "transport/tcp/tcp_record_sequencer.h"

namespace {

// Bounds payloads by their first part as the receiver's streams do, both while the records arrive and
// when the message is built; nothing built may pass the bound.
class assembling_sink : public ZAV_multicast::buffer_destination_t {
public:
    bool begin_message(uint64_t size) override { return assembler_.begin(size); }
    uint64_t write(const uint8_t* bytes, uint64_t count) override { return assembler_.write(bytes, count); }
    void commit() override {
        packet_buffer* m = assembler_.finish();
        if (m == nullptr) return;
        const packet_header h = m->header();
        if (h.payload_size > received_payload_limit(h, m->header_data(), m->header_size())) __builtin_trap();
        m->release();
    }
    uint64_t payload_limit(const packet_header& header, const uint8_t* first_part, size_t available) override {
        return received_payload_limit(header, first_part, available);
    }

private:
    ZAV_multicast::message_assembler assembler_{32, &received_payload_limit};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ZAV_tcp::tcp_details;
    constexpr size_t window = 4;
    assembling_sink sink;
    message_reassembler reassembler(sink);
    record_sequencer<int> sequencer(default_gap_timeout_ms * 1000000, window);
    recv_record* held[4] = {};
    std::vector<uint16_t> held_numbers;
    std::vector<int> resumed;
    std::vector<recv_record*> batch;
    int64_t now = 0;
    auto offer = [&](recv_record* record, int connection) {
        if (sequencer.offer(record, connection, now, resumed) == sequencer_offer::refused) {
            held[connection] = record;
            held_numbers.push_back(record->sequence);
        }
        resumed.clear();
    };
    // Every retry takes its record in (the window has room, or it is the expected one), so this ends.
    auto retry_held = [&] {
        for (bool again = true; again;) {
            again = false;
            for (int c = 0; c < 4; ++c) {
                if (held[c] == nullptr) continue;
                if (sequencer.parked_count() >= window && held[c]->sequence != sequencer.expected()) continue;
                recv_record* record = std::exchange(held[c], nullptr);
                held_numbers.erase(std::find(held_numbers.begin(), held_numbers.end(), record->sequence));
                offer(record, c);
                again = true;
            }
        }
    };
    size_t offset = 0;
    while (offset < size) {
        const record_scan scan = scan_record(data + offset, size - offset);
        if (scan.status == record_scan_status::need_more || scan.status == record_scan_status::malformed) break;
        if (scan.status == record_scan_status::record) {
            const int connection = scan.header.reserved & 3;
            now += int64_t{scan.header.reserved >> 2} * 1000000;
            if (held[connection] == nullptr) {
                recv_record* record = recv_record::create(scan.header, data + offset);
                if (record != nullptr) offer(record, connection);
            }
            sequencer.give_up_if_due(now, resumed, false, held_numbers);
            resumed.clear();
            retry_held();
            // Reassemble now and then, with a queue behind that grows with the clock.
            if ((scan.header.flags & ZAV_tcp::record_flag_last) != 0) {
                sequencer.take_ready(batch);
                reassemble_batch(reassembler, batch, [&] { return static_cast<uint64_t>(now) * 64; });
            }
        }
        offset += scan.header.length;
    }
    for (recv_record* record : held) recv_record::release(record);
    sequencer.take_ready(batch);
    reassemble_batch(reassembler, batch, [] { return uint64_t{0}; });
    return 0;
}

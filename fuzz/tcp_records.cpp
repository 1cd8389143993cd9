// Bytes as they arrive on the multi-TCP connections of one stream: split into records, put back into
// sequence order (parking, gap give-up, late records dropped) and reassembled into stream messages by
// the receiver's rules. Each record's reserved byte picks its connection (low 2 bits) and how far the
// clock moves before it (the rest, in milliseconds), so that parking, give-up, late records and
// overload are all reached. Must never crash, overrun or grow without bound.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/packet_buffer.h"
#include "transport/message_assembler.h"
#include "transport/packet_sink.h"
#include "transport/tcp/tcp_record.h"
#include "transport/tcp/tcp_record_sequencer.h"

namespace {

class assembling_sink : public ZAV_multicast::buffer_destination_t {
public:
    bool begin_message(uint64_t size) override { return assembler_.begin(size); }
    uint64_t write(const uint8_t* bytes, uint64_t count) override { return assembler_.write(bytes, count); }
    void commit() override {
        if (packet_buffer* m = assembler_.finish()) m->release();
    }

private:
    ZAV_multicast::message_assembler assembler_{32};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ZAV_tcp::tcp_details;
    assembling_sink sink;
    message_reassembler reassembler(sink);
    record_sequencer<int> sequencer(default_gap_timeout_ms * 1000000, 4);
    bool parked[4] = {};
    std::vector<int> resumed;
    std::vector<recv_record*> batch;
    int64_t now = 0;
    size_t offset = 0;
    while (offset < size) {
        const record_scan scan = scan_record(data + offset, size - offset);
        if (scan.status == record_scan_status::need_more || scan.status == record_scan_status::malformed) break;
        if (scan.status == record_scan_status::record) {
            const int connection = scan.header.reserved & 3;
            now += int64_t{scan.header.reserved >> 2} * 1000000;
            // A parked connection is not read: its bytes never arrive.
            if (!parked[connection]) {
                recv_record* record = recv_record::create(scan.header, data + offset);
                if (record != nullptr) {
                    const sequencer_offer offered = sequencer.offer(record, connection, now, resumed);
                    if (offered == sequencer_offer::refused) recv_record::release(record);
                    parked[connection] = offered == sequencer_offer::parked;
                }
            }
            sequencer.give_up_if_due(now, resumed);
            for (int c : resumed) parked[c] = false;
            resumed.clear();
            // Reassemble now and then, with a queue behind that grows with the clock.
            if ((scan.header.flags & ZAV_tcp::record_flag_last) != 0) {
                sequencer.take_ready(batch);
                reassemble_batch(reassembler, batch, [&] { return static_cast<uint64_t>(now) * 64; });
            }
        }
        offset += scan.header.length;
    }
    sequencer.take_ready(batch);
    reassemble_batch(reassembler, batch, [] { return uint64_t{0}; });
    return 0;
}

// Bytes as they arrive on one multi-TCP connection: split into records, then reassembled into stream
// messages by the receiver's rules. Must never crash, overrun or grow without bound.
#include <cstddef>
#include <cstdint>

#include "foundation/packet_buffer.h"
#include "transport/message_assembler.h"
#include "transport/packet_sink.h"
#include "transport/tcp/tcp_record.h"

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
    size_t offset = 0;
    uint16_t expected = 0;
    while (offset < size) {
        const record_scan scan = scan_record(data + offset, size - offset);
        if (scan.status == record_scan_status::need_more || scan.status == record_scan_status::malformed) break;
        if (scan.status == record_scan_status::record) {
            // An out-of-order sequence stands for a gap that was given up.
            if (scan.header.sequence != expected) reassembler.discontinuity();
            expected = static_cast<uint16_t>(scan.header.sequence + 1);
            reassembler.add(recv_record::create(scan.header, data + offset), scan.header.reserved);
        }
        offset += scan.header.length;
    }
    return 0;
}

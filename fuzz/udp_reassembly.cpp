// Datagrams arrive from the network: any sequence of them must be placed, completed, dropped or
// released by the reassembly window without a crash, a leak or a read outside a packet, and every
// message it commits must be exactly as long as it announced.
//
// Input: records of a 16-bit little-endian length followed by that many datagram bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "transport/udp/udp_packet.h"
#include "transport/udp/udp_reassembly.h"

namespace {

class checking_sink : public ZAV_multicast::buffer_destination_t {
public:
    bool begin_message(uint64_t size) override {
        expected_ = size;
        received_ = 0;
        open_ = true;
        return size % 3 != 0;  // refuse some, to cover that path
    }
    uint64_t write(const uint8_t* data, uint64_t length) override {
        if (!open_ || length == 0 || received_ + length > expected_) __builtin_trap();
        uint64_t sum = 0;
        for (uint64_t i = 0; i < length; ++i) sum += data[i];  // touches every byte offered
        checksum_ += sum;
        const uint64_t taken = length > 700 ? 700 : length;
        received_ += taken;
        return taken;
    }
    void commit() override {
        if (!open_ || received_ != expected_) __builtin_trap();
        open_ = false;
    }

private:
    uint64_t expected_ = 0;
    uint64_t received_ = 0;
    uint64_t checksum_ = 0;
    bool open_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ZAV_multicast;
    checking_sink sink;
    udp_receive_statistics statistics;
    udp_reassembly_window window(sink, statistics);
    size_t at = 0;
    while (at + 2 <= size) {
        size_t length = data[at] | (size_t{data[at + 1]} << 8);
        at += 2;
        if (length > size - at) length = size - at;
        const uint8_t* datagram = data + at;
        at += length;
        if (length > udp_max_datagram_bytes + 1) length = udp_max_datagram_bytes + 1;  // the receive buffer
        if (udp_check_datagram(datagram, length) != udp_datagram_kind::data) continue;
        udp_packet* packet = udp_packet_acquire();
        if (packet == nullptr) return 0;
        std::memcpy(packet->bytes, datagram, length);
        packet->length = static_cast<uint32_t>(length - udp_header_bytes);
        window.reassemble(packet);
    }
    return 0;
}

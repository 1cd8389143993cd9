// Bytes of one multi-TCP connection as the receiver reads them in place: in reads of varying size into
// a small chunk, cut into records that refer to the chunk, some held for a while (as a message waiting
// for its end holds them) while the connection reads on. The first input byte drives the read sizes and
// how long records are held; the rest is the connection's bytes. A held record must keep exactly the
// bytes it was read with, whatever moved or was read after it; nothing may leak, overrun or grow.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "transport/tcp/tcp_record.h"

namespace {

struct held {
    ZAV_tcp::tcp_details::recv_record* record = nullptr;
    size_t at = 0;  // where its data start in the input
};

void release_checked(held& h, const uint8_t* input) {
    if (h.record == nullptr) return;
    if (std::memcmp(h.record->data(), input + h.at, h.record->data_size()) != 0) std::abort();
    ZAV_tcp::tcp_details::recv_record::release(h.record);
    h.record = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ZAV_tcp::tcp_details;
    if (size < 1) return 0;
    uint32_t state = data[0] * 2654435761u + 1;
    auto next = [&state] {
        state = state * 1103515245u + 12345u;
        return state >> 8;
    };
    const uint8_t* input = data + 1;
    const size_t length = size - 1;
    // Small enough that records stay behind in chunks that are left, moved and refilled.
    recv_stream stream(ZAV_tcp::max_record_bytes + 8192 + 1024, 8192);
    if (!stream.ok()) return 0;
    held holding[8];
    size_t read = 0;  // input bytes handed to the stream
    size_t cut = 0;   // input bytes cut into records
    bool ended = false;
    while (!ended && read < length) {
        if (!stream.make_room()) break;
        const size_t want = 1 + next() % 20000;
        const size_t n = std::min({want, stream.room_size(), length - read});
        std::memcpy(stream.room(), input + read, n);
        stream.filled(n);
        read += n;
        for (;;) {
            const record_scan scan = stream.scan();
            if (scan.status == record_scan_status::need_more) break;
            if (scan.status == record_scan_status::malformed) {
                ended = true;
                break;
            }
            if (scan.status == record_scan_status::hello) {
                stream.skip(scan);
                cut += scan.header.length;
                continue;
            }
            recv_record* r = stream.take(scan);
            if (r == nullptr) {
                ended = true;
                break;
            }
            held& slot = holding[next() % 8];
            release_checked(slot, input);
            slot = {r, cut + ZAV_tcp::record_header_size};
            cut += scan.header.length;
            // Now and then everything held is let go, as when a message is delivered.
            if (next() % 16 == 0) {
                for (held& h : holding) release_checked(h, input);
            }
        }
        if (stream.unread() != read - cut) std::abort();
    }
    for (held& h : holding) release_checked(h, input);
    return 0;
}

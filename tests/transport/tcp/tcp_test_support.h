// Shared pieces of the multi-TCP tests: messages with known bytes, a receiver on a free port, and
// sending one message and waiting for its completion.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <vector>

#include "foundation/packet_buffer.h"
#include "foundation/packet_header.h"
#include "transport/tcp/tcp_receive.h"
#include "transport/tcp/tcp_send.h"

namespace zav::testing {

// A stream message of `total` bytes (at least 12): header, a first part of up to 57 bytes and the
// payload, the bytes after the header derived from the seed.
inline std::vector<uint8_t> make_stream_message(size_t total, uint32_t seed) {
    std::vector<uint8_t> out(total);
    if (total < packet_header_size) {
        for (size_t i = 0; i < total; ++i) out[i] = static_cast<uint8_t>(seed + i * 13);
        return out;
    }
    packet_header h;
    h.version = video_version_current;
    h.kind = packet_kind_video;
    h.first_part_size = static_cast<uint32_t>(std::min<size_t>(57, total - packet_header_size));
    h.payload_size = static_cast<uint32_t>(total - packet_header_size - h.first_part_size);
    h.write(out.data());
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = packet_header_size; i < total; ++i) {
        x = x * 1664525u + 1013904223u;
        out[i] = static_cast<uint8_t>(x >> 24);
    }
    return out;
}

// The bytes as the sending connection would gather them: several parts of uneven sizes.
inline std::vector<packet_part> split_parts(const std::vector<uint8_t>& bytes) {
    std::vector<packet_part> parts;
    size_t at = 0;
    size_t piece = 12;
    while (at < bytes.size()) {
        const size_t n = std::min(piece, bytes.size() - at);
        parts.push_back({bytes.data() + at, static_cast<uint32_t>(n)});
        at += n;
        piece = piece * 5 + 3;
    }
    return parts;
}

// A receiver listening on a free port (ports are tried from a per-process start).
inline std::unique_ptr<ZAV_tcp::receive> open_receiver(ZAV_multicast::buffer_destination_t& sink,
                                                       ZAV_tcp::receive::settings s = {}) {
    static std::atomic<uint32_t> next{20000 + static_cast<uint32_t>(getpid()) * 131 % 30000};
    for (int i = 0; i < 500; ++i) {
        s.port = static_cast<uint16_t>(next.fetch_add(1) % 40000 + 20000);
        auto r = std::make_unique<ZAV_tcp::receive>(s, sink);
        if (!r->is_closed()) return r;
    }
    return nullptr;
}

// Sends one message and waits for its completion; the result is the completion's value.
inline bool send_and_wait(ZAV_tcp::send& sender, ZAV_tcp::send::packetize& cut, const std::vector<uint8_t>& bytes,
                          uint64_t rate_pair = 0) {
    const std::vector<packet_part> parts = split_parts(bytes);
    std::promise<bool> done;
    auto result = done.get_future();
    sender.queue_message(cut(parts), rate_pair, [&done](bool ok) { done.set_value(ok); });
    return result.get();
}

}  // namespace zav::testing

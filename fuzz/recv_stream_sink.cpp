// A stream input's packet-sink calls in any order with any sizes and bytes, as a misbehaving
// transport or peer could cause them: begin (either width), write in chunks, commit or end with either
// flag. Nothing may crash, leak or deliver a message that does not hold its header's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "foundation/config.h"
#include "foundation/packet_buffer.h"
#include "recv/frame_allocators.h"
#include "recv/stream_input.h"

using namespace zav::reference::recv;

namespace {

class counting_owner : public receiver_owner {
public:
    void on_packet(packet_buffer* packet, int) override {
        if (packet == nullptr) return;
        const packet_header h = packet->header();
        if (packet->header_size() != h.first_part_size) std::abort();
        if (h.payload_size > 0 && packet->part_size(0) != h.payload_size) std::abort();
        ++delivered;
    }
    bool is_routed() override { return false; }
    bool route_metadata(const char*, int64_t, bool) override { return true; }
    void set_route_target(const std::string&, const std::string&, uint32_t, uint16_t) override {}
    void set_failover_target(const std::string&, const std::string&) override {}
    void set_stream_targets(const multicast_target (&)[multicast_stream_count]) override {}
    video_frame_allocator& video_allocator() override { return video; }
    audio_frame_allocator& audio_allocator() override { return audio; }
    std::shared_ptr<Processing::ZAV::Config::logger> get_logger() override { return nullptr; }
    const Processing::ZAV::Config::config& configuration() override {
        return Processing::ZAV::Config::config::global();
    }
    std::string get_source_name() override { return "fuzz"; }
    std::vector<Processing::ZAV::Plugins::Lib::interface_entry> get_local_interfaces() override { return {}; }

    uint64_t delivered = 0;
    video_frame_allocator video;
    audio_frame_allocator audio;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static counting_owner owner;
    if (size < 1) return 0;
    const int transport = 1 + data[0] % 4;
    auto stream = tcp_udp_stream::create_detached(transport, owner, (data[0] & 0x10) ? 32 : 0);
    size_t at = 1;
    // Each step: 1 operation byte, then its arguments.
    while (at < size) {
        const uint8_t op = data[at++];
        switch (op % 5) {
            case 0:
            case 1: {  // begin with a size of up to 3 bytes (scaled), 32- or 64-bit form
                uint64_t n = 0;
                for (int i = 0; i < 3 && at < size; ++i) n = (n << 8) | data[at++];
                if (op & 0x80) n <<= 8;
                if (op % 5 == 0)
                    stream->begin_message(n);
                else
                    stream->begin_message(static_cast<uint32_t>(n));
                break;
            }
            case 2:
            case 3: {  // write the next up to 255 bytes of input in the chunks the sink takes
                const size_t want = at < size ? data[at++] : 0;
                size_t n = want < size - at ? want : size - at;
                while (n > 0) {
                    const uint64_t taken = (op % 5 == 2) ? stream->write(data + at, uint64_t{n})
                                                         : stream->write(data + at, static_cast<uint32_t>(n));
                    if (taken == 0 || taken > n) break;
                    at += taken;
                    n -= taken;
                }
                at += n;
                break;
            }
            default:
                if (op & 0x40)
                    stream->commit();
                else
                    stream->end_message((op & 0x20) != 0);
        }
    }
    return 0;
}

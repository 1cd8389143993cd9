// The one interface through which every piece of a native receiver (control connection, stream
// inputs, input queues, decoding states) reaches the receiver that owns it. The receiver implements
// it; tests implement it with a recording owner. Keeping the pieces on this seam lets each be built
// and tested without the connection, negotiation and reconnection logic behind it.
//
// Threads: on_packet is called from "zavr:conn" and the transports' receive threads concurrently;
// the target setters from "zavr:audio"; route_metadata from "zavr:audio", "zavr:video" and the
// transports' threads (keyframe requests). Implementations must be safe under that.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/local_interfaces.h"
#include "foundation/net_address.h"

class packet_buffer;

namespace Processing::ZAV::Config {
class config;
class logger;
}  // namespace Processing::ZAV::Config

namespace zav::reference::recv {

class video_frame_allocator;
class audio_frame_allocator;

// One multicast stream a sender announced: the group address (IPv4, or IPv6 with its scope), the
// UDP port, the stream id and the texts they were read from. A default value means "none".
using multicast_target = Processing::ZAV::Plugins::Lib::net_address;

// Same group (address with scope), port and stream id; the texts are not compared.
inline bool same_multicast_target(const multicast_target& a, const multicast_target& b) {
    return a.address == b.address && a.port == b.port && a.stream_id == b.stream_id;
}

// Transport numbers of a receiver's inputs.
inline constexpr int transport_control = 0;  // the control connection itself
inline constexpr int transport_udp_unicast = 1;
inline constexpr int transport_udp_multicast = 2;
inline constexpr int transport_multi_tcp = 3;
inline constexpr int transport_quic = 4;

// Whose text a receiver sends its sender: the application's (its metadata, tally, connection metadata),
// which the sender should read even when the receiver ends right after, or the receiver's own (its
// opening, offers, key-frame requests, the connection state sent again), which nothing waits for.
enum class text_origin { own, application };

// The name a transport number is logged under.
const char* transport_name(int transport);

// The three multicast stream types a sender announces, in record order.
inline constexpr int multicast_video_low = 0;   // "vmclq"
inline constexpr int multicast_video_high = 1;  // "vmchq"
inline constexpr int multicast_audio = 2;       // "amc"
inline constexpr int multicast_stream_count = 3;

// A stream input's place in its receiver's slots (stream_input.h). A stream starts unplaced, is seated
// when it is put in its slot and is out for good once it leaves it: replaced, no longer offered, lost to
// another transport, or its connection gone. What an out stream still delivers is refused where its
// medium is queued, under the queue's lock, so that nothing of it follows what its successor handed on;
// refused counts those messages for the stream's statistics.
struct stream_seat {
    enum state_type : uint8_t { unplaced, seated, out };
    std::atomic<uint8_t> state{unplaced};
    std::atomic<uint64_t> refused{0};

    bool is_out() const { return state.load(std::memory_order_acquire) == out; }
};

class receiver_owner {
public:
    virtual ~receiver_owner() = default;

    // A received message (the caller keeps its reference) or null for the end of the control
    // connection, with the transport number it came over.
    virtual void on_packet(packet_buffer* packet, int transport) = 0;
    // A message from one of the owner's stream inputs, with that stream's seat. Default: on_packet.
    virtual void on_stream_packet(packet_buffer* packet, int transport, stream_seat& /*seat*/) {
        on_packet(packet, transport);
    }
    // A video, audio or metadata message dropped before on_packet because its payload (payload_bytes,
    // as announced) is more than its first part can need (limit, received_payload_limit). Default:
    // nothing.
    virtual void on_oversized(uint16_t /*kind*/, uint64_t /*payload_bytes*/, uint64_t /*limit*/, int /*transport*/) {}
    // Whether the receiver currently follows a routing target (its own media are then ignored).
    virtual bool is_routed() = 0;
    // Sends a control text to the sender (or to the routing target's receiver); false when refused.
    virtual bool route_metadata(const char* text, int64_t timecode, bool version_1) = 0;

    // Targets read from the sender's metadata; called on "zavr:audio" after each change.
    virtual void set_route_target(const std::string& name, const std::string& address, uint32_t ipv4,
                                  uint16_t port) = 0;
    virtual void set_failover_target(const std::string& name, const std::string& address) = 0;
    virtual void set_stream_targets(const multicast_target (&targets)[multicast_stream_count]) = 0;

    // The frame allocators every delivered buffer comes from.
    virtual video_frame_allocator& video_allocator() = 0;
    virtual audio_frame_allocator& audio_allocator() = 0;

    virtual std::shared_ptr<Processing::ZAV::Config::logger> get_logger() = 0;
    virtual const Processing::ZAV::Config::config& configuration() = 0;
    // The source as log lines name it: its name, or the URL the receiver was opened by when it has none.
    virtual std::string get_source_name() = 0;
    // The cached local interface list.
    virtual std::vector<Processing::ZAV::Plugins::Lib::interface_entry> get_local_interfaces() = 0;
};

}  // namespace zav::reference::recv

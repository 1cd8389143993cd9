// Helpers of the send tests that use multicast streams and moved media: reading the multicast
// announcement as a receiver does, running code inside a namespace, receivers of one video stream,
// frames whose messages are recognisable by a seed.
#pragma once

#include <asio/ip/address.hpp>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/buffer_pack.h"
#include "foundation/little_endian.h"
#include "foundation/logger.h"
#include "foundation/packet_buffer.h"
#include "send/connection.h"
#include "send/server.h"
#include "tests/send/send_fakes.h"
#include "tests/send/test_receiver.h"
#include "tests/support/emulation.h"
#include "tests/support/file_logger.h"
#include "tests/support/netns.h"

namespace zav::testing {

// One announced stream of a "<zav_multicast_v2>" text.
struct announced_stream {
    asio::ip::address group;
    uint16_t port = 0;
    uint32_t id = 0;
};

inline std::string attribute_after(const std::string& text, size_t from, const std::string& name) {
    const std::string key = name + "=\"";
    const size_t at = text.find(key, from);
    if (at == std::string::npos) return {};
    const size_t begin = at + key.size();
    return text.substr(begin, text.find('"', begin) - begin);
}

// The stream of that type ("vmclq", "vmchq", "amc") as a receiver reads it.
inline bool find_stream(const std::string& text, const std::string& type, announced_stream& out) {
    const size_t at = text.find("type=\"" + type + "\"");
    if (at == std::string::npos) return false;
    const std::string address = attribute_after(text, at, "address");
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos) return false;
    asio::error_code error;
    out.group = asio::ip::make_address(address.substr(0, colon), error);
    out.port = static_cast<uint16_t>(std::stoul(address.substr(colon + 1)));
    out.id = static_cast<uint32_t>(std::stoul(attribute_after(text, at, "id")));
    return !error;
}

// Runs f inside the namespace; false when it could not enter or f failed.
inline bool inside(const network_namespace& ns, const std::function<bool()>& f) {
    bool ok = false;
    return ns.run_here([&] { ok = f(); }) && ok;
}

template <class Pred>
inline bool eventually(Pred pred, std::chrono::milliseconds limit) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Connections whose receiver state satisfies pred.
inline size_t connections_where(zav::reference::send::server& srv,
                                const std::function<bool(const zav::reference::send::negotiated_state&)>& pred) {
    size_t n = 0;
    srv.for_each_connection([&](zav::reference::send::connection& c) { n += pred(c.state_snapshot()) ? 1 : 0; });
    return n;
}

// The server counted these receivers of each video stream; what a receiver's text changes in the
// server's counts (multicast ones included) is counted in one step, after its connection's state
// changed.
inline bool wait_video_receivers(fake_owner& owner, int32_t proxy, int32_t full) {
    using namespace std::chrono_literals;
    return owner.wait([&] { return owner.receivers[0] == proxy && owner.receivers[1] == full; }, scaled(10s));
}

inline bool on_multicast(const zav::reference::send::negotiated_state& st) {
    return st.video_enabled && st.video_ready && st.video_multicast;
}

// A receiver of one video stream at that version and quality ("low", "high"), with these
// zav_enabled_streams offers.
inline bool open_video_receiver(test_receiver& rx, uint16_t port, int version, const char* quality,
                                const std::string& offers) {
    return rx.connect(port) &&
           rx.send_text("<zav_version text=\"3\" video=\"" + std::to_string(version) + "\" audio=\"4\" sdk=\"6.0.0\"/>",
                        1) &&
           rx.send_text(std::string("<zav_video quality=\"") + quality + "\"/>") &&
           rx.send_text("<zav_enabled_streams video=\"true\" " + offers + "/>");
}

// A multicast receiver of version 6 (offering multi-TCP on tcp_port too, when given).
inline bool open_multicast_receiver(test_receiver& rx, uint16_t port, const char* quality,
                                    const char* tcp_port = nullptr) {
    std::string offers = "video_multicast_v2=\"true\"";
    if (tcp_port != nullptr) offers += std::string(" video_tcp_port_v1=\"") + tcp_port + "\"";
    return open_video_receiver(rx, port, 6, quality, offers);
}

inline packet_buffer* tervik_message(uint8_t seed, bool key) {
    packet_buffer* m = make_media_message(packet_kind_video, 300, seed);
    std::memcpy(m->header_data(), "TVK2", 4);
    m->flag2() = key;
    return m;
}

// A frame in both qualities: proxy messages carry seed, full-quality ones seed + 100.
inline void send_frame(zav::reference::send::server& srv, uint8_t seed, bool key) {
    zav::reference::buffer_pack pack;
    pack.slots[key ? zav::reference::buffer_pack::proxy_key : zav::reference::buffer_pack::proxy_delta] =
        tervik_message(seed, key);
    pack.slots[key ? zav::reference::buffer_pack::full_key : zav::reference::buffer_pack::full_delta] =
        tervik_message(seed + 100, key);
    srv.send(pack, nullptr);
}

// What a multicast receiver gets for a message: its own header and version, unscrambled; the proxy
// copy with the stream word at byte 28 cleared.
inline std::vector<uint8_t> multicast_wire(uint8_t seed, bool key, bool proxy) {
    packet_buffer* m = tervik_message(seed, key);
    std::vector<uint8_t> wire(m->wire_header(), m->wire_header() + packet_header_size);
    const size_t first = wire.size();
    wire.insert(wire.end(), m->header_data(), m->header_data() + m->header_size());
    if (proxy) zav_le::store32(wire.data() + first + 28, 0);
    wire.insert(wire.end(), m->part_data(0), m->part_data(0) + m->part_size(0));
    m->release();
    return wire;
}

}  // namespace zav::testing

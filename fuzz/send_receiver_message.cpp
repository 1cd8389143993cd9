// Receiver messages arrive from any host that reaches a sender's port: the header checks, the
// unscrambling and the control-protocol parser must take any bytes without crashing, and the state
// they leave must stay within its bounds. The input is read as a series of messages applied in turn
// to one receiver's state.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "foundation/packet_buffer.h"
#include "foundation/stream_scrambling.h"
#include "foundation/xml_text.h"
#include "send/receiver_message.h"

using namespace zav::reference::send;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    negotiated_state state;
    transport_switches switches{false, true, true, true};
    size_t at = 0;
    while (size - at >= packet_header_size) {
        const uint8_t* wire = data + at;
        at += packet_header_size;
        if (!receiver_header_acceptable(wire)) return 0;
        packet_header h = packet_header::read(wire);
        // Messages are cut short to the input; the announced sizes still drive the header.
        const size_t available = size - at;
        const uint32_t first = h.first_part_size;
        if (available < first) return 0;
        const uint32_t payload = static_cast<uint32_t>(std::min<size_t>(h.payload_size, available - first));
        packet_header empty = h;
        empty.payload_size = 0;
        packet_buffer* m = packet_buffer::create_from_header(empty, 0);
        if (m == nullptr) return 0;
        std::memcpy(m->header_data(), data + at, first);
        at += first;
        if (payload > 0) {
            uint8_t* p = m->append_payload(payload);
            if (p != nullptr) std::memcpy(p, data + at, payload);
            at += payload;
        }
        // A plain message (which a connection drops) is scrambled first, so plain seeds reach the
        // parser and the two directions are checked against each other.
        if (!packet_header_is_scrambled(m->header())) packet_header_prepare(*m, nullptr, {}, {});
        if (packet_header_unscramble(*m)) {
            const packet_header u = m->header();
            const uint8_t* text = m->part_data(0);
            const std::string_view view(reinterpret_cast<const char*>(text), text != nullptr ? m->part_size(0) : 0);
            // As a connection holds it, in storage that ends in a NUL (texts for the application are
            // checked in place), and as a bare view that may hold no NUL (the text is then copied).
            const std::string held(view);
            receiver_message_parser parser;
            receiver_message_outcome out;
            if (parser.parse(u.kind, packet_header_version(u), held, out, true)) parser.apply(state, switches, out);
            receiver_message_parser copying;
            receiver_message_outcome copied;
            // Every refusal says why.
            if (!copying.parse(u.kind, packet_header_version(u), view, copied) && copied.error.empty())
                __builtin_trap();
            if (state.video_version < 1 || state.audio_version < 1 || state.metadata_version < 1) __builtin_trap();
            if (state.sdk_version > 999999) __builtin_trap();
            if (int{state.video_multicast} + state.video_quic + state.video_tcp + state.video_unicast > 1)
                __builtin_trap();
            if (state.video_tcp_port > 65535 || state.video_quic_port > 65535 || state.video_unicast_port > 65535)
                __builtin_trap();
            if (state.tvk_short_dc && !state.tvk_skip_block) __builtin_trap();
        }
        m->release();
        // The parsers are gone, and their nodes with them.
        if (Processing::ZAV::Plugins::Lib::xml_parser_budget().used() != 0) __builtin_trap();
    }
    return 0;
}

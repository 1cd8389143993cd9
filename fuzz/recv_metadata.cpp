// Metadata messages a sender writes to a receiver: protocol texts (version, capabilities, multicast
// streams, routing, failover, recording, the sender's name) and application texts. The first input byte picks the
// nesting depth and whether the receiver is routed; the rest is the payload. Nothing may crash,
// exhaust the stack or leak, and a delivered text is NUL-terminated within its stated size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "recv/frame_building.h"
#include "recv/source_metadata_state.h"

using namespace zav::reference::recv;

namespace {

// Literal addresses only: fuzzing never asks the name service.
bool no_lookup(const std::string& text, uint32_t& address, uint16_t& port) {
    address = static_cast<uint32_t>(text.size());
    port = static_cast<uint16_t>(text.size() & 0xffff);
    return !text.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t control = data[0];
    static source_metadata_state shared(8, no_lookup);  // state carried across inputs, as on a connection
    source_metadata_state fresh(control & 3, no_lookup);
    const std::string_view payload(reinterpret_cast<const char*>(data + 1), size - 1);
    for (source_metadata_state* s : {&shared, &fresh}) {
        ZAVlib_metadata_frame_t frame{0, INT64_MAX, nullptr};
        if (s->parse_text(payload, 1, frame, (control & 4) != 0)) {
            if (frame.text == nullptr || frame.text_bytes < 1 ||
                std::strlen(frame.text) + 1 != static_cast<size_t>(frame.text_bytes))
                std::abort();
            free_frame_text(frame.text);
        }
        if (s->route_changed()) {
            std::string name, address;
            uint32_t ipv4;
            uint16_t port;
            s->take_route_target(name, address, ipv4, port);
        }
        if (s->failover_changed()) {
            std::string name, address;
            s->take_failover_target(name, address);
        }
        if (s->multicast_changed()) {
            multicast_target targets[multicast_stream_count];
            s->take_multicast_targets(targets);
        }
        for (char* text : {s->get_web_control(), s->recording_get_filename(), s->recording_get_error()})
            std::free(text);
    }
    std::string name;
    if (!read_identify_name(payload, name) && !name.empty()) std::abort();
    if (control == 0xff) shared.reset_sender_protocol_version();
    return 0;
}

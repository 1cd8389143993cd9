/*
 * Maps each receiver event to fixed text; reporting an event bumps its counter and passes that
 * text to report_message under "zav:udp".
 */
#include "transport/udp/udp_statistics.h"

#include "foundation/report_message.h"

namespace ZAV_multicast {

const char* udp_event_text(udp_event event) {
    switch (event) {
        case udp_event::resync: return "Resync with signal.";
        case udp_event::forward_shift: return "Forward shift signal.";
        case udp_event::likely_packet_drop: return "Likely packet drop.";
        case udp_event::packet_error: return "Packet error detected (serious problem).";
        case udp_event::receive_error: return "Socket receive error.";
        case udp_event::ring_full: return "Receiving messages to fast.";
    }
    // Only a value outside the six enumerators reaches here.
    return "";
}

void report_udp_event(udp_receive_statistics& statistics, udp_event event) {
    // The enumerator's value indexes events, so ring_full counts in events[5].
    count(statistics.events[static_cast<size_t>(event)]);
    Processing::ZAV::Plugins::Lib::report_message("zav:udp", "%s", udp_event_text(event));
}

}  // namespace ZAV_multicast

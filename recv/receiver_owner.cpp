/*
 * Maps a receiver input's transport number to the name it is logged under; a number outside the
 * five defined ones gives "unknown".
 */
#include "recv/receiver_owner.h"

namespace zav::reference::recv {

const char* transport_name(int transport) {
    switch (transport) {
        case transport_control: return "single-TCP";
        case transport_udp_unicast: return "UDP unicast";
        case transport_udp_multicast: return "UDP multicast";
        case transport_multi_tcp: return "multi-TCP";
        case transport_quic: return "QUIC";
        default: return "unknown";
    }
}

}  // namespace zav::reference::recv

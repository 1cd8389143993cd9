// Whether this system's UDP sockets accept UDP_SEGMENT (sending one buffer as a batch of equal-sized
// datagrams). The QUIC switches count as enabled only where it does (config.h: is_config_key_supported),
// and the transports that batch their sends ask the same question. It sits in the foundation, below the
// configuration and the transports, so that both can call it.
//
// The probe opens an IPv4 UDP socket and queries the option once per process; the answer is cached. A
// socket that cannot be opened counts as no support.
#pragma once

namespace Processing::ZAV::Plugins::Lib {

bool udp_segment_supported();

}  // namespace Processing::ZAV::Plugins::Lib

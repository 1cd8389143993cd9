// Socket helpers shared by both ends of the UDP transport: control-packet sends and the interface list.
#pragma once

#include <asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <system_error>
#include <vector>

#include "foundation/local_interfaces.h"

namespace ZAV_multicast::details {

// Sends one datagram with MSG_NOSIGNAL. A socket whose buffer is full is waited for (up to a second
// per attempt, a few attempts) and tried again; any other failure gives false.
bool udp_send_datagram(int fd, const uint8_t* bytes, size_t length, const asio::ip::udp::endpoint& to);

// The local interfaces (loopback left out) within the subnets (all when empty), fastest first by
// the preference rule. False when a subnet or an interface is not IPv4.
bool udp_local_interfaces(const std::vector<Processing::ZAV::Plugins::Lib::subnet_entry>& subnets,
                          std::vector<Processing::ZAV::Plugins::Lib::interface_entry>& list);

// A socket call's error as the system's own error code, so that it compares equal to std::errc values
// (asio reports system errors in a category of its own, which does not).
std::error_code udp_system_error(const asio::error_code& error);

}  // namespace ZAV_multicast::details

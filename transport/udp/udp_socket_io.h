// Plain datagram sends shared by both ends of the UDP transport for their control packets.
#pragma once

#include <asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>

namespace ZAV_multicast::details {

// Sends one datagram with MSG_NOSIGNAL. A socket whose buffer is full is waited for (up to a second
// per attempt, a few attempts) and tried again; any other failure gives false.
bool udp_send_datagram(int fd, const uint8_t* bytes, size_t length, const asio::ip::udp::endpoint& to);

}  // namespace ZAV_multicast::details

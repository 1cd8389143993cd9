// IPv4 subnet entries and the machine's own IPv4 addresses. Addresses and netmasks are 32-bit values
// in network byte order, as the socket interface stores them.
#pragma once

#include <cstdint>
#include <vector>

namespace Processing::ZAV::Plugins::Lib {

// "a.b.c.d" (netmask 255.255.255.255) or "a.b.c.d/n". False when the address does not parse (nothing
// stored) or the prefix has no digits or is out of range (the address is already stored). A prefix of
// 32 or more gives 255.255.255.255, 0 gives 0.0.0.0.
bool parse_ipv4_cidr(const char* text, uint32_t& address, uint32_t& netmask);

// Netmask of n leading one bits, network byte order (n >= 32: all ones).
uint32_t ipv4_prefix_netmask(uint64_t prefix_length);

// Addresses of the running interfaces, then 127.0.0.1, each once (enumerate_local_interfaces). Never empty.
std::vector<uint32_t> list_ipv4_interfaces();

}  // namespace Processing::ZAV::Plugins::Lib

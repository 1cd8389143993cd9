// Address texts to addresses and back, host:port resolution, random ports and multicast addresses,
// media stream identities and configured subnet lists. Stateless: the random functions advance a
// generator that the caller owns and seeds.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/ip/address.hpp>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/local_interfaces.h"

namespace Processing::ZAV::Plugins::Lib {

// The minimal-standard generator (x * 16807 mod 2^31 - 1); a seed of 0 (mod 2^31 - 1) becomes 1.
using address_random = std::minstd_rand0;

// An IPv4 or IPv6 socket address in one 28-byte area.
union socket_address {
    sockaddr base;
    sockaddr_in v4;
    sockaddr_in6 v6;
};
static_assert(sizeof(socket_address) == 28);

// Address and identity of one media stream endpoint.
struct net_address {
    asio::ip::address address;
    uint32_t port = 0;
    uint32_t stream_id = 0;
    std::string endpoint_text;  // format_address(address, port)
    std::string id_text;        // stream id in decimal

    // Loopback (127.x.x.x, ::1), or the address of an entry (same family and value).
    static bool is_local(const asio::ip::address& address, const std::vector<interface_entry>& interfaces);
};

// socket(); -1 on failure.
int open_socket(int family, int type, int protocol);

// "host:port" with a port in 1..65535 and a dotted IPv4 address or an IPv4 host name. Address in
// network order. False without ':', for a port outside 1..65535 or when the name does not resolve.
bool resolve_address(const std::string& text, uint32_t& address, uint16_t& port);

// "host", "host:port", "ipv6%scope:port". Empty text: 0.0.0.0 port 0. A port text that is not a
// number (or does not fit 32 bits) keeps the default port; a number outside 1..65535 gives 0.0.0.0
// port 0. Unresolvable hosts give 0.0.0.0 port 0. Brackets are not accepted.
socket_address resolve_endpoint(const std::string& text, uint16_t default_port);

// "a.b.c.d:port" or "[ipv6%scope]:port" (the scope as interface name for link-local addresses).
std::string format_address(const asio::ip::address& address, int port);
std::string format_socket_address(const socket_address& address);

// "address[:port]" with a dotted IPv4 or an IPv6 address with optional "%scope". Without ':' the
// port is 0; an unreadable address is 0.0.0.0. False (result untouched) for a port text outside
// 0..65535.
bool parse_address(std::string_view text, uint32_t stream_id, net_address& result);

// is_local for an IPv4 address in network order.
bool is_local_ipv4_address(uint32_t address, const std::vector<interface_entry>& interfaces);

// n distinct ports in 1025..65535, ascending. n is capped at the 64,511 ports the range holds.
std::vector<uint16_t> pick_random_ports(address_random& random, size_t n);

// n distinct IPv4 addresses prefix | r for r within the host part of the mask, ascending; n is
// capped at the size of the host part. Throws asio::ip::bad_address_cast unless both are IPv4.
std::vector<asio::ip::address> pick_random_ipv4_addresses(address_random& random, size_t n,
                                                          const asio::ip::address& prefix,
                                                          const asio::ip::address& mask);

// FNV-1a (32 bits) of: kind (2 bytes), number (4), a fresh random draw (4), the two texts, the
// extra bytes, zero-padded to a multiple of 4. Different on every call.
uint32_t hash_endpoint_identity(address_random& random, std::string_view first, std::string_view second, uint16_t kind,
                                uint32_t number, const void* extra = nullptr, size_t extra_length = 0);
// The same for a given draw, so the layout can be checked.
uint32_t hash_endpoint_identity_with_draw(uint32_t draw, std::string_view first, std::string_view second, uint16_t kind,
                                          uint32_t number, const void* extra, size_t extra_length);

// Comma-separated "a.b.c.d[/n]" pieces in text order; pieces that do not parse are skipped.
std::vector<subnet_entry> parse_subnet_list(const std::string& text);

// The subnets whose address belongs to a local interface (loopback excluded), in order.
std::vector<subnet_entry> filter_to_local_interfaces(const std::vector<subnet_entry>& subnets);

// fe80::/10 and the link-local multicast scope: the addresses whose scope names an interface.
bool is_link_local_scoped(const asio::ip::address_v6& address);

// IPv6 text before an optional '%' (shorter than 64 characters), the rest read as its scope
// (read_ipv6_scope). False when the address part is not an IPv6 literal.
bool parse_ipv6_with_scope(const std::string& text, asio::ip::address_v6& out);

// The address without brackets, then "%" and its scope when it has one: the interface name for a
// link-local address whose index names one, else the number.
std::string format_ipv6_with_scope(const asio::ip::address_v6& address);

// Reads the IPv6 scope text of an address: an interface name for link-local addresses when one
// exists, else a decimal number (0 when unreadable).
uint32_t read_ipv6_scope(const asio::ip::address_v6& address, const std::string& scope);

}  // namespace Processing::ZAV::Plugins::Lib

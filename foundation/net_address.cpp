/*
 * Parses and formats IPv4 and IPv6 addresses and endpoints, resolves IPv4 host names, and draws
 * random ports, subnet addresses and endpoint identity hashes. Endpoint texts are split at their
 * last colon, and the host is tried as IPv6 with an optional "%scope", then as a dotted IPv4
 * address, then, in some functions, through a name lookup. Results land in socket_address through
 * its v4 or v6 view, chosen by the family field. Formatting goes back through format_address,
 * which keeps IPv6 scopes by interface name where one exists.
 */
#include "foundation/net_address.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>

#include "foundation/hashes.h"
#include "foundation/ipv4_utils.h"
#include "foundation/string_utils.h"

namespace Processing::ZAV::Plugins::Lib {

namespace {

// Reads a decimal number the way strtol does (white space, sign, digits; stops at the first other
// character). False when no digit was read or the value does not fit a long long.
bool read_decimal(const std::string& text, long long& value) {
    const char* start = text.c_str();
    char* end = nullptr;
    // strtoll sets errno only on overflow, so a stale ERANGE left by an earlier call would
    // otherwise fail a good number.
    errno = 0;
    value = std::strtoll(start, &end, 10);
    if (end == start) {
        value = 0;
        return false;
    }
    return errno != ERANGE;
}

// inet_pton with AF_INET accepts only a full four-part dotted quad, so a host name falls through
// to lookup_ipv4.
bool parse_dotted_ipv4(const std::string& text, in_addr& out) { return inet_pton(AF_INET, text.c_str(), &out) == 1; }

bool lookup_ipv4(const std::string& host, in_addr& out) {
    if (host.empty()) return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    // Only IPv4 results are asked for, and only the first one is used.
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
    bool ok = false;
    if (found->ai_addr != nullptr && found->ai_family == AF_INET) {
        sockaddr_in sin{};
        std::memcpy(&sin, found->ai_addr, sizeof sin);
        out = sin.sin_addr;
        ok = true;
    }
    freeaddrinfo(found);
    return ok;
}

// Zero-initialised, so the address is INADDR_ANY and the port is 0.
socket_address wildcard_socket_address() {
    socket_address a{};
    a.v4.sin_family = AF_INET;
    return a;
}

socket_address ipv4_socket_address(in_addr address, uint16_t port) {
    socket_address a{};
    a.v4.sin_family = AF_INET;
    a.v4.sin_addr = address;
    a.v4.sin_port = htons(port);
    return a;
}

// The address is already in network order; its bytes are copied as they lie in memory. On a
// little-endian host, 0x0100007F holds the bytes 7F 00 00 01 and gives 127.0.0.1.
asio::ip::address address_from_network_order(uint32_t address) {
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &address, 4);
    return asio::ip::address_v4(bytes);
}

}  // namespace

// Link-local unicast is fe80::/10 (first byte FE, second byte 80 to BF). Link-local multicast is
// ffx2, with scope 2 in the low nibble of the second byte.
bool is_link_local_scoped(const asio::ip::address_v6& address) {
    const auto b = address.to_bytes();
    return (b[0] == 0xFE && b[1] >= 0x80 && b[1] <= 0xBF) || (b[0] == 0xFF && (b[1] & 0x0F) == 2);
}

// A host of 64 characters or more is rejected before inet_pton sees it. Without a '%', the scope
// id stays 0.
bool parse_ipv6_with_scope(const std::string& text, asio::ip::address_v6& out) {
    const size_t percent = text.find('%');
    const std::string host = text.substr(0, percent);
    if (host.size() >= 64) return false;
    in6_addr parsed{};
    if (inet_pton(AF_INET6, host.c_str(), &parsed) != 1) return false;
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &parsed, 16);
    out = asio::ip::address_v6(bytes);
    if (percent != std::string::npos) out.scope_id(read_ipv6_scope(out, text.substr(percent + 1)));
    return true;
}

// The scope is cleared so that to_string prints the bare address. It is then appended as an
// interface name for link-local addresses whose index still names an interface, and as a number
// otherwise: scope 3 on 2001:db8::1 gives "2001:db8::1%3".
std::string format_ipv6_with_scope(const asio::ip::address_v6& address) {
    asio::ip::address_v6 bare = address;
    const uint32_t scope = bare.scope_id();
    bare.scope_id(0);
    std::string out = bare.to_string();
    if (scope != 0) {
        char name[IF_NAMESIZE] = {};
        if (is_link_local_scoped(bare) && if_indextoname(scope, name) != nullptr) {
            out += "%" + std::string(name);
        } else {
            out += format_string("%%%lu", static_cast<unsigned long>(scope));
        }
    }
    return out;
}

// For link-local addresses the text is first looked up as an interface name. Otherwise, or when no
// such interface exists, it is read as a number: "5" gives 5, while "eth0" on a global address
// gives 0.
uint32_t read_ipv6_scope(const asio::ip::address_v6& address, const std::string& scope) {
    if (is_link_local_scoped(address)) {
        if (const unsigned index = if_nametoindex(scope.c_str()); index != 0) return index;
    }
    return static_cast<uint32_t>(std::strtoul(scope.c_str(), nullptr, 10));
}

bool net_address::is_local(const asio::ip::address& address, const std::vector<interface_entry>& interfaces) {
    if (is_loopback_address(address)) return true;
    for (const interface_entry& e : interfaces) {
        if (same_ip_address(e.address, address)) return true;
    }
    return false;
}

int open_socket(int family, int type, int protocol) { return socket(family, type, protocol); }

// The port must be 1 to 65535. A text with no digits leaves value at 0 and so fails; "host:80x"
// reads 80. The address is returned in network order.
bool resolve_address(const std::string& text, uint32_t& address, uint16_t& port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    long long value = 0;
    read_decimal(text.substr(colon + 1), value);
    if (value < 1 || value > 65535) return false;
    const std::string host = text.substr(0, colon);
    in_addr parsed{};
    if (!parse_dotted_ipv4(host, parsed) && !lookup_ipv4(host, parsed)) return false;
    address = parsed.s_addr;
    port = static_cast<uint16_t>(value);
    return true;
}

socket_address resolve_endpoint(const std::string& text, uint16_t default_port) {
    if (text.empty()) return wildcard_socket_address();
    std::string host = text;
    uint16_t port = default_port;
    if (const size_t colon = text.rfind(':'); colon != std::string::npos) {
        long long value = 0;
        if (read_decimal(text.substr(colon + 1), value) && value >= INT32_MIN && value <= INT32_MAX) {
            if (value < 1 || value > 65535) return wildcard_socket_address();
            port = static_cast<uint16_t>(value);
        }
        host.resize(colon);
    }
    if (asio::ip::address_v6 v6; parse_ipv6_with_scope(host, v6)) {
        socket_address a{};
        a.v6.sin6_family = AF_INET6;
        a.v6.sin6_port = htons(port);
        const auto bytes = v6.to_bytes();
        std::memcpy(&a.v6.sin6_addr, bytes.data(), 16);
        a.v6.sin6_scope_id = v6.scope_id();
        return a;
    }
    in_addr parsed{};
    // A host that neither parses nor resolves yields the wildcard, not a failure.
    if (parse_dotted_ipv4(host, parsed) || lookup_ipv4(host, parsed)) return ipv4_socket_address(parsed, port);
    return wildcard_socket_address();
}

// IPv6 is bracketed so the port's colon stays distinct, as in "[fe80::1%eth0]:80".
std::string format_address(const asio::ip::address& address, int port) {
    std::string out;
    if (address.is_v4()) {
        out = address.to_v4().to_string();
    } else {
        out = "[" + format_ipv6_with_scope(address.to_v6()) + "]";
    }
    return out + format_string(":%d", port);
}

// Any family other than AF_INET6 is read through the IPv4 view.
std::string format_socket_address(const socket_address& address) {
    if (address.base.sa_family == AF_INET6) {
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &address.v6.sin6_addr, 16);
        return format_address(asio::ip::address_v6(bytes, address.v6.sin6_scope_id), ntohs(address.v6.sin6_port));
    }
    return format_address(address_from_network_order(address.v4.sin_addr.s_addr), ntohs(address.v4.sin_port));
}

bool parse_address(std::string_view text, uint32_t stream_id, net_address& result) {
    std::string host(text);
    long long port = 0;
    if (const size_t colon = host.rfind(':'); colon != std::string::npos) {
        read_decimal(host.substr(colon + 1), port);
        if (port < 0 || port > 65535) return false;
        host.resize(colon);
    }
    asio::ip::address address = asio::ip::address_v4::any();
    if (asio::ip::address_v6 v6; parse_ipv6_with_scope(host, v6)) {
        address = v6;
    } else if (in_addr parsed{}; parse_dotted_ipv4(host, parsed)) {
        address = address_from_network_order(parsed.s_addr);
    }
    result.address = address;
    result.port = static_cast<uint32_t>(port);
    result.stream_id = stream_id;
    result.endpoint_text = format_address(address, static_cast<int>(port));
    result.id_text = format_string("%u", stream_id);
    return true;
}

bool is_local_ipv4_address(uint32_t address, const std::vector<interface_entry>& interfaces) {
    return net_address::is_local(address_from_network_order(address), interfaces);
}

std::vector<uint16_t> pick_random_ports(address_random& random, size_t n) {
    // n is capped at the 64511 ports in 1025 to 65535, so the loop below can finish. The set keeps
    // the ports distinct and returns them in ascending order.
    n = std::min<size_t>(n, 65535 - 1025 + 1);
    std::uniform_int_distribution<uint32_t> draw(1025, 65535);
    std::set<uint16_t> ports;
    while (ports.size() < n) ports.insert(static_cast<uint16_t>(draw(random)));
    return {ports.begin(), ports.end()};
}

std::vector<asio::ip::address> pick_random_ipv4_addresses(address_random& random, size_t n,
                                                          const asio::ip::address& prefix,
                                                          const asio::ip::address& mask) {
    const uint32_t m = mask.to_v4().to_uint();
    const uint32_t p = prefix.to_v4().to_uint();
    const uint32_t host = ~m;
    n = std::min<uint64_t>(n, uint64_t{host} + 1);
    std::uniform_int_distribution<uint32_t> draw(0, host);
    std::set<uint32_t> values;
    while (values.size() < n) values.insert(p | draw(random));
    std::vector<asio::ip::address> out;
    out.reserve(values.size());
    for (uint32_t v : values) out.emplace_back(asio::ip::address_v4(v));
    return out;
}

// The bytes are kind (2), number (4) and draw (4) in host byte order, then both texts with no
// separator, then extra, zero-padded to a multiple of 4 before FNV-1a. For example, 10 bytes plus
// "ab" and "c" make 13, padded to 16.
uint32_t hash_endpoint_identity_with_draw(uint32_t draw, std::string_view first, std::string_view second, uint16_t kind,
                                          uint32_t number, const void* extra, size_t extra_length) {
    std::string bytes;
    bytes.reserve(10 + first.size() + second.size() + extra_length + 3);
    bytes.append(reinterpret_cast<const char*>(&kind), 2);
    bytes.append(reinterpret_cast<const char*>(&number), 4);
    bytes.append(reinterpret_cast<const char*>(&draw), 4);
    bytes.append(first);
    bytes.append(second);
    if (extra != nullptr && extra_length != 0) bytes.append(static_cast<const char*>(extra), extra_length);
    while (bytes.size() % 4 != 0) bytes.push_back('\0');
    return fnv1a_32(bytes.data(), bytes.size(), fnv1a_32_offset_basis);
}

uint32_t hash_endpoint_identity(address_random& random, std::string_view first, std::string_view second, uint16_t kind,
                                uint32_t number, const void* extra, size_t extra_length) {
    // A fresh draw over the full 32-bit range makes each call differ for the same identity. The
    // _with_draw form reproduces a hash from a known draw.
    const uint32_t draw = std::uniform_int_distribution<uint32_t>(0, UINT32_MAX)(random);
    return hash_endpoint_identity_with_draw(draw, first, second, kind, number, extra, extra_length);
}

std::vector<subnet_entry> parse_subnet_list(const std::string& text) {
    std::vector<subnet_entry> out;
    if (text.empty()) return out;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        uint32_t address = 0;
        uint32_t netmask = 0;
        // A comma-separated piece that parse_ipv4_cidr rejects is skipped, and the rest are kept.
        // Address and netmask come back in network order.
        if (parse_ipv4_cidr(piece.c_str(), address, netmask)) {
            out.push_back({address_from_network_order(address), address_from_network_order(netmask)});
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

std::vector<subnet_entry> filter_to_local_interfaces(const std::vector<subnet_entry>& subnets) {
    // The interfaces are enumerated once per call, and each subnet is kept only if its address is
    // found among them.
    const std::vector<interface_entry> interfaces = enumerate_local_interfaces(false);
    std::vector<subnet_entry> out;
    for (const subnet_entry& s : subnets) {
        if (interface_list_contains(s.address, interfaces)) out.push_back(s);
    }
    return out;
}

}  // namespace Processing::ZAV::Plugins::Lib

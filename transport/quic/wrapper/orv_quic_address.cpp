/*
 * Parses, formats, resolves and compares the address record. Both families keep the port at the
 * same offset, so every port read and write goes through the IPv4 view, even for IPv6 or
 * unspecified records. Parsing and resolving fill a record the caller already holds: unless the
 * text names a port, the record's current port stays, so a caller can set the port first and the
 * host afterwards. Equality is a byte compare of the whole record, so records are zeroed before
 * they are filled.
 */
#include "transport/quic/wrapper/orv_quic_address.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstdlib>
#include <cstring>

namespace orv_quic {

namespace {

bool ipv4_literal(const std::string& text, in_addr& out) { return inet_pton(AF_INET, text.c_str(), &out) == 1; }
bool ipv6_literal(const std::string& text, in6_addr& out) { return inet_pton(AF_INET6, text.c_str(), &out) == 1; }

void set_ipv4(address& a, const in_addr& v4, uint16_t port) {
    std::memset(&a, 0, sizeof a);
    a.Ipv4.sin_family = AF_INET;
    a.Ipv4.sin_addr = v4;
    address_set_port(a, port);
}

void set_ipv6(address& a, const in6_addr& v6, uint16_t port) {
    std::memset(&a, 0, sizeof a);
    a.Ipv6.sin6_family = AF_INET6;
    a.Ipv6.sin6_addr = v6;
    address_set_port(a, port);
}

// Base-10 digits are read and any trailing text is ignored, so "80x" gives 80 and non-numeric text
// gives 0. Values are cut to 16 bits, so "70000" gives 4464.
uint16_t port_from(const std::string& text) {
    return static_cast<uint16_t>(std::strtol(text.c_str(), nullptr, 10) & 0xFFFF);
}

}  // namespace

bool address_parse(const std::string& text, address& a) {
    // Zeroing also sets the family to 0 (unspecified); only the saved port is written back.
    if (text == "*") {
        const uint16_t port = address_port(a);
        std::memset(&a, 0, sizeof a);
        address_set_port(a, port);
        return true;
    }
    if (text.empty()) return false;
    if (text[0] != '[') {
        const size_t colon = text.find(':');
        if (colon == std::string::npos) {
            in_addr v4;
            if (ipv4_literal(text, v4)) {
                set_ipv4(a, v4, address_port(a));
                return true;
            }
        } else if (text.find(':', colon + 1) == std::string::npos && colon <= 15) {
            in_addr v4;
            if (ipv4_literal(text.substr(0, colon), v4)) {
                set_ipv4(a, v4, port_from(text.substr(colon + 1)));
                return true;
            }
        }
        // Reached when the IPv4 attempts fail, for example "fe80::1". A single-colon text whose
        // head is not IPv4 also lands here and fails.
        in6_addr v6;
        if (ipv6_literal(text, v6)) {
            set_ipv6(a, v6, address_port(a));
            return true;
        }
        return false;
    }
    // The bracketed form must carry a port: "[::1]" alone fails because "]:" is missing. At most
    // 64 characters may stand between the brackets.
    const size_t close = text.find("]:");
    if (close == std::string::npos || close - 1 > 63) return false;
    in6_addr v6;
    if (!ipv6_literal(text.substr(1, close - 1), v6)) return false;
    set_ipv6(a, v6, port_from(text.substr(close + 2)));
    return true;
}

std::string address_to_host_text(const address& a) {
    // INET6_ADDRSTRLEN fits the longest text of either family.
    char buffer[INET6_ADDRSTRLEN] = {};
    if (a.si_family == AF_INET) {
        if (inet_ntop(AF_INET, &a.Ipv4.sin_addr, buffer, sizeof buffer) == nullptr) return {};
    } else if (a.si_family == AF_INET6) {
        if (inet_ntop(AF_INET6, &a.Ipv6.sin6_addr, buffer, sizeof buffer) == nullptr) return {};
    } else {
        return {};
    }
    return buffer;
}

std::string address_to_text(const address& a) {
    const std::string host = address_to_host_text(a);
    if (host.empty()) return host;
    const uint16_t port = address_port(a);
    // A zero port is left out, so port 0 gives "::1" while port 5960 gives "[::1]:5960".
    if (port == 0) return host;
    const std::string port_text = ":" + std::to_string(port);
    return a.si_family == AF_INET6 ? "[" + host + "]" + port_text : host + port_text;
}

bool address_resolve(const std::string& host, address& a) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    // No service name is passed, so the library's answer has port 0. The caller's port is saved
    // beforehand and written back after the copy.
    hints.ai_flags = AI_PASSIVE;
    addrinfo* result = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) return false;
    const uint16_t port = address_port(a);
    bool ok = false;
    // Only the first result is used, and only if it is IPv4 or IPv6 and fits the record.
    if (result->ai_addrlen <= sizeof a && (result->ai_family == AF_INET || result->ai_family == AF_INET6)) {
        std::memset(&a, 0, sizeof a);
        std::memcpy(&a, result->ai_addr, result->ai_addrlen);
        address_set_port(a, port);
        ok = true;
    }
    freeaddrinfo(result);
    return ok;
}

bool address_equal(const address& a, const address& b) {
    // Because all bytes are compared, any padding or scope bytes that differ make two records
    // unequal.
    return a.si_family == b.si_family && std::memcmp(&a, &b, sizeof a) == 0;
}

bool address_differs(const address& a, const address& b) { return !address_equal(a, b); }

bool address_same_host(const address& a, const address& b) {
    if (a.si_family != b.si_family) return false;
    // The ports of the copies are zeroed so that the byte compare ignores only the port. For IPv6
    // the flow and scope fields still count.
    address x = a;
    address y = b;
    address_set_port(x, 0);
    address_set_port(y, 0);
    return std::memcmp(&x, &y, sizeof x) == 0;
}

bool address_is_unspecified(const address& a) {
    if (a.si_family == AF_INET) return a.Ipv4.sin_addr.s_addr == 0;
    if (a.si_family == AF_INET6) {
        static const in6_addr any = IN6ADDR_ANY_INIT;
        return std::memcmp(&a.Ipv6.sin6_addr, &any, sizeof any) == 0;
    }
    // A family other than the three known ones is never reported as unspecified.
    return a.si_family == AF_UNSPEC;
}

bool address_is_ipv4(const address& a) { return a.si_family == AF_INET; }
bool address_is_ipv6(const address& a) { return a.si_family == AF_INET6; }
bool address_family_valid(const address& a) {
    return a.si_family == AF_UNSPEC || a.si_family == AF_INET || a.si_family == AF_INET6;
}

// The port sits at the same offset in both families (and in the unspecified record).
uint16_t address_port(const address& a) { return ntohs(a.Ipv4.sin_port); }
void address_set_port(address& a, uint16_t port) { a.Ipv4.sin_port = htons(port); }

void address_copy(const address& from, address& to) { std::memcpy(&to, &from, sizeof to); }

void address_copy_keep_port(const address& from, address& to) {
    const uint16_t port = address_port(to);
    address_copy(from, to);
    address_set_port(to, port);
}

void address_copy_with_port(const address& from, address& to, uint16_t port) {
    address_copy(from, to);
    address_set_port(to, port);
}

}  // namespace orv_quic

// The QUIC address record (28 bytes: sockaddr_in or sockaddr_in6, family 0 for unspecified) and its
// operations, as the wrapper and the transport use them.
#pragma once

#include <cstdint>
#include <string>

#include "transport/quic/lib/quic_api.h"

namespace orv_quic {

using address = QUIC_ADDR;

// "*" (unspecified, port kept), "a.b.c.d", "a.b.c.d:port", an IPv6 literal (port kept) or
// "[ipv6]:port". No host names. True on success; the record is untouched otherwise.
bool address_parse(const std::string& text, address& a);
// Dotted IPv4 or standard IPv6 text; with a non-zero port ":port" follows (IPv6 then in brackets).
// Empty when formatting fails.
std::string address_to_text(const address& a);
// The same without port and brackets.
std::string address_to_host_text(const address& a);
// The first address getaddrinfo gives for host (any family, datagram, passive); the port is kept.
bool address_resolve(const std::string& host, address& a);

// Same family, port and all 28 bytes.
bool address_equal(const address& a, const address& b);
bool address_differs(const address& a, const address& b);
// Same family and bytes, the port ignored.
bool address_same_host(const address& a, const address& b);
// Family 0, or an all-zero IPv4 or IPv6 address; the port does not matter.
bool address_is_unspecified(const address& a);
bool address_is_ipv4(const address& a);
bool address_is_ipv6(const address& a);
bool address_family_valid(const address& a);
// Port in host byte order.
uint16_t address_port(const address& a);
void address_set_port(address& a, uint16_t port);
void address_copy(const address& from, address& to);
void address_copy_keep_port(const address& from, address& to);
void address_copy_with_port(const address& from, address& to, uint16_t port);

}  // namespace orv_quic

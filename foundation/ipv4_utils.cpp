/*
 * Turns prefix lengths and "a.b.c.d/n" text into network-order address and netmask values. It also
 * flattens the local interface list, loopback included, into network-order IPv4 words.
 */
#include "foundation/ipv4_utils.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/local_interfaces.h"

namespace Processing::ZAV::Plugins::Lib {

uint32_t ipv4_prefix_netmask(uint64_t n) {
    if (n == 0) return 0;
    if (n >= 32) return 0xFFFFFFFFu;
    // Example n = 24: 1 << 8 is 256, minus one is 0xFF, inverted is 0xFFFFFF00, and htonl stores
    // it as 255.255.255.0. An n of 0, or of 32 or more, returns early because shifting a 32-bit
    // value by 32 is undefined.
    return htonl(~((1u << (32 - n)) - 1u));
}

bool parse_ipv4_cidr(const char* text, uint32_t& address, uint32_t& netmask) {
    if (text == nullptr) return false;
    const char* slash = std::strchr(text, '/');
    const std::string host = slash == nullptr ? std::string(text) : std::string(text, slash);
    in_addr parsed{};
    if (inet_pton(AF_INET, host.c_str(), &parsed) != 1) return false;
    address = parsed.s_addr;
    if (slash == nullptr) {
        netmask = 0xFFFFFFFFu;
        return true;
    }
    const char* digits = slash + 1;
    while (std::isspace(static_cast<unsigned char>(*digits))) ++digits;
    if (*digits == '+' || *digits == '-') ++digits;
    if (!std::isdigit(static_cast<unsigned char>(*digits))) return false;
    errno = 0;
    const unsigned long n = std::strtoul(slash + 1, nullptr, 10);
    if (errno == ERANGE) return false;
    // The whole number counts, not only its low 32 bits, so /4294967304 is a full mask and not /8.
    netmask = ipv4_prefix_netmask(n);
    return true;
}

std::vector<uint32_t> list_ipv4_interfaces() {
    std::vector<uint32_t> out;
    for (const interface_entry& e : enumerate_local_interfaces(true)) {
        const auto bytes = e.address.to_v4().to_bytes();
        uint32_t address = 0;
        // The address bytes are already in network order, so copying them unchanged gives the
        // s_addr layout.
        std::memcpy(&address, bytes.data(), 4);
        out.push_back(address);
    }
    return out;
}

}  // namespace Processing::ZAV::Plugins::Lib

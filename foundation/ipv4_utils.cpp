#include "foundation/ipv4_utils.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace Processing::ZAV::Plugins::Lib {

uint32_t ipv4_prefix_netmask(uint64_t n) {
    if (n == 0) return 0;
    if (n >= 32) return 0xFFFFFFFFu;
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
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        std::vector<std::string> names;
        ifconf conf{};
        if (ioctl(fd, SIOCGIFCONF, &conf) == 0 && conf.ifc_len > 0) {
            std::vector<char> buffer(static_cast<size_t>(conf.ifc_len));
            conf.ifc_buf = buffer.data();
            if (ioctl(fd, SIOCGIFCONF, &conf) == 0) {
                // The kernel never reports more than the buffer it was given.
                const size_t count = std::min(static_cast<size_t>(conf.ifc_len), buffer.size()) / sizeof(ifreq);
                for (size_t i = 0; i < count; ++i) {
                    const ifreq* req = reinterpret_cast<const ifreq*>(buffer.data()) + i;
                    names.emplace_back(req->ifr_name, strnlen(req->ifr_name, IFNAMSIZ));
                }
            }
        }
        if (struct if_nameindex* list = if_nameindex(); list != nullptr) {
            for (const struct if_nameindex* p = list; p->if_index != 0 && p->if_name != nullptr; ++p) {
                names.emplace_back(p->if_name);
            }
            if_freenameindex(list);
        }
        for (const std::string& name : names) {
            ifreq req{};
            std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
            if (ioctl(fd, SIOCGIFFLAGS, &req) != 0 || (req.ifr_flags & IFF_UP) == 0) continue;
            if (ioctl(fd, SIOCGIFADDR, &req) != 0) continue;
            if (req.ifr_addr.sa_family != AF_INET) continue;
            sockaddr_in sin{};
            std::memcpy(&sin, &req.ifr_addr, sizeof sin);
            out.push_back(sin.sin_addr.s_addr);
        }
        close(fd);
    }
    out.push_back(htonl(INADDR_LOOPBACK));
    std::vector<uint32_t> unique;
    for (uint32_t a : out) {
        if (std::find(unique.begin(), unique.end(), a) == unique.end()) unique.push_back(a);
    }
    return unique;
}

}  // namespace Processing::ZAV::Plugins::Lib

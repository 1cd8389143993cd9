/*
 * Reads the IPv4 interfaces through ioctl calls on a short-lived datagram socket and offers tests
 * and filters over the resulting interface_entry lists. Names come from the configuration query
 * and the name index, and each name is asked for flags, address, netmask, hardware address and
 * index. transport_interfaces chains enumeration, subnet filtering and the duplicate hardware
 * check, falling back to one wildcard entry that the lookup helpers treat as matching any address.
 */
#include "foundation/local_interfaces.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace Processing::ZAV::Plugins::Lib {

namespace {

asio::ip::address ipv4_from_sockaddr(const sockaddr& sa) {
    sockaddr_in sin{};
    std::memcpy(&sin, &sa, sizeof sin);
    asio::ip::address_v4::bytes_type bytes;
    // s_addr is in network order, the same order as bytes_type, so the bytes go across unchanged.
    std::memcpy(bytes.data(), &sin.sin_addr.s_addr, 4);
    return asio::ip::address_v4(bytes);
}

std::vector<std::string> interface_names(int fd) {
    std::vector<std::string> names;
    ifconf conf{};
    // This first query passes no buffer, so the kernel reports only the length it needs.
    if (ioctl(fd, SIOCGIFCONF, &conf) == 0 && conf.ifc_len > 0) {
        std::vector<char> buffer(static_cast<size_t>(conf.ifc_len));
        conf.ifc_len = static_cast<int>(buffer.size());
        conf.ifc_buf = buffer.data();
        if (ioctl(fd, SIOCGIFCONF, &conf) == 0) {
            // The kernel never reports more than the buffer it was given.
            const size_t count = std::min(static_cast<size_t>(conf.ifc_len), buffer.size()) / sizeof(ifreq);
            for (size_t i = 0; i < count; ++i) {
                ifreq req;
                std::memcpy(&req, buffer.data() + i * sizeof(ifreq), sizeof req);
                // ifr_name need not end in a terminator when it fills IFNAMSIZ, so its length is
                // bounded.
                names.emplace_back(req.ifr_name, strnlen(req.ifr_name, IFNAMSIZ));
            }
        }
    }
    // The name index can list interfaces the configuration query leaves out; a name found by both
    // is queried twice and its repeated address dropped below.
    if (struct if_nameindex* list = if_nameindex(); list != nullptr) {
        for (const struct if_nameindex* p = list; p->if_index != 0 && p->if_name != nullptr; ++p) {
            names.emplace_back(p->if_name);
        }
        if_freenameindex(list);
    }
    return names;
}

}  // namespace

bool interface_entry::same_subnet(const interface_entry& other) const {
    // This entry's netmask is applied to both addresses; other's netmask is ignored.
    const uint32_t mask = netmask.to_v4().to_uint();
    return (mask & address.to_v4().to_uint()) == (mask & other.address.to_v4().to_uint());
}

interface_entry default_interface_entry() {
    interface_entry e;
    e.address = asio::ip::address_v4::loopback();
    e.netmask = asio::ip::make_address_v4("255.0.0.0");
    return e;
}

interface_entry wildcard_interface_entry() {
    interface_entry e;
    e.address = asio::ip::address_v4::any();
    e.netmask = asio::ip::address_v4::any();
    return e;
}

bool same_ip_address(const asio::ip::address& first, const asio::ip::address& second) {
    if (first.is_v4() != second.is_v4()) return false;
    if (first.is_v4()) return first.to_v4() == second.to_v4();
    // asio compares IPv6 addresses by bytes and scope id.
    return first.to_v6() == second.to_v6();
}

bool is_loopback_address(const asio::ip::address& address) {
    if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
    return address.to_v6() == asio::ip::address_v6::loopback();
}

std::vector<interface_entry> enumerate_local_interfaces(bool include_loopback) {
    std::vector<interface_entry> list;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        for (const std::string& name : interface_names(fd)) {
            ifreq req{};
            // req was zero-filled, so copying at most IFNAMSIZ - 1 bytes leaves the name
            // terminated.
            std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
            if (ioctl(fd, SIOCGIFFLAGS, &req) != 0 || (req.ifr_flags & IFF_UP) == 0) continue;
            // Address, netmask, hardware address and index share one union in ifreq, so each
            // result is copied out before the next ioctl overwrites it.
            if (ioctl(fd, SIOCGIFADDR, &req) != 0 || req.ifr_addr.sa_family != AF_INET) continue;
            const asio::ip::address address = ipv4_from_sockaddr(req.ifr_addr);
            if (address == asio::ip::address(asio::ip::address_v4::loopback())) continue;
            if (ioctl(fd, SIOCGIFNETMASK, &req) != 0) continue;
            interface_entry entry;
            entry.address = address;
            entry.netmask = ipv4_from_sockaddr(req.ifr_netmask);
            // Only an Ethernet hardware address is kept; otherwise the field stays empty.
            if (ioctl(fd, SIOCGIFHWADDR, &req) == 0 && req.ifr_hwaddr.sa_family == ARPHRD_ETHER) {
                const auto* hw = reinterpret_cast<const uint8_t*>(req.ifr_hwaddr.sa_data);
                entry.hardware_address.assign(hw, hw + 6);
            }
            entry.interface_index = ioctl(fd, SIOCGIFINDEX, &req) == 0 ? static_cast<uint32_t>(req.ifr_ifindex) : 0;
            list.push_back(std::move(entry));
        }
        close(fd);
    }
    if (include_loopback) list.push_back(default_interface_entry());

    std::vector<interface_entry> unique;
    unique.reserve(list.size());
    // Each address is kept at its first occurrence, so the configuration query's order wins over
    // the name index; the check is quadratic in the list length.
    for (interface_entry& e : list) {
        const bool seen = std::any_of(unique.begin(), unique.end(),
                                      [&](const interface_entry& u) { return same_ip_address(u.address, e.address); });
        if (!seen) unique.push_back(std::move(e));
    }
    return unique;
}

bool interface_list_contains(const asio::ip::address& address, const std::vector<interface_entry>& list) {
    for (const interface_entry& e : list) {
        if (e.address.is_unspecified() || same_ip_address(e.address, address)) return true;
    }
    return false;
}

std::optional<interface_entry> interface_entry_for(const asio::ip::address& address,
                                                   const std::vector<interface_entry>& list) {
    const interface_entry* found = nullptr;
    for (const interface_entry& e : list) {
        if (same_ip_address(e.address, address)) {
            found = &e;
            break;
        }
        // An exact match beats a wildcard even when the wildcard comes first; among wildcards the
        // first is kept.
        if (e.address.is_unspecified() && found == nullptr) found = &e;
    }
    if (found == nullptr) return std::nullopt;
    interface_entry entry = *found;
    // The returned copy carries the asked address, so a wildcard entry yields a concrete source
    // address.
    entry.address = address;
    return entry;
}

bool is_local_address(const asio::ip::address& address) {
    if (is_loopback_address(address)) return true;
    const std::vector<interface_entry> all = enumerate_local_interfaces(false);
    return std::any_of(all.begin(), all.end(),
                       [&](const interface_entry& e) { return same_ip_address(e.address, address); });
}

bool interface_list_has_duplicate_hardware_address(const std::vector<interface_entry>& list) {
    for (size_t i = 1; i < list.size(); ++i) {
        // A later non-loopback entry is compared with every earlier entry, loopback ones included;
        // two empty hardware addresses match.
        if (is_loopback_address(list[i].address)) continue;
        for (size_t j = 0; j < i; ++j) {
            if (list[j].hardware_address == list[i].hardware_address) return true;
        }
    }
    return false;
}

std::vector<interface_entry> filter_interfaces_by_subnets(const std::vector<interface_entry>& entries,
                                                          const std::vector<subnet_entry>& subnets) {
    std::vector<interface_entry> out;
    for (const interface_entry& e : entries) {
        const uint32_t address = e.address.to_v4().to_uint();
        for (const subnet_entry& s : subnets) {
            if (((s.address.to_v4().to_uint() ^ address) & s.mask.to_v4().to_uint()) == 0) {
                out.push_back(e);
                break;
            }
        }
    }
    return out;
}

std::vector<interface_entry> prefer_fast_interfaces(const std::vector<interface_entry>& entries) {
    if (entries.empty()) return {};
    // The reference set is the entries not of class 1. Failing those, it is the entries whose two
    // rates lie within a factor 4 of each other, and failing those, all entries.
    std::vector<const interface_entry*> reference;
    for (const interface_entry& e : entries) {
        if (e.link_class != 1) reference.push_back(&e);
    }
    if (reference.empty()) {
        for (const interface_entry& e : entries) {
            const double q = static_cast<double>(e.link_rate1) / static_cast<double>(e.link_rate2);
            if (q > 0.25 && q < 4.0) reference.push_back(&e);
        }
    }
    if (reference.empty()) {
        for (const interface_entry& e : entries) reference.push_back(&e);
    }
    uint64_t fastest = 0;
    for (const interface_entry* e : reference) fastest = std::max(fastest, std::max(e->link_rate1, e->link_rate2));
    // Capping the reference at 10000000000 keeps any entry of about 909 million or more selected,
    // however fast the fastest one is.
    fastest = std::min<uint64_t>(fastest, 10000000000ull);
    std::vector<interface_entry> out;
    for (const interface_entry& e : entries) {
        // Saturating: a rate near the top of the range must not wrap below the threshold.
        const uint64_t rate = std::max(e.link_rate1, e.link_rate2);
        const uint64_t scaled = rate > UINT64_MAX / 11 ? UINT64_MAX : rate * 11;
        // Example: with a fastest rate of 125000000, a rate of 12000000 scales to 132000000 and
        // stays, while 11000000 scales to 121000000 and is dropped.
        if (scaled >= fastest) out.push_back(e);
    }
    return out;
}

std::vector<interface_entry> transport_interfaces(const std::vector<subnet_entry>& allowed_subnets) {
    std::vector<interface_entry> list = enumerate_local_interfaces(false);
    if (!allowed_subnets.empty()) list = filter_interfaces_by_subnets(list, allowed_subnets);
    // Falls back to the wildcard when nothing is left or a hardware address repeats.
    if (list.empty() || interface_list_has_duplicate_hardware_address(list)) return {wildcard_interface_entry()};
    return list;
}

}  // namespace Processing::ZAV::Plugins::Lib

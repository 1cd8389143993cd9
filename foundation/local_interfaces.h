// The machine's IPv4 interfaces as the transports see them, and the tests and filters they apply to
// such lists. Lists are read afresh on every call; nothing is cached.
#pragma once

#include <asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace Processing::ZAV::Plugins::Lib {

// One entry of a configured subnet list: IPv4 address and mask.
struct subnet_entry {
    asio::ip::address address;
    asio::ip::address mask;
};

// One local interface address. An unspecified address (0.0.0.0 or ::) stands for any interface.
struct interface_entry {
    asio::ip::address address;
    asio::ip::address netmask;
    std::vector<uint8_t> hardware_address;  // 6 bytes for Ethernet, else empty
    uint64_t link_rate1 = 125000000;
    uint64_t link_rate2 = 125000000;
    uint32_t link_class = 2;  // preference passes over class 1 when other classes are present
    uint32_t interface_index = 0;

    // (netmask AND address) equals (netmask AND other's address). Throws asio::ip::bad_address_cast
    // unless all three are IPv4.
    bool same_subnet(const interface_entry& other) const;
};

// The running IPv4 interfaces in the order found (configuration query, then the name index),
// without 127.0.0.1, each address once; with include_loopback the default entry is appended.
std::vector<interface_entry> enumerate_local_interfaces(bool include_loopback);

// 127.0.0.1/255.0.0.0, no hardware address, index 0.
interface_entry default_interface_entry();

// An entry with the wildcard address 0.0.0.0: connect or bind from any interface.
interface_entry wildcard_interface_entry();

// Same family and value (IPv6: bytes and scope id).
bool same_ip_address(const asio::ip::address& first, const asio::ip::address& second);

// True for 127.x.x.x and ::1.
bool is_loopback_address(const asio::ip::address& address);

// Some entry's address is unspecified or equals the address.
bool interface_list_contains(const asio::ip::address& address, const std::vector<interface_entry>& list);

// The entry of the list for that address (a wildcard entry stands for any address), carrying that
// address; nullopt when the list has none. For leaving from one known address of the allowed ones.
std::optional<interface_entry> interface_entry_for(const asio::ip::address& address,
                                                   const std::vector<interface_entry>& list);

// A loopback address, or the address of one of this machine's running interfaces.
bool is_local_address(const asio::ip::address& address);

// A non-loopback entry after the first repeats the hardware address of an earlier entry (two empty
// ones count as equal): the same interface listed twice, or two interfaces without Ethernet address.
bool interface_list_has_duplicate_hardware_address(const std::vector<interface_entry>& list);

// The entries inside at least one subnet, each once, in list order. Throws
// asio::ip::bad_address_cast for a non-IPv4 entry or subnet.
std::vector<interface_entry> filter_interfaces_by_subnets(const std::vector<interface_entry>& entries,
                                                          const std::vector<subnet_entry>& subnets);

// The entries whose rate comes within a factor 11 of the fastest reference entry, in list order.
std::vector<interface_entry> prefer_fast_interfaces(const std::vector<interface_entry>& entries);

// The interfaces a transport binds its sockets to: the local interfaces (without loopback) inside
// the allowed subnets (all when the list is empty); a single wildcard entry when none is left or the
// list names one interface twice.
std::vector<interface_entry> transport_interfaces(const std::vector<subnet_entry>& allowed_subnets);

}  // namespace Processing::ZAV::Plugins::Lib

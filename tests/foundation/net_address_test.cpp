/*
 * Checks the network address helpers through table-driven cases: parsing text into an IPv4 address
 * and port, resolving endpoints into socket addresses with a default port, formatting v4 and
 * scoped v6 addresses, parsing into a net_address that carries a stream id, locality checks
 * against an interface list, seeded random picks of ports and addresses, the byte layout hashed
 * for an endpoint identity, subnet-list parsing and copying a source's address. Cases that need a
 * scoped link-local address use the loopback interface's name, and they are skipped when the
 * system has no interface named lo.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/finder_source.h"
#include "foundation/hashes.h"
#include "foundation/net_address.h"

using namespace Processing::ZAV::Plugins::Lib;

namespace {

// make_address throws on malformed text, so only valid literals are passed here.
asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

// Returns the loopback interface name as the system reports it, or an empty string when lo does
// not exist. For an unknown name if_nametoindex returns 0, and if_indextoname then fails, so
// callers skip their scoped cases.
std::string loopback_name() {
    char name[IF_NAMESIZE] = {};
    return if_indextoname(if_nametoindex("lo"), name) != nullptr ? name : "";
}

}  // namespace

TEST(NetAddress, ResolveAddressCases) {
    struct resolve_case {
        const char* text;
        bool ok;
        const char* address;
        uint16_t port;
    };
    // A case either fails outright or yields an address and port. Port 0, values above 65535, a
    // negative or non-numeric port and a missing port are all rejected, so this function takes no
    // default port.
    for (const resolve_case& c : std::vector<resolve_case>{
             {"10.0.0.5", false, nullptr, 0},
             {"10.0.0.5:0", false, nullptr, 0},
             {"10.0.0.5:70000", false, nullptr, 0},  // no silent wrap to 4464
             {"10.0.0.5:65536", false, nullptr, 0},
             {"10.0.0.5:-1", false, nullptr, 0},
             {"10.0.0.5:abc", false, nullptr, 0},
             {"10.0.0.5:5960", true, "10.0.0.5", 5960},
             {"10.0.0.5: 65535", true, "10.0.0.5", 65535},
             {"localhost:80", true, "127.0.0.1", 80},
             {"no-such-host.invalid:80", false, nullptr, 0},
         }) {
        uint32_t address = 0;
        uint16_t port = 0;
        // ASSERT stops at a wrong verdict, because the address and port checks below mean nothing
        // once success or failure is wrong.
        ASSERT_EQ(c.ok, resolve_address(c.text, address, port)) << c.text;
        if (!c.ok) continue;
        in_addr expected{};
        // The expected text is converted into network byte order, the same form the result is
        // stored in, so the two s_addr values compare directly.
        inet_pton(AF_INET, c.address, &expected);
        EXPECT_EQ(expected.s_addr, address) << c.text;
        EXPECT_EQ(c.port, port) << c.text;
    }
}

TEST(NetAddress, ResolveEndpointCases) {
    struct endpoint_case {
        std::string text;
        const char* expected;  // format_socket_address of the result
    };
    const std::string lo = loopback_name();
    std::vector<endpoint_case> cases{
        {"", "0.0.0.0:0"},
        {"10.1.2.3", "10.1.2.3:5960"},
        {"10.1.2.3:abc", "10.1.2.3:5960"},
        {"10.1.2.3:0", "0.0.0.0:0"},
        {"10.1.2.3:70000", "0.0.0.0:0"},
        {"10.1.2.3:99999999999", "10.1.2.3:5960"},  // does not fit 32 bits: default port
        {"10.1.2.3:7000", "10.1.2.3:7000"},
        {"::1:80", "[::1]:80"},
        {"2001:db8::1%7:80", "[2001:db8::1%7]:80"},
        {"[::1]:80", "0.0.0.0:0"},  // brackets are not accepted
        {"no-such-host.invalid:80", "0.0.0.0:0"},
    };
    // A scoped link-local case cannot be written as fixed text because the interface name varies,
    // so a null expectation sends it to the field checks below.
    if (!lo.empty()) cases.push_back({"fe80::1%" + lo + ":5960", nullptr});
    for (const endpoint_case& c : cases) {
        const socket_address a = resolve_endpoint(c.text, 5960);
        if (c.expected != nullptr) {
            EXPECT_EQ(c.expected, format_socket_address(a)) << c.text;
        } else {
            // The scope id must equal the numeric index of the named interface, which shows that
            // the name after % is turned into an index.
            ASSERT_EQ(AF_INET6, a.base.sa_family) << c.text;
            EXPECT_EQ(if_nametoindex(lo.c_str()), a.v6.sin6_scope_id) << c.text;
            // The port is stored in network byte order, so ntohs gives back 5960.
            EXPECT_EQ(5960, ntohs(a.v6.sin6_port));
        }
    }
}

TEST(NetAddress, FormatAddressCases) {
    EXPECT_EQ("192.168.1.2:5961", format_address(ip("192.168.1.2"), 5961));
    // A non-link-local address keeps scope 3 as a number in the text, while the link-local case
    // below is written with the interface name.
    EXPECT_EQ("[2001:db8::1%3]:5961",
              format_address(asio::ip::address_v6(ip("2001:db8::1").to_v6().to_bytes(), 3), 5961));
    EXPECT_EQ("[::1]:80", format_address(ip("::1"), 80));
    const std::string lo = loopback_name();
    if (!lo.empty()) {
        const auto fe80 = ip("fe80::1").to_v6().to_bytes();
        EXPECT_EQ("[fe80::1%" + lo + "]:5961",
                  format_address(asio::ip::address_v6(fe80, if_nametoindex(lo.c_str())), 5961));
    }
    // A link-local scope without such an interface is written as a number.
    EXPECT_EQ("[fe80::1%999999]:1", format_address(asio::ip::address_v6(ip("fe80::1").to_v6().to_bytes(), 999999), 1));
}

TEST(NetAddress, ParseAddressCases) {
    struct parse_case {
        std::string text;
        bool ok;
        const char* endpoint;
        uint32_t port;
    };
    std::vector<parse_case> cases{
        {"239.255.4.7:5000", true, "239.255.4.7:5000", 5000},
        {"10.0.0.1", true, "10.0.0.1:0", 0},  // no ':' keeps port 0
        {"10.0.0.1:0", true, "10.0.0.1:0", 0},
        {"10.0.0.1:65535", true, "10.0.0.1:65535", 65535},
        {"10.0.0.1:65536", false, nullptr, 0},
        {"10.0.0.1:70000", false, nullptr, 0},
        {"not an address:5", true, "0.0.0.0:5", 5},
        {"::1:9", true, "[::1]:9", 9},
    };
    for (const parse_case& c : cases) {
        net_address a;
        // Presetting the port to 12345 lets the test show that a failed parse writes nothing into
        // the output.
        a.port = 12345;
        ASSERT_EQ(c.ok, parse_address(c.text, 77, a)) << c.text;
        if (!c.ok) {
            EXPECT_EQ(12345u, a.port) << "a rejected text leaves the result alone";
            continue;
        }
        EXPECT_EQ(c.endpoint, a.endpoint_text) << c.text;
        EXPECT_EQ(c.port, a.port);
        // Each accepted parse records the stream id both as a number and as decimal text.
        EXPECT_EQ(77u, a.stream_id);
        EXPECT_EQ("77", a.id_text);
    }
    const std::string lo = loopback_name();
    if (!lo.empty()) {
        net_address a;
        // 4000000000 is above INT32_MAX, so the id text shows the id is written as an unsigned
        // value.
        ASSERT_TRUE(parse_address("fe80::1%" + lo + ":5000", 4000000000u, a));
        ASSERT_TRUE(a.address.is_v6());
        EXPECT_EQ(if_nametoindex(lo.c_str()), a.address.to_v6().scope_id());
        EXPECT_EQ("[fe80::1%" + lo + "]:5000", a.endpoint_text);
        EXPECT_EQ("4000000000", a.id_text);
    }
}

TEST(NetAddress, IsLocal) {
    EXPECT_TRUE(net_address::is_local(ip("127.200.0.1"), {}));
    EXPECT_TRUE(net_address::is_local(ip("::1"), {}));
    interface_entry e;
    e.address = ip("10.0.0.1");
    EXPECT_TRUE(net_address::is_local(ip("10.0.0.1"), {e}));
    EXPECT_FALSE(net_address::is_local(ip("10.0.0.2"), {e}));
    // The IPv4-mapped form of a listed IPv4 address does not match it, so the comparison does not
    // unmap addresses.
    EXPECT_FALSE(net_address::is_local(ip("::ffff:10.0.0.1"), {e})) << "families differ";
    EXPECT_TRUE(is_local_ipv4_address(htonl(0x0A000001), {e}));
    EXPECT_TRUE(is_local_ipv4_address(htonl(0x7F000001), {}));
}

TEST(NetAddress, RandomPortsAndAddresses) {
    address_random random(0);  // a zero seed becomes 1
    // The seed substitution is observed only by comparing first draws, since the generator's state
    // is not inspected.
    EXPECT_EQ(address_random(1)(), random());

    // A count of 0 checks that an empty request gives an empty vector. Ports are at least 1025 and
    // strictly ascending, which also rules out duplicates.
    for (size_t n : {0, 1, 3, 50}) {
        const std::vector<uint16_t> ports = pick_random_ports(random, n);
        ASSERT_EQ(n, ports.size());
        for (size_t i = 0; i < ports.size(); ++i) {
            EXPECT_GE(ports[i], 1025);
            if (i > 0) {
                EXPECT_LT(ports[i - 1], ports[i]) << "distinct and ascending";
            }
        }
    }

    const auto addresses = pick_random_ipv4_addresses(random, 3, ip("239.255.0.0"), ip("255.255.0.0"));
    ASSERT_EQ(3u, addresses.size());
    for (size_t i = 0; i < addresses.size(); ++i) {
        EXPECT_EQ(0xEFFF0000u, addresses[i].to_v4().to_uint() & 0xFFFF0000u);
        if (i > 0) {
            EXPECT_LT(addresses[i - 1].to_v4().to_uint(), addresses[i].to_v4().to_uint());
        }
    }
    // More than the host part holds: every address of it, once.
    const auto all = pick_random_ipv4_addresses(random, 10, ip("10.0.0.4"), ip("255.255.255.252"));
    ASSERT_EQ(4u, all.size());
    EXPECT_EQ("10.0.0.4", all.front().to_string());
    EXPECT_EQ("10.0.0.7", all.back().to_string());
    // An IPv6 mask cannot be cast to IPv4, and asio's bad_address_cast reaches the caller.
    EXPECT_THROW(pick_random_ipv4_addresses(random, 1, ip("239.255.0.0"), ip("ffff::")), asio::ip::bad_address_cast);
}

TEST(NetAddress, EndpointIdentity) {
    address_random random(42);
    const uint32_t first = hash_endpoint_identity(random, "machine", "source", 0, 1);
    const uint32_t second = hash_endpoint_identity(random, "machine", "source", 0, 1);
    EXPECT_NE(first, second) << "the generator advances";

    // kind 2 bytes, number 4, draw 4, texts, extra, padded to a multiple of 4.
    const uint8_t extra[3] = {9, 8, 7};
    // Kind 1 is two little-endian bytes. Number 0x12345678 and draw 0xDEADBEEF follow as
    // little-endian words, then ab and c without terminators, then the three extra bytes. 16 bytes
    // is already a multiple of 4, so no padding is added.
    std::vector<uint8_t> bytes = {1, 0, 0x78, 0x56, 0x34, 0x12, 0xEF, 0xBE, 0xAD, 0xDE, 'a', 'b', 'c', 9, 8, 7};
    EXPECT_EQ(fnv1a_32(bytes.data(), bytes.size(), fnv1a_32_offset_basis),
              hash_endpoint_identity_with_draw(0xDEADBEEF, "ab", "c", 1, 0x12345678, extra, 3));
    bytes.resize(13);  // without extra bytes "ab" + "c": 13 bytes, padded to 16
    bytes.resize(16, 0);
    // A null extra pointer with count 5 adds no bytes, so the count is ignored when the pointer is
    // null.
    EXPECT_EQ(fnv1a_32(bytes.data(), bytes.size(), fnv1a_32_offset_basis),
              hash_endpoint_identity_with_draw(0xDEADBEEF, "ab", "c", 1, 0x12345678, nullptr, 5));
}

TEST(NetAddress, SubnetLists) {
    // The empty piece between the commas is skipped, and an address without a slash gets a full
    // 32-bit mask.
    const auto list = parse_subnet_list("192.168.1.0/24,,10.0.0.1");
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ("192.168.1.0", list[0].address.to_string());
    EXPECT_EQ("255.255.255.0", list[0].mask.to_string());
    EXPECT_EQ("10.0.0.1", list[1].address.to_string());
    EXPECT_EQ("255.255.255.255", list[1].mask.to_string());
    EXPECT_TRUE(parse_subnet_list("").empty());
    EXPECT_EQ(1u, parse_subnet_list("bad, 10.0.0.0/8,10.0.0.0/8").size()) << "pieces are not trimmed";

    // Loopback is never a local interface here; a wildcard-free list of foreign subnets stays empty.
    EXPECT_TRUE(filter_to_local_interfaces(parse_subnet_list("127.0.0.1,203.0.113.77")).empty());
}

// Only the address text comes back; the display name is not part of the result.
TEST(NetAddress, CopySourceAddress) {
    finder_source s;
    s.name = "HOST (cam)";
    s.address = "10.1.2.3:5961";
    s.url = "10.1.2.3:5961";
    EXPECT_EQ("10.1.2.3:5961", copy_source_address(s));
}

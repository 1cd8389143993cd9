/*
 * Tests how local network interfaces are listed and how the list helpers judge them. entry and
 * addresses build interface_entry values with a /24 mask and readable address lists. This lets the
 * table cases check subnet tests, wildcard containment, duplicate hardware detection, subnet
 * filtering and the preference for fast links without the machine's own interfaces. The namespace
 * test creates veth pairs inside a private network namespace and runs the enumeration there
 * through run_here, so its results depend only on the interfaces it made.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/local_interfaces.h"
#include "foundation/net_address.h"
#include "tests/support/netns.h"

using namespace Processing::ZAV::Plugins::Lib;

namespace {

asio::ip::address interface_ip(const char* text) { return asio::ip::make_address(text); }

// The defaults are an empty hardware address, both link rates 125000000 and link class 2: the same
// values the loopback default entry is checked to carry below.
interface_entry entry(const char* address, std::vector<uint8_t> hw = {}, uint64_t rate = 125000000,
                      uint32_t link_class = 2) {
    interface_entry e;
    e.address = interface_ip(address);
    e.netmask = interface_ip("255.255.255.0");
    e.hardware_address = std::move(hw);
    e.link_rate1 = e.link_rate2 = rate;
    e.link_class = link_class;
    return e;
}

std::vector<std::string> addresses(const std::vector<interface_entry>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.address.to_string());
    return out;
}

}  // namespace

TEST(LocalInterfaces, EnumerationOnThisMachine) {
    const interface_entry d = default_interface_entry();
    // The default entry is loopback with its /8 mask and interface index 0.
    EXPECT_EQ("127.0.0.1", d.address.to_string());
    EXPECT_EQ("255.0.0.0", d.netmask.to_string());
    EXPECT_TRUE(d.hardware_address.empty());
    EXPECT_EQ(125000000u, d.link_rate1);
    EXPECT_EQ(2u, d.link_class);
    EXPECT_EQ(0u, d.interface_index);

    // false leaves loopback out; true appends it last, giving exactly one entry more.
    const auto without = enumerate_local_interfaces(false);
    for (const auto& e : without) {
        EXPECT_NE("127.0.0.1", e.address.to_string());
        EXPECT_TRUE(e.address.is_v4());
    }
    const auto with = enumerate_local_interfaces(true);
    ASSERT_FALSE(with.empty());
    EXPECT_EQ("127.0.0.1", with.back().address.to_string());
    EXPECT_EQ("255.0.0.0", with.back().netmask.to_string());
    EXPECT_EQ(without.size() + 1, with.size());
}

TEST(LocalInterfaces, ListTestsAndFilters) {
    const interface_entry a = entry("192.168.1.20", {1, 2, 3, 4, 5, 6});
    const interface_entry b = entry("192.168.1.77", {1, 2, 3, 4, 5, 7});
    const interface_entry c = entry("10.0.0.2", {1, 2, 3, 4, 5, 8});
    EXPECT_TRUE(a.same_subnet(b));
    EXPECT_FALSE(a.same_subnet(c));
    // same_subnet works on IPv4 only: an IPv6 entry throws bad_address_cast instead of answering
    // false.
    EXPECT_THROW(a.same_subnet(entry("::1")), asio::ip::bad_address_cast);

    EXPECT_TRUE(interface_list_contains(interface_ip("10.0.0.2"), {a, c}));
    EXPECT_FALSE(interface_list_contains(interface_ip("10.0.0.3"), {a, c}));
    EXPECT_TRUE(interface_list_contains(interface_ip("203.0.113.1"), {a, entry("0.0.0.0")}))
        << "a wildcard entry holds every address";

    struct duplicate_case {
        std::vector<interface_entry> list;
        bool duplicate;
    };
    // Equal Ethernet addresses on two entries count as a duplicate, and so do two entries that
    // both have none. Loopback takes no part, and a single entry or an empty list never has a
    // duplicate.
    for (const auto& dc : std::vector<duplicate_case>{
             {{a, b, c}, false},
             {{a, entry("192.168.1.21", {1, 2, 3, 4, 5, 6})}, true},   // two addresses of one card
             {{entry("10.1.0.1"), entry("10.2.0.1")}, true},           // two interfaces without Ethernet address
             {{entry("10.1.0.1"), default_interface_entry()}, false},  // loopback is not compared
             {{a}, false},
             {{}, false},
         }) {
        EXPECT_EQ(dc.duplicate, interface_list_has_duplicate_hardware_address(dc.list))
            << ::testing::PrintToString(addresses(dc.list));
    }

    const auto subnets = parse_subnet_list("192.168.1.0/24,192.168.0.0/16");
    // Given in the order a, c, b, the result keeps input order and drops c, which lies in neither
    // subnet. a and b lie in both subnets yet each appears once.
    EXPECT_EQ((std::vector<std::string>{"192.168.1.20", "192.168.1.77"}),
              addresses(filter_interfaces_by_subnets({a, c, b}, subnets)))
        << "an entry inside two subnets is listed once";
    EXPECT_THROW(filter_interfaces_by_subnets({entry("::1")}, subnets), asio::ip::bad_address_cast);

    struct prefer_case {
        std::vector<interface_entry> list;
        std::vector<std::string> kept;
    };
    // An entry is kept when its rate is within a factor 11 of the fastest entry that is not class
    // 1. With 110000000 as the fastest, the bound is 10000000: 10000000 is kept and 9999999
    // dropped. In the first case 125000000 / 11 ≈ 11363636 drops the 10000000 entry, while a lone
    // slow entry is its own reference.
    for (const auto& pc : std::vector<prefer_case>{
             {{entry("10.0.0.1"), entry("10.0.0.2", {}, 10000000)}, {"10.0.0.1"}},
             {{entry("10.0.0.2", {}, 10000000)}, {"10.0.0.2"}},
             {{}, {}},
             // Class 1 entries do not set the reference while others exist.
             {{entry("10.0.0.1", {}, 1000000000, 1), entry("10.0.0.2", {}, 100000000)}, {"10.0.0.1", "10.0.0.2"}},
             // Within a factor 11 of the fastest.
             {{entry("10.0.0.1", {}, 110000000), entry("10.0.0.2", {}, 10000000), entry("10.0.0.3", {}, 9999999)},
              {"10.0.0.1", "10.0.0.2"}},
         }) {
        EXPECT_EQ(pc.kept, addresses(prefer_fast_interfaces(pc.list)));
    }
}

// Interfaces inside a namespace: an interface with two addresses gives two entries, a down interface
// none, and the transports' choice falls back to the wildcard for a card listed twice.
TEST(LocalInterfaces, EnumerationInNamespace) {
    ZAV_REQUIRE_NETNS();
    zav::testing::network_namespace ns("if");
    ASSERT_TRUE(ns.ok());
    ASSERT_TRUE(ns.ip("link add zvif0 type veth peer name zvif1"));
    ASSERT_TRUE(ns.ip("link add zvif2 type veth peer name zvif3"));
    ASSERT_TRUE(ns.ip("addr add 10.77.1.1/24 dev zvif0"));
    // The second address on zvif0 gets its own label and a /16 mask, checked below to come through
    // as a separate entry.
    ASSERT_TRUE(ns.ip("addr add 10.77.2.1/16 dev zvif0 label zvif0:1"));
    ASSERT_TRUE(ns.ip("addr add 10.77.3.1/24 dev zvif1"));
    ASSERT_TRUE(ns.ip("addr add 10.77.4.1/24 dev zvif2"));  // stays down
    ASSERT_TRUE(ns.ip("link set zvif0 up"));
    ASSERT_TRUE(ns.ip("link set zvif1 up"));

    std::vector<interface_entry> found;
    std::vector<interface_entry> transport;
    std::vector<interface_entry> transport_filtered;
    std::vector<subnet_entry> local_subnets;
    // Everything that reads interfaces runs inside the namespace through run_here; the results are
    // compared after it returns.
    ASSERT_TRUE(ns.run_here([&] {
        found = enumerate_local_interfaces(false);
        // With no subnets, zvif0's two addresses share one card, so the choice falls back to the
        // wildcard.
        transport = transport_interfaces({});
        transport_filtered = transport_interfaces(parse_subnet_list("10.77.3.0/24"));
        local_subnets = filter_to_local_interfaces(parse_subnet_list("10.77.1.1,10.77.4.1,10.77.3.1/24"));
    }));
    auto sorted = addresses(found);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ((std::vector<std::string>{"10.77.1.1", "10.77.2.1", "10.77.3.1"}), sorted);
    for (const auto& e : found) {
        // Each veth entry carries a 6-byte Ethernet address and a nonzero interface index.
        EXPECT_EQ(6u, e.hardware_address.size());
        EXPECT_NE(0u, e.interface_index);
        if (e.address.to_string() == "10.77.2.1") {
            EXPECT_EQ("255.255.0.0", e.netmask.to_string());
        }
    }
    EXPECT_EQ((std::vector<std::string>{"0.0.0.0"}), addresses(transport)) << "zvif0 holds two addresses";
    EXPECT_EQ((std::vector<std::string>{"10.77.3.1"}), addresses(transport_filtered));
    ASSERT_EQ(2u, local_subnets.size()) << "the down interface's address is not local";
    EXPECT_EQ("10.77.1.1", local_subnets[0].address.to_string());
    EXPECT_EQ("10.77.3.1", local_subnets[1].address.to_string());
}

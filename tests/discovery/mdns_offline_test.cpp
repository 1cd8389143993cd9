// mDNS publishing and browsing without a daemon: the service label, the TXT entries a publisher
// builds, the TXT reader, and objects that find no bus.
#include <avahi-common/strlst.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "discovery/finder.h"
#include "discovery/mdns_publisher.h"
#include "discovery/mdns_txt.h"
#include "foundation/config.h"
#include "foundation/hashes.h"
#include "foundation/string_utils.h"
#include "tests/discovery/mdns_support.h"
#include "tests/support/mdns_sandbox.h"

namespace zav::testing {
namespace {

using Processing::ZAV::Config::config;
using zav::reference::mdns::finder;
using zav::reference::mdns::mdns_publisher;
using zav::reference::mdns::mdns_txt_record;
using zav::reference::mdns::read_mdns_txt;

// Points Avahi clients at a bus that does not exist, whatever the environment says.
class missing_bus {
public:
    // Records whether the variable was set and what it held before overwriting it, so the
    // destructor can restore exactly that state. had_ is what tells an unset variable apart from a
    // set one.
    missing_bus() {
        if (const char* p = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) previous_ = p, had_ = true;
        // When a sandbox's bus was used before in this process, libdbus keeps that one: it is gone by now.
        claim_system_bus(address);
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address, 1);
    }
    // Puts back the saved value, or removes the variable when none was set, so later tests in the
    // process see the environment they started with.
    ~missing_bus() {
        if (had_) {
            setenv("DBUS_SYSTEM_BUS_ADDRESS", previous_.c_str(), 1);
        } else {
            unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        }
    }

private:
    // A unix socket path the tests treat as absent, so every client that connects through it fails
    // to reach a bus.
    static constexpr const char* address = "unix:path=/nonexistent/zav-test-bus";
    std::string previous_;
    bool had_ = false;
};

// Wraps create with the fixed service type and port 5961, and hands ownership to publisher_ptr,
// whose deleter calls destroy. p starts null, so if create does not set it the returned pointer is
// empty.
publisher_ptr make_publisher(const std::string& name, uint32_t discovery_port, const char* groups, bool routing,
                             const mdns_publisher::extra_txt* extra = nullptr) {
    mdns_publisher* p = nullptr;
    mdns_publisher::create(&p, name.c_str(), "_zav._tcp", 5961, discovery_port, groups, routing, extra);
    return publisher_ptr(p);
}

// Checks the 63-byte limit on the label. A name of up to 63 bytes is announced as it is. A longer
// name is announced as "ZAV_" plus 16 uppercase hex digits of its FNV-1a 64 hash, which is 4 + 16
// = 20 bytes, and its full name goes in an n= TXT entry. full_name gives back the original name in
// both cases.
TEST(MdnsPublisher, ServiceLabel) {
    missing_bus bus;
    // 62 and 63 fall on the plain side, 64 is the first hashed length, and 300 is far past it.
    for (size_t length : {62u, 63u, 64u, 300u}) {
        SCOPED_TRACE(length);
        const std::string name(length, 'x');
        auto p = make_publisher(name, 0, "", false);
        EXPECT_EQ(mdns_publisher::full_name(p.get()), name);
        const std::vector<std::string> txt = p->txt_entries();
        if (length <= 63) {
            EXPECT_EQ(p->service_name(), name);
            EXPECT_EQ(txt, (std::vector<std::string>{"groups=public"}));
        } else {
            // Builds the expected label here from the same hash and offset basis, so a change in
            // how the label is derived shows up as a mismatch.
            const uint64_t hash = Processing::ZAV::Plugins::Lib::fnv1a_64(
                name.c_str(), Processing::ZAV::Plugins::Lib::fnv1a_64_offset_basis);
            char expected[32];
            snprintf(expected, sizeof expected, "ZAV_%016llX", static_cast<unsigned long long>(hash));
            EXPECT_EQ(p->service_name(), expected);
            EXPECT_EQ(p->service_name().size(), 20u);
            EXPECT_EQ(txt, (std::vector<std::string>{"groups=public", "n=" + name}));
        }
    }
}

TEST(MdnsPublisher, TxtEntries) {
    missing_bus bus;
    // Covers a null value, a null key, an empty key and a repeated key. By the expected rows,
    // entries with a null or empty key are dropped, a null value gives a bare key, and of the two
    // values for a only a=1 appears.
    const mdns_publisher::extra_txt extras = {{"b", nullptr}, {nullptr, "x"}, {"", "y"}, {"a", "0"}, {"a", "1"}};
    struct row {
        const char* what;
        std::string name;
        const char* groups;
        uint32_t discovery_port;
        bool routing;
        const mdns_publisher::extra_txt* extra;
        std::vector<std::string> expected;
    };
    const std::string long_name(64, 'L');
    // The entries come in a fixed order: groups first (public when groups is empty or null), then
    // n= for a hashed name, discovery= for a nonzero port, routing when set, and last the extras
    // sorted by key.
    const std::vector<row> rows = {
        {"empty groups", "A (b)", "", 0, false, nullptr, {"groups=public"}},
        {"null groups", "A (b)", nullptr, 0, false, nullptr, {"groups=public"}},
        {"groups unchanged", "A (b)", "a,b", 0, false, nullptr, {"groups=a,b"}},
        {"discovery port", "A (b)", "a", 5960, false, nullptr, {"groups=a", "discovery=5960"}},
        {"routing", "A (b)", "a", 0, true, nullptr, {"groups=a", "routing"}},
        {"extras sorted, empty value bare, bad keys skipped",
         "A (b)",
         "a",
         0,
         false,
         &extras,
         {"groups=a", "a=1", "b"}},
        {"everything",
         long_name,
         "g",
         5960,
         true,
         &extras,
         {"groups=g", "n=" + long_name, "discovery=5960", "routing", "a=1", "b"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Every publisher is made under the missing bus, so only the building of entries is
        // exercised, not registration.
        auto p = make_publisher(r.name, r.discovery_port, r.groups, r.routing, r.extra);
        EXPECT_EQ(p->txt_entries(), r.expected);
    }
}

// Passes each entry's size explicitly rather than treating it as a C string, so entries with
// embedded NUL bytes reach the reader whole. An empty vector gives a null list.
AvahiStringList* make_txt(const std::vector<std::string>& entries) {
    AvahiStringList* list = nullptr;
    for (const std::string& e : entries) {
        list = avahi_string_list_add_arbitrary(list, reinterpret_cast<const uint8_t*>(e.data()), e.size());
    }
    return list;
}

// Groups are split on commas, trimmed of spaces and unquoted. A key must match whole, so routingx
// or nn do not count. routing and routing_server are true whenever the key is present, whatever
// its value. An embedded NUL ends a value at that byte.
TEST(MdnsTxt, Reader) {
    struct row {
        const char* what;
        std::vector<std::string> txt;
        std::vector<std::string> groups;
        std::string txt_name;
        bool routing;
        bool routing_server;
    };
    const std::vector<row> rows = {
        {"nothing", {}, {}, "", false, false},
        {"groups list", {"groups=a, b,c"}, {"a", "b", "c"}, "", false, false},
        {"quoted group", {"groups=\"Studio A\",b"}, {"Studio A", "b"}, "", false, false},
        {"empty groups", {"groups="}, {}, "", false, false},
        {"bare groups", {"groups"}, {}, "", false, false},
        {"name", {"n=HOST (long)"}, {}, "HOST (long)", false, false},
        {"empty name", {"n="}, {}, "", false, false},
        {"bare routing keys", {"routing", "routing_server"}, {}, "", true, true},
        {"routing keys with values", {"routing=0", "routing_server=no"}, {}, "", true, true},
        {"prefix is not the key", {"routingx=1", "nn=x", "groupsx=a"}, {}, "", false, false},
        {"embedded NUL ends a value",
         {std::string("n=ab\0cd", 7), std::string("groups=x\0y", 10)},
         {"x"},
         "ab",
         false,
         false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        AvahiStringList* list = make_txt(r.txt);
        const mdns_txt_record read = read_mdns_txt(list);
        // The list is freed before the checks, so the fields compared below must hold their own
        // copies of the text.
        avahi_string_list_free(list);
        EXPECT_EQ(read.groups, r.groups);
        EXPECT_EQ(read.txt_name, r.txt_name);
        EXPECT_EQ(read.routing, r.routing);
        EXPECT_EQ(read.routing_server, r.routing_server);
    }
}

// Without a bus the publisher must report gave_up right after create, and the finder must list
// nothing. The publisher and then the finder are destroyed with no client behind them.
TEST(MdnsPublisher, WithoutBusDoesNothing) {
    missing_bus bus;
    config c("{}", true);
    // By the argument order used in mdns_finder_for, this finder does no group filtering and shows
    // both local and remote sources.
    auto f = std::make_unique<finder>(c, "_zav._tcp", false, "", false, "", true, true, false, false);
    auto p = make_publisher("HOST (no bus)", 0, "", false);
    EXPECT_TRUE(p->gave_up());
    EXPECT_TRUE(f->get_current_sources().empty());
    p.reset();
    f.reset();
}

}  // namespace
}  // namespace zav::testing

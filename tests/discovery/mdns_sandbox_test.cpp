// mDNS publishing and browsing through a real avahi-daemon, each test in its own sandbox (namespace,
// bus and daemon): our publisher and finder against each other and against avahi-publish and
// avahi-browse, group changes, collisions, a daemon restart, a peer host, two interfaces, and
// teardown while callbacks run.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "discovery/finder.h"
#include "discovery/mdns_publisher.h"
#include "foundation/config.h"
#include "tests/discovery/mdns_support.h"
#include "tests/support/emulation.h"
#include "tests/support/mdns_sandbox.h"

namespace zav::testing {
namespace {

using Processing::ZAV::Config::config;
using zav::reference::mdns::finder;
using namespace std::chrono_literals;

// Shown by every fixture that finds use_bus false; the test is then skipped rather than failed.
const char* const bus_taken =
    "this process already used another system bus (libdbus keeps the first): run each mDNS sandbox test in its "
    "own process, as ctest does";

// Five seconds, scaled by the support helper; this is the bound for every wait in this file.
std::chrono::milliseconds deadline() { return scaled(5s); }

// A finder that lists only mDNS sources.
std::unique_ptr<finder> mdns_finder_for(const config& c, bool filter, const std::string& groups, bool show_local = true,
                                        bool show_remote = true) {
    // filter and groups decide which announced groups are listed; show_local and show_remote
    // choose between sources from this machine and from others.
    return std::make_unique<finder>(c, "_zav._tcp", filter, groups, false, "", show_local, show_remote, false, false);
}

// Predicates for wait_for_list. The name is captured by value, so the returned function does not
// depend on the caller's string.
std::function<bool(const source_list&)> has(const std::string& name) {
    return [name](const source_list& l) { return source_named(l, name) != nullptr; };
}
std::function<bool(const source_list&)> lacks(const std::string& name) {
    return [name](const source_list& l) { return source_named(l, name) == nullptr; };
}

// Polls every 10 ms because the publisher offers only a state query. Returns false if gave_up is
// still false when the deadline passes.
bool wait_gave_up(const zav::reference::mdns::mdns_publisher& p) {
    const auto end = std::chrono::steady_clock::now() + deadline();
    while (!p.gave_up()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

bool has_entry(const browsed_service& s, const std::string& entry) {
    return std::find(s.txt.begin(), s.txt.end(), entry) != s.txt.end();
}

const std::string long_name = "HOST (" + std::string(57, 'x') + ")";  // 64 bytes: announced under a hash

class Mdns : public ::testing::Test {
protected:
    // The sandbox must start before use_bus is tried. A failed start fails the test; a bus that
    // libdbus will not switch to skips it.
    void SetUp() override {
        ZAV_REQUIRE_MDNS_SANDBOX();
        sandbox = std::make_unique<mdns_sandbox>();
        ASSERT_TRUE(sandbox->start()) << "the mDNS sandbox did not start";
        if (!sandbox->use_bus()) GTEST_SKIP() << bus_taken;
    }

    config c{"{}", true};
    std::unique_ptr<mdns_sandbox> sandbox;
};

// The plain source is listed under its name, with groups and routing taken from TXT. The hashed
// source is listed under its real name, while its full_name starts with the ZAV_ label.
TEST_F(Mdns, PublisherToFinder) {
    // Local sources only: a listed source is one this machine announces.
    auto f = mdns_finder_for(c, false, "", true, false);
    auto plain = publish_source("HOST (cam 1)", 6001, "a,b", true);
    auto hashed = publish_source(long_name, 6002);
    ASSERT_TRUE(wait_for_list(
        *f, [](const source_list& l) { return source_named(l, "HOST (cam 1)") && source_named(l, long_name); },
        deadline()));

    const source_list list = f->get_current_sources();
    const finder_source* s = source_named(list, "HOST (cam 1)");
    EXPECT_EQ(s->address, "127.0.0.1:6001");
    EXPECT_EQ(s->url, s->address);
    EXPECT_EQ(s->ipv4, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(s->port, 6001);
    EXPECT_EQ(s->type, "_zav._tcp");
    EXPECT_EQ(s->groups, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(s->routing, 1);
    EXPECT_EQ(s->routing_server, 0);
    const finder_source* h = source_named(list, long_name);
    // rfind at position 0 tests for a prefix: the full name must begin with the hashed label
    // followed by a dot.
    EXPECT_EQ(h->full_name.rfind(hashed->service_name() + ".", 0), 0u) << h->full_name;
    EXPECT_EQ(h->groups, (std::vector<std::string>{"public"}));
    EXPECT_EQ(h->routing, 0);

    // A zero-timeout wait here takes up any change still pending from the listing above, so woke
    // below is about the withdrawal.
    f->wait_for_change(0);
    plain.reset();
    bool woke = false;
    // woke must become true: the finder has to signal the removal, not only update its list
    // quietly.
    ASSERT_TRUE(wait_for_list(*f, lacks("HOST (cam 1)"), deadline(), &woke));
    EXPECT_TRUE(woke);
    EXPECT_TRUE(has(long_name)(f->get_current_sources()));
}

// Checks the records as avahi-browse sees them. The plain name carries no n entry, the hashed
// label carries the full name in n=, and discovery and routing appear only when they were set.
TEST_F(Mdns, PublisherToAvahiBrowse) {
    auto plain = publish_source("HOST (plain)", 6003, "g1,g2", true, 5960);
    auto hashed = publish_source(long_name, 6004);
    browsed_service s;
    ASSERT_TRUE(sandbox->wait_browsed("HOST (plain)", true, deadline(), &s));
    EXPECT_EQ(s.port, 6003);
    EXPECT_EQ(s.address, "127.0.0.1");
    EXPECT_TRUE(has_entry(s, "groups=g1,g2"));
    EXPECT_TRUE(has_entry(s, "discovery=5960"));
    EXPECT_TRUE(has_entry(s, "routing"));
    // find looks up the key itself, so this rules out any n entry, not just one with a value.
    EXPECT_FALSE(s.find("n"));

    browsed_service h;
    // Asserted because the browse below looks the service up by this label.
    ASSERT_EQ(hashed->service_name().rfind("ZAV_", 0), 0u);
    ASSERT_TRUE(sandbox->wait_browsed(hashed->service_name(), true, deadline(), &h));
    EXPECT_EQ(h.port, 6004);
    EXPECT_TRUE(has_entry(h, "n=" + long_name));
    EXPECT_TRUE(has_entry(h, "groups=public"));
    EXPECT_FALSE(h.find("discovery"));
    EXPECT_FALSE(h.find("routing"));

    plain.reset();
    EXPECT_TRUE(sandbox->wait_browsed("HOST (plain)", false, deadline()));
}

// The services come from avahi-publish, so the finder's TXT reading is checked against another
// publisher. Four finders see the same announcements. all lists everything. studio keeps only a
// matching group. both matches Studio or public. hidden_local shows only remote sources, of which
// there are none.
TEST_F(Mdns, AvahiPublishToFinder) {
    auto hidden_local = mdns_finder_for(c, false, "", false, true);
    auto studio = mdns_finder_for(c, true, "studio");
    auto both = mdns_finder_for(c, true, "Studio, public");
    auto all = mdns_finder_for(c, false, "");
    auto p1 = sandbox->publish("HOST (pub)", 6101, {"groups=public"});
    auto p2 = sandbox->publish("HOST (studio)", 6102, {"groups=\"Studio\",x", "routing", "routing_server=1"});
    // Announced under a short label, but listed under the name given in its n= entry.
    auto p3 = sandbox->publish("short label", 6103, {"groups=public", "n=HOST (the real name)"});
    // No TXT at all: listed with empty groups by the unfiltered finder, and by neither filtered
    // finder.
    auto p4 = sandbox->publish("HOST (no groups)", 6104);
    ASSERT_TRUE(p1 && p2 && p3 && p4);

    const std::vector<std::string> every = {"HOST (pub)", "HOST (studio)", "HOST (the real name)", "HOST (no groups)"};
    ASSERT_TRUE(wait_for_list(
        *all,
        [&](const source_list& l) {
            return std::all_of(every.begin(), every.end(), [&](const std::string& n) { return source_named(l, n); });
        },
        deadline()));
    const source_list listed = all->get_current_sources();
    EXPECT_EQ(listed.size(), 4u);
    const finder_source* s = source_named(listed, "HOST (studio)");
    // studio's filter "studio" lists this source whose group is "Studio", so group matching
    // ignores case.
    EXPECT_EQ(s->groups, (std::vector<std::string>{"Studio", "x"}));
    EXPECT_EQ(s->routing, 1);
    EXPECT_EQ(s->routing_server, 1);
    EXPECT_EQ(s->address, "127.0.0.1:6102");
    EXPECT_TRUE(source_named(listed, "HOST (no groups)")->groups.empty());
    EXPECT_EQ(source_named(listed, "HOST (the real name)")->port, 6103);

    ASSERT_TRUE(wait_for_list(*studio, has("HOST (studio)"), deadline()));
    ASSERT_TRUE(wait_for_list(
        *both,
        [](const source_list& l) {
            return source_named(l, "HOST (pub)") && source_named(l, "HOST (studio)") &&
                   source_named(l, "HOST (the real name)");
        },
        deadline()));
    // Those resolved together with the lists above: what they hide stays hidden.
    EXPECT_EQ(studio->get_current_sources().size(), 1u);
    EXPECT_EQ(both->get_current_sources().size(), 3u);
    // Every service here is announced on this machine, so a finder that hides local sources lists
    // none of them.
    EXPECT_TRUE(hidden_local->get_current_sources().empty());
}

// raw_service rewrites the TXT of the same registration, so the finder must drop a source whose
// groups stop matching even though the service itself stays.
TEST_F(Mdns, GroupsChangedInPlace) {
    raw_service service;
    ASSERT_TRUE(service.add("HOST (moving)", 6201, {"groups=studio"}));
    auto f = mdns_finder_for(c, true, "studio");
    ASSERT_TRUE(wait_for_list(*f, has("HOST (moving)"), deadline()));
    f->wait_for_change(0);
    ASSERT_TRUE(service.update_txt({"groups=elsewhere"}));
    bool woke = false;
    ASSERT_TRUE(wait_for_list(*f, lacks("HOST (moving)"), deadline(), &woke));
    EXPECT_TRUE(woke);
}

// A second registration of a name already taken, and a TXT entry the daemon refuses, both end in
// gave_up and neither is listed. The first publisher keeps its name.
TEST_F(Mdns, RefusedRegistrationGivesUp) {
    auto f = mdns_finder_for(c, false, "");
    auto first = publish_source("HOST (same)", 6301);
    ASSERT_TRUE(wait_for_list(*f, has("HOST (same)"), deadline()));
    auto second = publish_source("HOST (same)", 6302);
    ASSERT_TRUE(wait_gave_up(*second));
    EXPECT_FALSE(first->gave_up());
    // A TXT entry over 255 bytes is refused by the daemon.
    const std::string groups(249, 'g');
    // "groups=" is 7 bytes, and with 249 more the entry is 256 bytes, one past the limit.
    auto too_long = publish_source("HOST (many groups)", 6303, groups.c_str());
    ASSERT_TRUE(wait_gave_up(*too_long));
    const source_list list = f->get_current_sources();
    ASSERT_EQ(list.size(), 1u);
    // The one surviving entry is the first registration, identified by its port.
    EXPECT_EQ(list[0].port, 6301);
}

// Stopping the daemon must empty the list and signal a change. A finder and a publisher made while
// it is down catch up once it starts. Each earlier source must come back equal to its earlier
// entry, full_name included.
TEST_F(Mdns, DaemonRestart) {
    auto f = mdns_finder_for(c, false, "");
    auto p1 = publish_source("HOST (one)", 6401, "a", true);
    auto p2 = publish_source("HOST (two)", 6402, "b,c");
    auto p3 = publish_source(long_name, 6403);
    const auto three = [](const source_list& l) {
        return source_named(l, "HOST (one)") && source_named(l, "HOST (two)") && source_named(l, long_name);
    };
    ASSERT_TRUE(wait_for_list(*f, three, deadline()));
    const source_list before = f->get_current_sources();

    f->wait_for_change(0);
    ASSERT_TRUE(sandbox->stop_daemon());
    bool woke = false;
    ASSERT_TRUE(wait_for_list(
        *f, [](const source_list& l) { return l.empty(); }, deadline(), &woke));
    EXPECT_TRUE(woke);

    // Made while the daemon is down: they catch up when it starts.
    auto late_finder = mdns_finder_for(c, false, "");
    auto late = publish_source("HOST (late)", 6404);
    // With the bus present but the daemon down, the publisher keeps waiting instead of giving up.
    EXPECT_FALSE(late->gave_up());
    ASSERT_TRUE(sandbox->start_daemon());
    const auto four = [&](const source_list& l) { return three(l) && source_named(l, "HOST (late)"); };
    ASSERT_TRUE(wait_for_list(*f, four, deadline()));
    ASSERT_TRUE(wait_for_list(*late_finder, four, deadline()));
    const source_list after = f->get_current_sources();
    for (const finder_source& b : before) {
        const finder_source* a = source_named(after, b.name);
        ASSERT_NE(a, nullptr) << b.name;
        EXPECT_EQ(a->full_name, b.full_name);
        EXPECT_TRUE(*a == b) << b.name;
    }
}

// Destroys finders while events are in flight: during the first announcements, during the
// withdrawals, over and over until the burst thread ends, and right after creation. The results of
// these waits are not checked; the test fails only through a crash or a hang.
TEST_F(Mdns, TeardownDuringBurst) {
    auto first = mdns_finder_for(c, false, "");
    std::atomic<bool> listed{false};
    std::atomic<bool> done{false};
    std::thread burst([&] {
        std::vector<publisher_ptr> live;
        // Makes 20 publishers and drops the oldest after every third (i = 2, 5, 8, 11, 14, 17), so
        // 14 are still live when the loop ends.
        for (int i = 0; i < 20; ++i) {
            live.push_back(publish_source("BURST (" + std::to_string(i) + ")", 6500 + i));
            if (i % 3 == 2) live.erase(live.begin());
        }
        // Withdraw the rest once the finders are busy with them.
        while (!listed) std::this_thread::yield();
        live.clear();
        done = true;
    });
    // Destroyed while the first events of the burst arrive.
    wait_for_list(
        *first, [](const source_list& l) { return !l.empty(); }, deadline());
    first.reset();
    auto second = mdns_finder_for(c, false, "");
    wait_for_list(
        *second, [](const source_list& l) { return !l.empty(); }, deadline());
    // Lets the burst thread withdraw the rest only once the second finder has listed a source.
    listed = true;
    // Destroyed while the withdrawals arrive.
    second.reset();
    while (!done) mdns_finder_for(c, false, "").reset();
    burst.join();

    // Destroyed inside their first callbacks.
    for (int i = 0; i < 5; ++i) {
        // Each publisher is destroyed in the same statement that creates it, so destruction can
        // overlap its first callbacks.
        publish_source("QUICK (" + std::to_string(i) + ")", 6600 + i).reset();
        mdns_finder_for(c, false, "").reset();
    }
}

// Two hosts on one link: our namespace and a peer's, each with a daemon.
class MdnsPeer : public ::testing::Test {
protected:
    // Links the two namespaces with a veth pair before either daemon starts, so each daemon is
    // started on its own end. Only our sandbox's bus is claimed by this process.
    void SetUp() override {
        ZAV_REQUIRE_MDNS_SANDBOX();
        ours = std::make_unique<mdns_sandbox>("o");
        peer = std::make_unique<mdns_sandbox>("p");
        ASSERT_TRUE(connect_veth(ours->ns(), "10.77.1.1/24", peer->ns(), "10.77.1.2/24", &our_end, &peer_end));
        ASSERT_TRUE(ours->start("zav-ours", {our_end}));
        ASSERT_TRUE(peer->start("zav-peer", {peer_end}));
        if (!ours->use_bus()) GTEST_SKIP() << bus_taken;
    }

    config c{"{}", true};
    std::unique_ptr<mdns_sandbox> ours;
    std::unique_ptr<mdns_sandbox> peer;
    std::string our_end;
    std::string peer_end;
};

TEST_F(MdnsPeer, RemoteAndLocalSources) {
    auto everything = mdns_finder_for(c, false, "");
    auto local_only = mdns_finder_for(c, false, "", true, false);
    auto theirs = peer->publish("PEER (cam)", 7001, {"groups=public"});
    ASSERT_TRUE(theirs);
    ASSERT_TRUE(wait_for_list(*everything, has("PEER (cam)"), deadline()));
    // The peer's service resolves to its veth address, not to loopback.
    EXPECT_EQ(source_named(everything->get_current_sources(), "PEER (cam)")->address, "10.77.1.2:7001");

    auto mine = publish_source("OURS (cam)", 7002);
    browsed_service seen;
    ASSERT_TRUE(peer->wait_browsed("OURS (cam)", true, deadline(), &seen));
    EXPECT_EQ(seen.address, "10.77.1.1");
    EXPECT_EQ(seen.port, 7002);

    // Inside our namespace, our own source is local whichever interface it was resolved on.
    bool listed_as_local = false;
    // run_here returns whether the call ran; the result of the wait inside is carried out through
    // listed_as_local.
    ASSERT_TRUE(ours->ns().run_here([&] {
        auto inside = mdns_finder_for(c, false, "", true, false);
        listed_as_local = wait_for_list(*inside, has("OURS (cam)"), deadline());
    }));
    EXPECT_TRUE(listed_as_local);
    // local_only must leave out the peer's source even though everything lists it.
    EXPECT_TRUE(lacks("PEER (cam)")(local_only->get_current_sources()));
}

// Once the peer's registration is established, our publisher of the same name gives up, and the
// only source listed is the peer's, at its veth address.
TEST_F(MdnsPeer, LabelTakenByPeer) {
    auto theirs = peer->publish("TAKEN (cam)", 7003);
    ASSERT_TRUE(theirs && theirs->wait_established(deadline()));
    auto mine = publish_source("TAKEN (cam)", 7004);
    ASSERT_TRUE(wait_gave_up(*mine));
    auto f = mdns_finder_for(c, false, "");
    ASSERT_TRUE(wait_for_list(*f, has("TAKEN (cam)"), deadline()));
    const source_list list = f->get_current_sources();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].address, "10.77.1.2:7003");
}

// One daemon on lo and on a veth whose far end has no daemon: the service is reported on both.
TEST(MdnsTwoInterfaces, OneEntryUntilTheLastInterfaceGoes) {
    ZAV_REQUIRE_MDNS_SANDBOX();
    mdns_sandbox sandbox;
    network_namespace far("f");
    std::string near_end;
    ASSERT_TRUE(connect_veth(sandbox.ns(), "10.78.1.1/24", far, "10.78.1.2/24", &near_end));
    // The daemon serves lo and, as the extra interface, the near end of the veth.
    ASSERT_TRUE(sandbox.start("", {near_end}));
    if (!sandbox.use_bus()) GTEST_SKIP() << bus_taken;
    config c("{}", true);
    auto f = mdns_finder_for(c, false, "");
    auto p = publish_source("HOST (twice)", 7101);
    ASSERT_TRUE(wait_for_list(*f, has("HOST (twice)"), deadline()));
    // Browses repeatedly until exactly count entries of the name are seen or the deadline passes.
    // Each browse is a fresh snapshot, so the count can fall as well as rise.
    const auto reported_on = [&](size_t count) {
        const auto end = std::chrono::steady_clock::now() + deadline();
        do {
            const auto seen = sandbox.browse();
            if (static_cast<size_t>(std::count_if(seen.begin(), seen.end(), [](const browsed_service& s) {
                    return s.name == "HOST (twice)";
                })) == count) {
                return true;
            }
        } while (std::chrono::steady_clock::now() < end);
        return false;
    };
    // Two reports of the one service, one per interface, while the finder lists a single source.
    ASSERT_TRUE(reported_on(2));

    // Taking the veth down leaves only the report on lo.
    ASSERT_TRUE(sandbox.ns().ip("link set " + near_end + " down"));
    ASSERT_TRUE(reported_on(1));
    EXPECT_TRUE(has("HOST (twice)")(f->get_current_sources()));
    // The finder merges the reports from each interface: one source, both before and after the
    // veth goes.
    EXPECT_EQ(f->get_current_sources().size(), 1u);

    f->wait_for_change(0);
    p.reset();
    bool woke = false;
    // The source must be gone and the change signalled only once the last interface's report is
    // withdrawn.
    ASSERT_TRUE(wait_for_list(*f, lacks("HOST (twice)"), deadline(), &woke));
    EXPECT_TRUE(woke);
}

}  // namespace
}  // namespace zav::testing

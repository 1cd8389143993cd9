// The finder: change waits (and their end for a stop), origins merged in order, group rules for
// plug-ins and applications, lookups by name.
#include "discovery/finder.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <thread>
#include <tuple>

#include "foundation/base64.h"
#include "foundation/url_parser.h"
#include "tests/discovery/discovery_fakes.h"
#include "tests/support/temp_dir.h"

namespace zav::testing {
namespace {

using Processing::ZAV::Config::config;
using zav::reference::mdns::finder;
using namespace std::chrono_literals;

// Lists fixed plug-in sources and counts its listeners.
class find_double : public ZAV_plugin_interface_v2::find_interface {
public:
    void add_listener(find_changed_interface*) override { ++listeners; }
    void remove_listener(find_changed_interface*) override { --listeners; }
    const ZAV_plugin_source_t* get_sources(uint32_t* count) override {
        if (count != nullptr) *count = static_cast<uint32_t>(sources.size());
        if (sources.empty()) return nullptr;
        ++held;
        return sources.data();
    }
    void release_sources() override { --held; }
    std::vector<ZAV_plugin_source_t> sources{{"Plug (one)", "plug://one"}};
    std::atomic<int> listeners{0};
    std::atomic<int> held{0};
};

struct plugin_seam {
    explicit plugin_seam(find_double& d) { zav_plugin_handler::set_test_interfaces(&d, nullptr); }
    ~plugin_seam() { zav_plugin_handler::set_test_interfaces(nullptr, nullptr); }
};

std::unique_ptr<finder> handle_finder(const config& c, const std::string& groups, const std::string& extra = "") {
    return std::make_unique<finder>(c, "_zav._tcp", true, groups, true, extra, true, true, true, true);
}

std::vector<std::string> names(finder& f) {
    std::vector<std::string> n;
    for (const auto& s : f.get_current_sources()) n.push_back(s.name);
    return n;
}

TEST(Finder, WaitForChange) {
    config c("{}", true);
    finder f(c, "_zav._tcp", false, "", false, "", true, true, false, false);
    EXPECT_FALSE(f.wait_for_change(0));
    f.on_changed();
    EXPECT_TRUE(f.wait_for_change(0));
    EXPECT_FALSE(f.wait_for_change(0));
    f.on_changed();
    EXPECT_TRUE(f.wait_for_change(-5));  // negative acts as 0
    for (int64_t unlimited : {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max() - 1}) {
        std::atomic<bool> woke{false};
        std::thread waiter([&] { woke = f.wait_for_change(unlimited); });
        // Wakes only through a change: keep signalling until it has returned.
        while (!woke) {
            f.on_discovery_update(nullptr);
            std::this_thread::sleep_for(1ms);
        }
        waiter.join();
        EXPECT_TRUE(woke);
        f.wait_for_change(0);
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(f.wait_for_change(20));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

// A wait given a stop ends on the wake once the stop is set (an hour's wait: not woken, it would hold
// the test until its time-out); a waiter not stopped waits on for the change, and a change signalled
// meanwhile is left to it.
TEST(Finder, AStoppedWaitEndsOnTheWake) {
    config c("{}", true);
    finder f(c, "_zav._tcp", false, "", false, "", true, true, false, false);
    constexpr int64_t hour_ms = 3600000;
    std::atomic<bool> stop{false}, never{false};
    std::atomic<int> stopped_result{-1}, other_result{-1};
    std::thread stopped([&] { stopped_result = f.wait_for_change(hour_ms, stop); });
    std::thread other([&] { other_result = f.wait_for_change(hour_ms, never); });
    stop = true;
    f.wake_waiters();
    stopped.join();
    EXPECT_EQ(stopped_result.load(), 0);
    f.on_changed();
    other.join();
    EXPECT_EQ(other_result.load(), 1);
    f.on_changed();
    EXPECT_FALSE(f.wait_for_change(0, stop));
    EXPECT_TRUE(f.wait_for_change(0, never));
}

TEST(Finder, PluginSourcesOnlyWithPublic) {
    find_double plugins;
    plugin_seam seam(plugins);
    config c("{}", true);
    {
        auto f = handle_finder(c, "studio");
        EXPECT_EQ(plugins.listeners, 0);
        EXPECT_TRUE(names(*f).empty());
    }
    {
        auto f = handle_finder(c, "Studio, public");
        EXPECT_EQ(plugins.listeners, 1);
        EXPECT_TRUE(f->wait_for_change(0));  // the plug-ins listed something at start
        const auto sources = f->get_current_sources();
        ASSERT_EQ(sources.size(), 1u);
        EXPECT_EQ(sources[0].name, "Plug (one)");
        EXPECT_EQ(sources[0].url, "plug://one");
        EXPECT_EQ(sources[0].address, "plug://one");
        EXPECT_EQ(plugins.held, 0);
    }
    EXPECT_EQ(plugins.listeners, 0);
}

TEST(Finder, ApplicationsMergeAndLookup) {
    temp_dir dir;
    const std::string path = dir.path() + "app";
    std::ofstream(path) << "x";
    const std::string path64 = Processing::ZAV::Config::base64_encode(reinterpret_cast<const uint8_t*>(path.data()),
                                                                      static_cast<int32_t>(path.size()));
    find_double plugins;
    plugins.sources = {
        {"HOST (Taken)", "plug://taken"}, {"MACHINE (Cam 1)", "plug://b"}, {"machine (cam 1)", "plug://a"}};
    plugin_seam seam(plugins);
    const std::string json =
        "{\"zav.machinename\": \"HOST\", \"zav.networks.apps\": ["
        "{\"name\": \"Edit\", \"path\": \"" +
        path64 +
        "\"},"
        "{\"name\": \"Edit\", \"path\": \"" +
        path64 +
        "\"},"
        "{\"name\": \"taken\", \"path\": \"" +
        path64 +
        "\"},"
        "{\"name\": \"a/../b\", \"path\": \"" +
        path64 + "\"}]}";
    config c(json.c_str(), true);
    auto f = handle_finder(c, "public");
    const auto sources = f->get_current_sources();
    std::vector<std::string> n;
    for (const auto& s : sources) n.push_back(s.name);
    // Two applications of one name are both listed; one named like a source is not; one whose name
    // the URL would change is left out.
    EXPECT_EQ(n, (std::vector<std::string>{"HOST (Edit)", "HOST (Edit)", "HOST (Taken)", "MACHINE (Cam 1)",
                                           "machine (cam 1)"}));
    const finder_source& app = sources[0];
    EXPECT_TRUE(app.address.empty());
    EXPECT_EQ(app.ipv4, 0u);
    EXPECT_EQ(app.port, 0);
    ASSERT_EQ(app.url.rfind("zav-app:", 0), 0u) << app.url;
    Processing::ZAV::Plugins::Lib::URL::parser back(app.url);
    back.parse();
    EXPECT_EQ(back.path(), "HOST (Edit)");

    finder_source found;
    ASSERT_TRUE(f->find_source("machine (CAM 1)", found));
    EXPECT_EQ(found.name, sources[3].name);  // the first of the equal names in sorted order
    EXPECT_FALSE(f->find_source("nobody", found));
}

TEST(Finder, MergesSourceListServers) {
    fake_tcp_server a, b;
    config c("{}", true);
    finder::set_client_timing({});
    finder f(c, "_zav._tcp", false, "", true,
             "127.0.0.1:" + std::to_string(a.port()) + ",127.0.0.1:" + std::to_string(b.port()), true, true, false,
             false);
    ASSERT_TRUE(a.wait_connections(1));
    ASSERT_TRUE(b.wait_connections(1));
    a.send("<zav><services><service name=\"cam 10\" port=\"7\"/><service name=\"cam 2\" port=\"7\"/></services></zav>" +
           std::string(1, '\0'));
    b.send("<zav><services><service name=\"Cam 2\" port=\"5\"/></services></zav>" + std::string(1, '\0'));
    const auto deadline = std::chrono::steady_clock::now() + event_deadline();
    while (names(f).size() < 3 && std::chrono::steady_clock::now() < deadline) f.wait_for_change(10);
    const auto sources = f.get_current_sources();
    ASSERT_EQ(sources.size(), 3u);
    EXPECT_EQ(sources[0].port, 5);  // same name and address: the smaller port first
    EXPECT_EQ(sources[1].name, "cam 2");
    EXPECT_EQ(sources[2].name, "cam 10");
    EXPECT_EQ(sources[2].address, "127.0.0.1:7");
}

TEST(Finder, MergesEveryOrigin) {
    temp_dir dir;
    const std::string path = dir.path() + "app";
    std::ofstream(path) << "x";
    const std::string path64 = Processing::ZAV::Config::base64_encode(reinterpret_cast<const uint8_t*>(path.data()),
                                                                      static_cast<int32_t>(path.size()));
    const std::string reply =
        "<sources><source><name>HOST (edit)</name><address>127.0.0.1</address><port>7</port>"
        "<groups><group>public</group></groups></source>"
        "<source><name>Other (z)</name><address>10.1.1.1</address><port>8</port>"
        "<groups><group>public</group></groups></source></sources>";
    fake_tcp_server discovery(16, true, [reply](int fd) { ::send(fd, reply.c_str(), reply.size() + 1, MSG_NOSIGNAL); });
    fake_tcp_server source_list;
    find_double plugins;
    plugin_seam seam(plugins);
    const std::string json =
        "{\"zav.machinename\": \"host\", \"zav.networks.discovery\": \"127.0.0.1:" + std::to_string(discovery.port()) +
        "\", \"zav.networks.apps\": ["
        "{\"name\": \"Edit\", \"path\": \"" +
        path64 +
        "\"},"
        "{\"name\": \"Extra\", \"path\": \"" +
        path64 + "\"}]}";
    config c(json.c_str(), true);
    auto f = handle_finder(c, "public", "127.0.0.1:" + std::to_string(source_list.port()));
    ASSERT_TRUE(source_list.wait_connections(1));
    source_list.send(
        "<zav><services><service name=\"Cam (1)\" port=\"9\"><groups><group>public</group></groups>"
        "</service></services></zav>" +
        std::string(1, '\0'));
    const auto deadline = std::chrono::steady_clock::now() + event_deadline();
    while (names(*f).size() < 5 && std::chrono::steady_clock::now() < deadline) f->wait_for_change(10);
    // The application named like a discovered source (any case) is left out.
    EXPECT_EQ(names(*f),
              (std::vector<std::string>{"Cam (1)", "HOST (edit)", "HOST (Extra)", "Other (z)", "Plug (one)"}));
}

// A source-list server and a discovery server that list more than their share: the finder keeps
// each one's share, and no more than its own bound in all (origins in order: discovery servers
// before source-list servers).
TEST(Finder, BoundsWhatPeersList) {
    const auto zero = std::string(1, '\0');
    const auto services = [&](int n) {
        std::string d = "<zav><services>";
        for (int i = 0; i < n; ++i) d += "<service name=\"L" + std::to_string(i) + "\" port=\"7\"/>";
        return d + "</services></zav>" + zero;
    };
    const auto source = [](const std::string& name) {
        return "<source><name>" + name + "</name><address>10.0.0.1</address><port>1</port></source>";
    };
    const auto full_list = [&](int n) {
        std::string d = "<sources>";
        for (int i = 0; i < n; ++i) d += source("D" + std::to_string(i));
        return d + "</sources>" + zero;
    };
    // Additions of new names without end (here 50), then the removal of the first: once that is
    // applied, every addition before it has been.
    std::string additions;
    for (int i = 0; i < 50; ++i) additions += "<add_source>" + source("D" + std::to_string(i)) + "</add_source>" + zero;
    additions += "<remove_source>" + source("D0") + "</remove_source>" + zero;

    const auto count = [](const std::vector<std::string>& names, char origin) {
        return std::count_if(names.begin(), names.end(), [&](const std::string& n) { return n[0] == origin; });
    };
    struct bound_case {
        const char* what;
        int per_peer;
        int total;
        std::string list_document;    // empty: no source-list server
        std::string discovery_reply;  // empty: no discovery server
        std::function<bool(const std::vector<std::string>&)> applied;
        std::vector<std::string> expected;
    };
    const bound_case cases[] = {
        {"source-list server", 3, 100, services(5), "", [&](const auto& n) { return !n.empty(); }, {"L0", "L1", "L2"}},
        {"discovery server's full list",
         3,
         100,
         "",
         full_list(5),
         [&](const auto& n) { return !n.empty(); },
         {"D0", "D1", "D2"}},
        {"discovery server's additions",
         3,
         100,
         "",
         additions,
         [&](const auto& n) { return !n.empty() && std::find(n.begin(), n.end(), "D0") == n.end(); },
         {"D1", "D2"}},
        {"the finder's own bound",
         3,
         4,
         services(5),
         full_list(5),
         [&](const auto& n) { return count(n, 'L') > 0 && count(n, 'D') > 0; },
         {"D0", "D1", "D2", "L0"}},
    };
    for (const bound_case& c : cases) {
        const std::string reply = c.discovery_reply;
        fake_tcp_server list_server;
        fake_tcp_server discovery_server(16, true, [reply](int fd) {
            if (!reply.empty()) ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        });
        std::string json = "{\"zav.discovery.max_sources_per_peer\": " + std::to_string(c.per_peer) +
                           ", \"zav.discovery.max_sources\": " + std::to_string(c.total);
        if (!reply.empty())
            json += ", \"zav.networks.discovery\": \"127.0.0.1:" + std::to_string(discovery_server.port()) + "\"";
        json += "}";
        config configuration(json.c_str(), true);
        const bool lists = !c.list_document.empty();
        finder f(configuration, "_zav._tcp", false, "", lists, "127.0.0.1:" + std::to_string(list_server.port()), true,
                 true, false, false);
        if (lists) {
            ASSERT_TRUE(list_server.wait_connections(1)) << c.what;
            list_server.send(c.list_document);
        }
        const auto deadline = std::chrono::steady_clock::now() + event_deadline();
        while (!c.applied(names(f)) && std::chrono::steady_clock::now() < deadline) f.wait_for_change(10);
        EXPECT_EQ(names(f), c.expected) << c.what;
    }
}

std::string source_list_document(const std::vector<std::pair<std::string, uint16_t>>& services) {
    std::string d = "<zav><services>";
    for (const auto& [name, port] : services) {
        d += "<service name=\"" + name + "\" port=\"" + std::to_string(port) + "\"/>";
    }
    return d + "</services></zav>" + std::string(1, '\0');
}

// Names equal to the one looked up need not lie together in the natural order: "Cam 050" equals
// "Cam 50" there, "Cam 0a55" sorts below both and "Cam 050a" above.
TEST(Finder, FindsANameThatTheOrderSplitsFromItsEquals) {
    fake_tcp_server list_server;
    find_double plugins;
    plugins.sources = {{"STUDIO (Cam 50)", "plug://cam50"}};
    plugin_seam seam(plugins);
    config c("{}", true);
    finder::set_client_timing({});
    finder f(c, "_zav._tcp", false, "", true, "127.0.0.1:" + std::to_string(list_server.port()), true, true, true,
             false);
    ASSERT_TRUE(list_server.wait_connections(1));
    list_server.send(source_list_document({{"STUDIO (Cam 00)", 5961},
                                           {"STUDIO (Cam 05)", 5962},
                                           {"STUDIO (Cam 050)", 5963},
                                           {"STUDIO (Cam 050a)", 5964},
                                           {"STUDIO (Cam 0a55)", 5965}}));
    ASSERT_TRUE(eventually_true([&] { return f.get_current_sources().size() == 6; }));
    finder_source found;
    ASSERT_TRUE(f.find_source("STUDIO (Cam 50)", found));
    EXPECT_EQ(found.url, "plug://cam50");
    ASSERT_TRUE(f.find_source("studio (cam 050)", found));
    EXPECT_EQ(found.name, "STUDIO (Cam 050)");
    EXPECT_FALSE(f.find_source("STUDIO (Cam 5)", found));
}

// A discovery server that names a source twice: listed once, although the natural order puts other
// names between the two copies.
TEST(Finder, ListsASourceADiscoveryServerRepeatsOnce) {
    std::string reply = "<sources>";
    int port = 6000;
    for (const char* name :
         {"STUDIO (Cam a)", "STUDIO (Cam 10)", "STUDIO (Cam 50A)", "STUDIO (Cam 5A)", "STUDIO (Cam 5A)"}) {
        const int p = std::string(name) == "STUDIO (Cam 5A)" ? 5961 : port++;
        reply += std::string("<source><name>") + name + "</name><address>10.0.0.3</address><port>" + std::to_string(p) +
                 "</port></source>";
    }
    reply += "</sources>" + std::string(1, '\0');
    fake_tcp_server discovery(16, true, [reply](int fd) { ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL); });
    const std::string json = "{\"zav.networks.discovery\": \"127.0.0.1:" + std::to_string(discovery.port()) + "\"}";
    config c(json.c_str(), true);
    finder f(c, "_zav._tcp", false, "", false, "", true, true, false, false);
    ASSERT_TRUE(eventually_true([&] { return !f.get_current_sources().empty(); }));
    std::vector<std::string> n = names(f);
    std::sort(n.begin(), n.end());
    EXPECT_EQ(n,
              (std::vector<std::string>{"STUDIO (Cam 10)", "STUDIO (Cam 50A)", "STUDIO (Cam 5A)", "STUDIO (Cam a)"}));
}

// Whether `less` is a strict weak order on these records.
bool strict_weak_order(const std::vector<finder_source>& records) {
    const size_t n = records.size();
    std::vector<char> less(n * n);
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < n; ++j) less[i * n + j] = finder_source_order(records[i], records[j]);
    }
    const auto lt = [&](size_t a, size_t b) { return less[a * n + b] != 0; };
    const auto same = [&](size_t a, size_t b) { return !lt(a, b) && !lt(b, a); };
    for (size_t a = 0; a < n; ++a) {
        if (lt(a, a)) return false;
        for (size_t b = 0; b < n; ++b) {
            for (size_t c = 0; c < n; ++c) {
                if (lt(a, b) && lt(b, c) && !lt(a, c)) return false;
                if (same(a, b) && same(b, c) && !same(a, c)) return false;
            }
        }
    }
    return true;
}

// Sets of names over a few characters that break the natural order's transitivity, each beside a
// real source, spread over the four origins a finder merges: every name listed is found (the first of
// its equals in the list), the list is what the origins gave (a discovery server's repeats once), and
// where the order is consistent on a set, the set is listed in that order. Each round lists several
// sets whose names differ in a letter before any digit, so the order between sets is consistent and
// each set is ordered as if it were alone.
TEST(Finder, FindsEveryListedNameWhateverTheNames) {
    const uint32_t seed = 0x5eed53;
    constexpr int sets_per_round = 4;
    const int rounds = under_emulation() ? 50 : 400;
    std::mt19937 random(seed);
    const auto draw = [&](int below) { return static_cast<int>(random() % static_cast<uint32_t>(below)); };
    const auto prefix = [](int set) { return std::string("STUDIO ") + static_cast<char>('b' + set) + " (Cam "; };
    const auto set_of = [](const std::string& name) { return name[7] - 'b'; };
    const std::string alphabet = "05aA1 )";

    fake_tcp_server list_server;
    fake_tcp_server discovery_server;
    find_double plugins;
    plugins.sources.clear();
    plugin_seam seam(plugins);
    const std::string json =
        "{\"zav.networks.discovery\": \"127.0.0.1:" + std::to_string(discovery_server.port()) + "\"}";
    config c(json.c_str(), true);
    finder::set_client_timing({});
    // A receiver handle's finder, with the plug-in sources of the finder handle.
    finder f(c, "_zav._tcp", false, "", true, "127.0.0.1:" + std::to_string(list_server.port()), true, true, true,
             false);
    ASSERT_TRUE(list_server.wait_connections(1));
    ASSERT_TRUE(discovery_server.wait_connections(1));

    enum origin { mdns_origin, discovery_origin, list_origin, plugin_origin, origins };
    const uint32_t hosts[origins] = {inet_addr("10.0.0.2"), inet_addr("10.0.0.3"), inet_addr("127.0.0.1"), 0};
    using identity = std::tuple<std::string, uint32_t, uint16_t>;
    const auto identity_of = [](const finder_source& s) { return identity{s.name, s.ipv4, s.port}; };
    std::vector<std::string> plugin_names;
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::string> names[origins];
        for (int set = 0; set < sets_per_round; ++set) {
            for (auto& listed_by : names) {
                for (int i = draw(4); i > 0; --i) {
                    std::string middle;
                    for (int k = draw(5); k > 0; --k) middle += alphabet[static_cast<size_t>(draw(7))];
                    listed_by.push_back(prefix(set) + middle + ")");
                }
            }
            names[draw(origins)].push_back(prefix(set) + "50)");
        }
        // Ports tell this round's records from the last one's, which the servers may still list.
        uint16_t port = static_cast<uint16_t>(10000 + (round % 100) * 200);
        // Reserved: the sanitizer build makes every reallocation slow.
        size_t count = 0;
        for (const auto& listed_by : names) count += listed_by.size();
        std::vector<finder_source> expected;
        expected.reserve(count);
        std::vector<finder_source> mdns;
        mdns.reserve(names[mdns_origin].size());
        std::string reply = "<sources>";
        std::vector<std::pair<std::string, uint16_t>> services;
        plugin_names = names[plugin_origin];
        plugins.sources.clear();
        for (int o = 0; o < origins; ++o) {
            for (const std::string& name : names[o]) {
                finder_source s;
                s.name = name;
                s.ipv4 = hosts[o];
                s.port = o == plugin_origin ? 0 : port++;
                expected.push_back(s);
                if (o == mdns_origin) {
                    s.address = "10.0.0.2:" + std::to_string(s.port);
                    mdns.push_back(s);
                } else if (o == discovery_origin) {
                    // Now and then a server names a source twice: listed once.
                    for (int copies = draw(4) == 0 ? 2 : 1; copies > 0; --copies) {
                        reply += "<source><name>" + name + "</name><address>10.0.0.3</address><port>" +
                                 std::to_string(s.port) + "</port></source>";
                    }
                } else if (o == list_origin) {
                    services.emplace_back(name, s.port);
                }
            }
        }
        for (const std::string& name : plugin_names) plugins.sources.push_back({name.c_str(), "plug://x"});
        reply += "</sources>" + std::string(1, '\0');
        discovery_server.send(reply);
        list_server.send(source_list_document(services));
        f.set_test_mdns_services(mdns);  // and the plug-ins' new list with it

        std::ostringstream what;
        what << "seed " << seed << ", round " << round << ":";
        for (const auto& s : expected) what << " \"" << s.name << "\"/" << s.port;
        std::vector<identity> wanted;
        wanted.reserve(count);
        for (const auto& s : expected) wanted.push_back(identity_of(s));
        std::sort(wanted.begin(), wanted.end());
        std::shared_ptr<const std::vector<finder_source>> kept;
        const auto arrived = [&] {
            kept = f.current_sources();
            std::vector<identity> got;
            got.reserve(kept->size());
            for (const auto& s : *kept) got.push_back(identity_of(s));
            std::sort(got.begin(), got.end());
            return got == wanted;
        };
        const auto deadline = std::chrono::steady_clock::now() + event_deadline();
        while (!arrived() && std::chrono::steady_clock::now() < deadline) f.wait_for_change(10);
        if (!arrived()) {
            ADD_FAILURE() << what.str() << ": the list is not what the origins gave (" << kept->size() << " records)";
            return;
        }
        const std::vector<finder_source>& listed = *kept;

        // Every name listed is found in any case, as the first of its equals in the list.
        for (const finder_source& s : listed) {
            std::string asked = s.name;
            for (char& ch : asked) {
                if (draw(2) == 0) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            }
            const auto first = std::find_if(listed.begin(), listed.end(), [&](const finder_source& t) {
                return t.name.size() == asked.size() && strcasecmp(t.name.c_str(), asked.c_str()) == 0;
            });
            finder_source found;
            if (!f.find_source(asked.c_str(), found) || identity_of(found) != identity_of(*first)) {
                ADD_FAILURE() << what.str() << ": \"" << asked << "\" not found as listed";
                return;
            }
        }
        finder_source found;
        if (f.find_source((prefix(0) + "50").c_str(), found)) {
            ADD_FAILURE() << what.str() << ": found a name nobody listed";
            return;
        }

        for (int set = 0; set < sets_per_round; ++set) {
            std::vector<finder_source> members;
            members.reserve(count);
            for (const auto& s : listed) {
                if (set_of(s.name) == set) members.push_back(s);
            }
            if (!strict_weak_order(members)) continue;
            std::vector<finder_source> reference;
            reference.reserve(count);
            for (const auto& s : expected) {
                if (set_of(s.name) == set) reference.push_back(s);
            }
            std::stable_sort(reference.begin(), reference.end(), finder_source_order);
            for (size_t i = 0; i < members.size(); ++i) {
                if (finder_source_order(members[i], reference[i]) || finder_source_order(reference[i], members[i])) {
                    ADD_FAILURE() << what.str() << ": set " << set << " out of order at " << i;
                    return;
                }
            }
        }
    }
}

// Bytes the heap holds for the program; 0 where a sanitizer's allocator answers instead of glibc's.
size_t heap_in_use() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// A source-list server that lists more than its share: the finder lists the share while the server is
// there, and once it has gone the memory its list took is free again.
TEST(Finder, AGoneServersListLeavesNoMemoryBehind) {
    std::string document = "<zav><services>";
    for (int i = 0; i < 60000; ++i) document += "<service name=\"S" + std::to_string(i) + "\" port=\"1\"/>";
    document += "</services></zav>" + std::string(1, '\0');
    fake_tcp_server server;
    // A share large enough that the document is read and cut rather than refused.
    config c("{\"zav.discovery.max_sources_per_peer\": 40000, \"zav.discovery.max_sources\": 50000}", true);
    finder f(c, "_zav._tcp", false, "", true, "127.0.0.1:" + std::to_string(server.port()), true, true, false, false);
    ASSERT_TRUE(server.wait_connections(1));
    const size_t before = heap_in_use();
    server.send(document);
    const auto deadline = std::chrono::steady_clock::now() + event_deadline();
    while (f.get_current_sources().empty() && std::chrono::steady_clock::now() < deadline) f.wait_for_change(10);
    EXPECT_EQ(f.get_current_sources().size(), 40000u);
    server.close_clients();
    while (!f.get_current_sources().empty() && std::chrono::steady_clock::now() < deadline) f.wait_for_change(10);
    ASSERT_TRUE(f.get_current_sources().empty());
    // The list that went is freed on the client's thread, which may still be at it.
    if (before != 0) {
        EXPECT_TRUE(eventually_true([&] { return heap_in_use() < before + (size_t{1} << 20); }));
    }
}

}  // namespace
}  // namespace zav::testing

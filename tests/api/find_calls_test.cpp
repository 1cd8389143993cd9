// The finder calls over a real finder fed by a fake source-list server (extra address on an ephemeral
// port) and a fake discovery server: the name filter, array lifetimes, the change wait and the timed get.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/discovery/discovery_fakes.h"
#include "tests/support/emulation.h"
#include "zav/zav.h"

namespace zav::testing {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// A group of its own, so sources other processes announce on this machine stay out of the lists.
constexpr const char* group = "zav_find_calls_test";

std::string service(const std::string& name, int port = 7) {
    return "<service name=\"" + name + "\" port=\"" + std::to_string(port) + "\"><groups><group>" + group +
           "</group></groups></service>";
}

std::string document(const std::vector<std::string>& names) {
    std::string d = "<zav><services>";
    int port = 7;
    for (const auto& n : names) d += service(n, port++);
    return d + "</services></zav>" + std::string(1, '\0');
}

// A finder handle whose only origin with sources is one fake source-list server.
class find_fixture {
public:
    explicit find_fixture(const std::string& json = "{}", const std::string& discovery = "") {
        std::string config = json;
        if (!discovery.empty()) {
            config.insert(config.size() - 1, std::string(config.size() > 2 ? ", " : "") +
                                                 "\"zav.networks.discovery\": \"" + discovery + "\"");
        }
        extra_ = "127.0.0.1:" + std::to_string(server.port());
        const ZAVlib_find_create_t settings{true, group, extra_.c_str()};
        handle = ZAVlib_find_create_v3(&settings, config.c_str());
        EXPECT_NE(handle, nullptr);
        EXPECT_TRUE(server.wait_connections(1));
    }
    ~find_fixture() { ZAVlib_find_destroy(handle); }

    // Publishes the names and waits until the handle lists `expected` entries; then consumes the change.
    std::vector<std::string> publish(const std::vector<std::string>& names, size_t expected) {
        server.send(document(names));
        return wait_count(expected);
    }
    // Waits until the handle lists `expected` entries and has reported a change. A new list can be read
    // a moment before its change is reported (never after), so a wait on the list alone could leave
    // the report behind for the test's next wait to take.
    std::vector<std::string> wait_count(size_t expected) {
        const auto deadline = clock_type::now() + event_deadline();
        std::vector<std::string> listed;
        bool reported = false;
        do {
            reported = ZAVlib_find_wait_for_sources(handle, 20) || reported;
            listed = current();
        } while ((listed.size() != expected || !reported) && clock_type::now() < deadline);
        while (ZAVlib_find_wait_for_sources(handle, 0)) {}
        return listed;
    }
    std::vector<std::string> current() {
        uint32_t count = 0;
        const ZAVlib_source_t* sources = ZAVlib_find_get_current_sources(handle, &count);
        std::vector<std::string> names;
        for (uint32_t i = 0; sources != nullptr && i < count; ++i) names.emplace_back(sources[i].name);
        return names;
    }

    fake_tcp_server server;
    ZAVlib_find_handle_t handle = nullptr;

private:
    std::string extra_;
};

TEST(FindCalls, SourceFilter) {
    const std::string long_pattern(1025, 'a');
    const std::string a253(253, 'a');
    const std::vector<std::string> names = {"STUDIO (CAM 1)", "STUDIO (CAM 12) spare", "XSTUDIO (CAM 2)", "ab", a253};
    const struct {
        const char* what;
        std::string pattern;
        std::vector<std::string> listed;  // in list order
    } cases[] = {
        {"whole-name match; partial matches hidden", R"(STUDIO \(CAM [0-9]+\))", {"STUDIO (CAM 1)"}},
        {"does not compile", "STUDIO (", {a253, "ab", "STUDIO (CAM 1)", "STUDIO (CAM 12) spare", "XSTUDIO (CAM 2)"}},
        {"back-reference", R"((a)\1)", {a253, "ab", "STUDIO (CAM 1)", "STUDIO (CAM 12) spare", "XSTUDIO (CAM 2)"}},
        {"1,025 bytes", long_pattern, {a253, "ab", "STUDIO (CAM 1)", "STUDIO (CAM 12) spare", "XSTUDIO (CAM 2)"}},
        // Exponential for a backtracking executor on the 253-character name; linear here.
        {"(a+)+b", "(a+)+b", {"ab"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        find_fixture f("{\"zav.sourcefilter.regex\": \"" + [&] {
            std::string escaped;
            for (char ch : c.pattern) {
                if (ch == '\\' || ch == '"') escaped += '\\';
                escaped += ch;
            }
            return escaped;
        }() + "\"}");
        // Every name reaches the finder: the unfiltered count is the snapshot's, seen through v2's terminator.
        f.server.send(document(names));
        const auto listed = f.wait_count(c.listed.size());
        EXPECT_EQ(listed, c.listed);
    }
}

TEST(FindCalls, HundredKilobyteNameIsHiddenAtOnce) {
    find_fixture f("{\"zav.sourcefilter.regex\": \"(a|b)*\"}");
    const auto start = clock_type::now();
    EXPECT_EQ(f.publish({std::string(100000, 'a'), "abba"}, 1), std::vector<std::string>{"abba"});
    EXPECT_LT(clock_type::now() - start, event_deadline());
}

TEST(FindCalls, ArrayLifetimes) {
    find_fixture f;
    f.publish({"one", "two"}, 2);

    uint32_t count1 = 99, count2 = 99;
    const ZAVlib_source_t* v1 = ZAVlib_find_get_current_sources(f.handle, &count1);
    ASSERT_NE(v1, nullptr);
    ASSERT_EQ(count1, 2u);
    EXPECT_STREQ(v1[0].name, "one");
    EXPECT_STREQ(v1[1].name, "two");
    EXPECT_STREQ(v1[0].address, "127.0.0.1:7");
    EXPECT_EQ(v1[2].name, nullptr);  // terminator
    EXPECT_EQ(v1[2].address, nullptr);

    // A timed-out get returns null and zeroes the count, and the array stays readable (ASan would object).
    uint32_t timed = 5;
    EXPECT_EQ(ZAVlib_find_get_sources(f.handle, &timed, 1), nullptr);
    EXPECT_EQ(timed, 0u);
    EXPECT_STREQ(v1[1].name, "two");

    // The other version's call replaces the snapshot: v1's array stays allocated, v2's texts are new.
    const ZAVlib_source_v2_t* v2 = ZAVlib_find_get_current_sources_v2(f.handle, &count2);
    ASSERT_NE(v2, nullptr);
    ASSERT_EQ(count2, 2u);
    EXPECT_STREQ(v2[0].name, "one");
    EXPECT_STREQ(v2[1].extra_text, "");  // no discovery server: empty, not null
    EXPECT_EQ(v2[2].name, nullptr);
    EXPECT_EQ(v2[2].address, nullptr);
    EXPECT_EQ(v2[2].extra_text, nullptr);
    EXPECT_EQ(v1[2].name, nullptr);  // the array itself is still there

    // Interleaved: each array read right after its own call, many times over.
    for (int i = 0; i < 20; ++i) {
        const ZAVlib_source_t* a = ZAVlib_find_get_current_sources(f.handle, &count1);
        ASSERT_EQ(count1, 2u);
        EXPECT_STREQ(a[1].name, "two");
        const ZAVlib_source_v2_t* b = ZAVlib_find_get_current_sources_v2(f.handle, &count2);
        ASSERT_EQ(count2, 2u);
        EXPECT_STREQ(b[0].address, "127.0.0.1:7");
    }
    // Time-out 0 lists at once, changed or not; a null count is allowed.
    EXPECT_NE(ZAVlib_find_get_sources(f.handle, nullptr, 0), nullptr);
    // Destroy (fixture) frees both arrays: LeakSanitizer checks.
}

TEST(FindCalls, EmptyListAndConcurrentGets) {
    find_fixture f;
    uint32_t count = 9;
    const ZAVlib_source_v2_t* v2 = ZAVlib_find_get_current_sources_v2(f.handle, &count);
    ASSERT_NE(v2, nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(v2[0].name, nullptr);

    // Two threads calling the get calls at once: serialised, no array freed twice.
    f.publish({"x", "y", "z"}, 3);
    std::atomic<bool> wrong{false};
    auto hammer = [&](bool version_2) {
        for (int i = 0; i < 200; ++i) {
            uint32_t n = 0;
            if (version_2) {
                if (ZAVlib_find_get_current_sources_v2(f.handle, &n) == nullptr) wrong = true;
            } else if (ZAVlib_find_get_current_sources(f.handle, &n) == nullptr) {
                wrong = true;
            }
            if (n != 3) wrong = true;
        }
    };
    std::thread a(hammer, false), b(hammer, true), c(hammer, false);
    a.join();
    b.join();
    c.join();
    EXPECT_FALSE(wrong);
}

TEST(FindCalls, ExtraTextIsTheDiscoveryServersMetadata) {
    const std::string reply =
        "<sources><source><name>SRV (with)</name><address>127.0.0.1</address><port>9</port>"
        "<metadata>&lt;info rack=&quot;3&quot;/&gt;</metadata><groups><group>" +
        std::string(group) +
        "</group></groups></source>"
        "<source><name>SRV (without)</name><address>127.0.0.1</address><port>10</port>"
        "<groups><group>" +
        group + "</group></groups></source></sources>";
    fake_tcp_server discovery(16, true, [reply](int fd) { ::send(fd, reply.c_str(), reply.size() + 1, MSG_NOSIGNAL); });
    find_fixture f("{}", "127.0.0.1:" + std::to_string(discovery.port()));
    f.publish({"list (one)"}, 3);
    uint32_t count = 0;
    const ZAVlib_source_v2_t* v2 = ZAVlib_find_get_current_sources_v2(f.handle, &count);
    ASSERT_EQ(count, 3u);
    EXPECT_STREQ(v2[0].name, "list (one)");
    EXPECT_STREQ(v2[0].extra_text, "");
    EXPECT_STREQ(v2[1].name, "SRV (with)");
    EXPECT_STREQ(v2[1].extra_text, "<info rack=\"3\"/>");
    EXPECT_STREQ(v2[2].name, "SRV (without)");
    EXPECT_STREQ(v2[2].extra_text, "");
}

// The find wait and the timed get: 0 at once, 1 and 300 after about the time-out, and the two longest
// time-outs only when another thread causes a change.
TEST(FindCalls, TimeOuts) {
    find_fixture f;
    f.publish({"first"}, 1);
    using call = bool (*)(ZAVlib_find_handle_t, uint32_t);
    const struct {
        const char* name;
        call wait;
    } calls[] = {
        {"wait_for_sources", [](ZAVlib_find_handle_t h, uint32_t t) { return ZAVlib_find_wait_for_sources(h, t); }},
        {"get_sources",
         [](ZAVlib_find_handle_t h, uint32_t t) {
             uint32_t count = 77;
             const ZAVlib_source_t* s = ZAVlib_find_get_sources(h, &count, t);
             return s != nullptr && count > 0;
         }},
    };
    int generation = 0;
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        for (const uint32_t timeout : {1u, 300u}) {
            const auto start = clock_type::now();
            EXPECT_FALSE(c.wait(f.handle, timeout));
            const auto took = clock_type::now() - start;
            EXPECT_GE(took, std::chrono::milliseconds(timeout));
            EXPECT_LT(took, std::chrono::milliseconds(timeout) + scaled(2s));
        }
        const auto start = clock_type::now();
        const bool zero = c.wait(f.handle, 0);
        EXPECT_LT(clock_type::now() - start, scaled(500ms));
        EXPECT_EQ(zero, std::string(c.name) == "get_sources");  // get_sources(0) lists at once
        for (const uint32_t timeout : {0xFFFFFFFEu, 0xFFFFFFFFu}) {
            std::atomic<bool> done{false};
            bool result = false;
            std::thread waiter([&] {
                result = c.wait(f.handle, timeout);
                done = true;
            });
            std::this_thread::sleep_for(50ms);
            EXPECT_FALSE(done);  // nothing changed yet
            const std::string name = "change " + std::to_string(++generation);
            f.server.send(document({name}));
            waiter.join();
            // The change it reported is the one listed.
            EXPECT_TRUE(result);
            EXPECT_EQ(f.current(), std::vector<std::string>{name});
        }
    }
}

}  // namespace
}  // namespace zav::testing

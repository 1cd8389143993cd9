// Creating a sender from its configuration, what it publishes, its answers to the server, and its
// shutdown order.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "send/sender.h"
#include "tests/send/sender_fakes.h"
#include "tests/send/test_receiver.h"
#include "tests/support/child_process.h"
#include "tests/support/emulation.h"

namespace zav::testing {
namespace {

using zav::reference::send::sender;
using zav::reference::send::sender_environment;

bool inside_default_multicast_range(const asio::ip::address& a) {
    return a.is_v4() && (a.to_v4().to_uint() & 0xFFFF0000u) == 0xEFFF0000u;
}

// One row of the creation table. It holds the JSON configuration, the groups argument (nullptr and
// "" are different rows), whether the sender is created for routing, and the checks run on the
// created sender.
struct creation_case {
    const char* name;
    std::string json;
    const char* groups;
    bool routing;
    std::function<void(created&)> check;
};

TEST(SenderCreation, FromConfiguration) {
    // All four transport switches are on, shared by the first two rows so that only the routing
    // argument differs between them.
    const std::string all_on =
        R"("zav.tcp.send.enable": true, "zav.unicast.send.enable": true, "zav.rudp.send.enable": true, "zav.multicast.send.enable": true)";
    // Each row runs on a fresh sender. The 70-character name is 60 'm' + "(()))" + 5 'x'; cutting
    // it to 63 keeps "(()" after the m's, and removing parentheses leaves 60 'M'.
    const std::vector<creation_case> cases = {
        {"routing reads no transport key and tells mDNS", "{" + all_on + "}", nullptr, true,
         [](created& c) {
             // With routing, every transport query answers false even though the configuration
             // enables them all.
             auto& cb = c.s->server_callbacks();
             EXPECT_FALSE(cb.tcp_enabled() || cb.tcp_congestion_control() || cb.unicast_enabled() ||
                          cb.unicast_congestion_control() || cb.quic_enabled() || cb.multicast_enabled() ||
                          cb.multicast_congestion_control());
             ASSERT_EQ(c.publication.mdns.size(), 1u);
             EXPECT_TRUE(c.publication.mdns[0].routing);
             EXPECT_EQ(c.publication.mdns[0].type, "_zav._tcp");
             EXPECT_EQ(c.publication.mdns[0].port, c.s->port());
             // 5960 is the source-list port that make_sender passes to create, published
             // unchanged.
             EXPECT_EQ(c.publication.mdns[0].source_list_port, 5960);
         }},
        {"transports as configured", "{" + all_on + "}", nullptr, false,
         [](created& c) {
             auto& cb = c.s->server_callbacks();
             EXPECT_TRUE(cb.tcp_enabled() && cb.unicast_enabled() && cb.multicast_enabled());
             // Congestion control is expected on for TCP and multicast with only the enable keys
             // set.
             EXPECT_TRUE(cb.tcp_congestion_control() && cb.multicast_congestion_control());
             ASSERT_EQ(c.publication.mdns.size(), 1u);
             EXPECT_FALSE(c.publication.mdns[0].routing);
         }},
        {"unicast prefix gives the defaults",
         R"({"zav.multicast.send.enable": true, "zav.multicast.send.netprefix": "10.1.0.0", "zav.multicast.send.netmask": "255.255.255.0"})",
         nullptr, false,
         [](created& c) {
             int32_t ttl = 0;
             for (int s = 0; s < 2; ++s) {
                 const auto* a = c.s->server_callbacks().video_multicast_stream(s, &ttl);
                 ASSERT_NE(a, nullptr);
                 EXPECT_TRUE(inside_default_multicast_range(a->address)) << a->endpoint_text;
             }
             EXPECT_EQ(ttl, 1);
         }},
        {"IPv6 prefix gives the defaults",
         R"({"zav.multicast.send.enable": true, "zav.multicast.send.netprefix": "ff15::", "zav.multicast.send.netmask": "255.255.255.0"})",
         nullptr, false,
         [](created& c) {
             // An IPv6 prefix also gives the default IPv4 range.
             const auto* a = c.s->server_callbacks().audio_multicast_stream(nullptr);
             ASSERT_NE(a, nullptr);
             EXPECT_TRUE(inside_default_multicast_range(a->address)) << a->endpoint_text;
         }},
        {"a /31 mask gives the defaults",
         R"({"zav.multicast.send.enable": true, "zav.multicast.send.netprefix": "239.1.1.0", "zav.multicast.send.netmask": "255.255.255.254"})",
         nullptr, false,
         [](created& c) {
             // A mask leaving only two addresses also gives the defaults.
             const auto* a = c.s->server_callbacks().audio_multicast_stream(nullptr);
             ASSERT_NE(a, nullptr);
             EXPECT_TRUE(inside_default_multicast_range(a->address)) << a->endpoint_text;
         }},
        {"a usable range is used and masked, three distinct groups and ports",
         R"({"zav.multicast.send.enable": true, "zav.multicast.send.netprefix": "239.7.7.77", "zav.multicast.send.netmask": "255.255.255.240", "zav.multicast.send.ttl": 5})",
         nullptr, false,
         [](created& c) {
             auto& cb = c.s->server_callbacks();
             int32_t ttl = 0;
             std::vector<const Processing::ZAV::Plugins::Lib::net_address*> s{cb.video_multicast_stream(0, &ttl),
                                                                              cb.video_multicast_stream(1, nullptr),
                                                                              cb.audio_multicast_stream(nullptr)};
             EXPECT_EQ(ttl, 5);
             for (const auto* a : s) {
                 ASSERT_NE(a, nullptr);
                 EXPECT_EQ(a->address.to_v4().to_uint() & 0xFFFFFFF0u, 0xEF070740u) << a->endpoint_text;
                 EXPECT_GE(a->port, 1025u);
                 // Each stream's id text is its decimal stream id, and its endpoint text is
                 // "address:port".
                 EXPECT_EQ(a->id_text, std::to_string(a->stream_id));
                 EXPECT_EQ(a->endpoint_text, a->address.to_string() + ":" + std::to_string(a->port));
             }
             // Adjacent streams must differ in address, with ports rising from video 0 through
             // video 1 to audio.
             EXPECT_NE(s[0]->address, s[1]->address);
             EXPECT_NE(s[1]->address, s[2]->address);
             EXPECT_LT(s[0]->port, s[1]->port);
             EXPECT_LT(s[1]->port, s[2]->port);
         }},
        {"configured name upper-cased without parentheses", R"({"zav.machinename": "ab(c)d"})", nullptr, false,
         [](created& c) {
             // Parentheses are removed, the name is upper-cased, and " (source)" is appended from
             // the source name make_sender passes.
             EXPECT_EQ(c.s->full_name(), "ABCD (source)");
             ASSERT_EQ(c.publication.mdns.size(), 1u);
             EXPECT_EQ(c.publication.mdns[0].name, "ABCD (source)");
         }},
        {"a 70-character name is cut to 63 before its parentheses go",
         R"({"zav.machinename": ")" + std::string(60, 'm') + "(()))" + std::string(5, 'x') + "\"}", nullptr, false,
         [](created& c) { EXPECT_EQ(c.s->full_name(), std::string(60, 'M') + " (source)"); }},
        {"empty groups give public and an empty text for mDNS", "{}", "", false,
         [](created& c) {
             // An empty groups argument gives the single group "public", while mDNS gets the empty
             // text.
             EXPECT_EQ(c.s->groups(), std::vector<std::string>{"public"});
             ASSERT_EQ(c.publication.mdns.size(), 1u);
             EXPECT_EQ(c.publication.mdns[0].groups, "");
         }},
        {"configured groups when the argument is empty", R"({"zav.groups.send": "a, \"b c\""})", "", false,
         [](created& c) {
             // The configured text splits on commas, with the quotes keeping "b c" as one group;
             // mDNS gets the text as configured.
             EXPECT_EQ(c.s->groups(), (std::vector<std::string>{"a", "b c"}));
             EXPECT_EQ(c.publication.mdns.at(0).groups, "a, \"b c\"");
         }},
        {"the argument wins over the configured groups", R"({"zav.groups.send": "a"})", "x,y", false,
         [](created& c) {
             // A non-empty argument replaces the configured groups.
             EXPECT_EQ(c.s->groups(), (std::vector<std::string>{"x", "y"}));
         }},
        {"a duplicated discovery server gives one announcer and no mDNS",
         R"({"zav.networks.discovery": "127.0.0.9:6001, 127.0.0.5, 127.0.0.9:6001", "zav.send.metadata": "<m/>"})", "g",
         false,
         [](created& c) {
             EXPECT_TRUE(c.publication.mdns.empty());
             ASSERT_EQ(c.publication.announces.size(), 2u);
             EXPECT_EQ(c.publication.announces[0].server.address().to_string(), "127.0.0.5");
             EXPECT_EQ(c.publication.announces[0].server.port(), 5959);
             EXPECT_EQ(c.publication.announces[1].server.port(), 6001);
             const tdns_source& s = c.publication.announces[1].source;
             EXPECT_EQ(s.name, c.s->full_name());
             // The announced source carries the sender's name, port, groups and configured
             // metadata, with an unspecified address.
             EXPECT_TRUE(s.address.is_unspecified());
             EXPECT_EQ(s.port, c.s->port());
             EXPECT_EQ(s.groups, std::vector<std::string>{"g"});
             EXPECT_EQ(s.metadata, "<m/>");
         }},
        {"max_copy_size -5 becomes 0",
         R"({"zav.embedded.send.max_copy_size": -5, "zav.embedded.send.always_copy": true})", nullptr, false,
         [](created& c) {
             // A negative max_copy_size is raised to 0.
             EXPECT_EQ(c.s->copies().max_copy_size, 0);
             EXPECT_TRUE(c.s->copies().always_copy);
         }},
        {"codec settings", R"({"zav.codec.tvk.quality": 250, "zav.codec.tvk.mode": "4:2:0"})", nullptr, false,
         [](created& c) {
             // Quality 250 reads as a factor of 2.5 (divided by 100), and mode "4:2:0" reads as 1.
             EXPECT_FLOAT_EQ(c.s->codec_settings().quality_factor, 2.5f);
             EXPECT_EQ(c.s->codec_settings().mode, 1);
         }},
    };
    // Each row's sender must be running on a port above 0 before its checks. reset destroys it
    // before the next row.
    for (const creation_case& row : cases) {
        SCOPED_TRACE(row.name);
        auto c = make_sender(row.json, row.groups, row.routing);
        ASSERT_NE(c->s, nullptr);
        EXPECT_TRUE(c->s->is_running());
        EXPECT_GT(c->s->port(), 0);
        row.check(*c);
        c->s.reset();
    }
}

TEST(SenderCreation, SecondSenderGetsAnotherPortAndOtherGroups) {
    const std::string json = R"({"zav.multicast.send.enable": true})";
    auto first = make_sender(json);
    auto second = make_sender(json);
    ASSERT_NE(first->s, nullptr);
    ASSERT_NE(second->s, nullptr);
    EXPECT_NE(first->s->port(), second->s->port());
    bool any_differs = false;
    for (int i = 0; i < 2; ++i) {
        const auto* a = first->s->server_callbacks().video_multicast_stream(i, nullptr);
        const auto* b = second->s->server_callbacks().video_multicast_stream(i, nullptr);
        // At least one video stream must differ in endpoint or id between the two senders;
        // identical pairs for both streams fail the test.
        any_differs |= a->endpoint_text != b->endpoint_text || a->stream_id != b->stream_id;
    }
    EXPECT_TRUE(any_differs);
}

TEST(SenderCreation, ServerThatCannotListenGivesNull) {
    // The body runs through run_in_child and reports a word: "ok" on the expected path, otherwise
    // the step that went wrong.
    const child_result r = run_in_child([]() -> std::string {
        recording_owner owner;
        recording_publication publication;
        auto configuration = json_config("{}");
        sender_environment environment;
        environment.publication = &publication;
        // A first sender sets up what a process keeps (and warms the sanitizers' type checks, which need
        // a descriptor of their own); then every descriptor the limit allows is used up, so only the
        // listening socket cannot be made.
        if (sender::create(*configuration, test_logger(), "warm", &owner, 0, nullptr, true, false, nullptr, false,
                           environment) == nullptr) {
            return "first sender";
        }
        // Cleared so the check below sees only what the second create publishes.
        publication.mdns.clear();
        std::unique_ptr<sender> s;
        {
            // The descriptors are held only inside this block, so they are freed before the checks
            // below.
            exhausted_descriptors exhausted(64);
            if (!exhausted.ok()) return "setrlimit";
            s = sender::create(*configuration, test_logger(), "source", &owner, 0, nullptr, true, false, nullptr, false,
                               environment);
        }
        // A sender that cannot listen must come back null and publish nothing.
        if (s != nullptr) return "created";
        if (!publication.mdns.empty() || !publication.announces.empty()) return "published";
        return "ok";
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.output, "ok");
}

TEST(SenderCreation, ShutdownWithdrawsPublicationBeforeTheServer) {
    // One configuration has two discovery servers and one has none, so both announcer and mDNS
    // withdrawals are checked.
    for (const char* json : {R"({"zav.networks.discovery": "127.0.0.9:6001, 127.0.0.8:6001"})", "{}"}) {
        SCOPED_TRACE(json);
        auto c = make_sender(json);
        ASSERT_NE(c->s, nullptr);
        // Set before destroy so each withdrawal probes the sender's port at the moment it happens.
        c->publication.probe_on_withdrawal = true;
        const size_t published = c->publication.mdns.size() + c->publication.announces.size();
        c->s->destroy();
        EXPECT_EQ(c->s->port(), -1);
        EXPECT_FALSE(c->s->is_running());
        std::lock_guard<std::mutex> lock(c->publication.mutex);
        // Every publication must be withdrawn, each while the port still accepted a connection, so
        // withdrawal comes before the server stops.
        ASSERT_EQ(c->publication.withdrawals.size(), published);
        for (const auto& w : c->publication.withdrawals) EXPECT_TRUE(w.server_listening) << w.what;
    }
}

// Slots 0-18: what the server hears from the sender.
TEST(SenderCallbacks, Answers) {
    auto c = make_sender(R"({"zav.multicast.send.enable": true, "zav.multicast.send.ttl": 7})");
    ASSERT_NE(c->s, nullptr);
    auto& cb = c->s->server_callbacks();
    // A maintenance period of 300000 ms, which is five minutes.
    EXPECT_EQ(cb.maintenance_period_ms(), 300000u);

    int32_t ttl = -1;
    EXPECT_EQ(cb.video_multicast_stream(2, &ttl), nullptr);
    EXPECT_EQ(ttl, 7);  // written even though there is no such stream

    // With multicast off, both stream queries are null and the ttl is left untouched at -1.
    auto off = make_sender("{}");
    ttl = -1;
    EXPECT_EQ(off->s->server_callbacks().audio_multicast_stream(&ttl), nullptr);
    EXPECT_EQ(ttl, -1);
    EXPECT_EQ(off->s->server_callbacks().video_multicast_stream(0, &ttl), nullptr);

    // Slot 0 passes the keyframe text on as it is and raises nothing else.
    uint8_t timecode[8] = {};
    // The zeroed timecode bytes must arrive as 0.
    cb.on_metadata(timecode, "<zav_video request_keyframe=\"true\"/>");
    cb.on_tally(true, false);
    cb.on_connection_count(3);
    cb.on_receiver_counts(1, 2, 3);
    {
        std::lock_guard<std::mutex> lock(c->owner.mutex);
        ASSERT_EQ(c->owner.metadata.size(), 1u);
        EXPECT_EQ(c->owner.metadata[0].text, "<zav_video request_keyframe=\"true\"/>");
        EXPECT_EQ(c->owner.metadata[0].timecode, 0u);
        // Relaying the keyframe text raises no keyframe request; only the direct call below does.
        EXPECT_TRUE(c->owner.keyframe_requests.empty());
        EXPECT_EQ(c->owner.tally.back(), std::make_pair(true, false));
        EXPECT_EQ(c->owner.counts.back(), 3u);
        EXPECT_EQ(c->owner.receivers.back(), (std::array<int32_t, 3>{1, 2, 3}));
    }
    cb.on_keyframe_request(2);
    EXPECT_EQ(c->owner.keyframe_requests, std::vector<int32_t>{2});
    // With this configuration the adapter list is empty.
    EXPECT_EQ(cb.allowed_adapters()->size(), 0u);
}

}  // namespace
}  // namespace zav::testing

namespace zav::testing {
namespace {

// Counts the entries of a directory whose names do not begin with '.', which skips "." and "..". A
// directory that cannot be opened counts as 0.
size_t entries(const char* path) {
    size_t n = 0;
    if (DIR* d = opendir(path)) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// Destroying a sender that has receivers and has compressed frames (so its proxy and encoder threads
// exist) leaves no thread or descriptor of its own behind.
TEST(SenderShutdown, DestroyWithReceiversLeavesNothingBehind) {
    std::thread([] {}).join();  // a sanitizer's helper thread starts with the first thread
    // Baseline thread and descriptor counts for the process, taken after the warm-up thread so its
    // helper is already counted.
    const size_t tasks = entries("/proc/self/task");
    const size_t fds = entries("/proc/self/fd");
    {
        // A discovery server is configured so that an announcer exists too.
        auto c = make_sender(R"({"zav.networks.discovery": "127.0.0.9:6001"})");
        ASSERT_NE(c->s, nullptr);
        std::vector<std::unique_ptr<test_receiver>> receivers;
        for (int i = 0; i < 3; ++i) {
            receivers.push_back(std::make_unique<test_receiver>());
            ASSERT_TRUE(receivers.back()->connect(static_cast<uint16_t>(c->s->port())));
            ASSERT_TRUE(receivers.back()->send_opening(true, true));
        }
        // Waits until all three receivers are counted before sending a frame.
        ASSERT_TRUE(c->owner.wait([&] { return !c->owner.counts.empty() && c->owner.counts.back() == 3; },
                                  std::chrono::milliseconds(scaled(std::chrono::seconds(10)))));
        // UYVY uses 2 bytes per pixel, so one 672-pixel row is 1344 bytes and the buffer holds 64
        // such rows.
        std::vector<uint8_t> uyvy(2 * 672 * 64, 100);
        zav::reference::send::video_frame f;
        f.parts = {{uyvy.data(), 2 * 672}};
        f.width = 672;
        f.height = 64;
        f.frame_rate_n = 30;
        f.frame_rate_d = 1;
        // Sending a video frame brings up the compression work whose threads destroy must end.
        c->s->send_video(f, zav::reference::colorspace_uyvy, nullptr);
        c->s->set_tally_state(true, true);
        c->s->destroy();
        // The connection count must be back down to 0 once destroy returns.
        EXPECT_EQ(c->owner.counts.back(), 0u);
        c->s.reset();
        // Every receiver must see its connection closed by the sender.
        for (auto& rx : receivers) {
            EXPECT_TRUE(rx->wait_for_close(std::chrono::milliseconds(scaled(std::chrono::seconds(10)))));
            rx->close();
        }
    }
    // Threads and descriptors may go away shortly after, so both counts are polled until they fall
    // back to the baseline.
    EXPECT_TRUE(eventually_true([&] { return entries("/proc/self/task") <= tasks; }, std::chrono::seconds(10)));
    EXPECT_TRUE(eventually_true([&] { return entries("/proc/self/fd") <= fds; }, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace zav::testing

// The exported calls end to end where a receiver depends on finding sources by name, inside a private
// network namespace so the source-list server on port 5960 is this test's own:
// - failover between two of the library's own senders: a receiver of A moves to the failover B that A
//   named when A goes away, returns to A when A is back, and does not move once A has withdrawn it;
// - a routing source pointed at its target by name only is followed there, and the finder's record of
//   the routing source carries the routing flag.
// Senders and receivers are told apart by the luma of the pictures they send. Names are claimed
// machine-wide, across namespaces, so they carry the process id. Every wait is for an event, except the
// one that shows nothing happens, which lasts a few times as long as the failover took in the same run.
//
// The process-wide discovery services must not have been started by an earlier test of the same
// process, which holds under ctest (one test per process).

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "discovery/finder.h"
#include "foundation/config.h"
#include "tests/support/emulation.h"
#include "tests/support/netns.h"
#include "zav/zav.h"

namespace zav::testing {
namespace {

using namespace std::chrono_literals;

constexpr int32_t source_width = 64, source_height = 36;
constexpr const char* loopback_json = R"({"zav.networks.ips": "127.0.0.1"})";

ZAVlib_send_handle_t make_sender(const std::string& name) {
    ZAVlib_send_create_t settings = ZAVLIB_SEND_CREATE_DEFAULTS;
    settings.name = name.c_str();
    settings.pace_video = false;
    settings.pace_audio = false;
    return ZAVlib_send_create_v2(&settings, loopback_json);
}

// One flat UYVY picture of the given luma.
void send_picture(ZAVlib_send_handle_t s, uint8_t luma) {
    std::vector<uint8_t> p(static_cast<size_t>(source_width) * 2 * source_height, 128);
    for (size_t i = 1; i < p.size(); i += 2) p[i] = luma;
    ZAVlib_video_frame_v2_t f{};
    f.width = source_width;
    f.height = source_height;
    f.fourcc_code = ZAVlib_fourcc_UYVY;
    f.rate_num = 30;
    f.rate_den = 1;
    f.field_mode = ZAVlib_frame_format_type_progressive;
    f.timecode = ZAVLIB_SEND_TIMECODE_SYNTHESIZE;
    f.data = p.data();
    ZAVlib_send_send_video_v2(s, &f);
}

// The luma at the centre of a captured picture, -1 for anything else; a routing source's own 16 x 9
// picture (as the sender codes it, in whole line pairs, so possibly without its ninth line) is -2.
int capture_one(ZAVlib_recv_handle_t r, std::string* text = nullptr) {
    ZAVlib_video_frame_v2_t v{};
    ZAVlib_metadata_frame_t m{};
    const ZAVlib_frame_type_e type = ZAVlib_recv_capture_v3(r, &v, nullptr, &m, 50);
    int out = -1;
    if (type == ZAVlib_frame_type_video) {
        if (v.width == 16 && (v.height == 9 || v.height == 8))
            out = -2;
        else if (v.width == source_width && v.height == source_height && v.data != nullptr)
            out = v.data[v.stride_bytes * (source_height / 2) + 2 * (source_width / 2) + 1];
        ZAVlib_recv_free_video_v2(r, &v);
    }
    if (type == ZAVlib_frame_type_metadata) {
        if (text != nullptr && m.text != nullptr) *text = m.text;
        ZAVlib_recv_free_metadata(r, &m);
    }
    return out;
}

// Captures until a picture of about the given luma (or -2: the routing source's own) arrives; `between`
// sends the next frames (frames sent before a stream is subscribed are not delivered).
bool picture_arrives(ZAVlib_recv_handle_t r, int luma, const std::function<void()>& between) {
    return eventually_true([&] {
        between();
        const int got = capture_one(r);
        return luma < 0 ? got == luma : got >= 0 && std::abs(got - luma) <= 8;
    });
}

// Sends the text until the receiver captures it: every message the sender queued before is then read;
// pictures are decoded apart and may still be on the way.
bool text_arrives(ZAVlib_recv_handle_t r, ZAVlib_send_handle_t s, const char* text) {
    const ZAVlib_metadata_frame_t frame{0, ZAVLIB_SEND_TIMECODE_SYNTHESIZE, text};
    return eventually_true([&] {
        ZAVlib_send_send_metadata(s, &frame);
        std::string got;
        capture_one(r, &got);
        return got == text;
    });
}

ZAVlib_recv_handle_t receiver_for(const std::string& full_name) {
    ZAVlib_recv_create_v3_t settings = ZAVLIB_RECV_CREATE_DEFAULTS;
    settings.source = {full_name.c_str(), nullptr};
    settings.receiver_name = "Source List Receiver";
    return ZAVlib_recv_create_v4(&settings, loopback_json);
}

constexpr uint8_t luma_a = 60, luma_a_last = 100, luma_b = 200, luma_t = 120;

TEST(ApiSourceListEndToEnd, FailoverToAnotherSenderAndBack) {
    ZAV_REQUIRE_NETNS();
    network_namespace ns("fail");
    ASSERT_TRUE(ns.ok());
    ASSERT_TRUE(ns.run_here([] {
        const std::string pid = std::to_string(getpid());
        const std::string a_name = "FAILOVER A " + pid;
        ZAVlib_send_handle_t b = make_sender("FAILOVER B " + pid);
        ZAVlib_send_handle_t a = make_sender(a_name);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        const std::string a_full = ZAVlib_send_get_source_name(a)->name;
        // B's own record, as an application would hand it on: a name whose address the finder knows.
        const ZAVlib_source_t b_source = *ZAVlib_send_get_source_name(b);
        const auto both = [&] {
            if (a != nullptr) send_picture(a, luma_a);
            send_picture(b, luma_b);
        };

        ZAVlib_recv_handle_t r = receiver_for(a_full);
        ASSERT_NE(r, nullptr);
        ASSERT_TRUE(picture_arrives(r, luma_a, both));
        ZAVlib_send_set_failover(a, &b_source);
        ASSERT_TRUE(text_arrives(r, a, "<failover_set/>"));

        // A goes away: B's pictures arrive.
        ZAVlib_send_destroy(a);
        a = nullptr;
        const auto gone = std::chrono::steady_clock::now();
        ASSERT_TRUE(picture_arrives(r, luma_b, both));
        const auto failover_took = std::chrono::steady_clock::now() - gone;
        EXPECT_EQ(ZAVlib_send_get_no_connections(b, 0), 1);

        // A is back under its name (on another port): the receiver returns and leaves B.
        a = make_sender(a_name);
        ASSERT_NE(a, nullptr);
        ASSERT_TRUE(picture_arrives(r, luma_a, both));
        EXPECT_TRUE(eventually_true([&] { return ZAVlib_send_get_no_connections(b, 0) == 0; }));

        // Named again and withdrawn before A goes: nothing comes from B.
        ZAVlib_send_set_failover(a, &b_source);
        ASSERT_TRUE(text_arrives(r, a, "<failover_set_again/>"));
        ZAVlib_send_set_failover(a, nullptr);
        ASSERT_TRUE(text_arrives(r, a, "<failover_withdrawn/>"));
        // A's pictures still on the way are A's to deliver, also once A is gone: captured up to a last
        // one (a stream delivers in order), so that every picture after A goes is B's.
        send_picture(a, luma_a_last);
        ASSERT_TRUE(picture_arrives(r, luma_a_last, [] {}));
        ZAVlib_send_destroy(a);
        a = nullptr;
        EXPECT_TRUE(eventually_true([&] { return ZAVlib_recv_get_no_connections(r) == 0; }));
        // Where the failover stood, B's pictures came this long after A went; a few times that is quiet.
        const auto quiet_until = std::chrono::steady_clock::now() +
                                 std::max<std::chrono::steady_clock::duration>(4 * failover_took, scaled(100ms));
        while (std::chrono::steady_clock::now() < quiet_until) {
            send_picture(b, luma_b);
            ASSERT_EQ(capture_one(r), -1) << "a picture came from the withdrawn failover";
            ASSERT_EQ(ZAVlib_send_get_no_connections(b, 0), 0);
        }

        ZAVlib_recv_destroy(r);
        ZAVlib_send_destroy(b);
    }));
}

TEST(ApiSourceListEndToEnd, RoutingByTargetNameAndTheRoutingFlag) {
    ZAV_REQUIRE_NETNS();
    network_namespace ns("route");
    ASSERT_TRUE(ns.ok());
    ASSERT_TRUE(ns.run_here([] {
        const std::string pid = std::to_string(getpid());
        ZAVlib_send_handle_t t = make_sender("ROUTE TARGET " + pid);
        ASSERT_NE(t, nullptr);
        const std::string t_full = ZAVlib_send_get_source_name(t)->name;
        const std::string router_name = "ROUTER " + pid;
        const ZAVlib_routing_create_t settings{router_name.c_str(), nullptr};
        ZAVlib_routing_handle_t router = ZAVlib_routing_create_v2(&settings, loopback_json);
        ASSERT_NE(router, nullptr);
        const std::string r_full = ZAVlib_routing_get_source_name(router)->name;

        // The finder's records: the routing source is flagged, the target is not.
        {
            Processing::ZAV::Config::config configuration(loopback_json, true);
            zav::reference::mdns::finder f(configuration, "_zav._tcp", false, "", true, "", true, true, false, false);
            int router_flag = -1, target_flag = -1;
            EXPECT_TRUE(eventually_true([&] {
                f.wait_for_change(50);
                for (const auto& s : f.get_current_sources()) {
                    if (s.name == r_full) router_flag = s.routing;
                    if (s.name == t_full) target_flag = s.routing;
                }
                return router_flag >= 0 && target_flag >= 0;
            }));
            EXPECT_EQ(router_flag, 1);
            EXPECT_EQ(target_flag, 0);
        }

        const auto pictures = [&] { send_picture(t, luma_t); };
        ZAVlib_recv_handle_t r = receiver_for(r_full);
        ASSERT_NE(r, nullptr);
        ASSERT_TRUE(picture_arrives(r, -2, pictures));  // the routing source's own picture

        // Pointed at the target by name only: the receiver finds it and captures its pictures.
        const ZAVlib_source_t target_by_name{t_full.c_str(), nullptr};
        ASSERT_TRUE(ZAVlib_routing_change(router, &target_by_name));
        ASSERT_TRUE(picture_arrives(r, luma_t, pictures));
        EXPECT_TRUE(eventually_true([&] { return ZAVlib_send_get_no_connections(t, 0) == 1; }));

        // Cleared: back on the routing source's own picture.
        ASSERT_TRUE(ZAVlib_routing_clear(router));
        ASSERT_TRUE(picture_arrives(r, -2, pictures));

        ZAVlib_recv_destroy(r);
        ZAVlib_routing_destroy(router);
        ZAVlib_send_destroy(t);
    }));
}

}  // namespace
}  // namespace zav::testing

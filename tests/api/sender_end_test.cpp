// A sender destroyed right after its last frames: the receiver still delivers every one of them, in
// order, on each transport that can keep them (multi-TCP, and the control connection itself when no
// media transport is allowed). The frames are not captured until the sender is gone, so they sit in
// the receiver's sockets and queues when its connection ends.
//
// Runs in a private network namespace, as the other end-to-end tests do (the source-list port is then
// this test's own). Every wait is for an event, bounded by a scaled margin.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/emulation.h"
#include "tests/support/netns.h"
#include "zav/zav.h"

namespace zav::testing {
namespace {

using namespace std::chrono_literals;

constexpr int32_t width = 64, height = 36;
constexpr int warm_up_luma = 20;
constexpr int last_frames = 5;  // within the receiver's queue of decoded pictures
int luma_of(int frame) { return 80 + 25 * frame; }

std::vector<uint8_t> uyvy_picture(int luma) {
    std::vector<uint8_t> p(static_cast<size_t>(width) * 2 * height, 128);
    for (size_t i = 1; i < p.size(); i += 2) p[i] = static_cast<uint8_t>(luma);
    return p;
}

void send_picture(ZAVlib_send_handle_t s, int luma) {
    std::vector<uint8_t> data = uyvy_picture(luma);
    ZAVlib_video_frame_v2_t f{};
    f.width = width;
    f.height = height;
    f.fourcc_code = ZAVlib_fourcc_UYVY;
    f.rate_num = 30;
    f.rate_den = 1;
    f.field_mode = ZAVlib_frame_format_type_progressive;
    f.timecode = ZAVLIB_SEND_TIMECODE_SYNTHESIZE;
    f.data = data.data();
    ZAVlib_send_send_video_v2(s, &f);
}

// The luma at the centre of the next video frame, or -1 when none came within the slice.
int capture_luma(ZAVlib_recv_handle_t r, uint32_t slice_ms) {
    ZAVlib_video_frame_v2_t v{};
    ZAVlib_audio_frame_v3_t a{};
    ZAVlib_metadata_frame_t m{};
    const ZAVlib_frame_type_e type = ZAVlib_recv_capture_v3(r, &v, &a, &m, slice_ms);
    int luma = -1;
    if (type == ZAVlib_frame_type_video) {
        if (v.data != nullptr && v.width == width && v.height == height)
            luma = v.data[v.stride_bytes * (height / 2) + 2 * (width / 2) + 1];
        ZAVlib_recv_free_video_v2(r, &v);
    }
    if (type == ZAVlib_frame_type_audio) ZAVlib_recv_free_audio_v3(r, &a);
    if (type == ZAVlib_frame_type_metadata) ZAVlib_recv_free_metadata(r, &m);
    return luma;
}

bool near(int luma, int expected) { return luma >= 0 && std::abs(luma - expected) <= 8; }

struct transport_case {
    const char* label;
    const char* receiver_json;
};

const transport_case cases[] = {
    {"multi-TCP", R"({"zav":{"networks":{"ips":"127.0.0.1"},"tcp":{"recv":{"enable":true}},)"
                  R"("rudp":{"recv":{"enable":false}},"unicast":{"recv":{"enable":false}},)"
                  R"("multicast":{"recv":{"enable":false}}}})"},
    {"control connection", R"({"zav":{"networks":{"ips":"127.0.0.1"},"tcp":{"recv":{"enable":false}},)"
                           R"("rudp":{"recv":{"enable":false}},"unicast":{"recv":{"enable":false}},)"
                           R"("multicast":{"recv":{"enable":false}}}})"},
};

TEST(SenderEnd, ReceiverDeliversTheLastFramesOfADestroyedSender) {
    ZAV_REQUIRE_NETNS();
    network_namespace ns("sender_end");
    ASSERT_TRUE(ns.ok());
    ASSERT_TRUE(ns.run_here([] {
        for (const transport_case& c : cases) {
            SCOPED_TRACE(c.label);
            ZAVlib_send_create_t send_settings = ZAVLIB_SEND_CREATE_DEFAULTS;
            // Names are claimed machine-wide, across namespaces: one per process and case.
            const std::string name = std::string("End ") + c.label + " " + std::to_string(getpid());
            send_settings.name = name.c_str();
            send_settings.pace_video = false;
            ZAVlib_send_handle_t s = ZAVlib_send_create_v2(&send_settings, R"({"zav.networks.ips": "127.0.0.1"})");
            ASSERT_NE(s, nullptr);
            const std::string full_name = ZAVlib_send_get_source_name(s)->name;

            ZAVlib_recv_create_v3_t settings = ZAVLIB_RECV_CREATE_DEFAULTS;
            settings.source = {full_name.c_str(), nullptr};
            settings.receiver_name = "End Receiver";
            ZAVlib_recv_handle_t r = ZAVlib_recv_create_v4(&settings, c.receiver_json);
            ASSERT_NE(r, nullptr);
            ASSERT_TRUE(eventually_true([&] { return ZAVlib_send_get_no_connections(s, 50) == 1; }));

            // Warm-up frames, each captured before the next goes out, until the media path carries them
            // and nothing is left queued.
            int warm = 0;
            ASSERT_TRUE(eventually_true([&] {
                send_picture(s, warm_up_luma);
                if (near(capture_luma(r, 50), warm_up_luma)) ++warm;
                return warm >= 3;
            }));
            while (capture_luma(r, 0) >= 0) {}

            for (int i = 0; i < last_frames; ++i) send_picture(s, luma_of(i));
            ZAVlib_send_destroy(s);
            ASSERT_TRUE(eventually_true([&] { return ZAVlib_recv_get_no_connections(r) == 0; }));

            // Every last frame, in order; the receiver has lost its sender meanwhile.
            int next = 0;
            EXPECT_TRUE(eventually_true([&] {
                const int luma = capture_luma(r, 50);
                if (luma < 0 || near(luma, warm_up_luma)) return false;
                EXPECT_TRUE(near(luma, luma_of(next))) << "frame " << next << " luma " << luma;
                return ++next == last_frames;
            }));
            EXPECT_EQ(next, last_frames);
            ZAVlib_recv_destroy(r);
        }
    }));
}

}  // namespace
}  // namespace zav::testing

// A sender destroyed right after its last frames: the receiver still delivers every one of them, in
// order, on each media transport (multi-TCP, UDP unicast, QUIC) and on the control connection itself
// when no media transport is allowed. The frames are not captured until the sender is gone, so they
// sit in the receiver's sockets and queues when its connection ends.
//
// Runs in a private network namespace, as the other end-to-end tests do (the source-list port is then
// this test's own). Every wait is for an event, bounded by a scaled margin.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/api/flat_picture.h"
#include "tests/support/emulation.h"
#include "tests/support/netns.h"
#include "zav/zav.h"

namespace zav::testing {
namespace {

using namespace std::chrono_literals;

constexpr int32_t picture_width = 64, picture_height = 36;
constexpr int warm_up_luma = 20;
constexpr int last_frames = 5;  // within the receiver's queue of decoded pictures
int luma_of(int frame) { return 80 + 25 * frame; }

void send_picture(ZAVlib_send_handle_t s, int luma) { send_flat_picture(s, picture_width, picture_height, luma); }

// The luma at the centre of the next video frame, or -1 when none came within the slice.
int capture_luma(ZAVlib_recv_handle_t r, uint32_t slice_ms) {
    ZAVlib_video_frame_v2_t v{};
    ZAVlib_audio_frame_v3_t a{};
    ZAVlib_metadata_frame_t m{};
    const ZAVlib_frame_type_e type = ZAVlib_recv_capture_v3(r, &v, &a, &m, slice_ms);
    int luma = -1;
    if (type == ZAVlib_frame_type_video) {
        if (v.data != nullptr && v.width == picture_width && v.height == picture_height)
            luma = v.data[v.stride_bytes * (picture_height / 2) + 2 * (picture_width / 2) + 1];
        ZAVlib_recv_free_video_v2(r, &v);
    }
    if (type == ZAVlib_frame_type_audio) ZAVlib_recv_free_audio_v3(r, &a);
    if (type == ZAVlib_frame_type_metadata) ZAVlib_recv_free_metadata(r, &m);
    return luma;
}

bool near(int luma, int expected) { return luma >= 0 && std::abs(luma - expected) <= 8; }

// What carries the frames, read from this thread's network namespace (the test's own): datagrams
// received, or TCP connections accepted by a multi-TCP input (whose ports are taken from 6960 up,
// apart from the control and source-list ports and from the system's ephemeral ones).
enum class carrier { datagrams, tcp_connections, control };

int multi_tcp_connections() {
    constexpr unsigned long first_input_port = 6960;
    std::ifstream tcp("/proc/thread-self/net/tcp");
    std::string line;
    std::getline(tcp, line);
    int count = 0;
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        if (!(fields >> slot >> local >> remote >> state) || state != "01") continue;
        const unsigned long port = std::stoul(local.substr(local.find(':') + 1), nullptr, 16);
        if (port >= first_input_port && port < first_input_port + 1000) ++count;
    }
    return count;
}

struct transport_case {
    const char* label;
    carrier by;
    bool quic;
    const char* sender_json;
    const char* receiver_json;
};

// The receiver offers one media transport (over loopback only when told to), or none: the frames then
// come on the control connection.
const transport_case cases[] = {
    {"multi-TCP", carrier::tcp_connections, false, R"({"zav":{"networks":{"ips":"127.0.0.1"}}})",
     R"({"zav":{"networks":{"ips":"127.0.0.1"},"tcp":{"recv":{"enable":true,"loopback":true}},)"
     R"("rudp":{"recv":{"enable":false}},"unicast":{"recv":{"enable":false}},)"
     R"("multicast":{"recv":{"enable":false}}}})"},
    {"UDP unicast", carrier::datagrams, false,
     R"({"zav":{"networks":{"ips":"127.0.0.1"},"unicast":{"send":{"enable":true}}}})",
     R"({"zav":{"networks":{"ips":"127.0.0.1"},"tcp":{"recv":{"enable":false}},)"
     R"("rudp":{"recv":{"enable":false}},"unicast":{"recv":{"enable":true,"loopback":true}},)"
     R"("multicast":{"recv":{"enable":false}}}})"},
    {"QUIC", carrier::datagrams, true, R"({"zav":{"networks":{"ips":"127.0.0.1"}}})",
     R"({"zav":{"networks":{"ips":"127.0.0.1"},"tcp":{"recv":{"enable":false}},)"
     R"("rudp":{"recv":{"enable":true,"loopback":true}},"unicast":{"recv":{"enable":false}},)"
     R"("multicast":{"recv":{"enable":false}}}})"},
    {"control connection", carrier::control, false, R"({"zav":{"networks":{"ips":"127.0.0.1"}}})",
     R"({"zav":{"networks":{"ips":"127.0.0.1"},"tcp":{"recv":{"enable":false}},)"
     R"("rudp":{"recv":{"enable":false}},"unicast":{"recv":{"enable":false}},)"
     R"("multicast":{"recv":{"enable":false}}}})"},
};

TEST(SenderEnd, ReceiverDeliversTheLastFramesOfADestroyedSender) {
    ZAV_REQUIRE_NETNS();
    // The QUIC library's threads make its sockets, in the namespace they started in: once an earlier test
    // of this process started them elsewhere, QUIC cannot be tried here.
    const bool quic_elsewhere = quic_threads_run();
    network_namespace ns("sender_end");
    ASSERT_TRUE(ns.ok());
    ASSERT_TRUE(ns.run_here([quic_elsewhere] {
        for (const transport_case& c : cases) {
            if (c.quic && quic_elsewhere) continue;
            SCOPED_TRACE(c.label);
            ZAVlib_send_create_t send_settings = ZAVLIB_SEND_CREATE_DEFAULTS;
            // Names are claimed machine-wide, across namespaces: one per process and case.
            const std::string name = std::string("End ") + c.label + " " + std::to_string(getpid());
            send_settings.name = name.c_str();
            send_settings.pace_video = false;
            // Destroyed on every way out: a handle left behind by a failed case would keep the library's
            // process-wide state alive for the tests after this one.
            std::unique_ptr<ZAVlib_send_handle_type, void (*)(ZAVlib_send_handle_t)> sender(
                ZAVlib_send_create_v2(&send_settings, c.sender_json), ZAVlib_send_destroy);
            ZAVlib_send_handle_t s = sender.get();
            ASSERT_NE(s, nullptr);
            const std::string full_name = ZAVlib_send_get_source_name(s)->name;

            ZAVlib_recv_create_v3_t settings = ZAVLIB_RECV_CREATE_DEFAULTS;
            settings.source = {full_name.c_str(), nullptr};
            settings.receiver_name = "End Receiver";
            const std::unique_ptr<ZAVlib_recv_handle_type, void (*)(ZAVlib_recv_handle_t)> receiver(
                ZAVlib_recv_create_v4(&settings, c.receiver_json), ZAVlib_recv_destroy);
            ZAVlib_recv_handle_t r = receiver.get();
            ASSERT_NE(r, nullptr);
            ASSERT_TRUE(eventually_true([&] { return ZAVlib_send_get_no_connections(s, 50) == 1; }));

            // Warm-up frames, each captured before the next goes out, until the media path carries them
            // and nothing is left queued.
            const auto carried = [&](uint64_t datagrams_before) {
                switch (c.by) {
                    case carrier::datagrams: return namespace_snmp_counter("Udp", "InDatagrams") > datagrams_before;
                    case carrier::tcp_connections: return multi_tcp_connections() > 0;
                    case carrier::control: return true;
                }
                return false;
            };
            int warm = 0;
            ASSERT_TRUE(eventually_true([&] {
                const uint64_t datagrams_before = namespace_snmp_counter("Udp", "InDatagrams");
                send_picture(s, warm_up_luma);
                if (near(capture_luma(r, 50), warm_up_luma) && carried(datagrams_before)) ++warm;
                return warm >= 3;
            }));
            while (capture_luma(r, 0) >= 0) {}

            for (int i = 0; i < last_frames; ++i) send_picture(s, luma_of(i));
            ZAVlib_send_destroy(sender.release());
            ASSERT_TRUE(eventually_true([&] { return ZAVlib_recv_get_no_connections(r) == 0; }));

            // Every last frame, in order; the receiver has lost its sender meanwhile. What came is listed
            // by frame number (-1 for a picture that is none of them), so that a loss shows which.
            std::vector<int> received;
            eventually_true([&] {
                const int luma = capture_luma(r, 50);
                if (luma < 0 || near(luma, warm_up_luma)) return false;
                int frame = -1;
                for (int i = 0; i < last_frames; ++i)
                    if (near(luma, luma_of(i))) frame = i;
                received.push_back(frame);
                return frame == last_frames - 1;
            });
            std::vector<int> expected;
            for (int i = 0; i < last_frames; ++i) expected.push_back(i);
            EXPECT_EQ(received, expected);
        }
    }));
    if (quic_elsewhere)
        GTEST_SKIP() << "QUIC left out (the other transports ran): its threads already run here, started by an "
                        "earlier test in another network namespace; run it alone, as ctest does";
}

}  // namespace
}  // namespace zav::testing

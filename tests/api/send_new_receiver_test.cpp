// A receiver the sender has counted gets what the application sends from then on. The application
// waits for the count (or is already waiting in the call as the receiver connects) and sends a text at
// once: the receiver captures it, trial after trial, although its connection may not have said its
// first words yet when the text is sent. The library's own sender and a metadata-only receiver that
// finds it by name, as applications do, in a private network namespace (its source-list port is then
// this test's own).
//
// Whether a text arrived is told by a marker sent after it, again until one arrives: texts keep their
// order on a connection, so once a marker is captured, a text not captured before it is lost. No wait
// depends on the machine's speed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/emulation.h"
#include "tests/support/netns.h"
#include "zav/zav.h"

namespace zav::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* json = R"({"zav":{"networks":{"ips":"127.0.0.1"}}})";
constexpr int trials = 20;
const std::string marker = "<marker/>";

// The application's texts the receiver captured, in order, up to and including the first marker.
std::vector<std::string> texts_until_marker(ZAVlib_send_handle_t s, ZAVlib_recv_handle_t r) {
    std::vector<std::string> texts;
    const ZAVlib_metadata_frame_t marker_frame{0, 0, marker.c_str()};
    eventually_true([&] {
        ZAVlib_send_send_metadata(s, &marker_frame);
        for (;;) {
            ZAVlib_metadata_frame_t frame{};
            const ZAVlib_frame_type_e type = ZAVlib_recv_capture_v3(r, nullptr, nullptr, &frame, 100);
            if (type == ZAVlib_frame_type_none) return false;
            if (type != ZAVlib_frame_type_metadata) continue;
            texts.emplace_back(frame.text != nullptr ? frame.text : "");
            ZAVlib_recv_free_metadata(r, &frame);
            if (texts.back() == marker) return true;
        }
    });
    return texts;
}

TEST(SendNewReceiver, ATextSentAsTheReceiverIsCountedArrives) {
    ZAV_REQUIRE_NETNS();
    network_namespace ns("new_receiver");
    ASSERT_TRUE(ns.ok());
    ASSERT_TRUE(ns.run_here([] {
        ZAVlib_send_create_t send_settings = ZAVLIB_SEND_CREATE_DEFAULTS;
        // Names are claimed machine-wide, across namespaces: one per process.
        const std::string name = "New Receiver " + std::to_string(getpid());
        send_settings.name = name.c_str();
        ZAVlib_send_handle_t s = ZAVlib_send_create_v2(&send_settings, json);
        ASSERT_NE(s, nullptr);
        const std::string full_name = ZAVlib_send_get_source_name(s)->name;

        // already_waiting: the application is in the counting call before the receiver connects.
        for (const bool already_waiting : {false, true}) {
            SCOPED_TRACE(already_waiting ? "already waiting in the call" : "waits for the count");
            int lost = 0;
            for (int trial = 0; trial < trials; ++trial) {
                const std::string text = "<recording started=\"" + std::to_string(trial) + "\"/>";
                const ZAVlib_metadata_frame_t frame{0, 0, text.c_str()};
                std::atomic<bool> sent{false};
                std::thread application;
                if (already_waiting) {
                    application = std::thread([&] {
                        if (ZAVlib_send_get_no_connections(s, static_cast<uint32_t>(scaled(60s).count())) >= 1) {
                            ZAVlib_send_send_metadata(s, &frame);
                            sent.store(true);
                        }
                    });
                }
                ZAVlib_recv_create_v3_t settings = ZAVLIB_RECV_CREATE_DEFAULTS;
                settings.source = {full_name.c_str(), nullptr};
                settings.bandwidth_request = ZAVlib_recv_bandwidth_metadata_only;
                ZAVlib_recv_handle_t r = ZAVlib_recv_create_v4(&settings, json);
                ASSERT_NE(r, nullptr);
                if (already_waiting) {
                    application.join();
                } else {
                    ASSERT_TRUE(eventually_true([&] { return ZAVlib_send_get_no_connections(s, 0) >= 1; }));
                    ZAVlib_send_send_metadata(s, &frame);
                    sent.store(true);
                }
                ASSERT_TRUE(sent.load()) << trial;
                const std::vector<std::string> texts = texts_until_marker(s, r);
                ASSERT_FALSE(texts.empty()) << trial << ": nothing reached the receiver";
                if (texts.front() != text) ++lost;
                ZAVlib_recv_destroy(r);
                ASSERT_TRUE(eventually_true([&] { return ZAVlib_send_get_no_connections(s, 0) == 0; })) << trial;
            }
            EXPECT_EQ(0, lost) << "of " << trials << " texts";
        }
        ZAVlib_send_destroy(s);
    }));
}

}  // namespace
}  // namespace zav::testing

// Key-frame service: held key frames resent to a waiting receiver, requests forwarded to the owner,
// and the owner's housekeeping period.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/buffer_pack.h"
#include "foundation/little_endian.h"
#include "foundation/packet_buffer.h"
#include "send/connection.h"
#include "send/server.h"
#include "tests/send/send_fakes.h"
#include "tests/send/test_receiver.h"
#include "tests/support/emulation.h"

namespace zav::testing {
namespace {

using namespace std::chrono_literals;
using zav::reference::buffer_pack;
using zav::reference::send::server;

std::unique_ptr<server> make_server(fake_owner& owner, bool hold, bool application_compressed) {
    auto srv = std::make_unique<server>(std::make_shared<Processing::ZAV::Config::logger>("send_test"), &owner, hold,
                                        "src", "HOST (src)", nullptr, application_compressed);
    EXPECT_TRUE(srv->is_listening());
    return srv;
}

void enable_video(test_receiver& rx, uint16_t port, const char* quality) {
    ASSERT_TRUE(rx.connect(port));
    ASSERT_TRUE(rx.send_text("<zav_version text=\"3\" video=\"6\" audio=\"4\"/>", 1));
    ASSERT_TRUE(rx.send_text(std::string("<zav_video quality=\"") + quality + "\"/>"));
    ASSERT_TRUE(rx.send_text("<zav_enabled_streams video=\"true\"/>"));
}

bool has_video(test_receiver& rx) {
    for (const auto& m : rx.messages()) {
        if (m.header.kind == packet_kind_video) return true;
    }
    return false;
}

TEST(SendKeyframes, HeldKeyFramesReachALateReceiver) {
    fake_owner owner;
    auto srv = make_server(owner, true, true);
    packet_buffer* full = make_media_message(packet_kind_video, 64, 1);
    packet_buffer* proxy = make_media_message(packet_kind_video, 32, 2);
    {
        // Distributed before anyone listens: only held.
        buffer_pack pack;
        pack.slots[buffer_pack::full_key] = full;
        pack.slots[buffer_pack::proxy_key] = proxy;
        srv->send(pack, nullptr);
    }
    test_receiver rx;
    enable_video(rx, srv->port(), "low");
    const auto deadline = std::chrono::steady_clock::now() + scaled(10s);
    while (!has_video(rx) && std::chrono::steady_clock::now() < deadline) {
        rx.wait_for_messages(rx.message_count() + 1, 50ms);
    }
    ASSERT_TRUE(has_video(rx));
    for (const auto& m : rx.messages()) {
        if (m.header.kind == packet_kind_video) {
            EXPECT_EQ(m.payload.size(), 32u);  // the proxy key frame
            break;
        }
    }
    bool waiting = true;
    srv->for_each_connection([&](zav::reference::send::connection& c) { waiting = c.awaits_keyframe(); });
    EXPECT_FALSE(waiting);
    rx.close();
    srv->stop();
}

TEST(SendKeyframes, ForwardedToTheOwner) {
    struct row {
        bool application_compressed;
        const char* quality;
        int expected;  // on_keyframe_request value; -1: the metadata text instead
    };
    for (const row r : {row{false, "high", 1}, row{false, "low", 0}, row{true, "high", -1}}) {
        SCOPED_TRACE(r.quality);
        fake_owner owner;
        auto srv = make_server(owner, true, r.application_compressed);
        srv->stop_holding_frames();
        test_receiver rx;
        enable_video(rx, srv->port(), r.quality);
        if (r.expected >= 0) {
            ASSERT_TRUE(owner.wait([&] { return !owner.keyframe_requests.empty(); }, scaled(10s)));
            std::lock_guard<std::mutex> lock(owner.mutex);
            EXPECT_EQ(owner.keyframe_requests[0], r.expected);
        } else {
            ASSERT_TRUE(owner.wait(
                [&] {
                    for (const auto& m : owner.metadata) {
                        if (m.text == "<zav_video request_keyframe=\"true\"/>" && m.timecode == 0) return true;
                    }
                    return false;
                },
                scaled(10s)));
            std::lock_guard<std::mutex> lock(owner.mutex);
            EXPECT_TRUE(owner.keyframe_requests.empty());
        }
        rx.close();
        srv->stop();
    }
}

TEST(SendKeyframes, OldReceiversGetTheStandbyPictureAtOnce) {
    fake_owner owner;
    auto srv = make_server(owner, false, true);
    srv->send_standby_picture();  // as for a first H.264 frame; nobody is connected yet
    // Version 4 cannot take pre-compressed video: its request is answered with the stand-by pair.
    test_receiver old_receiver;
    ASSERT_TRUE(old_receiver.connect(srv->port()));
    ASSERT_TRUE(old_receiver.send_text("<zav_version text=\"3\" video=\"4\" audio=\"4\"/>", 1));
    ASSERT_TRUE(old_receiver.send_text("<zav_enabled_streams video=\"true\"/>"));
    const auto deadline = std::chrono::steady_clock::now() + scaled(10s);
    while (!has_video(old_receiver) && std::chrono::steady_clock::now() < deadline) {
        old_receiver.wait_for_messages(old_receiver.message_count() + 1, 50ms);
    }
    ASSERT_TRUE(has_video(old_receiver));
    for (const auto& m : old_receiver.messages()) {
        if (m.header.kind != packet_kind_video) continue;
        ASSERT_GE(m.first_part.size(), 12u);
        EXPECT_EQ(std::string(m.first_part.begin(), m.first_part.begin() + 4), "TVK2");
        EXPECT_EQ(zav_le::load32(m.first_part.data() + 4), 1920u);
        EXPECT_EQ(packet_header_version(m.header), 4);
        break;
    }
    {
        std::lock_guard<std::mutex> lock(owner.mutex);
        EXPECT_TRUE(owner.metadata.empty());
    }
    // A newer receiver waits for the application's own key frame: the request goes to the owner.
    test_receiver new_receiver;
    enable_video(new_receiver, srv->port(), "high");
    ASSERT_TRUE(owner.wait([&] { return !owner.metadata.empty(); }, scaled(10s)));
    EXPECT_FALSE(has_video(new_receiver));
    old_receiver.close();
    new_receiver.close();
    srv->stop();
}

TEST(SendKeyframes, MaintenanceOncePerPeriod) {
    fake_owner owner;
    owner.period_ms = 20;
    auto srv = make_server(owner, true, true);
    ASSERT_TRUE(owner.wait([&] { return owner.maintenance_calls >= 3; }, scaled(10s)));
    srv->stop();
}

}  // namespace
}  // namespace zav::testing

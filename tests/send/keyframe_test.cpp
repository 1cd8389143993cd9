// Key-frame service: held key frames resent to a waiting receiver, requests forwarded to the owner,
// and the owner's housekeeping period.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// A tally round trip: every text the receiver sent before has been applied once the second echo
// arrives. Call for one receiver at a time; all of them leave the tally clear.
void settle(test_receiver& rx) {
    ASSERT_TRUE(rx.send_text("<zav_tally on_preview=\"true\"/>"));
    ASSERT_GE(rx.wait_for_text("<zav_tally_echo on_program=\"false\" on_preview=\"true\"", scaled(10s)), 0);
    const size_t from = rx.message_count();
    ASSERT_TRUE(rx.send_text("<zav_tally on_preview=\"false\"/>"));
    ASSERT_GE(rx.wait_for_text("<zav_tally_echo on_program=\"false\" on_preview=\"false\"", scaled(10s), from), 0);
}

// Holds the resend thread in its forwarding call (outside the keyframe lock) until opened, so
// requests gather meanwhile.
class gated_owner : public fake_owner {
public:
    void on_keyframe_request(int32_t stream) override {
        fake_owner::on_keyframe_request(stream);
        std::unique_lock<std::mutex> lock(gate_mutex_);
        ++entered_;
        gate_changed_.notify_all();
        gate_changed_.wait(lock, [&] { return open_; });
    }
    bool wait_entered(int n) {
        std::unique_lock<std::mutex> lock(gate_mutex_);
        return gate_changed_.wait_for(lock, scaled(10s), [&] { return entered_ >= n; });
    }
    void open_gate() {
        {
            std::lock_guard<std::mutex> lock(gate_mutex_);
            open_ = true;
        }
        gate_changed_.notify_all();
    }

private:
    std::mutex gate_mutex_;
    std::condition_variable gate_changed_;
    int entered_ = 0;
    bool open_ = false;
};

// Opens the gate before the server (declared earlier) is stopped, however the test ends.
struct gate_opener {
    gated_owner& owner;
    ~gate_opener() { owner.open_gate(); }
};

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

TEST(SendKeyframes, HeldPassesServeAWaiterOnceItCanTakeVideo) {
    fake_owner owner;
    owner.period_ms = 1;  // housekeeping at every pass, so the passes can be counted
    fake_transports fakes;
    auto srv =
        std::make_unique<server>(std::make_shared<Processing::ZAV::Config::logger>("send_test"), &owner, true, "src",
                                 "HOST (src)", nullptr, true, zav::reference::send::server_options{256, &fakes, 1000});
    ASSERT_TRUE(srv->is_listening());
    auto passes = [&] {
        std::lock_guard<std::mutex> lock(owner.mutex);
        return owner.maintenance_calls;
    };
    auto wait_passes = [&](int n) {
        const int target = passes() + n;
        return owner.wait([&] { return owner.maintenance_calls >= target; }, scaled(20s));
    };
    test_receiver rx;
    enable_video(rx, srv->port(), "high");
    settle(rx);  // requested while nothing is held: the request stays listed
    ASSERT_TRUE(rx.send_text("<zav_enabled_streams video=\"false\"/>"));
    settle(rx);
    // Video again, over multi-TCP, whose sender takes its time: the receiver cannot take video yet.
    fakes.note([&] { fakes.block_kind = static_cast<int>(zav::reference::send::media_transport::tcp); });
    ASSERT_TRUE(rx.send_text("<zav_enabled_streams video=\"true\" video_tcp_port_v1=\"7001\"/>"));
    ASSERT_TRUE(fakes.wait([&] { return fakes.blocking; }, scaled(10s)));
    {
        buffer_pack pack;
        pack.slots[buffer_pack::full_key] = make_media_message(packet_kind_video, 64, 1);
        pack.slots[buffer_pack::proxy_key] = make_media_message(packet_kind_video, 32, 2);
        srv->send(pack, nullptr);
    }
    ASSERT_TRUE(wait_passes(2));  // passes that found it waiting and unable
    {
        std::lock_guard<std::mutex> lock(fakes.mutex);
        EXPECT_TRUE(fakes.sends.empty());
    }
    // Ready, and asking once more: served once, and not again by later passes.
    fakes.release_block();
    settle(rx);
    ASSERT_TRUE(fakes.wait([&] { return !fakes.sends.empty(); }, scaled(10s)));
    ASSERT_TRUE(wait_passes(3));
    {
        std::lock_guard<std::mutex> lock(fakes.mutex);
        ASSERT_EQ(fakes.sends.size(), 1u);
        EXPECT_EQ(fakes.sends[0].stream, zav::reference::buffer_item::full_video);
    }
    EXPECT_FALSE(has_video(rx));
    rx.close();
    srv->stop();
}

// Holds the resend thread in its housekeeping (at the start of a pass, keyframe mutex held) while the
// gate is closed.
class maintenance_gate_owner : public fake_owner {
public:
    void on_maintenance() override {
        fake_owner::on_maintenance();
        std::unique_lock<std::mutex> lock(gate_mutex_);
        ++entered_;
        gate_changed_.notify_all();
        gate_changed_.wait(lock, [&] { return open_; });
    }
    void set_gate(bool open) {
        {
            std::lock_guard<std::mutex> lock(gate_mutex_);
            open_ = open;
        }
        gate_changed_.notify_all();
    }
    bool wait_entered(int n) {
        std::unique_lock<std::mutex> lock(gate_mutex_);
        return gate_changed_.wait_for(lock, scaled(10s), [&] { return entered_ >= n; });
    }
    int entered() {
        std::lock_guard<std::mutex> lock(gate_mutex_);
        return entered_;
    }

private:
    std::mutex gate_mutex_;
    std::condition_variable gate_changed_;
    int entered_ = 0;
    bool open_ = true;
};

TEST(SendKeyframes, AHeldKeyFrameNeverFollowsANewerFrame) {
    maintenance_gate_owner owner;
    owner.period_ms = 1;  // housekeeping at every pass: the gate holds a pass at its start
    fake_transports fakes;
    // The frames by their full-quality payload size: the held one, then newer ones.
    std::unique_ptr<server> srv;
    auto send_frame = [&](uint32_t bytes) {
        buffer_pack pack;
        pack.slots[buffer_pack::full_key] = make_media_message(packet_kind_video, bytes, 1);
        pack.slots[buffer_pack::proxy_key] = make_media_message(packet_kind_video, bytes / 2, 2);
        srv->send(pack, nullptr);
    };
    auto video_sent = [&] {
        std::vector<uint32_t> sizes;
        std::lock_guard<std::mutex> lock(fakes.mutex);
        for (const auto& s : fakes.sends)
            if (s.packet_kind == packet_kind_video && s.header.size() >= 12)
                sizes.push_back(zav_le::load32(s.header.data() + 8));
        return sizes;
    };
    std::thread newer;
    bool armed = false;  // the resend thread's, once set
    zav::reference::send::server_options options{256, &fakes, 1000};
    options.held_keyframe_hook = [&] {
        if (!armed || newer.joinable()) return;
        // The resend thread has chosen to serve the receiver the held frame: a newer frame is distributed
        // meanwhile and reaches the receiver first.
        newer = std::thread([&] { send_frame(65); });
        EXPECT_TRUE(fakes.wait([&] { return !fakes.sends.empty(); }, scaled(10s)));
    };
    srv = std::make_unique<server>(std::make_shared<Processing::ZAV::Config::logger>("send_test"), &owner, true, "src",
                                   "HOST (src)", nullptr, true, options);
    ASSERT_TRUE(srv->is_listening());
    struct ending {
        maintenance_gate_owner& owner;
        std::thread& newer;
        ~ending() {
            owner.set_gate(true);
            if (newer.joinable()) newer.join();
        }
    } end{owner, newer};

    // Video over UDP, whose sender takes its time: a frame is held meanwhile, not given to the receiver.
    fakes.note([&] { fakes.block_kind = static_cast<int>(zav::reference::send::media_transport::udp_unicast); });
    test_receiver rx;
    ASSERT_TRUE(rx.connect(srv->port()));
    ASSERT_TRUE(rx.send_text("<zav_version text=\"3\" video=\"6\" audio=\"4\"/>", 1));
    ASSERT_TRUE(rx.send_text("<zav_video quality=\"high\"/>"));
    ASSERT_TRUE(
        rx.send_text("<zav_enabled_streams video=\"true\" video_unicast_port_v2=\"7001\" video_unicast_id_v2=\"5\"/>"));
    ASSERT_TRUE(fakes.wait([&] { return fakes.blocking; }, scaled(10s)));
    send_frame(64);
    // The receiver can take video while the resend thread waits at the start of a pass.
    owner.set_gate(false);
    ASSERT_TRUE(owner.wait_entered(owner.entered() + 1));
    fakes.release_block();
    ASSERT_TRUE(eventually_true(
        [&] {
            bool ready = false;
            srv->for_each_connection([&](zav::reference::send::connection& c) { ready = c.medium_ready(true); });
            return ready;
        },
        scaled(10s)));
    armed = true;
    owner.set_gate(true);

    // Once the newer frame went out, one more: the receiver's video is in the order it was sent.
    ASSERT_TRUE(fakes.wait([&] { return !fakes.sends.empty(); }, scaled(10s)));
    ASSERT_TRUE(owner.wait_entered(owner.entered() + 1));  // that pass is over
    send_frame(66);
    ASSERT_TRUE(fakes.wait(
        [&] {
            for (const auto& s : fakes.sends)
                if (s.header.size() >= 12 && zav_le::load32(s.header.data() + 8) == 66) return true;
            return false;
        },
        scaled(10s)));
    const std::vector<uint32_t> sizes = video_sent();
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(65u, sizes.front());
    for (size_t i = 1; i < sizes.size(); ++i) EXPECT_LT(sizes[i - 1], sizes[i]) << "frame " << i << " of the video";
    // The newer frame's send may still be holding its key frames: no send overlaps the server's stop.
    if (newer.joinable()) newer.join();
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

TEST(SendKeyframes, ForwardingMergesTheRequestsOfOnePass) {
    gated_owner owner;
    auto srv = make_server(owner, false, false);
    gate_opener opener{owner};
    test_receiver first;
    enable_video(first, srv->port(), "low");
    ASSERT_TRUE(owner.wait_entered(1));
    // Three proxy requests and one full-quality request arrive while the owner is busy.
    test_receiver receivers[4];
    const char* qualities[] = {"low", "high", "low", "low"};
    for (int i = 0; i < 4; ++i) {
        enable_video(receivers[i], srv->port(), qualities[i]);
        settle(receivers[i]);
    }
    owner.open_gate();
    ASSERT_TRUE(owner.wait([&] { return owner.keyframe_requests.size() >= 2; }, scaled(10s)));
    first.close();
    for (auto& rx : receivers) rx.close();
    srv->stop();
    std::lock_guard<std::mutex> lock(owner.mutex);
    EXPECT_EQ(owner.keyframe_requests, (std::vector<int32_t>{0, 2}));
}

TEST(SendKeyframes, StopEndsTheThreadWithoutServingWaiters) {
    gated_owner owner;
    auto srv = make_server(owner, false, false);
    gate_opener opener{owner};
    test_receiver first;
    enable_video(first, srv->port(), "low");
    ASSERT_TRUE(owner.wait_entered(1));
    test_receiver waiting;
    enable_video(waiting, srv->port(), "high");
    settle(waiting);  // its request is in the list
    std::thread stopper([&] { srv->stop(); });
    const auto deadline = std::chrono::steady_clock::now() + scaled(10s);
    while (srv->is_listening() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    owner.open_gate();
    stopper.join();
    std::lock_guard<std::mutex> lock(owner.mutex);
    EXPECT_EQ(owner.keyframe_requests, std::vector<int32_t>{0});
}

TEST(SendKeyframes, MaintenanceOncePerPeriod) {
    fake_owner owner;
    owner.period_ms = 20;
    const auto started = std::chrono::steady_clock::now();
    auto srv = make_server(owner, true, true);
    ASSERT_TRUE(owner.wait([&] { return owner.maintenance_calls >= 3; }, scaled(10s)));
    srv->stop();
    // A slow machine only makes fewer calls: never more than one per period.
    const auto elapsed = std::chrono::steady_clock::now() - started;
    std::lock_guard<std::mutex> lock(owner.mutex);
    EXPECT_LE(owner.maintenance_calls, elapsed / std::chrono::milliseconds(owner.period_ms) + 1);
}

}  // namespace
}  // namespace zav::testing

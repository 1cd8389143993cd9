// A receiver's last text before its end, against the library's own sender, when the sender reads the
// receiver's control connection late. The sender makes a receiver's media senders on the thread that
// reads that connection, and a multi-TCP sender waits there for its first connection: a lost connect
// packet holds it a second or more (2 % loss did, now and then). Here, in a network namespace of its
// own, every packet to the port of the receiver's audio input is dropped, so the sender is still making
// the audio's sender (for its whole connect time-out) while video flows on multi-TCP, the application
// sends a text and the handle is destroyed: the receiver closes its media connections, then its control
// connection behind the text. The video's sends fail and their grace (1 s) runs out before the sender
// reads on (the audio's connect gives up after 2.5 s); the text must reach the sender's application all
// the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/config.h"
#include "foundation/library_context.h"
#include "foundation/logger.h"
#include "recv/receiver_wrapper.h"
#include "recv/stream_input.h"
#include "send/connection.h"
#include "send/sender.h"
#include "tests/recv/quiet_publication.h"
#include "tests/recv/receiver_support.h"
#include "tests/support/emulation.h"
#include "tests/support/netns.h"

namespace zav::testing {
namespace {

using namespace std::chrono_literals;

// The receiver's multi-TCP inputs take their ports from here: video this one, audio the next.
constexpr uint32_t last_text_video_port = 21000;
constexpr uint32_t last_text_audio_port = last_text_video_port + 1;

// The sender's application: the texts its receivers send.
class text_keeper : public zav::reference::send::callbacks {
public:
    void on_metadata(const uint8_t*, const char* text) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            texts_.push_back(text != nullptr ? text : "");
        }
        changed_.notify_all();
    }
    bool wait_for(const std::string& text, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit,
                                 [&] { return std::find(texts_.begin(), texts_.end(), text) != texts_.end(); });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> texts_;
};

TEST(ReceiverLastText, ReachesASenderStillMakingTheReceiversOtherStream) {
    ZAV_REQUIRE_NETNS();
    network_namespace host("ltx");
    ASSERT_TRUE(host.ok());
    ASSERT_TRUE(host.exec("nft add table inet zavlast") &&
                host.exec("nft add chain inet zavlast in '{ type filter hook input priority 0; }'") &&
                host.exec("nft add rule inet zavlast in tcp dport " + std::to_string(last_text_audio_port) + " drop"));
    // Its own end would wait for the receiver's ending (tested with the endings).
    const zavlib_init library;

    Processing::ZAV::Config::config configuration(
        R"({"zav.machinename": "LAST", "zav.tcp.send.enable": true, "zav.unicast.send.enable": false, )"
        R"("zav.rudp.send.enable": false, "zav.multicast.send.enable": false})",
        true);
    quiet_publication publication;
    text_keeper application;
    zav::reference::send::sender_environment environment;
    environment.publication = &publication;
    std::unique_ptr<zav::reference::send::sender> source;
    // Its threads, and so its sockets, live on the namespace's loopback.
    ASSERT_TRUE(host.run_here([&] {
        source = zav::reference::send::sender::create(
            configuration, std::make_shared<Processing::ZAV::Config::logger>("last_text"), "last", &application, 0,
            nullptr, true, false, nullptr, false, environment);
    }));
    ASSERT_NE(source, nullptr);

    std::atomic<bool> sending{true};
    std::thread video([&] {
        constexpr int width = 160;
        constexpr int height = 90;
        std::vector<uint8_t> picture(2 * width * height, 128);
        for (int n = 0; sending.load(); ++n) {
            std::fill(picture.begin() + (n % height) * 2 * width, picture.begin() + (n % height + 1) * 2 * width,
                      static_cast<uint8_t>(n));
            zav::reference::send::video_frame f;
            f.parts = {{picture.data(), 2 * width}};
            f.width = width;
            f.height = height;
            f.frame_rate_n = 50;
            f.frame_rate_d = 1;
            f.timecode = 1 + n;
            source->send_video(f, zav::reference::colorspace_uyvy, nullptr);
            std::this_thread::sleep_for(20ms);
        }
    });

    zav::reference::recv::tcp_port_counter().store(last_text_video_port);
    const std::string url = loopback_url(static_cast<uint16_t>(source->port()));
    const ZAVlib_source_t named{"LAST (last)", url.c_str()};
    zav::reference::recv::capture_settings settings;
    settings.video_format = 0;  // UYVY
    settings.video_format_alpha = 0;
    std::unique_ptr<zav::reference::recv::receiver_wrapper> w;
    ASSERT_TRUE(host.run_here([&] {
        w = std::make_unique<zav::reference::recv::receiver_wrapper>(
            &named, nullptr,
            R"({"zav.tcp.recv.enable": true, "zav.tcp.recv.loopback": true, "zav.unicast.recv.enable": false, )"
            R"("zav.rudp.recv.enable": false, "zav.multicast.recv.enable": false})",
            settings);
    }));
    bool framed = false;
    const auto deadline = std::chrono::steady_clock::now() + scaled(20s);
    while (!framed && std::chrono::steady_clock::now() < deadline) {
        ZAVlib_video_frame_v2_t v{};
        ZAVlib_metadata_frame_t m{};
        const int type = w->capture_v3(&v, nullptr, &m, 50);
        if (type == ZAVlib_frame_type_video) {
            framed = true;
            w->free_video_v2(&v, false);
        }
        if (type == ZAVlib_frame_type_metadata) w->free_metadata(&m);
    }
    ASSERT_TRUE(framed);
    // The video came by multi-TCP (the only media transport either side has on).
    bool by_tcp = false;
    source->send_server()->for_each_connection([&](zav::reference::send::connection& c) {
        by_tcp = by_tcp || c.has_media_sender(zav::reference::send::slot_video_tcp);
    });
    EXPECT_TRUE(by_tcp);

    const std::string last = "<last_before_the_end/>";
    ASSERT_TRUE(w->send_metadata(last.c_str(), 0, false));
    w.reset();
    EXPECT_TRUE(application.wait_for(last, scaled(15s))) << "the text sent just before the end was lost";
    sending = false;
    video.join();
    source.reset();
}

}  // namespace
}  // namespace zav::testing

// The plug-in receiver end to end: the real plug-in host loads the test plug-in from a list file in a
// private directory, and the receiver handle opens the sources it lists.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "recv/fourcc.h"
#include "recv/receiver.h"
#include "recv/receiver_plugin.h"
#include "recv/receiver_wrapper.h"
#include "tests/plugins/plugin_host_support.h"
#include "tests/recv/fake_sender.h"
#include "tests/recv/receiver_support.h"

namespace zav::testing {
namespace {

using namespace std::chrono_literals;
using rcv::receiver_wrapper;

// The test plug-in loaded as "TEST" while the object lives.
struct loaded_plugin {
    // Writes the list file mapping "TEST" to a sandbox copy of the test plug-in library before the
    // host is started, so the host finds the plug-in when it loads. The control handle for "TEST"
    // is then looked up from that host.
    loaded_plugin() {
        sandbox.write_list({{"TEST", sandbox.copy("", "libtest_recv_plugin.so")}});
        host = live_host();
        control = control_of(*host, "TEST");
    }
    // Drops this object's reference to the host in the destructor body, which runs before any
    // member is destroyed, so the host goes while the sandbox directory still exists.
    ~loaded_plugin() { host.reset(); }
    void list(const char* name, const char* url) {
        // The one-entry list lives on the stack, so it only has to stay valid for the set_sources
        // call.
        const ZAV_plugin_source_t s{name, url};
        control->set_sources(&s, 1);
    }
    void connect(bool connected) {
        // A connection event; the connect count the handle reports follows it, as the tests check
        // with get_no_connections.
        test_delivery d;
        d.kind = test_delivery::connection;
        d.connected = connected;
        ASSERT_TRUE(control->deliver(d, true));
    }

    plugin_sandbox sandbox;
    std::shared_ptr<Processing::ZAV::plugins::plugin_detection> host;
    test_plugin_control* control = nullptr;
};

// Opens a handle on one source with test doubles for the finder and the codecs. A null url leaves
// the handle to find the source by name later.
std::unique_ptr<receiver_wrapper> open_handle(const char* name, const char* url, rcv::capture_settings capture = {}) {
    const rcv::codec_services codecs = double_services();
    const ZAVlib_source_t source{name, url};
    return std::make_unique<receiver_wrapper>(&source, nullptr, nullptr, capture, std::make_unique<finder_double>(),
                                              &codecs);
}

// The source is listed before the handle opens, so a plug-in receiver exists at once and no wrap
// thread is needed.
TEST(ReceiverPluginHost, OpensAtOnceAndSendsControlTexts) {
    loaded_plugin p;
    ASSERT_NE(p.control, nullptr);
    p.list("PLUG (a)", "plug://a");
    rcv::capture_settings capture;
    capture.lowest_bandwidth = true;
    capture.video_format = 0;
    auto w = open_handle("PLUG (a)", "plug://a", capture);
    ASSERT_NE(w->plugin_receiver(), nullptr);
    EXPECT_FALSE(w->has_wrap_thread());
    // receive_sources records each name the plug-in was asked to open.
    EXPECT_EQ(p.control->receive_sources(), std::vector<std::string>{"PLUG (a)"});

    // Metadata and tally set before connecting are held and sent when the connection is reported,
    // while plain metadata sent earlier is refused.
    w->add_connection_metadata("<kept/>");
    w->set_tally(false, true);
    EXPECT_FALSE(w->send_metadata("<lost/>", 0, false));  // not connected yet
    EXPECT_EQ(w->get_no_connections(), 0);
    p.connect(true);
    EXPECT_EQ(w->get_no_connections(), 1);
    EXPECT_TRUE(w->send_metadata("<app/>", 0, false));
    w->set_tally(false, true);  // a duplicate: not sent
    // The three values map to video, audio and text in that order, as the last expected text shows
    // with audio="false".
    w->enabled_streams_changed({1, 0, 1});
    // The opening texts go out at connect in this order: version, quality (low because of
    // lowest_bandwidth), enabled streams, tally, then kept metadata. They are followed by later
    // traffic.
    EXPECT_EQ(p.control->received_texts(), (std::vector<std::string>{
                                               "<zav_version text=\"3\" video=\"6\" audio=\"4\"/>",
                                               "<zav_video quality=\"low\"/>",
                                               "<zav_enabled_streams video=\"true\" audio=\"true\" text=\"true\"/>",
                                               "<zav_tally on_program=\"false\" on_preview=\"true\"/>",
                                               "<kept/>",
                                               "<app/>",
                                               "<zav_enabled_streams video=\"true\" audio=\"false\" text=\"true\"/>",
                                           }));

    // A UYVY test pattern, captured through the handle.
    test_delivery v;
    v.fourcc = rcv::fourcc_UYVY;
    v.text = "<frame_meta/>";
    ASSERT_TRUE(p.control->deliver(v, true));
    // The plug-in asked the receiver for a UYVY buffer, so the frame is passed on in the plug-in's
    // own format.
    EXPECT_EQ(static_cast<uint32_t>(p.control->last_allocation().fourcc), rcv::fourcc_UYVY);
    ZAVlib_video_frame_v2_t frame{};
    ASSERT_EQ(w->capture_v3(&frame, nullptr, nullptr, 1000), 1);
    EXPECT_EQ(frame.width, 16);
    EXPECT_EQ(frame.data[frame.stride_bytes * 2 + 3], 5);  // x + y
    EXPECT_STREQ(frame.metadata, "<frame_meta/>");
    w->free_video_v2(&frame, false);

    // Destroying the handle must also destroy the plug-in's receive instance.
    w.reset();
    EXPECT_EQ(p.control->live_receive_instances(), 0u);
}

TEST(ReceiverPluginHost, WrapThreadFindsNameListedLater) {
    loaded_plugin p;
    ASSERT_NE(p.control, nullptr);
    auto w = open_handle("PLUG (b)", nullptr);
    EXPECT_FALSE(w->has_receiver());
    // The listed name differs in case from the name the handle asked for. The handle still finds
    // it after the change notice, so the name match ignores case.
    p.list("plug (B)", "plug://b");
    p.control->fire_changed(true);
    ASSERT_TRUE(eventually([&] { return w->has_receiver(); }));
    // The url comes from the plug-in's list, since the handle was opened without one.
    EXPECT_EQ(w->settings().source_url, "plug://b");
}

TEST(ReceiverPluginHost, RefusalClosesAndSearchGoesOn) {
    loaded_plugin p;
    ASSERT_NE(p.control, nullptr);
    p.control->refuse_creations(true);
    p.list("PLUG (c)", "plug://c");
    auto w = open_handle("PLUG (c)", "plug://c");
    EXPECT_FALSE(w->has_receiver());
    // At least two create calls show that a refused creation is retried rather than abandoned.
    ASSERT_TRUE(eventually([&] { return p.control->calls(plugin_call::recv_create) >= 2; }));
    EXPECT_FALSE(w->has_receiver());
    p.control->refuse_creations(false);
    p.control->fire_changed(true);
    ASSERT_TRUE(eventually([&] { return w->has_receiver(); }));

    // Colour request level 1 never opens a plug-in receiver.
    rcv::capture_settings level_1;
    // With compressed_video_level 1, the sleep gives any search time to run, and the unchanged
    // create count shows none reached the plug-in.
    level_1.compressed_video_level = 1;
    const uint64_t before = p.control->calls(plugin_call::recv_create);
    auto never = open_handle("PLUG (c)", "plug://c", level_1);
    p.control->fire_changed(true);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(never->has_receiver());
    EXPECT_EQ(p.control->calls(plugin_call::recv_create), before);
}

// A network sender routes the handle to a plug-in source. The plug-in receiver then gets its own
// opening texts, followed by the tally and connection metadata set on the outer handle.
TEST(ReceiverPluginHost, RoutedToPluginSourceResendsThroughTheParent) {
    loaded_plugin p;
    ASSERT_NE(p.control, nullptr);
    p.list("PLUG (r)", "plug://r");
    fake_sender a;
    const std::string url = loopback_url(a.port());
    auto w = open_handle("A (s)", url.c_str());
    ASSERT_TRUE(a.wait_accepted(1));
    // Connected (its own resend done), so nothing of A's opening reaches the plug-in later.
    ASSERT_TRUE(eventually([&] { return w->get_no_connections() == 1; }));
    w->add_connection_metadata("<outer/>");
    w->set_tally(true, true);
    packet_buffer* m = make_metadata_message("<zav_routing name=\"PLUG (r)\" ip=\"plug://r\"/>", 0);
    ASSERT_TRUE(a.send(*m));
    m->release();
    ASSERT_TRUE(eventually([&] { return p.control->live_receive_instances() == 1; }));
    // The routing ends before the connection is reported, so the texts go out with the report.
    ASSERT_NE(w->native_receiver(), nullptr);
    w->native_receiver()->wait_while_busy();  // busy from before the instance was created
    p.connect(true);
    // The plug-in receiver's own opening texts, then the outermost receiver's tally and metadata.
    const auto texts = p.control->received_texts();
    ASSERT_GE(texts.size(), 5u);
    EXPECT_EQ(texts[0], "<zav_version text=\"3\" video=\"6\" audio=\"4\"/>");
    // The outer handle's tally (program true), not the default, reaches the plug-in.
    EXPECT_EQ(texts[3], "<zav_tally on_program=\"true\" on_preview=\"true\"/>");
    EXPECT_EQ(texts[4], "<outer/>");
    w.reset();
    EXPECT_EQ(p.control->live_receive_instances(), 0u);
}

TEST(ReceiverPluginHost, DestroyWhileDeliveringAtFullSpeed) {
    loaded_plugin p;
    ASSERT_NE(p.control, nullptr);
    p.list("PLUG (d)", "plug://d");
    // Three rounds check that repeated open, deliver and destroy cycles leave no instance or frame
    // behind.
    for (int round = 0; round < 3; ++round) {
        auto w = open_handle("PLUG (d)", "plug://d");
        ASSERT_NE(w->plugin_receiver(), nullptr);
        ASSERT_TRUE(p.control->deliver_continuously(true));
        int captured = 0;
        while (captured < 5) {
            ZAVlib_video_frame_v2_t v{};
            ZAVlib_audio_frame_v3_t a{};
            ZAVlib_metadata_frame_t m{};
            // Types 1, 2 and 3 are video, audio and metadata, and each is freed through its own
            // call. Other results, such as a timeout, capture nothing.
            const int type = w->capture_v3(&v, &a, &m, 1000);
            if (type == 1) w->free_video_v2(&v, false);
            if (type == 2) w->free_audio_v3(&a, false);
            if (type == 3) w->free_metadata(&m);
            // Only the three frame types count toward the five captures.
            captured += type >= 1 && type <= 3;
        }
        w.reset();  // queued frames are freed; ASan reports any that are not
        EXPECT_EQ(p.control->live_receive_instances(), 0u);
    }
}

}  // namespace
}  // namespace zav::testing

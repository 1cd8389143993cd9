// The receive calls on a source a receive plug-in serves: the real plug-in host loads the test plug-in
// from a list file in a private directory, and the exported calls open, capture, query and destroy;
// the texts of captured frames go back whatever the handle does meanwhile, or with destroy.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "recv/fourcc.h"
#include "tests/plugins/plugin_host_support.h"
#include "tests/recv/recv_test_support.h"
#include "tests/support/heap_block.h"
#include "zav/zav.h"

namespace zav::testing {
namespace {

using handle_ptr = std::unique_ptr<ZAVlib_recv_handle_type, void (*)(ZAVlib_recv_handle_t)>;

struct plugin_source {
    plugin_source() {
        sandbox.write_list({{"TEST", sandbox.copy("", "libtest_api_plugin.so")}});
        host = live_host();
        control = control_of(*host, "TEST");
        const ZAV_plugin_source_t s{"PLUG (api)", "plug://api"};
        if (control != nullptr) control->set_sources(&s, 1);
    }
    handle_ptr open(ZAVlib_recv_color_format_e color) {
        ZAVlib_recv_create_v3_t settings = ZAVLIB_RECV_CREATE_DEFAULTS;
        settings.source = {"PLUG (api)", "plug://api"};
        settings.color_request = color;
        return handle_ptr(ZAVlib_recv_create_v4(&settings, "{}"), ZAVlib_recv_destroy);
    }
    void deliver(const test_delivery& d) { ASSERT_TRUE(control->deliver(d, true)); }

    plugin_sandbox sandbox;
    std::shared_ptr<Processing::ZAV::plugins::plugin_detection> host;
    test_plugin_control* control = nullptr;
};

TEST(RecvCallsPlugin, ColourRequestsAndCapture) {
    plugin_source p;
    ASSERT_NE(p.control, nullptr);
    const struct {
        ZAVlib_recv_color_format_e request;
        uint32_t asked;
    } rows[] = {
        {ZAVlib_recv_color_format_UYVY_BGRA, reference::recv::fourcc_UYVY},
        {ZAVlib_recv_color_format_BGRX_BGRA, reference::recv::fourcc_BGRX},
        {ZAVlib_recv_color_format_RGBX_RGBA, reference::recv::fourcc_RGBX},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.request);
        handle_ptr h = p.open(row.request);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(p.control->live_receive_instances(), 1u);  // opened at once, no search
        test_delivery connect;
        connect.kind = test_delivery::connection;
        p.deliver(connect);
        EXPECT_EQ(ZAVlib_recv_get_no_connections(h.get()), 1);
        test_delivery video;
        video.fourcc = reference::recv::fourcc_UYVY;
        p.deliver(video);
        EXPECT_EQ(static_cast<uint32_t>(p.control->last_allocation().fourcc), row.asked);
        ZAVlib_video_frame_v2_t frame{};
        ASSERT_EQ(ZAVlib_recv_capture_v3(h.get(), &frame, nullptr, nullptr, 1000), ZAVlib_frame_type_video);
        EXPECT_EQ(frame.fourcc_code, row.asked);
        ZAVlib_recv_free_video_v2(h.get(), &frame);
    }

    // Capabilities through the exported queries; the status change comes first, then the text.
    handle_ptr h = p.open(ZAVlib_recv_color_format_UYVY_BGRA);
    test_delivery caps;
    caps.kind = test_delivery::metadata;
    caps.text = "<zav_capabilities web_control=\"http://plug/\" orv_kvm=\"true\"/>";
    p.deliver(caps);
    ZAVlib_metadata_frame_t m{};
    EXPECT_EQ(ZAVlib_recv_capture_v3(h.get(), nullptr, nullptr, &m, 1000),
              static_cast<ZAVlib_frame_type_e>(100));  // status change
    ASSERT_EQ(ZAVlib_recv_capture_v3(h.get(), nullptr, nullptr, &m, 1000), ZAVlib_frame_type_metadata);
    EXPECT_EQ(m.text, caps.text);
    ZAVlib_recv_free_metadata(h.get(), &m);
    EXPECT_TRUE(ZAVlib_recv_kvm_is_supported(h.get()));
    const char* web = ZAVlib_recv_get_web_control(h.get());
    ASSERT_NE(web, nullptr);
    EXPECT_STREQ(web, "http://plug/");
    ZAVlib_recv_free_string(h.get(), web);
}

// Every text the handle hands out (of a video, audio or metadata frame, or a query) goes back with its
// free call after the handle dropped its receiver, and destroy releases those still held; a
// first-version capture gives up the newer record's text at once. LeakSanitizer checks at exit, the
// address sanitizer's allocator here.
TEST(RecvCallsPlugin, FrameTextsGoBackWithoutAReceiverOrWithDestroy) {
    plugin_source p;
    ASSERT_NE(p.control, nullptr);
    for (const bool destroy_first : {false, true}) {
        SCOPED_TRACE(destroy_first);
        handle_ptr handle = p.open(ZAVlib_recv_color_format_UYVY_BGRA);
        ZAVlib_recv_handle_t h = handle.get();
        ASSERT_NE(h, nullptr);
        test_delivery connect;
        connect.kind = test_delivery::connection;
        p.deliver(connect);
        test_delivery video;
        video.fourcc = reference::recv::fourcc_UYVY;
        video.text = "<video_text/>";
        test_delivery audio;
        audio.kind = test_delivery::audio;
        audio.text = "<audio_text/>";
        test_delivery caps;
        caps.kind = test_delivery::metadata;
        caps.text = "<zav_capabilities web_control=\"http://plug/\"/>";
        for (const test_delivery& d : {video, video, audio}) p.deliver(d);

        ZAVlib_video_frame_t first_version{};
        ASSERT_EQ(ZAVlib_recv_capture(h, &first_version, nullptr, nullptr, 1000), ZAVlib_frame_type_video);
        ZAVlib_video_frame_v2_t v{};
        ZAVlib_audio_frame_v3_t a{};
        ZAVlib_metadata_frame_t m{};
        ASSERT_EQ(ZAVlib_recv_capture_v3(h, &v, nullptr, nullptr, 1000), ZAVlib_frame_type_video);
        ASSERT_EQ(ZAVlib_recv_capture_v3(h, nullptr, &a, nullptr, 1000), ZAVlib_frame_type_audio);
        p.deliver(caps);  // a status change first, then the text
        EXPECT_EQ(ZAVlib_recv_capture_v3(h, nullptr, nullptr, &m, 1000), static_cast<ZAVlib_frame_type_e>(100));
        ASSERT_EQ(ZAVlib_recv_capture_v3(h, nullptr, nullptr, &m, 1000), ZAVlib_frame_type_metadata);
        const char* web = ZAVlib_recv_get_web_control(h);
        ASSERT_NE(web, nullptr);
        EXPECT_STREQ(v.metadata, "<video_text/>");
        EXPECT_STREQ(a.metadata, "<audio_text/>");
        const std::vector<const void*> texts = {v.metadata, a.metadata, m.text, web};

        if (destroy_first) {
            handle.reset();
        } else {
            ZAVlib_recv_connect(h, nullptr);
            ZAVlib_recv_free_video(h, &first_version);
            ZAVlib_recv_free_video_v2(h, &v);
            ZAVlib_recv_free_audio_v3(h, &a);
            ZAVlib_recv_free_metadata(h, &m);
            ZAVlib_recv_free_string(h, web);
        }
        for (const void* text : texts) EXPECT_FALSE(heap_block_live(text));
    }
}

TEST(RecvCallsPlugin, PassthroughLevelOneNeverOpensAPlugin) {
    plugin_source p;
    ASSERT_NE(p.control, nullptr);
    handle_ptr h = p.open(ZAVlib_recv_color_format_passthrough_video_1);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(p.control->calls(plugin_call::recv_create), 0u);
}

}  // namespace
}  // namespace zav::testing

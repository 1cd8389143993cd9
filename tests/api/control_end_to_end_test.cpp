// Receiver control and routing end to end, in one process over loopback: the library's own senders and
// receiver handles, connected by address. Every camera, recorder and input call reaches the source's
// application byte for byte, with or without announced capabilities; the recording name survives
// escaping both ways; a clipboard at the size limit arrives without a reconnection; and a receiver of a
// routing source follows it to a target and back to the black picture.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/send_context_sender.h"
#include "api/send_handle.h"
#include "foundation/packet_header.h"
#include "foundation/xml_text.h"
#include "tests/api/control_rows.h"
#include "tests/recv/recv_test_support.h"
#include "tests/send/test_receiver.h"
#include "tests/support/emulation.h"
#include "zav/zav.h"

namespace zav::testing {
namespace {

constexpr const char* loopback_only = R"({"zav.networks.ips": "127.0.0.1"})";
constexpr const char* capabilities = R"(<zav_capabilities orv_ptz="true" orv_record="true" orv_kvm="true"/>)";

uint16_t port_of(ZAVlib_send_handle_t source) {
    return static_cast<uint16_t>(send_handle_impl_of(source)->context->sender->port());
}
std::string url_of(ZAVlib_send_handle_t source) { return "127.0.0.1:" + std::to_string(port_of(source)); }

// A raw receiver on a source's port that asks for video; the texts it got so far.
std::unique_ptr<test_receiver> raw_receiver(ZAVlib_send_handle_t source) {
    auto r = std::make_unique<test_receiver>();
    if (!r->connect(port_of(source)) || !r->send_opening(true, false)) return nullptr;
    return r;
}
std::vector<std::string> texts_of(test_receiver& r) {
    std::vector<std::string> out;
    for (const auto& m : r.messages())
        if (m.header.kind == packet_kind_metadata) out.push_back(m.text());
    return out;
}
std::chrono::milliseconds scaled_ms(int ms) {
    return std::chrono::milliseconds(static_cast<int64_t>(ms * time_scale()));
}

// The next text the source's application gets from its receivers, if one comes in time. The name a
// receiver announces when it connects may come at any moment and is passed over.
std::optional<std::string> next_text(ZAVlib_send_handle_t source, uint32_t timeout_ms = 5000) {
    for (;;) {
        ZAVlib_metadata_frame_t frame{};
        const auto type = ZAVlib_send_capture(source, &frame, static_cast<uint32_t>(timeout_ms * time_scale()));
        if (type != ZAVlib_frame_type_metadata) return std::nullopt;
        std::string text = frame.text;
        ZAVlib_send_free_metadata(source, &frame);
        if (text.rfind("<zav_identify ", 0) != 0) return text;
    }
}

void drain(ZAVlib_send_handle_t source) {
    while (next_text(source, 0)) {}
}

class ControlEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        registration_ = zav::api::set_source_list_registration(false);
        factory_ = zav::api::set_sender_factory(zav::api::default_sender_factory());
    }
    void TearDown() override {
        for (auto* r : receivers_) ZAVlib_recv_destroy(r);
        for (auto* s : sources_) ZAVlib_send_destroy(s);
        zav::api::set_sender_factory(factory_);
        zav::api::set_source_list_registration(registration_);
    }
    std::string unique_name(const char* what) {
        static std::atomic<int> counter{0};
        return std::string("control e2e ") + what + " " + std::to_string(getpid()) + " " + std::to_string(counter++);
    }
    ZAVlib_send_handle_t source(bool pace_video = false) {
        const std::string name = unique_name("source");
        ZAVlib_send_create_t settings = ZAVLIB_SEND_CREATE_DEFAULTS;
        settings.name = name.c_str();
        settings.pace_video = pace_video;
        ZAVlib_send_handle_t s = ZAVlib_send_create_v2(&settings, loopback_only);
        if (s != nullptr) sources_.push_back(s);
        return s;
    }
    ZAVlib_recv_handle_t receiver(const std::string& url,
                                  ZAVlib_recv_color_format_e color = ZAVlib_recv_color_format_UYVY_BGRA) {
        ZAVlib_recv_create_v3_t settings = ZAVLIB_RECV_CREATE_DEFAULTS;
        settings.source = {"", url.c_str()};
        settings.color_request = color;
        settings.receiver_name = "Control Test";
        ZAVlib_recv_handle_t r = ZAVlib_recv_create_v4(&settings, "{}");
        if (r != nullptr) receivers_.push_back(r);
        return r;
    }
    static bool connected(ZAVlib_recv_handle_t r, ZAVlib_send_handle_t s) {
        return eventually([&] { return ZAVlib_recv_get_no_connections(r) == 1; }) &&
               ZAVlib_send_get_no_connections(s, static_cast<uint32_t>(5000 * time_scale())) == 1;
    }

private:
    std::vector<ZAVlib_recv_handle_t> receivers_;
    std::vector<ZAVlib_send_handle_t> sources_;
    zav::api::sender_factory factory_;
    bool registration_ = true;
};

TEST_F(ControlEndToEnd, EveryCallReachesTheSourceApplication) {
    {
        ZAVlib_recv_handle_t unconnected = ZAVlib_recv_create_v3(nullptr);
        ASSERT_NE(unconnected, nullptr);
        EXPECT_FALSE(ZAVlib_recv_ptz_zoom(unconnected, 0.5f));
        EXPECT_FALSE(ZAVlib_recv_kvm_send_left_mouse_click(unconnected));
        ZAVlib_recv_destroy(unconnected);
    }
    ZAVlib_send_handle_t s = source();
    ASSERT_NE(s, nullptr);
    const ZAVlib_metadata_frame_t caps{0, 0, capabilities};
    ZAVlib_send_add_connection_metadata(s, &caps);
    ZAVlib_recv_handle_t r = receiver(url_of(s));
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(connected(r, s));
    EXPECT_TRUE(eventually([&] {
        return ZAVlib_recv_ptz_is_supported(r) && ZAVlib_recv_recording_is_supported(r) &&
               ZAVlib_recv_kvm_is_supported(r);
    }));
    drain(s);

    for (const auto& row : camera_recorder_rows()) {
        SCOPED_TRACE(row.label);
        ASSERT_TRUE(row.call(r));
        EXPECT_EQ(next_text(s).value_or("(nothing)"), row.text);
    }
    for (const auto& row : input_event_rows()) {
        SCOPED_TRACE(row.label);
        ASSERT_TRUE(row.call(r));
        EXPECT_EQ(next_text(s).value_or("(nothing)"), kvm_text(row.event));
    }

    // The recorder's loop: the name goes up escaped, the source answers with it escaped again, and the
    // receiver reports it as given.
    const std::string name = "Tom & Jerry \"live\" <1>.mov";
    ASSERT_TRUE(ZAVlib_recv_recording_start(r, name.c_str()));
    const std::string command = next_text(s).value_or("(nothing)");
    Processing::ZAV::Plugins::Lib::parsed_xml xml;
    ASSERT_TRUE(Processing::ZAV::Plugins::Lib::guarded_xml_parse(command, xml)) << command;
    ASSERT_NE(xml.document.first_node("orv_record_start"), nullptr);
    const std::string arrived = xml.document.first_node()->first_attribute("filename")->value();
    EXPECT_EQ(arrived, name);
    const std::string answer =
        "<orv_record_started filename=\"" + Processing::ZAV::Plugins::Lib::xml_attribute_escape(arrived) + "\"/>";
    const ZAVlib_metadata_frame_t started{0, INT64_MAX, answer.c_str()};
    ZAVlib_send_send_metadata(s, &started);
    std::string reported;
    EXPECT_TRUE(eventually([&] {
        ZAVlib_recv_capture_v3(r, nullptr, nullptr, nullptr, 0);
        if (!ZAVlib_recv_recording_is_recording(r)) return false;
        const char* filename = ZAVlib_recv_recording_get_filename(r);
        reported = filename != nullptr ? filename : "";
        ZAVlib_recv_free_string(r, filename);
        return true;
    }));
    EXPECT_EQ(reported, name);

    // The largest clipboard arrives whole, on the same connection.
    std::string clipboard(12582900 - 6, 'c');
    ASSERT_TRUE(ZAVlib_recv_kvm_send_clipboard_contents(r, clipboard.c_str()));
    const auto big = next_text(s, 20000);
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(big->size() + 1, size_t{max_metadata_payload_bytes});
    const std::string expected_end = "MA\"/>";
    EXPECT_EQ(big->substr(0, 20), "<zav_kvm u=\"DQAAAABj");
    EXPECT_EQ(big->substr(big->size() - expected_end.size()), expected_end);
    // Every group between the ends is "ccc".
    EXPECT_EQ(big->find_first_not_of("Yj2N", 20), big->size() - expected_end.size());
    clipboard.push_back('c');
    EXPECT_FALSE(ZAVlib_recv_kvm_send_clipboard_contents(r, clipboard.c_str()));
    EXPECT_EQ(ZAVlib_recv_get_no_connections(r), 1);
    EXPECT_EQ(ZAVlib_send_get_no_connections(s, 0), 1);
    ASSERT_TRUE(ZAVlib_recv_ptz_zoom(r, 0.25f));
    EXPECT_EQ(next_text(s).value_or("(nothing)"), "<orv_ptz_zoom zoom=\"0.250000\"/>");
}

TEST_F(ControlEndToEnd, CommandsArriveWithoutAnnouncedCapabilities) {
    ZAVlib_send_handle_t s = source();
    ASSERT_NE(s, nullptr);
    ZAVlib_recv_handle_t r = receiver(url_of(s));
    ASSERT_TRUE(connected(r, s));
    drain(s);
    EXPECT_FALSE(ZAVlib_recv_ptz_is_supported(r));
    EXPECT_FALSE(ZAVlib_recv_kvm_is_supported(r));
    ASSERT_TRUE(ZAVlib_recv_ptz_zoom(r, 0.5f));
    EXPECT_EQ(next_text(s).value_or("(nothing)"), "<orv_ptz_zoom zoom=\"0.500000\"/>");
    ASSERT_TRUE(ZAVlib_recv_recording_stop(r));
    EXPECT_EQ(next_text(s).value_or("(nothing)"), "<orv_record_stop/>");
    ASSERT_TRUE(ZAVlib_recv_kvm_send_left_mouse_click(r));
    EXPECT_EQ(next_text(s).value_or("(nothing)"), "<zav_kvm u=\"BA==\"/>");
}

// Captures until a video frame comes or the time (scaled) runs out; the frame's size and first bytes.
struct captured_video {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> first_line;
};
// A wait for a frame that must come is scaled for emulation; one that checks that none comes is not.
std::optional<captured_video> next_video(ZAVlib_recv_handle_t r, int milliseconds, bool scale = true) {
    const double factor = scale ? time_scale() : 1.0;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int64_t>(milliseconds * factor));
    while (std::chrono::steady_clock::now() < deadline) {
        ZAVlib_video_frame_v2_t video{};
        if (ZAVlib_recv_capture_v3(r, &video, nullptr, nullptr, 100) != ZAVlib_frame_type_video) continue;
        captured_video out;
        out.width = video.width;
        out.height = video.height;
        out.first_line.assign(video.data, video.data + video.width * 2);
        ZAVlib_recv_free_video_v2(r, &video);
        return out;
    }
    return std::nullopt;
}

// The router's 16 x 9 picture as the sender codes it: in whole line pairs, so without its ninth line.
bool is_black_picture(const captured_video& v) {
    if (v.width != 16 || v.height != 8) return false;
    for (size_t i = 0; i < v.first_line.size(); i += 2) {
        if (std::abs(v.first_line[i] - 128) > 2 || std::abs(v.first_line[i + 1] - 16) > 2) return false;
    }
    return true;
}

TEST_F(ControlEndToEnd, ReceiversFollowTheRoutingTargetAndBack) {
    ZAVlib_send_handle_t target = source();
    ASSERT_NE(target, nullptr);
    std::atomic<bool> stop{false};
    std::thread pictures([&] {
        std::vector<uint8_t> pattern(64 * 2 * 36);
        for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i % 2 ? 40 + i % 160 : 128);
        while (!stop) {
            ZAVlib_video_frame_v2_t f{};
            f.width = 64;
            f.height = 36;
            f.fourcc_code = ZAVlib_fourcc_UYVY;
            f.rate_num = 30;
            f.rate_den = 1;
            f.field_mode = ZAVlib_frame_format_type_progressive;
            f.timecode = ZAVLIB_SEND_TIMECODE_SYNTHESIZE;
            f.data = pattern.data();
            f.stride_bytes = 128;
            ZAVlib_send_send_video_v2(target, &f);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    });
    struct joiner {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~joiner() {
            stop = true;
            thread.join();
        }
    } join{stop, pictures};

    const std::string router_name = unique_name("router");
    const ZAVlib_routing_create_t settings{router_name.c_str(), nullptr};
    ZAVlib_routing_handle_t router = ZAVlib_routing_create_v2(&settings, loopback_only);
    ASSERT_NE(router, nullptr);
    const auto router_source = reinterpret_cast<ZAVlib_send_handle_t>(router);
    ZAVlib_recv_handle_t r = receiver(url_of(router_source), ZAVlib_recv_color_format_UYVY_UYVA);
    ASSERT_NE(r, nullptr);

    // Without a target: the black picture, then nothing.
    const auto black = next_video(r, 10000);
    ASSERT_TRUE(black.has_value());
    EXPECT_TRUE(is_black_picture(*black)) << black->width << "x" << black->height;
    EXPECT_FALSE(next_video(r, 1000, false).has_value());
    {
        const auto early = raw_receiver(router_source);
        ASSERT_NE(early, nullptr);
        EXPECT_TRUE(eventually([&] {
            for (const auto& m : early->messages())
                if (m.header.kind == packet_kind_video) return true;
            return false;
        }));
    }

    // Pointed at the target (connection metadata added before is dropped by the change).
    const ZAVlib_metadata_frame_t added{0, 0, "<added/>"};
    ZAVlib_routing_add_connection_metadata(router, &added);
    const std::string target_url = url_of(target);
    const ZAVlib_source_t to_target{nullptr, target_url.c_str()};
    ASSERT_TRUE(ZAVlib_routing_change(router, &to_target));
    bool followed = false;
    for (int i = 0; i < 200 && !followed; ++i) {
        const auto v = next_video(r, 3000);
        followed = v && v->width == 64 && v->height == 36;
        if (!v) break;
    }
    ASSERT_TRUE(followed);

    // A receiver connecting now gets the target, and not the text added before the change.
    const auto late = raw_receiver(router_source);
    ASSERT_NE(late, nullptr);
    const std::string routing_text = "<zav_routing name=\"\" ip=\"" + target_url + "\" version=\"embedded_v4\"/>";
    ASSERT_GE(late->wait_for_text("<zav_routing", scaled_ms(5000)), 0);
    {
        const auto texts = texts_of(*late);
        EXPECT_NE(std::find(texts.begin(), texts.end(), routing_text), texts.end());
        EXPECT_EQ(std::find(texts.begin(), texts.end(), "<added/>"), texts.end());
    }

    // A command while routed goes to the target's application, not the router's.
    drain(target);
    drain(router_source);
    ASSERT_TRUE(ZAVlib_recv_ptz_zoom(r, 0.5f));
    EXPECT_EQ(next_text(target).value_or("(nothing)"), "<orv_ptz_zoom zoom=\"0.500000\"/>");
    for (auto text = next_text(router_source, 0); text; text = next_text(router_source, 0)) {
        EXPECT_NE(*text, "<orv_ptz_zoom zoom=\"0.500000\"/>");
    }

    // Cleared: the connected receivers learn it, and are back on the router's black picture.
    const size_t before_clear = late->message_count();
    ASSERT_TRUE(ZAVlib_routing_clear(router));
    EXPECT_GE(late->wait_for_text("<zav_routing/>", scaled_ms(5000), before_clear), 0);
    bool back = false;
    for (int i = 0; i < 400 && !back; ++i) {
        const auto v = next_video(r, 3000);
        if (!v) break;
        back = is_black_picture(*v);
    }
    EXPECT_TRUE(back);

    // Destroyed with its receiver still connected.
    ZAVlib_routing_destroy(router);
}

// Two threads move the target back and forth while a receiver connects and captures; a receiver that
// connects afterwards gets the last text.
TEST_F(ControlEndToEnd, ConcurrentChangesKeepTheLastTarget) {
    ZAVlib_send_handle_t target = source();
    ASSERT_NE(target, nullptr);
    const std::string target_url = url_of(target);
    const std::string router_name = unique_name("router");
    const ZAVlib_routing_create_t settings{router_name.c_str(), nullptr};
    ZAVlib_routing_handle_t router = ZAVlib_routing_create_v2(&settings, loopback_only);
    ASSERT_NE(router, nullptr);
    const auto router_source = reinterpret_cast<ZAVlib_send_handle_t>(router);

    std::atomic<bool> stop{false};
    std::thread watcher([&] {
        ZAVlib_recv_handle_t r = receiver(url_of(router_source));
        while (!stop) next_video(r, 50, false);
    });
    const ZAVlib_source_t to_target{"", target_url.c_str()};
    std::thread changer([&] {
        for (int i = 0; i < 200; ++i) ZAVlib_routing_change(router, &to_target);
    });
    std::thread clearer([&] {
        for (int i = 0; i < 200; ++i) ZAVlib_routing_clear(router);
    });
    changer.join();
    clearer.join();
    ASSERT_TRUE(ZAVlib_routing_change(router, &to_target));
    stop = true;
    watcher.join();

    const auto later = raw_receiver(router_source);
    ASSERT_NE(later, nullptr);
    ASSERT_GE(later->wait_for_text("<zav_routing", scaled_ms(5000)), 0);
    const auto texts = texts_of(*later);
    std::vector<std::string> routing;
    for (const auto& t : texts)
        if (t.rfind("<zav_routing", 0) == 0) routing.push_back(t);
    ASSERT_EQ(routing.size(), 1u);
    EXPECT_EQ(routing[0], "<zav_routing name=\"\" ip=\"" + target_url + "\" version=\"embedded_v4\"/>");
    ZAVlib_routing_destroy(router);
}

}  // namespace
}  // namespace zav::testing

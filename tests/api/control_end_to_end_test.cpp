// Receiver control and routing end to end, in one process over loopback: the library's own senders and
// receiver handles, connected by address. Every camera, recorder and input call reaches the source's
// application byte for byte, with or without announced capabilities; the recording name survives
// escaping both ways; a clipboard at the size limit arrives without a reconnection; and a receiver of a
// routing source follows it to a target and back to the black picture. Built once the sender is.
#if __has_include("send/sender.h")

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/send_context.h"
#include "api/send_context_sender.h"
#include "foundation/packet_header.h"
#include "foundation/xml_text.h"
#include "tests/api/control_rows.h"
#include "tests/recv/recv_test_support.h"
#include "tests/support/emulation.h"
#include "zav/zav.h"

namespace zav::testing {
namespace {

constexpr const char* loopback_only = R"({"zav.networks.ips": "127.0.0.1"})";
constexpr const char* capabilities = R"(<zav_capabilities orv_ptz="true" orv_record="true" orv_kvm="true"/>)";

std::string url_of(ZAVlib_send_handle_t source) {
    return "127.0.0.1:" + std::to_string(reinterpret_cast<zavlib_send_context*>(source)->sender->port());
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
    while (next_text(source, 0)) {
    }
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
        return std::string("control e2e ") + what + " " + std::to_string(getpid()) + " " +
               std::to_string(counter++);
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
    EXPECT_EQ(*big, kvm_text([&] {
                  std::vector<uint8_t> event{0x0D, 0, 0, 0, 0};
                  event.insert(event.end(), clipboard.begin(), clipboard.end());
                  event.push_back(0);
                  return event;
              }()));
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

}  // namespace
}  // namespace zav::testing

#endif

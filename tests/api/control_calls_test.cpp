// The camera, recorder and input calls over a receiver double: the exact text each call sends upstream
// (timecode INT64_MAX), the number format under a comma-decimal locale, the recording name's escaping
// read back through an XML parser, the input events' bytes, and the refusals (null handle, null or
// negative arguments, events too large for one upstream message).
#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/receive_port.h"
#include "foundation/base64.h"
#include "foundation/packet_header.h"
#include "foundation/xml_text.h"
#include "tests/api/c_header/c_header_check.h"
#include "tests/support/temp_dir.h"
#include "zav/zav.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define ZAV_IGNORE_LEAKS_BEGIN() __lsan_disable()
#define ZAV_IGNORE_LEAKS_END() __lsan_enable()
#else
#define ZAV_IGNORE_LEAKS_BEGIN()
#define ZAV_IGNORE_LEAKS_END()
#endif

namespace zav::testing {
namespace {

using zav::api::receive_port;
using zav::api::receive_port_settings;

// Records the texts sent upstream; everything else is inert.
class control_port_double : public receive_port {
public:
    void destroy() override {}
    void open_receiver(const ZAVlib_source_t*) override {}
    int capture_v2(ZAVlib_video_frame_v2_t*, ZAVlib_audio_frame_v2_t*, ZAVlib_metadata_frame_t*, uint32_t) override {
        return 0;
    }
    int capture_v3(ZAVlib_video_frame_v2_t*, ZAVlib_audio_frame_v3_t*, ZAVlib_metadata_frame_t*, uint32_t) override {
        return 0;
    }
    bool wait_if_held() override { return false; }
    bool capture_should_wait() override { return false; }
    void free_video(const ZAVlib_video_frame_t*) override {}
    void free_video_v2(const ZAVlib_video_frame_v2_t*, bool) override {}
    void free_audio(const ZAVlib_audio_frame_t*) override {}
    void free_audio_v2(const ZAVlib_audio_frame_v2_t*, bool) override {}
    void free_audio_v3(const ZAVlib_audio_frame_v3_t*, bool) override {}
    void free_metadata(const ZAVlib_metadata_frame_t*) override {}
    void free_string(const char*) override {}
    bool send_metadata(const char* text, int64_t timecode, bool version_1) override {
        texts.emplace_back(text);
        timecodes.push_back(timecode);
        firsts.push_back(version_1);
        return true;
    }
    bool set_tally(bool, bool) override { return false; }
    void get_performance(ZAVlib_recv_performance_t*, ZAVlib_recv_performance_t*) override {}
    void get_queue(ZAVlib_recv_queue_t*) override {}
    void add_connection_metadata(const char*) override {}
    void clear_connection_metadata() override {}
    int get_no_connections() override { return 0; }
    bool ptz_is_supported() override { return false; }
    bool recording_is_supported() override { return false; }
    bool kvm_is_supported() override { return false; }
    char* get_web_control() override { return nullptr; }
    bool recording_is_recording() override { return false; }
    char* recording_get_filename() override { return nullptr; }
    char* recording_get_error() override { return nullptr; }
    bool recording_get_times(ZAVlib_recv_recording_time_t*) override { return false; }
    void set_video_allocator(void*, reference::recv::video_allocate_function,
                             reference::recv::video_free_function) override {}
    void set_audio_allocator(void*, reference::recv::audio_allocate_function,
                             reference::recv::audio_free_function) override {}
    bool enabled_streams_changed(const reference::recv::enabled_streams&) override { return false; }

    std::vector<std::string> texts;
    std::vector<int64_t> timecodes;
    std::vector<bool> firsts;
};

// A receive handle over a fresh double.
class ControlCalls : public ::testing::Test {
protected:
    void SetUp() override {
        zav::api::set_receive_port_factory([this](const receive_port_settings&) {
            auto d = std::make_unique<control_port_double>();
            port = d.get();
            return d;
        });
        handle = ZAVlib_recv_create_v3(nullptr);
        ASSERT_NE(handle, nullptr);
    }
    void TearDown() override {
        ZAVlib_recv_destroy(handle);
        zav::api::set_receive_port_factory({});
    }
    // Runs the call; expects it to succeed and send exactly one text with timecode INT64_MAX.
    std::string sent_by(const std::function<bool(ZAVlib_recv_handle_t)>& call) {
        port->texts.clear();
        port->timecodes.clear();
        port->firsts.clear();
        EXPECT_TRUE(call(handle));
        if (port->texts.size() != 1) {
            ADD_FAILURE() << port->texts.size() << " texts sent";
            return {};
        }
        EXPECT_EQ(port->timecodes[0], INT64_MAX);
        EXPECT_FALSE(port->firsts[0]);
        return port->texts[0];
    }
    // The event bytes of a "zav_kvm" text.
    std::vector<uint8_t> event_of(const std::string& text) {
        Processing::ZAV::Plugins::Lib::parsed_xml xml;
        EXPECT_TRUE(Processing::ZAV::Plugins::Lib::guarded_xml_parse(text, xml)) << text;
        const auto* node = xml.document.first_node();
        if (node == nullptr || std::string(node->name()) != "zav_kvm" || node->first_attribute("u") == nullptr ||
            node->first_attribute()->next_attribute() != nullptr || node->next_sibling() != nullptr) {
            ADD_FAILURE() << "not one zav_kvm element: " << text;
            return {};
        }
        EXPECT_EQ(text, "<zav_kvm u=\"" + std::string(node->first_attribute("u")->value()) + "\"/>");
        return Processing::ZAV::Config::base64_decode(node->first_attribute("u")->value());
    }

    ZAVlib_recv_handle_t handle = nullptr;
    control_port_double* port = nullptr;
};

using call_fn = std::function<bool(ZAVlib_recv_handle_t)>;

struct text_row {
    const char* label;
    call_fn call;
    const char* text;
};

const std::vector<text_row>& camera_recorder_rows() {
    static const std::vector<text_row> rows = {
        {"zoom", [](auto h) { return ZAVlib_recv_ptz_zoom(h, 0.5f); }, "<orv_ptz_zoom zoom=\"0.500000\"/>"},
        {"zoom rounding", [](auto h) { return ZAVlib_recv_ptz_zoom(h, 123456.789f); },
         "<orv_ptz_zoom zoom=\"123456.789062\"/>"},
        {"zoom negative zero", [](auto h) { return ZAVlib_recv_ptz_zoom(h, -0.0f); },
         "<orv_ptz_zoom zoom=\"-0.000000\"/>"},
        {"zoom speed", [](auto h) { return ZAVlib_recv_ptz_zoom_speed(h, -1.0f); },
         "<orv_ptz_zoom_speed zoom_speed=\"-1.000000\"/>"},
        {"pan tilt", [](auto h) { return ZAVlib_recv_ptz_pan_tilt(h, 0.25f, -0.75f); },
         "<orv_ptz_pan_tilt pan=\"0.250000\" tilt=\"-0.750000\"/>"},
        {"pan tilt speed", [](auto h) { return ZAVlib_recv_ptz_pan_tilt_speed(h, 1.0f, 0.125f); },
         "<orv_ptz_pan_tilt_speed pan_speed=\"1.000000\" tilt_speed=\"0.125000\"/>"},
        {"store preset", [](auto h) { return ZAVlib_recv_ptz_store_preset(h, -7); },
         "<orv_ptz_store_preset index=\"-7\"/>"},
        {"recall preset", [](auto h) { return ZAVlib_recv_ptz_recall_preset(h, 3, 0.25f); },
         "<orv_ptz_recall_preset index=\"3\" speed=\"0.250000\"/>"},
        {"auto focus", [](auto h) { return ZAVlib_recv_ptz_auto_focus(h); }, "<orv_ptz_focus mode=\"auto\"/>"},
        {"focus", [](auto h) { return ZAVlib_recv_ptz_focus(h, 0.5f); },
         "<orv_ptz_focus mode=\"manual\" distance=\"0.500000\"/>"},
        {"focus speed in distance", [](auto h) { return ZAVlib_recv_ptz_focus_speed(h, -0.5f); },
         "<orv_ptz_focus_speed mode=\"manual\" distance=\"-0.500000\"/>"},
        {"white balance auto", [](auto h) { return ZAVlib_recv_ptz_white_balance_auto(h); },
         "<orv_ptz_white_balance mode=\"auto\"/>"},
        {"white balance indoor", [](auto h) { return ZAVlib_recv_ptz_white_balance_indoor(h); },
         "<orv_ptz_white_balance mode=\"indoor\"/>"},
        {"white balance outdoor", [](auto h) { return ZAVlib_recv_ptz_white_balance_outdoor(h); },
         "<orv_ptz_white_balance mode=\"outdoor\"/>"},
        {"white balance one shot", [](auto h) { return ZAVlib_recv_ptz_white_balance_oneshot(h); },
         "<orv_ptz_white_balance mode=\"one_shot\"/>"},
        {"white balance manual", [](auto h) { return ZAVlib_recv_ptz_white_balance_manual(h, 0.5f, 0.75f); },
         "<orv_ptz_white_balance mode=\"manual\" red=\"0.500000\" blue=\"0.750000\"/>"},
        {"exposure auto", [](auto h) { return ZAVlib_recv_ptz_exposure_auto(h); }, "<orv_ptz_exposure mode=\"auto\"/>"},
        {"exposure manual", [](auto h) { return ZAVlib_recv_ptz_exposure_manual(h, 0.5f); },
         "<orv_ptz_exposure mode=\"manual\" value=\"0.500000\"/>"},
        {"exposure manual v2", [](auto h) { return ZAVlib_recv_ptz_exposure_manual_v2(h, 0.5f, 2.0f, 0.001f); },
         "<orv_ptz_exposure mode=\"manual\" value=\"0.500000\" gain=\"2.000000\" shutter=\"0.001000\"/>"},
        {"record start", [](auto h) { return ZAVlib_recv_recording_start(h, "take 1.mov"); },
         "<orv_record_start filename=\"take 1.mov\"/>"},
        {"record stop", [](auto h) { return ZAVlib_recv_recording_stop(h); }, "<orv_record_stop/>"},
        {"level -90", [](auto h) { return ZAVlib_recv_recording_set_audio_level(h, -90.0f); },
         "<orv_record_set_level level_dB=\"-inf\"/>"},
        {"level just below -80", [](auto h) { return ZAVlib_recv_recording_set_audio_level(h, -80.00001f); },
         "<orv_record_set_level level_dB=\"-inf\"/>"},
        {"level -infinity", [](auto h) { return ZAVlib_recv_recording_set_audio_level(h, -INFINITY); },
         "<orv_record_set_level level_dB=\"-inf\"/>"},
        {"level -80", [](auto h) { return ZAVlib_recv_recording_set_audio_level(h, -80.0f); },
         "<orv_record_set_level level_dB=\"-80.000000\"/>"},
        {"level 0", [](auto h) { return ZAVlib_recv_recording_set_audio_level(h, 0.0f); },
         "<orv_record_set_level level_dB=\"0.000000\"/>"},
        {"level NaN is not below -80", [](auto h) { return ZAVlib_recv_recording_set_audio_level(h, NAN); },
         "<orv_record_set_level level_dB=\"nan\"/>"},
        {"level +infinity", [](auto h) { return ZAVlib_recv_recording_set_audio_level(h, INFINITY); },
         "<orv_record_set_level level_dB=\"inf\"/>"},
    };
    return rows;
}

TEST_F(ControlCalls, CameraAndRecorderTexts) {
    for (const auto& row : camera_recorder_rows()) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(sent_by(row.call), row.text);
    }
}

// Any name reads back unchanged through an XML parser, and none adds an attribute or a second element.
TEST_F(ControlCalls, RecordingNamesAreEscaped) {
    const struct {
        const char* name;
        const char* text;
    } rows[] = {
        {"plain.mov", "<orv_record_start filename=\"plain.mov\"/>"},
        {"Tom & Jerry.mov", "<orv_record_start filename=\"Tom &amp; Jerry.mov\"/>"},
        {"x\" y=\"z", "<orv_record_start filename=\"x&quot; y=&quot;z\"/>"},
        {"a\"/><orv_ptz_zoom zoom=\"1", "<orv_record_start filename=\"a&quot;/&gt;&lt;orv_ptz_zoom zoom=&quot;1\"/>"},
        {"<x>", "<orv_record_start filename=\"&lt;x&gt;\"/>"},
        {"it's > 1", "<orv_record_start filename=\"it's &gt; 1\"/>"},
        {"", "<orv_record_start filename=\"\"/>"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string text = sent_by([&](auto h) { return ZAVlib_recv_recording_start(h, row.name); });
        EXPECT_EQ(text, row.text);
        Processing::ZAV::Plugins::Lib::parsed_xml xml;
        ASSERT_TRUE(Processing::ZAV::Plugins::Lib::guarded_xml_parse(text, xml));
        const auto* node = xml.document.first_node();
        ASSERT_NE(node, nullptr);
        EXPECT_STREQ(node->name(), "orv_record_start");
        EXPECT_EQ(node->next_sibling(), nullptr);
        ASSERT_NE(node->first_attribute("filename"), nullptr);
        EXPECT_EQ(node->first_attribute()->next_attribute(), nullptr);
        EXPECT_STREQ(node->first_attribute("filename")->value(), row.name);
    }
    port->texts.clear();
    EXPECT_FALSE(ZAVlib_recv_recording_start(handle, nullptr));
    EXPECT_TRUE(port->texts.empty());
}

// Applications switch LC_NUMERIC (toolkits do at start-up); the texts keep the '.'.
TEST_F(ControlCalls, NumbersIgnoreTheLocale) {
    temp_dir dir;
    ASSERT_FALSE(dir.path().empty());
    {
        std::ofstream def(dir.path() + "comma.def");
        def << "LC_NUMERIC\ndecimal_point \"<U002C>\"\ngrouping -1\nEND LC_NUMERIC\n";
    }
    // localedef reports the categories the definition leaves out; -c writes the locale regardless.
    const std::string command =
        "localedef -c -i '" + dir.path() + "comma.def' -f UTF-8 '" + dir.path() + "xx_XX.UTF-8' >/dev/null 2>&1";
    (void)std::system(command.c_str());
    const char* previous = std::getenv("LOCPATH");
    const std::string kept = previous != nullptr ? previous : "";
    setenv("LOCPATH", dir.path().c_str(), 1);
    // The C library keeps the LOCPATH list it builds here for good.
    ZAV_IGNORE_LEAKS_BEGIN();
    locale_t comma = newlocale(LC_NUMERIC_MASK, "xx_XX.UTF-8", static_cast<locale_t>(nullptr));
    ZAV_IGNORE_LEAKS_END();
    if (previous != nullptr) {
        setenv("LOCPATH", kept.c_str(), 1);
    } else {
        unsetenv("LOCPATH");
    }
    if (comma == static_cast<locale_t>(nullptr)) {
#if defined(__x86_64__)
        FAIL() << "could not build a comma-decimal locale (localedef and the locales package)";
#else
        GTEST_SKIP() << "no comma-decimal locale here";
#endif
    }
    std::string text, printed;
    std::thread([&] {
        const locale_t before = uselocale(comma);
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%f", 0.5);
        printed = buffer;
        ZAVlib_recv_ptz_zoom(handle, 0.5f);
        uselocale(before);
    }).join();
    freelocale(comma);
    EXPECT_EQ(printed, "0,500000");  // the locale took effect
    ASSERT_EQ(port->texts.size(), 1u);
    EXPECT_EQ(port->texts[0], "<orv_ptz_zoom zoom=\"0.500000\"/>");
}

struct event_row {
    const char* label;
    call_fn call;
    std::vector<uint8_t> event;
};

TEST_F(ControlCalls, InputEvents) {
    static const float position[2] = {0.5f, 0.25f};
    static const float touches[4] = {1.0f, 2.0f, -0.5f, 0.25f};
    const std::vector<event_row> rows = {
        {"mouse position",
         [](auto h) { return ZAVlib_recv_kvm_send_mouse_position(h, position); },
         {0x03, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x80, 0x3E, 0x01}},
        {"left click", [](auto h) { return ZAVlib_recv_kvm_send_left_mouse_click(h); }, {0x04}},
        {"middle click", [](auto h) { return ZAVlib_recv_kvm_send_middle_mouse_click(h); }, {0x05}},
        {"right click", [](auto h) { return ZAVlib_recv_kvm_send_right_mouse_click(h); }, {0x06}},
        {"left release", [](auto h) { return ZAVlib_recv_kvm_send_left_mouse_release(h); }, {0x07}},
        {"middle release", [](auto h) { return ZAVlib_recv_kvm_send_middle_mouse_release(h); }, {0x08}},
        {"right release", [](auto h) { return ZAVlib_recv_kvm_send_right_mouse_release(h); }, {0x09}},
        {"vertical wheel",
         [](auto h) { return ZAVlib_recv_kvm_send_vertical_mouse_wheel(h, 1.5f); },
         {0x0A, 0x00, 0x00, 0xC0, 0x3F}},
        {"horizontal wheel",
         [](auto h) { return ZAVlib_recv_kvm_send_horizontal_mouse_wheel(h, 1.5f); },
         {0x0B, 0x00, 0x00, 0xC0, 0x3F}},
        {"key press",
         [](auto h) { return ZAVlib_recv_kvm_send_keyboard_press(h, 0x41); },
         {0x0C, 0x41, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
        {"key release -1",
         [](auto h) { return ZAVlib_recv_kvm_send_keyboard_release(h, -1); },
         {0x0C, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00}},
        {"clipboard ab",
         [](auto h) { return ZAVlib_recv_kvm_send_clipboard_contents(h, "ab"); },
         {0x0D, 0x00, 0x00, 0x00, 0x00, 0x61, 0x62, 0x00}},
        {"clipboard empty",
         [](auto h) { return ZAVlib_recv_kvm_send_clipboard_contents(h, ""); },
         {0x0D, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"clipboard UTF-8",
         [](auto h) { return ZAVlib_recv_kvm_send_clipboard_contents(h, "\xC3\xA9\xE2\x82\xAC"); },
         {0x0D, 0x00, 0x00, 0x00, 0x00, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0x00}},
        {"two touches",
         [](auto h) { return ZAVlib_recv_kvm_send_touch_positions(h, 2, touches); },
         {0x0E, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0xBF, 0x00, 0x00, 0x80,
          0x3E}},
        {"touch count 0 with null",
         [](auto h) { return ZAVlib_recv_kvm_send_touch_positions(h, 0, nullptr); },
         {0x0E, 0x00, 0x00}},
        {"touch finish", [](auto h) { return ZAVlib_recv_kvm_send_touch_finish(h); }, {0x0E, 0x00, 0x00}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(event_of(sent_by(row.call)), row.event);
    }
}

TEST_F(ControlCalls, InputRefusals) {
    static const float two[4] = {1, 2, 3, 4};
    const struct {
        const char* label;
        call_fn call;
    } rows[] = {
        {"null position", [](auto h) { return ZAVlib_recv_kvm_send_mouse_position(h, nullptr); }},
        {"null clipboard", [](auto h) { return ZAVlib_recv_kvm_send_clipboard_contents(h, nullptr); }},
        {"null touches", [](auto h) { return ZAVlib_recv_kvm_send_touch_positions(h, 1, nullptr); }},
        {"negative count", [](auto h) { return ZAVlib_recv_kvm_send_touch_positions(h, -1, two); }},
        {"most negative count", [](auto h) { return ZAVlib_recv_kvm_send_touch_positions(h, INT32_MIN, two); }},
        // Sized before anything is read: the two-point array is never read past.
        {"INT32_MAX touches", [](auto h) { return ZAVlib_recv_kvm_send_touch_positions(h, INT32_MAX, two); }},
        {"touches one over", [](auto h) { return ZAVlib_recv_kvm_send_touch_positions(h, 1572863, two); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        port->texts.clear();
        EXPECT_FALSE(row.call(handle));
        EXPECT_TRUE(port->texts.empty());
    }
}

// The largest clipboard whose element fills one upstream message with its NUL is sent; one byte more is
// refused before anything is queued.
TEST_F(ControlCalls, ClipboardAtTheSizeLimit) {
    constexpr size_t largest = 12582900 - 6;
    std::string text(largest + 1, 'c');
    text[largest] = '\0';
    const std::string sent = sent_by([&](auto h) { return ZAVlib_recv_kvm_send_clipboard_contents(h, text.c_str()); });
    EXPECT_EQ(sent.size() + 1, size_t{max_metadata_payload_bytes});
    const std::vector<uint8_t> event = event_of(sent);
    ASSERT_EQ(event.size(), largest + 6);
    EXPECT_EQ(event[0], 0x0D);
    EXPECT_EQ(event[5], 'c');
    EXPECT_EQ(event[largest + 4], 'c');
    EXPECT_EQ(event[largest + 5], 0);

    text[largest] = 'c';
    port->texts.clear();
    EXPECT_FALSE(ZAVlib_recv_kvm_send_clipboard_contents(handle, text.c_str()));
    EXPECT_TRUE(port->texts.empty());
}

TEST(ControlCallsNull, EveryCallOnANullHandleFromC) { EXPECT_EQ(zav_c_control_routing_null_handles(), 0); }

}  // namespace
}  // namespace zav::testing

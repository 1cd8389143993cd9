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
#include "tests/api/control_rows.h"
#include "tests/support/temp_dir.h"
#include "zav/zav.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// Under AddressSanitizer these bracket a region whose allocations the leak checker ignores; in
// other builds both expand to nothing.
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
    // Every override but send_metadata returns a fixed empty, zero or false result, so the calls
    // under test show their effect only through the recorded vectors.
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
    // The three vectors grow together, one entry per call, so index i in each belongs to the same
    // text.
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
    void connection_metadata_refused(const char*) override {}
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
    // The factory runs inside ZAVlib_recv_create_v3 and keeps a raw pointer to the double it hands
    // over, so port is valid only after the create and until the handle is destroyed.
    void SetUp() override {
        zav::api::set_receive_port_factory([this](const receive_port_settings&) {
            auto d = std::make_unique<control_port_double>();
            port = d.get();
            return d;
        });
        handle = ZAVlib_recv_create_v3(nullptr);
        ASSERT_NE(handle, nullptr);
    }
    // The handle goes first, then the factory is replaced with an empty function, so no later test
    // gets this lambda, which captures this.
    void TearDown() override {
        ZAVlib_recv_destroy(handle);
        zav::api::set_receive_port_factory({});
    }
    // Runs the call; expects it to succeed and send exactly one text with timecode INT64_MAX.
    std::string sent_by(const std::function<bool(ZAVlib_recv_handle_t)>& call) {
        // All three vectors are cleared, so the single-entry checks below see only this call.
        port->texts.clear();
        port->timecodes.clear();
        port->firsts.clear();
        EXPECT_TRUE(call(handle));
        if (port->texts.size() != 1) {
            ADD_FAILURE() << port->texts.size() << " texts sent";
            return {};
        }
        EXPECT_EQ(port->timecodes[0], INT64_MAX);
        // firsts holds the version_1 flag; every control text must be sent with it false.
        EXPECT_FALSE(port->firsts[0]);
        return port->texts[0];
    }
    // The event bytes of a "zav_kvm" text.
    std::vector<uint8_t> event_of(const std::string& text) {
        // Accepts only a single self-closing zav_kvm element whose one attribute is u, then
        // decodes u from base64 into the event bytes; after any failure it returns an empty
        // vector.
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

// Each row pairs a call with its exact expected text, and SCOPED_TRACE tags any failure with the
// row's label.
TEST_F(ControlCalls, CameraAndRecorderTexts) {
    for (const auto& row : camera_recorder_rows()) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(sent_by(row.call), row.text);
    }
}

// Any name reads back unchanged through an XML parser, and none adds an attribute or a second element.
TEST_F(ControlCalls, RecordingNamesAreEscaped) {
    // Ampersand, both angle brackets and the double quote are escaped, while a single quote stays
    // as is because the attribute is delimited by double quotes; for example, "Tom & Jerry.mov" is
    // sent as Tom &amp; Jerry.mov.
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
    // A null name is refused with false and sends nothing.
    port->texts.clear();
    EXPECT_FALSE(ZAVlib_recv_recording_start(handle, nullptr));
    EXPECT_TRUE(port->texts.empty());
}

// Applications switch LC_NUMERIC (toolkits do at start-up); the texts keep the '.'.
TEST_F(ControlCalls, NumbersIgnoreTheLocale) {
    // The path is joined directly to file names below, so it must end with a separator; an empty
    // path means no directory was made.
    temp_dir dir;
    ASSERT_FALSE(dir.path().empty());
    {
        std::ofstream def(dir.path() + "comma.def");
        // A locale source that defines only LC_NUMERIC, with a comma as the decimal point and
        // digit grouping turned off.
        def << "LC_NUMERIC\ndecimal_point \"<U002C>\"\ngrouping -1\nEND LC_NUMERIC\n";
    }
    // localedef reports the categories the definition leaves out; -c writes the locale regardless.
    const std::string command =
        "localedef -c -i '" + dir.path() + "comma.def' -f UTF-8 '" + dir.path() + "xx_XX.UTF-8' >/dev/null 2>&1";
    (void)std::system(command.c_str());
    // kept copies the old value, because the pointer that getenv returns may not stay valid after
    // setenv.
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
    // Without the locale the test fails on x86_64 and is skipped on other targets.
    if (comma == static_cast<locale_t>(nullptr)) {
#if defined(__x86_64__)
        FAIL() << "could not build a comma-decimal locale (localedef and the locales package)";
#else
        GTEST_SKIP() << "no comma-decimal locale here";
#endif
    }
    std::string text, printed;
    // uselocale changes only the calling thread's locale, so the switch is made on a separate
    // thread and the rest of the process is unaffected.
    std::thread([&] {
        const locale_t before = uselocale(comma);
        char buffer[32];
        // Printing 0.5 under the same locale proves the comma is active; without it, the '.' check
        // below would prove nothing.
        std::snprintf(buffer, sizeof buffer, "%f", 0.5);
        printed = buffer;
        ZAVlib_recv_ptz_zoom(handle, 0.5f);
        uselocale(before);
    }).join();
    // Freed only after the join, when no thread still uses it.
    freelocale(comma);
    EXPECT_EQ(printed, "0,500000");  // the locale took effect
    ASSERT_EQ(port->texts.size(), 1u);
    EXPECT_EQ(port->texts[0], "<orv_ptz_zoom zoom=\"0.500000\"/>");
}

TEST_F(ControlCalls, InputEvents) {
    // Each sent text is first checked for its element shape, then its decoded bytes are compared
    // with the row's event.
    for (const auto& row : input_event_rows()) {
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
    // Every row must return false and leave texts empty, that is, be refused before anything is
    // sent.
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
    // text holds largest 'c' bytes followed by a NUL, so c_str() has length largest.
    constexpr size_t largest = 12582900 - 6;
    std::string text(largest + 1, 'c');
    text[largest] = '\0';
    const std::string sent = sent_by([&](auto h) { return ZAVlib_recv_kvm_send_clipboard_contents(h, text.c_str()); });
    // The sent text plus its NUL exactly fills max_metadata_payload_bytes.
    EXPECT_EQ(sent.size() + 1, size_t{max_metadata_payload_bytes});
    // The ends are enough here (the layout is in the table): code 13, zero, "cc..." and "c" NUL.
    EXPECT_EQ(sent.substr(0, 20), "<zav_kvm u=\"DQAAAABj");
    EXPECT_EQ(sent.substr(sent.size() - 7), "Y2MA\"/>");

    // Overwriting the NUL makes the C string largest + 1 bytes long, since c_str() adds its own
    // terminator after the last 'c'.
    text[largest] = 'c';
    port->texts.clear();
    EXPECT_FALSE(ZAVlib_recv_kvm_send_clipboard_contents(handle, text.c_str()));
    EXPECT_TRUE(port->texts.empty());
}

// Any non-zero count means some control or routing call gave a wrong result on a null handle when
// called from C.
TEST(ControlCallsNull, EveryCallOnANullHandleFromC) { EXPECT_EQ(zav_c_control_routing_null_handles(), 0); }

}  // namespace
}  // namespace zav::testing

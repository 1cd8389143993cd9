// Every camera, recorder and input call with arguments and what it must send upstream: the texts of
// the camera and recorder calls, the event bytes of the input calls. Shared by the table over the
// receiver double and the end-to-end rows.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/base64.h"
#include "zav/zav.h"

namespace zav::testing {

using call_fn = std::function<bool(ZAVlib_recv_handle_t)>;

// One camera or recorder call and the exact metadata text the source's application must capture
// after it. The end-to-end test traces a failing row by its label, asserts that the call returns
// true, then compares the next captured text with the expected text, so the rows must be sent in
// order on one connection.
struct text_row {
    const char* label;
    // Takes the receiver handle only, so every argument is fixed inside the lambda and the row can
    // be replayed on any receiver.
    call_fn call;
    // Compared whole, so float arguments appear with six decimals: 0.5f gives "0.500000", and
    // 123456.789f, stored as the nearest float, prints as "123456.789062".
    const char* text;
};

// Built once, on the first call, as a function-local static and returned by reference, so both
// tables that use it see the same rows. The audio level rows fix the floor: -90, -80.00001 and
// minus infinity all expect "-inf", while -80 itself, 0, NaN and plus infinity keep their
// formatted value, NaN because it does not compare below -80. "take 1.mov" has nothing to escape;
// escaping is checked separately in the end-to-end recording loop.
inline const std::vector<text_row>& camera_recorder_rows() {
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
    // The reference stays valid for the rest of the program, since the vector is a static.
    return rows;
}

// One input call and the raw event bytes it must produce, not text. Callers wrap the bytes with
// kvm_text before comparing them with what the source's application captured.
struct event_row {
    const char* label;
    call_fn call;
    // Compared byte for byte after encoding, so each entry's length and order matter as much as
    // its values.
    std::vector<uint8_t> event;
};

inline const std::vector<event_row>& input_event_rows() {
    // Static so the captureless lambdas below can refer to it, and so the pointer passed to the
    // call outlives every replay of the row.
    static const float position[2] = {0.5f, 0.25f};
    // Two pairs, matching the count of 2 passed in the "two touches" row; the expected bytes
    // follow these four values in order.
    static const float touches[4] = {1.0f, 2.0f, -0.5f, 0.25f};
    // The rows "touch count 0 with null" and "touch finish" expect the same bytes, so upstream an
    // empty touch list cannot be told from a finish. The clipboard rows expect the text followed
    // by its terminating zero, including the empty text.
    static const std::vector<event_row> rows = {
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
    // The reference stays valid for the rest of the program, since the vector is a static.
    return rows;
}

// The text an input event travels in.
inline std::string kvm_text(const std::vector<uint8_t>& event) {
    // The event bytes are base64-encoded into the u attribute. For example, the one-byte left
    // click event 0x04 encodes to "BA==", giving "<zav_kvm u=\"BA==\"/>", the text the test
    // without announced capabilities expects.
    return "<zav_kvm u=\"" + Processing::ZAV::Config::base64_encode(event) + "\"/>";
}

}  // namespace zav::testing

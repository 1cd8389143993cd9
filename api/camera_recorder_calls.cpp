// The camera and recorder commands a receiver sends its source: one XML element each, upstream on the
// control connection. The recording file name is escaped like every attribute the library builds, so
// any name can be sent and no name can add attributes or a second command.
#include <initializer_list>
#include <string>
#include <utility>

#include "api/control_text.h"
#include "foundation/xml_text.h"
#include "zav/zav.h"

namespace {

using zav::api::c_locale_fixed;
using zav::api::send_control_text;

// `<name a="v" b="w"/>` from (attribute, printed value) pairs.
std::string element(const char* name, std::initializer_list<std::pair<const char*, std::string>> attributes) {
    // Values are appended between double quotes as given; every caller here passes printed
    // numbers, which hold no quote or angle bracket, or an escaped name. E.g. zoom 0.5 gives
    // <orv_ptz_zoom zoom="0.500000"/>.
    std::string text = "<";
    text += name;
    for (const auto& [attribute, value] : attributes) {
        text += ' ';
        text += attribute;
        text += "=\"";
        text += value;
        text += '"';
    }
    text += "/>";
    return text;
}

// Elements whose only attribute is mode; a null handle returns false before any text is built.
bool send_mode(ZAVlib_recv_handle_t handle, const char* name, const char* mode) {
    if (handle == nullptr) return false;
    return send_control_text(handle, element(name, {{"mode", mode}}));
}

}  // namespace

extern "C" {

ZAV_LIB_API bool ZAVlib_recv_ptz_zoom(ZAVlib_recv_handle_t handle, float zoom) {
    if (handle == nullptr) return false;
    // Printed in the C locale, so 0.5 goes as 0.500000 whatever LC_NUMERIC the application set.
    return send_control_text(handle, element("orv_ptz_zoom", {{"zoom", c_locale_fixed(zoom)}}));
}

ZAV_LIB_API bool ZAVlib_recv_ptz_zoom_speed(ZAVlib_recv_handle_t handle, float zoom_speed) {
    if (handle == nullptr) return false;
    return send_control_text(handle, element("orv_ptz_zoom_speed", {{"zoom_speed", c_locale_fixed(zoom_speed)}}));
}

ZAV_LIB_API bool ZAVlib_recv_ptz_pan_tilt(ZAVlib_recv_handle_t handle, float pan, float tilt) {
    if (handle == nullptr) return false;
    // Pan and tilt go in one element, pan first.
    return send_control_text(
        handle, element("orv_ptz_pan_tilt", {{"pan", c_locale_fixed(pan)}, {"tilt", c_locale_fixed(tilt)}}));
}

ZAV_LIB_API bool ZAVlib_recv_ptz_pan_tilt_speed(ZAVlib_recv_handle_t handle, float pan_speed, float tilt_speed) {
    if (handle == nullptr) return false;
    return send_control_text(handle, element("orv_ptz_pan_tilt_speed", {{"pan_speed", c_locale_fixed(pan_speed)},
                                                                        {"tilt_speed", c_locale_fixed(tilt_speed)}}));
}

ZAV_LIB_API bool ZAVlib_recv_ptz_store_preset(ZAVlib_recv_handle_t handle, int preset_no) {
    if (handle == nullptr) return false;
    // The index is printed in decimal; a negative number goes as "-1" and so on.
    return send_control_text(handle, element("orv_ptz_store_preset", {{"index", std::to_string(preset_no)}}));
}

ZAV_LIB_API bool ZAVlib_recv_ptz_recall_preset(ZAVlib_recv_handle_t handle, int preset_no, float speed) {
    if (handle == nullptr) return false;
    // Recall adds the speed to the preset index.
    return send_control_text(handle, element("orv_ptz_recall_preset",
                                             {{"index", std::to_string(preset_no)}, {"speed", c_locale_fixed(speed)}}));
}

ZAV_LIB_API bool ZAVlib_recv_ptz_auto_focus(ZAVlib_recv_handle_t handle) {
    // Auto and manual focus share the orv_ptz_focus element, told apart by mode.
    return send_mode(handle, "orv_ptz_focus", "auto");
}

ZAV_LIB_API bool ZAVlib_recv_ptz_focus(ZAVlib_recv_handle_t handle, float distance) {
    if (handle == nullptr) return false;
    // Manual focus carries mode manual and the distance.
    return send_control_text(handle,
                             element("orv_ptz_focus", {{"mode", "manual"}, {"distance", c_locale_fixed(distance)}}));
}

// The speed travels in the attribute named distance: that is what sources read.
ZAV_LIB_API bool ZAVlib_recv_ptz_focus_speed(ZAVlib_recv_handle_t handle, float focus_speed) {
    if (handle == nullptr) return false;
    return send_control_text(
        handle, element("orv_ptz_focus_speed", {{"mode", "manual"}, {"distance", c_locale_fixed(focus_speed)}}));
}

ZAV_LIB_API bool ZAVlib_recv_ptz_white_balance_auto(ZAVlib_recv_handle_t handle) {
    // Every white balance call shares one element and differs only in mode.
    return send_mode(handle, "orv_ptz_white_balance", "auto");
}
ZAV_LIB_API bool ZAVlib_recv_ptz_white_balance_indoor(ZAVlib_recv_handle_t handle) {
    return send_mode(handle, "orv_ptz_white_balance", "indoor");
}
ZAV_LIB_API bool ZAVlib_recv_ptz_white_balance_outdoor(ZAVlib_recv_handle_t handle) {
    return send_mode(handle, "orv_ptz_white_balance", "outdoor");
}
ZAV_LIB_API bool ZAVlib_recv_ptz_white_balance_oneshot(ZAVlib_recv_handle_t handle) {
    return send_mode(handle, "orv_ptz_white_balance", "one_shot");
}

ZAV_LIB_API bool ZAVlib_recv_ptz_white_balance_manual(ZAVlib_recv_handle_t handle, float red, float blue) {
    if (handle == nullptr) return false;
    // Manual white balance carries the red and blue values next to mode manual.
    return send_control_text(
        handle, element("orv_ptz_white_balance",
                        {{"mode", "manual"}, {"red", c_locale_fixed(red)}, {"blue", c_locale_fixed(blue)}}));
}

ZAV_LIB_API bool ZAVlib_recv_ptz_exposure_auto(ZAVlib_recv_handle_t handle) {
    return send_mode(handle, "orv_ptz_exposure", "auto");
}

ZAV_LIB_API bool ZAVlib_recv_ptz_exposure_manual(ZAVlib_recv_handle_t handle, float exposure_level) {
    if (handle == nullptr) return false;
    // The one-value form puts the level in the attribute value.
    return send_control_text(
        handle, element("orv_ptz_exposure", {{"mode", "manual"}, {"value", c_locale_fixed(exposure_level)}}));
}

ZAV_LIB_API bool ZAVlib_recv_ptz_exposure_manual_v2(ZAVlib_recv_handle_t handle, float iris, float gain,
                                                    float shutter_speed) {
    if (handle == nullptr) return false;
    // The three-value form also puts iris in value, adding gain and shutter.
    return send_control_text(handle, element("orv_ptz_exposure", {{"mode", "manual"},
                                                                  {"value", c_locale_fixed(iris)},
                                                                  {"gain", c_locale_fixed(gain)},
                                                                  {"shutter", c_locale_fixed(shutter_speed)}}));
}

ZAV_LIB_API bool ZAVlib_recv_recording_start(ZAVlib_recv_handle_t handle, const char* filename_hint) {
    // A null name is refused; the escaped name keeps its quotes and angle brackets from ending the
    // attribute.
    if (handle == nullptr || filename_hint == nullptr) return false;
    return send_control_text(
        handle, element("orv_record_start",
                        {{"filename", Processing::ZAV::Plugins::Lib::xml_attribute_escape(filename_hint)}}));
}

ZAV_LIB_API bool ZAVlib_recv_recording_stop(ZAVlib_recv_handle_t handle) {
    if (handle == nullptr) return false;
    // Fixed text with no attributes.
    return send_control_text(handle, "<orv_record_stop/>");
}

// Below -80 dB counts as silence. A NaN level is not below it and is printed as it is.
ZAV_LIB_API bool ZAVlib_recv_recording_set_audio_level(ZAVlib_recv_handle_t handle, float level_db) {
    if (handle == nullptr) return false;
    // E.g. -90 dB goes as "-inf" and -6.5 as "-6.500000".
    const std::string level = level_db < -80.0f ? std::string("-inf") : c_locale_fixed(level_db);
    return send_control_text(handle, element("orv_record_set_level", {{"level_dB", level}}));
}

}  // extern "C"

// Routing handles: a send handle whose sender offers no media and announces itself as routing, with
// the current target in its connection metadata as one "zav_routing" element that every receiver
// gets on connecting and whenever it changes. Until a target is set receivers see a black picture.
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "api/send_handle.h"
#include "foundation/xml_text.h"
#include "zav/zav.h"

namespace {

zavlib_send_context* context_of(ZAVlib_routing_handle_t handle) {
    zavlib_send_handle_impl* impl = reinterpret_cast<zavlib_send_handle_impl*>(handle);
    return impl ? impl->context.get() : nullptr;
}
ZAVlib_send_handle_t send_handle_of(ZAVlib_routing_handle_t handle) {
    return reinterpret_cast<ZAVlib_send_handle_t>(handle);
}

// 16 x 9 "UYVY", every word chroma 128, luma 16.
void send_black_picture(ZAVlib_send_handle_t handle) {
    constexpr int32_t width = 16, height = 9, stride = width * 2;
    std::vector<uint8_t> pixels(static_cast<size_t>(stride) * height);
    for (size_t i = 0; i < pixels.size(); i += 2) {
        pixels[i] = 0x80;
        pixels[i + 1] = 0x10;
    }
    ZAVlib_video_frame_t frame{};
    frame.width = width;
    frame.height = height;
    frame.fourcc_code = ZAVlib_fourcc_UYVY;
    frame.rate_num = 30000;
    frame.rate_den = 1001;
    frame.aspect = 16.0f / 9.0f;
    frame.field_mode = ZAVlib_frame_format_type_progressive;
    frame.timecode = INT64_MAX;
    frame.data = pixels.data();
    frame.stride_bytes = stride;
    ZAVlib_send_send_video(handle, &frame);
}

// The target as receivers read it. Values are escaped for double quotes: a receiver scanning for the
// closing '"' finds the whole value, and the bytes equal the usual XML printer's for values without '"'.
std::string routing_text(const ZAVlib_source_t* target) {
    if (target == nullptr) return "<zav_routing/>";
    using Processing::ZAV::Plugins::Lib::xml_attribute_escape;
    std::string text = "<zav_routing name=\"";
    text += xml_attribute_escape(target->name != nullptr ? target->name : "");
    text += "\" ip=\"";
    text += xml_attribute_escape(target->address != nullptr ? target->address : "");
    text += "\" version=\"embedded_v4\"/>";
    return text;
}

// Replaces every stored connection text with this one; INT64_MAX takes the video clock's timecode.
void routing_send_change(zavlib_send_context& context, const ZAVlib_metadata_frame_t& frame) {
    if (frame.text == nullptr || frame.text[0] == '\0') return;
    const zavlib_send_context::call_guard call(context);
    if (!call || !context.sender) return;
    const int64_t timecode = frame.timecode == INT64_MAX ? context.video_clock.current_timecode() : frame.timecode;
    context.sender->replace_connection_metadata(frame.text, timecode);
}

}  // namespace

extern "C" {

ZAV_LIB_API ZAVlib_routing_handle_t ZAVlib_routing_create_v2(const ZAVlib_routing_create_t* settings,
                                                             const char* json_settings) {
    if (settings == nullptr) return nullptr;
    ZAVlib_send_create_t send_settings = ZAVLIB_SEND_CREATE_DEFAULTS;
    send_settings.name = settings->name;
    send_settings.groups = settings->groups;
    send_settings.pace_video = true;
    send_settings.pace_audio = true;
    zavlib_send_handle_impl* impl = nullptr;
    try {
        impl = create_send_handle(&send_settings, json_settings, true);
    } catch (const std::exception&) {
        return nullptr;
    }
    if (impl == nullptr) return nullptr;
    const auto handle = reinterpret_cast<ZAVlib_send_handle_t>(impl);
    send_black_picture(handle);
    return reinterpret_cast<ZAVlib_routing_handle_t>(handle);
}

ZAV_LIB_API ZAVlib_routing_handle_t ZAVlib_routing_create(const ZAVlib_routing_create_t* settings) {
    return ZAVlib_routing_create_v2(settings, nullptr);
}

ZAV_LIB_API void ZAVlib_routing_destroy(ZAVlib_routing_handle_t handle) { ZAVlib_send_destroy(send_handle_of(handle)); }

ZAV_LIB_API bool ZAVlib_routing_change(ZAVlib_routing_handle_t handle, const ZAVlib_source_t* source) {
    zavlib_send_context* context = context_of(handle);
    if (context == nullptr) return false;
    const std::string text = routing_text(source);
    ZAVlib_metadata_frame_t frame{};
    frame.text = text.c_str();
    frame.text_bytes = static_cast<int32_t>(text.size() + 1);
    frame.timecode = INT64_MAX;
    routing_send_change(*context, frame);
    return true;
}

ZAV_LIB_API bool ZAVlib_routing_clear(ZAVlib_routing_handle_t handle) { return ZAVlib_routing_change(handle, nullptr); }

ZAV_LIB_API int ZAVlib_routing_get_no_connections(ZAVlib_routing_handle_t handle, uint32_t timeout_ms) {
    return ZAVlib_send_get_no_connections(send_handle_of(handle), timeout_ms);
}

ZAV_LIB_API const ZAVlib_source_t* ZAVlib_routing_get_source_name(ZAVlib_routing_handle_t handle) {
    return ZAVlib_send_get_source_name(send_handle_of(handle));
}

ZAV_LIB_API void ZAVlib_routing_add_connection_metadata(ZAVlib_routing_handle_t handle,
                                                        const ZAVlib_metadata_frame_t* frame) {
    ZAVlib_send_add_connection_metadata(send_handle_of(handle), frame);
}

ZAV_LIB_API void ZAVlib_routing_clear_connection_metadata(ZAVlib_routing_handle_t handle) {
    ZAVlib_send_clear_connection_metadata(send_handle_of(handle));
}

}  // extern "C"

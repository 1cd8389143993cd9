#include "api/control_text.h"

#include <charconv>
#include <cstdint>

#include "zav/zav.h"

namespace zav::api {

std::string c_locale_fixed(float value) {
    // Widened first, as the "%f" of a variadic call sees it; the largest float needs 47 characters.
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(value), std::chars_format::fixed, 6);
    return std::string(buffer, result.ptr);
}

bool send_control_text(ZAVlib_recv_handle_t handle, const std::string& text) {
    if (handle == nullptr) return false;
    ZAVlib_metadata_frame_t frame{};
    frame.text_bytes = 0;
    frame.timecode = INT64_MAX;
    frame.text = text.c_str();
    return ZAVlib_recv_send_metadata(handle, &frame);
}

}  // namespace zav::api

// Input events a receiver sends its source: each call packs one event (a code byte, then little-endian
// fields, floats as their IEEE bits), base64-encodes it into "<zav_kvm u=\"...\"/>" and sends it upstream.
//
// An upstream text may not exceed max_metadata_payload_bytes with its NUL (the source would end the
// connection), so events are sized before anything is allocated: a larger one is refused with false.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "api/control_text.h"
#include "foundation/base64.h"
#include "foundation/little_endian.h"
#include "foundation/packet_header.h"
#include "zav/zav.h"

namespace zav::api {

// "<zav_kvm u=\"" and "\"/>" around the base64 text, and the NUL.
inline constexpr int64_t kvm_element_overhead = 12 + 3 + 1;
// The largest event whose element fits one upstream message: 4 x ceil(n / 3) + 16 <= 16,777,216.
inline constexpr int64_t max_kvm_event_bytes =
    (static_cast<int64_t>(max_metadata_payload_bytes) - kvm_element_overhead) / 4 * 3;
// 16,777,216 less the 16 bytes of the element leaves 16,777,200 base64 characters. That is
// 4,194,300 groups of 4, each carrying 3 bytes: 12,582,900 event bytes.
static_assert(max_kvm_event_bytes == 12582900);

}  // namespace zav::api

namespace {

using zav::api::max_kvm_event_bytes;

// The first byte of every event; changing a value changes what reaches the source.
enum kvm_code : uint8_t {
    mouse_position = 3,
    left_down = 4,
    middle_down = 5,
    right_down = 6,
    left_up = 7,
    middle_up = 8,
    right_up = 9,
    vertical_wheel = 10,
    horizontal_wheel = 11,
    key = 12,
    clipboard = 13,
    touch_positions = 14,
};

// Copies the float's bytes into an integer instead of casting pointers, so there is no aliasing:
// 1.0f becomes 0x3F800000.
uint32_t float_bits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Both checks come before encoding, so an oversized event costs no base64 work. The cast to int32
// holds because the length is at most 12,582,900. The result is whatever send_control_text
// reports.
bool kvm_send_message(ZAVlib_recv_handle_t handle, const uint8_t* bytes, int64_t length) {
    if (handle == nullptr || length > max_kvm_event_bytes) return false;
    const std::string encoded = Processing::ZAV::Config::base64_encode(bytes, static_cast<int32_t>(length));
    return zav::api::send_control_text(handle, "<zav_kvm u=\"" + encoded + "\"/>");
}

bool send_code(ZAVlib_recv_handle_t handle, kvm_code code) {
    const uint8_t event[1] = {code};
    return kvm_send_message(handle, event, sizeof event);
}

bool send_wheel(ZAVlib_recv_handle_t handle, kvm_code code, float units) {
    uint8_t event[5] = {code};
    zav_le::store32(event + 1, float_bits(units));
    return kvm_send_message(handle, event, sizeof event);
}

// Nine bytes: the code, the key value as 32 bits (a negative value keeps its two's-complement
// bits), then 1 for press or 0 for release.
bool send_key(ZAVlib_recv_handle_t handle, int key_code, bool press) {
    uint8_t event[9] = {key};
    zav_le::store32(event + 1, static_cast<uint32_t>(key_code));
    zav_le::store32(event + 5, press ? 1u : 0u);
    return kvm_send_message(handle, event, sizeof event);
}

}  // namespace

extern "C" {

ZAV_LIB_API bool ZAVlib_recv_kvm_send_mouse_position(ZAVlib_recv_handle_t handle, const float position[2]) {
    if (handle == nullptr || position == nullptr) return false;
    // Ten bytes: the code, x and y as float bits, and a final byte of 1.
    uint8_t event[10] = {mouse_position};
    zav_le::store32(event + 1, float_bits(position[0]));
    zav_le::store32(event + 5, float_bits(position[1]));
    event[9] = 1;
    return kvm_send_message(handle, event, sizeof event);
}

// A click sends only the down code; the matching release call sends the up code.
ZAV_LIB_API bool ZAVlib_recv_kvm_send_left_mouse_click(ZAVlib_recv_handle_t handle) {
    return send_code(handle, left_down);
}
ZAV_LIB_API bool ZAVlib_recv_kvm_send_middle_mouse_click(ZAVlib_recv_handle_t handle) {
    return send_code(handle, middle_down);
}
ZAV_LIB_API bool ZAVlib_recv_kvm_send_right_mouse_click(ZAVlib_recv_handle_t handle) {
    return send_code(handle, right_down);
}
ZAV_LIB_API bool ZAVlib_recv_kvm_send_left_mouse_release(ZAVlib_recv_handle_t handle) {
    return send_code(handle, left_up);
}
ZAV_LIB_API bool ZAVlib_recv_kvm_send_middle_mouse_release(ZAVlib_recv_handle_t handle) {
    return send_code(handle, middle_up);
}
ZAV_LIB_API bool ZAVlib_recv_kvm_send_right_mouse_release(ZAVlib_recv_handle_t handle) {
    return send_code(handle, right_up);
}

ZAV_LIB_API bool ZAVlib_recv_kvm_send_vertical_mouse_wheel(ZAVlib_recv_handle_t handle, float no_units) {
    return send_wheel(handle, vertical_wheel, no_units);
}
ZAV_LIB_API bool ZAVlib_recv_kvm_send_horizontal_mouse_wheel(ZAVlib_recv_handle_t handle, float no_units) {
    return send_wheel(handle, horizontal_wheel, no_units);
}

ZAV_LIB_API bool ZAVlib_recv_kvm_send_keyboard_press(ZAVlib_recv_handle_t handle, int key_sym_value) {
    return send_key(handle, key_sym_value, true);
}
ZAV_LIB_API bool ZAVlib_recv_kvm_send_keyboard_release(ZAVlib_recv_handle_t handle, int key_sym_value) {
    return send_key(handle, key_sym_value, false);
}

ZAV_LIB_API bool ZAVlib_recv_kvm_send_clipboard_contents(ZAVlib_recv_handle_t handle, const char* clipboard_contents) {
    if (handle == nullptr || clipboard_contents == nullptr) return false;
    // Bounded scan: a text longer than any sendable one is refused without reading it to its end.
    const size_t text_bytes = strnlen(clipboard_contents, static_cast<size_t>(max_kvm_event_bytes));
    // The code byte, four zero bytes, the text and its NUL: "abc" gives 9 bytes.
    const int64_t length = static_cast<int64_t>(text_bytes) + 6;
    // When strnlen stops at the bound, length exceeds the maximum by 6, so such a text is refused.
    if (length > max_kvm_event_bytes) return false;
    const auto event = std::make_unique<uint8_t[]>(static_cast<size_t>(length));
    event[0] = clipboard;
    zav_le::store32(event.get() + 1, 0);
    // Copies text_bytes + 1 bytes so that the NUL is carried into the event.
    std::memcpy(event.get() + 5, clipboard_contents, text_bytes + 1);
    return kvm_send_message(handle, event.get(), length);
}

ZAV_LIB_API bool ZAVlib_recv_kvm_send_touch_positions(ZAVlib_recv_handle_t handle, int no_positions,
                                                      const float positions[]) {
    // A zero count may come with a null array; the finish call relies on this.
    if (handle == nullptr || no_positions < 0 || (no_positions > 0 && positions == nullptr)) return false;
    // Three header bytes (the code and a 16-bit zero) plus two floats per position: 2 positions
    // give 19 bytes, and at most 1,572,862 positions fit.
    const int64_t length = int64_t{8} * no_positions + 3;
    if (length > max_kvm_event_bytes) return false;
    const auto event = std::make_unique<uint8_t[]>(static_cast<size_t>(length));
    event[0] = touch_positions;
    zav_le::store16(event.get() + 1, 0);
    // positions is read as 2 x no_positions floats, taken in pairs in order.
    for (int64_t i = 0; i < 2 * int64_t{no_positions}; ++i) {
        zav_le::store32(event.get() + 3 + 4 * i, float_bits(positions[i]));
    }
    return kvm_send_message(handle, event.get(), length);
}

ZAV_LIB_API bool ZAVlib_recv_kvm_send_touch_finish(ZAVlib_recv_handle_t handle) {
    // Finish is a touch event with no positions: the bare 3-byte header.
    return ZAVlib_recv_kvm_send_touch_positions(handle, 0, nullptr);
}

}  // extern "C"

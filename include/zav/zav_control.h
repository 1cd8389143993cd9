/* ZAV: steering the source a receiver is connected to: camera (pan, tilt, zoom, focus, white balance,
 * exposure), recorder (start, stop, level) and input events (keyboard, mouse, touch, clipboard).
 *
 * Each call builds one small XML element and sends it upstream on the receiver's control connection, as
 * ZAVlib_recv_send_metadata would. The result is whether the text was handed to the connection: false for
 * a null handle, for an argument the call refuses (listed below), and while no source is connected. It
 * says nothing about whether the source acted on it.
 *
 * The calls send whether or not the source announced it accepts them; ask ZAVlib_recv_ptz_is_supported,
 * ZAVlib_recv_recording_is_supported and ZAVlib_recv_kvm_is_supported first when that matters.
 *
 * Numbers are printed with six digits after the point and a '.' whatever the process's locale.
 *
 * Security: these texts carry no credentials. Any receiver that can connect to a source can send camera,
 * recorder and input commands, and the source's library hands them to its application (ZAVlib_send_capture)
 * unauthenticated, whether or not the source announced the capability. An application that acts on them
 * decides for itself whom it trusts.
 *
 * Threads: the calls may be made from any thread, alongside the captures of the same handle. */
#ifndef ZAV_ZAV_CONTROL_H
#define ZAV_ZAV_CONTROL_H

#include <stdbool.h>
#include <stdint.h>

#include "zav/zav_export.h"
#include "zav/zav_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Camera. Values in the units the source's application defines. */
ZAV_LIB_API bool ZAVlib_recv_ptz_zoom(ZAVlib_recv_handle_t handle, float zoom);
ZAV_LIB_API bool ZAVlib_recv_ptz_zoom_speed(ZAVlib_recv_handle_t handle, float zoom_speed);
ZAV_LIB_API bool ZAVlib_recv_ptz_pan_tilt(ZAVlib_recv_handle_t handle, float pan, float tilt);
ZAV_LIB_API bool ZAVlib_recv_ptz_pan_tilt_speed(ZAVlib_recv_handle_t handle, float pan_speed, float tilt_speed);
ZAV_LIB_API bool ZAVlib_recv_ptz_store_preset(ZAVlib_recv_handle_t handle, int preset_no);
ZAV_LIB_API bool ZAVlib_recv_ptz_recall_preset(ZAVlib_recv_handle_t handle, int preset_no, float speed);
ZAV_LIB_API bool ZAVlib_recv_ptz_auto_focus(ZAVlib_recv_handle_t handle);
ZAV_LIB_API bool ZAVlib_recv_ptz_focus(ZAVlib_recv_handle_t handle, float distance);
ZAV_LIB_API bool ZAVlib_recv_ptz_focus_speed(ZAVlib_recv_handle_t handle, float focus_speed);
ZAV_LIB_API bool ZAVlib_recv_ptz_white_balance_auto(ZAVlib_recv_handle_t handle);
ZAV_LIB_API bool ZAVlib_recv_ptz_white_balance_indoor(ZAVlib_recv_handle_t handle);
ZAV_LIB_API bool ZAVlib_recv_ptz_white_balance_outdoor(ZAVlib_recv_handle_t handle);
ZAV_LIB_API bool ZAVlib_recv_ptz_white_balance_oneshot(ZAVlib_recv_handle_t handle);
ZAV_LIB_API bool ZAVlib_recv_ptz_white_balance_manual(ZAVlib_recv_handle_t handle, float red, float blue);
ZAV_LIB_API bool ZAVlib_recv_ptz_exposure_auto(ZAVlib_recv_handle_t handle);
ZAV_LIB_API bool ZAVlib_recv_ptz_exposure_manual(ZAVlib_recv_handle_t handle, float exposure_level);
ZAV_LIB_API bool ZAVlib_recv_ptz_exposure_manual_v2(ZAVlib_recv_handle_t handle, float iris, float gain,
                                                    float shutter_speed);

/* Recorder. The file name may hold any characters: it is escaped for XML and reads back unchanged. A null
   name returns false. A level below -80 dB is sent as silence. */
ZAV_LIB_API bool ZAVlib_recv_recording_start(ZAVlib_recv_handle_t handle, const char* filename_hint);
ZAV_LIB_API bool ZAVlib_recv_recording_stop(ZAVlib_recv_handle_t handle);
ZAV_LIB_API bool ZAVlib_recv_recording_set_audio_level(ZAVlib_recv_handle_t handle, float level_db);

/* Input events. Positions and wheel steps are floats in units the source's application defines; key codes
   reach it unchanged. ZAVlib_recv_kvm_send_mouse_position reads two floats (x, y);
   ZAVlib_recv_kvm_send_touch_positions reads 2 x no_positions floats (x0, y0, x1, y1, ...), and with 0
   positions reads nothing and sends the finish event. False without sending: a null position array (with
   a positive count), a negative count, a null clipboard text, and an event too large for one upstream
   message (above 12,582,900 bytes: a clipboard text of more than 12,582,894 bytes, or more than 1,572,862
   touch positions). */
ZAV_LIB_API bool ZAVlib_recv_kvm_send_mouse_position(ZAVlib_recv_handle_t handle, const float position[2]);
ZAV_LIB_API bool ZAVlib_recv_kvm_send_left_mouse_click(ZAVlib_recv_handle_t handle);
ZAV_LIB_API bool ZAVlib_recv_kvm_send_middle_mouse_click(ZAVlib_recv_handle_t handle);
ZAV_LIB_API bool ZAVlib_recv_kvm_send_right_mouse_click(ZAVlib_recv_handle_t handle);
ZAV_LIB_API bool ZAVlib_recv_kvm_send_left_mouse_release(ZAVlib_recv_handle_t handle);
ZAV_LIB_API bool ZAVlib_recv_kvm_send_middle_mouse_release(ZAVlib_recv_handle_t handle);
ZAV_LIB_API bool ZAVlib_recv_kvm_send_right_mouse_release(ZAVlib_recv_handle_t handle);
ZAV_LIB_API bool ZAVlib_recv_kvm_send_vertical_mouse_wheel(ZAVlib_recv_handle_t handle, float no_units);
ZAV_LIB_API bool ZAVlib_recv_kvm_send_horizontal_mouse_wheel(ZAVlib_recv_handle_t handle, float no_units);
ZAV_LIB_API bool ZAVlib_recv_kvm_send_keyboard_press(ZAVlib_recv_handle_t handle, int key_sym_value);
ZAV_LIB_API bool ZAVlib_recv_kvm_send_keyboard_release(ZAVlib_recv_handle_t handle, int key_sym_value);
ZAV_LIB_API bool ZAVlib_recv_kvm_send_clipboard_contents(ZAVlib_recv_handle_t handle, const char* clipboard_contents);
ZAV_LIB_API bool ZAVlib_recv_kvm_send_touch_positions(ZAVlib_recv_handle_t handle, int no_positions,
                                                      const float positions[]);
ZAV_LIB_API bool ZAVlib_recv_kvm_send_touch_finish(ZAVlib_recv_handle_t handle);

#ifdef __cplusplus
}
#endif

#endif /* ZAV_ZAV_CONTROL_H */

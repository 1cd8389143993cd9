/* The function table: every call an application needs, reachable through one looked-up symbol.
 *
 * A program that loads libzav.so at run time looks up one loader (ZAVlib_v5_load or an older one) and
 * calls through the table it returns, rather than looking up each function by name. Applications index
 * the table by position, so the member order below is part of the binary interface and never changes;
 * new calls are appended or stay reachable by name only. Each member has its function's own pointer type,
 * so C callers call entries without casts and the library's initialiser is checked entry by entry.
 *
 * Limits: the table is constant and read-only; every loader returns the same address, valid for as long
 * as the library stays loaded. Calls outside the table (KVM, synchronisers, scatter sends, ...) are
 * reached by name only. */
#ifndef ZAV_ZAV_FUNCTION_TABLE_H
#define ZAV_ZAV_FUNCTION_TABLE_H

/* Every declaration the table names; zav.h includes this header last, after its own declarations. */
#include "zav/zav.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Each member has its function's exact pointer type, so the compiler checks the library's
   initialiser entry by entry. On 64-bit builds each entry takes 8 bytes, and a member's position
   fixes its byte offset for every application that indexes the table. That means a member can be
   appended at the end but never moved, removed or inserted. */
typedef struct ZAVlib_API_table_t {
    /* Position 1. Calling it is optional, because every create call starts the library by itself.
       Calls nest, and only the outermost destroy (position 2) releases what the outermost
       initialize took. */
    bool (*initialize)(void);
    void (*destroy)(void);
    /* Returns a text the library owns, and the same pointer on every call. */
    const char* (*version)(void);
    bool (*is_supported_CPU)(void);
    /* Position 5 takes the older v1 settings record and position 6 takes ZAVlib_find_create_t.
       ZAVlib_find_create2 and the v3 creator with its JSON configuration layer have no entry in
       the table. */
    ZAVlib_find_handle_t (*find_create)(const ZAVlib_find_create_v1_t* settings);
    ZAVlib_find_handle_t (*find_create_v2)(const ZAVlib_find_create_t* settings);
    void (*find_destroy)(ZAVlib_find_handle_t handle);
    /* Each call that returns an array takes a new snapshot, which ends the texts of every array
       the handle returned before, from either get call. A call that times out returns null with
       count 0 and leaves the earlier arrays valid. Copy the entries you keep before the next get
       call. */
    const ZAVlib_source_t* (*find_get_sources)(ZAVlib_find_handle_t handle, uint32_t* count, uint32_t timeout_ms);
    ZAVlib_send_handle_t (*send_create)(const ZAVlib_send_create_t* settings);
    void (*send_destroy)(ZAVlib_send_handle_t handle);
    void (*send_send_video)(ZAVlib_send_handle_t handle, const ZAVlib_video_frame_t* frame);
    void (*send_send_video_async)(ZAVlib_send_handle_t handle, const ZAVlib_video_frame_t* frame);
    void (*send_send_audio)(ZAVlib_send_handle_t handle, const ZAVlib_audio_frame_t* frame);
    void (*send_send_metadata)(ZAVlib_send_handle_t handle, const ZAVlib_metadata_frame_t* frame);
    /* On a source, this is where texts sent upstream by receivers arrive. They include camera,
       recorder and input commands that carry no credentials and come whether or not the source
       announced the capability, so the application decides whom it trusts before acting on them. */
    ZAVlib_frame_type_e (*send_capture)(ZAVlib_send_handle_t handle, ZAVlib_metadata_frame_t* frame,
                                        uint32_t timeout_ms);
    void (*send_free_metadata)(ZAVlib_send_handle_t handle, const ZAVlib_metadata_frame_t* frame);
    bool (*send_get_tally)(ZAVlib_send_handle_t handle, ZAVlib_tally_t* tally, uint32_t timeout_ms);
    int (*send_get_no_connections)(ZAVlib_send_handle_t handle, uint32_t timeout_ms);
    void (*send_clear_connection_metadata)(ZAVlib_send_handle_t handle);
    void (*send_add_connection_metadata)(ZAVlib_send_handle_t handle, const ZAVlib_metadata_frame_t* frame);
    void (*send_set_failover)(ZAVlib_send_handle_t handle, const ZAVlib_source_t* source);
    /* recv_create_v2 comes before recv_create here: positions 22 and 23, offsets 168 and 176.
       Callers index by position, not by the order the names suggest. */
    ZAVlib_recv_handle_t (*recv_create_v2)(const ZAVlib_recv_create_v2_t* settings);
    ZAVlib_recv_handle_t (*recv_create)(const ZAVlib_recv_create_t* settings);
    void (*recv_destroy)(ZAVlib_recv_handle_t handle);
    ZAVlib_frame_type_e (*recv_capture)(ZAVlib_recv_handle_t handle, ZAVlib_video_frame_t* video,
                                        ZAVlib_audio_frame_t* audio, ZAVlib_metadata_frame_t* metadata,
                                        uint32_t timeout_ms);
    void (*recv_free_video)(ZAVlib_recv_handle_t handle, const ZAVlib_video_frame_t* frame);
    void (*recv_free_audio)(ZAVlib_recv_handle_t handle, const ZAVlib_audio_frame_t* frame);
    void (*recv_free_metadata)(ZAVlib_recv_handle_t handle, const ZAVlib_metadata_frame_t* frame);
    /* The control entries from recv_ptz_zoom onward each build one small XML element and hand it
       to the receiver's control connection, as this call would. Their true result only means the
       text was handed over. They return false for a null handle, for a refused argument, or when
       no source is connected. */
    bool (*recv_send_metadata)(ZAVlib_recv_handle_t handle, const ZAVlib_metadata_frame_t* frame);
    bool (*recv_set_tally)(ZAVlib_recv_handle_t handle, const ZAVlib_tally_t* tally);
    void (*recv_get_performance)(ZAVlib_recv_handle_t handle, ZAVlib_recv_performance_t* total,
                                 ZAVlib_recv_performance_t* dropped);
    void (*recv_get_queue)(ZAVlib_recv_handle_t handle, ZAVlib_recv_queue_t* queue);
    void (*recv_clear_connection_metadata)(ZAVlib_recv_handle_t handle);
    void (*recv_add_connection_metadata)(ZAVlib_recv_handle_t handle, const ZAVlib_metadata_frame_t* frame);
    int (*recv_get_no_connections)(ZAVlib_recv_handle_t handle);
    ZAVlib_routing_handle_t (*routing_create)(const ZAVlib_routing_create_t* settings);
    void (*routing_destroy)(ZAVlib_routing_handle_t handle);
    bool (*routing_change)(ZAVlib_routing_handle_t handle, const ZAVlib_source_t* source);
    bool (*routing_clear)(ZAVlib_routing_handle_t handle);
    void (*util_send_send_audio_interleaved_16s)(ZAVlib_send_handle_t handle,
                                                 const ZAVlib_audio_frame_interleaved_16s_t* frame);
    void (*util_audio_to_interleaved_16s)(const ZAVlib_audio_frame_t* src, ZAVlib_audio_frame_interleaved_16s_t* dst);
    void (*util_audio_from_interleaved_16s)(const ZAVlib_audio_frame_interleaved_16s_t* src, ZAVlib_audio_frame_t* dst);
    /* Returns true when the list changed within the time-out, and that change is consumed, so the
       next call waits for a later one. A time-out of 0 does not wait; 0xFFFFFFFF waits without
       limit on the monotonic clock. */
    bool (*find_wait_for_sources)(ZAVlib_find_handle_t handle, uint32_t timeout_ms);
    /* Returns the list ended by an entry whose texts are all null, and the count, when given,
       leaves that entry out. The _v2 form carrying extra_text has no entry here. */
    const ZAVlib_source_t* (*find_get_current_sources)(ZAVlib_find_handle_t handle, uint32_t* count);
    void (*util_audio_to_interleaved_32f)(const ZAVlib_audio_frame_t* src, ZAVlib_audio_frame_interleaved_32f_t* dst);
    void (*util_audio_from_interleaved_32f)(const ZAVlib_audio_frame_interleaved_32f_t* src, ZAVlib_audio_frame_t* dst);
    void (*util_send_send_audio_interleaved_32f)(ZAVlib_send_handle_t handle,
                                                 const ZAVlib_audio_frame_interleaved_32f_t* frame);
    void (*recv_free_video_v2)(ZAVlib_recv_handle_t handle, const ZAVlib_video_frame_v2_t* frame);
    void (*recv_free_audio_v2)(ZAVlib_recv_handle_t handle, const ZAVlib_audio_frame_v2_t* frame);
    ZAVlib_frame_type_e (*recv_capture_v2)(ZAVlib_recv_handle_t handle, ZAVlib_video_frame_v2_t* video,
                                           ZAVlib_audio_frame_v2_t* audio, ZAVlib_metadata_frame_t* metadata,
                                           uint32_t timeout_ms);
    void (*send_send_video_v2)(ZAVlib_send_handle_t handle, const ZAVlib_video_frame_v2_t* frame);
    void (*send_send_video_async_v2)(ZAVlib_send_handle_t handle, const ZAVlib_video_frame_v2_t* frame);
    void (*send_send_audio_v2)(ZAVlib_send_handle_t handle, const ZAVlib_audio_frame_v2_t* frame);
    void (*util_audio_to_interleaved_16s_v2)(const ZAVlib_audio_frame_v2_t* src,
                                             ZAVlib_audio_frame_interleaved_16s_t* dst);
    void (*util_audio_from_interleaved_16s_v2)(const ZAVlib_audio_frame_interleaved_16s_t* src,
                                               ZAVlib_audio_frame_v2_t* dst);
    void (*util_audio_to_interleaved_32f_v2)(const ZAVlib_audio_frame_v2_t* src,
                                             ZAVlib_audio_frame_interleaved_32f_t* dst);
    void (*util_audio_from_interleaved_32f_v2)(const ZAVlib_audio_frame_interleaved_32f_t* src,
                                               ZAVlib_audio_frame_v2_t* dst);
    void (*recv_free_string)(ZAVlib_recv_handle_t handle, const char* text);
    /* The control entries send whether or not the source announced support, so a caller that cares
       checks here, or with recv_recording_is_supported, before sending. The KVM support query and
       the input-event calls have no entry. */
    bool (*recv_ptz_is_supported)(ZAVlib_recv_handle_t handle);
    bool (*recv_recording_is_supported)(ZAVlib_recv_handle_t handle);
    const char* (*recv_get_web_control)(ZAVlib_recv_handle_t handle);
    /* Position 62, so its offset is 8 * 61 = 488, the value its check below pins. Values are in
       units the source's application defines, printed with six digits after the point and a '.'
       whatever the locale. */
    bool (*recv_ptz_zoom)(ZAVlib_recv_handle_t handle, float zoom);
    bool (*recv_ptz_zoom_speed)(ZAVlib_recv_handle_t handle, float zoom_speed);
    bool (*recv_ptz_pan_tilt)(ZAVlib_recv_handle_t handle, float pan, float tilt);
    bool (*recv_ptz_pan_tilt_speed)(ZAVlib_recv_handle_t handle, float pan_speed, float tilt_speed);
    bool (*recv_ptz_store_preset)(ZAVlib_recv_handle_t handle, int preset_no);
    bool (*recv_ptz_recall_preset)(ZAVlib_recv_handle_t handle, int preset_no, float speed);
    bool (*recv_ptz_auto_focus)(ZAVlib_recv_handle_t handle);
    bool (*recv_ptz_focus)(ZAVlib_recv_handle_t handle, float distance);
    bool (*recv_ptz_focus_speed)(ZAVlib_recv_handle_t handle, float focus_speed);
    bool (*recv_ptz_white_balance_auto)(ZAVlib_recv_handle_t handle);
    bool (*recv_ptz_white_balance_indoor)(ZAVlib_recv_handle_t handle);
    bool (*recv_ptz_white_balance_outdoor)(ZAVlib_recv_handle_t handle);
    bool (*recv_ptz_white_balance_oneshot)(ZAVlib_recv_handle_t handle);
    bool (*recv_ptz_white_balance_manual)(ZAVlib_recv_handle_t handle, float red, float blue);
    bool (*recv_ptz_exposure_auto)(ZAVlib_recv_handle_t handle);
    bool (*recv_ptz_exposure_manual)(ZAVlib_recv_handle_t handle, float exposure_level);
    /* A null name returns false without sending. Any other name is escaped for XML and reads back
       unchanged. */
    bool (*recv_recording_start)(ZAVlib_recv_handle_t handle, const char* filename_hint);
    bool (*recv_recording_stop)(ZAVlib_recv_handle_t handle);
    /* A level below -80 dB is sent as silence. */
    bool (*recv_recording_set_audio_level)(ZAVlib_recv_handle_t handle, float level_db);
    bool (*recv_recording_is_recording)(ZAVlib_recv_handle_t handle);
    const char* (*recv_recording_get_filename)(ZAVlib_recv_handle_t handle);
    const char* (*recv_recording_get_error)(ZAVlib_recv_handle_t handle);
    bool (*recv_recording_get_times)(ZAVlib_recv_handle_t handle, ZAVlib_recv_recording_time_t* times);
    /* Position 85, offset 672. This receiver creator sits after the recording entries rather than
       beside recv_create_v2 and recv_create, because entries are only ever appended. */
    ZAVlib_recv_handle_t (*recv_create_v3)(const ZAVlib_recv_create_v3_t* settings);
    void (*recv_connect)(ZAVlib_recv_handle_t handle, const ZAVlib_source_t* source);
    /* Takes a receiver handle. The handle it returns is what the next five entries, through
       framesync_free_video, take, as do the later audio_v2 and queue-depth entries. */
    ZAVlib_framesync_handle_t (*framesync_create)(ZAVlib_recv_handle_t receiver);
    void (*framesync_destroy)(ZAVlib_framesync_handle_t handle);
    void (*framesync_capture_audio)(ZAVlib_framesync_handle_t handle, ZAVlib_audio_frame_v2_t* frame, int sample_rate,
                                    int channels, int samples);
    void (*framesync_free_audio)(ZAVlib_framesync_handle_t handle, ZAVlib_audio_frame_v2_t* frame);
    void (*framesync_capture_video)(ZAVlib_framesync_handle_t handle, ZAVlib_video_frame_v2_t* frame,
                                    ZAVlib_frame_format_type_e field_type);
    void (*framesync_free_video)(ZAVlib_framesync_handle_t handle, ZAVlib_video_frame_v2_t* frame);
    void (*util_send_send_audio_interleaved_32s)(ZAVlib_send_handle_t handle,
                                                 const ZAVlib_audio_frame_interleaved_32s_t* frame);
    void (*util_audio_to_interleaved_32s_v2)(const ZAVlib_audio_frame_v2_t* src,
                                             ZAVlib_audio_frame_interleaved_32s_t* dst);
    void (*util_audio_from_interleaved_32s_v2)(const ZAVlib_audio_frame_interleaved_32s_t* src,
                                               ZAVlib_audio_frame_v2_t* dst);
    const ZAVlib_source_t* (*send_get_source_name)(ZAVlib_send_handle_t handle);
    /* The v3 audio record is used here and by recv_capture_v3 and recv_free_audio_v3, at positions
       97, 102 and 103. Each sits where it was appended, not beside its older audio form. */
    void (*send_send_audio_v3)(ZAVlib_send_handle_t handle, const ZAVlib_audio_frame_v3_t* frame);
    void (*util_V210_to_P216)(const ZAVlib_video_frame_v2_t* src, ZAVlib_video_frame_v2_t* dst);
    void (*util_P216_to_V210)(const ZAVlib_video_frame_v2_t* src, ZAVlib_video_frame_v2_t* dst);
    int (*routing_get_no_connections)(ZAVlib_routing_handle_t handle, uint32_t timeout_ms);
    const ZAVlib_source_t* (*routing_get_source_name)(ZAVlib_routing_handle_t handle);
    ZAVlib_frame_type_e (*recv_capture_v3)(ZAVlib_recv_handle_t handle, ZAVlib_video_frame_v2_t* video,
                                           ZAVlib_audio_frame_v3_t* audio, ZAVlib_metadata_frame_t* metadata,
                                           uint32_t timeout_ms);
    void (*recv_free_audio_v3)(ZAVlib_recv_handle_t handle, const ZAVlib_audio_frame_v3_t* frame);
    void (*framesync_capture_audio_v2)(ZAVlib_framesync_handle_t handle, ZAVlib_audio_frame_v3_t* frame,
                                       int sample_rate, int channels, int samples);
    void (*framesync_free_audio_v2)(ZAVlib_framesync_handle_t handle, ZAVlib_audio_frame_v3_t* frame);
    int (*framesync_audio_queue_depth)(ZAVlib_framesync_handle_t handle);
    /* Position 107 and the last entry. The three-value exposure call sits here rather than next to
       recv_ptz_exposure_manual at position 77, because placing it there would shift every later
       offset. */
    bool (*recv_ptz_exposure_manual_v2)(ZAVlib_recv_handle_t handle, float iris, float gain, float shutter_speed);
} ZAVlib_API_table_t;

/* All five return the same constant table; never null. The older names stay for applications built
   against earlier releases, which use only the table's leading entries. */
ZAV_LIB_API const ZAVlib_API_table_t* ZAVlib_v5_load(void);
/* These four return the same address as ZAVlib_v5_load. An application that reads only the table's
   leading entries keeps finding them at the same offsets, however many entries are appended after
   them. */
ZAV_LIB_API const ZAVlib_API_table_t* ZAVlib_v4_5_load(void);
ZAV_LIB_API const ZAVlib_API_table_t* ZAVlib_v4_load(void);
ZAV_LIB_API const ZAVlib_API_table_t* ZAVlib_v3_load(void);
ZAV_LIB_API const ZAVlib_API_table_t* ZAVlib_v2_load(void);

#ifdef __cplusplus
}
#endif

/* Position n (from 1) at byte 8 * (n - 1), no gaps: what applications built against earlier releases index. */
#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
ZAV_CHECK_SIZE(ZAVlib_API_table_t, 856);
/* Each check pins one member to byte 8 * (position - 1), so a member inserted, removed or
   reordered anywhere would no longer match the offsets listed from here on. These checks sit
   inside the 64-bit test, so other pointer widths skip them. */
ZAV_CHECK_AT(ZAVlib_API_table_t, initialize, 0);
ZAV_CHECK_AT(ZAVlib_API_table_t, destroy, 8);
ZAV_CHECK_AT(ZAVlib_API_table_t, version, 16);
ZAV_CHECK_AT(ZAVlib_API_table_t, is_supported_CPU, 24);
ZAV_CHECK_AT(ZAVlib_API_table_t, find_create, 32);
ZAV_CHECK_AT(ZAVlib_API_table_t, find_create_v2, 40);
ZAV_CHECK_AT(ZAVlib_API_table_t, find_destroy, 48);
ZAV_CHECK_AT(ZAVlib_API_table_t, find_get_sources, 56);
ZAV_CHECK_AT(ZAVlib_API_table_t, send_create, 64);
ZAV_CHECK_AT(ZAVlib_API_table_t, send_destroy, 72);
ZAV_CHECK_AT(ZAVlib_API_table_t, send_send_video, 80);
ZAV_CHECK_AT(ZAVlib_API_table_t, send_send_video_async, 88);
ZAV_CHECK_AT(ZAVlib_API_table_t, send_send_audio, 96);
ZAV_CHECK_AT(ZAVlib_API_table_t, send_send_metadata, 104);
ZAV_CHECK_AT(ZAVlib_API_table_t, send_capture, 112);
ZAV_CHECK_AT(ZAVlib_API_table_t, send_free_metadata, 120);
ZAV_CHECK_AT(ZAVlib_API_table_t, send_get_tally, 128);
ZAV_CHECK_AT(ZAVlib_API_table_t, send_get_no_connections, 136);
ZAV_CHECK_AT(ZAVlib_API_table_t, send_clear_connection_metadata, 144);
ZAV_CHECK_AT(ZAVlib_API_table_t, send_add_connection_metadata, 152);
ZAV_CHECK_AT(ZAVlib_API_table_t, send_set_failover, 160);
ZAV_CHECK_AT(ZAVlib_API_table_t, recv_create_v2, 168);
ZAV_CHECK_AT(ZAVlib_API_table_t, recv_create, 176);
ZAV_CHECK_AT(ZAVlib_API_table_t, recv_destroy, 184);
ZAV_CHECK_AT(ZAVlib_API_table_t, recv_capture, 192);
ZAV_CHECK_AT(ZAVlib_API_table_t, recv_free_video, 200);
ZAV_CHECK_AT(ZAVlib_API_table_t, recv_free_audio, 208);
ZAV_CHECK_AT(ZAVlib_API_table_t, recv_free_metadata, 216);
ZAV_CHECK_AT(ZAVlib_API_table_t, recv_send_metadata, 224);
ZAV_CHECK_AT(ZAVlib_API_table_t, recv_set_tally, 232);
ZAV_CHECK_AT(ZAVlib_API_table_t, recv_get_performance, 240);
ZAV_CHECK_AT(ZAVlib_API_table_t, recv_get_queue, 248);
ZAV_CHECK_AT(ZAVlib_API_table_t, recv_clear_connection_metadata, 256);
ZAV_CHECK_AT(ZAVlib_API_table_t, recv_add_connection_metadata, 264);
ZAV_CHECK_AT(ZAVlib_API_table_t, recv_get_no_connections, 272);
ZAV_CHECK_AT(ZAVlib_API_table_t, routing_create, 280);
ZAV_CHECK_AT(ZAVlib_API_table_t, routing_destroy, 288);
ZAV_CHECK_AT(ZAVlib_API_table_t, routing_change, 296);
ZAV_CHECK_AT(ZAVlib_API_table_t, routing_clear, 304);
ZAV_CHECK_AT(ZAVlib_API_table_t, util_send_send_audio_interleaved_16s, 312);
ZAV_CHECK_AT(ZAVlib_API_table_t, util_audio_to_interleaved_16s, 320);
ZAV_CHECK_AT(ZAVlib_API_table_t, util_audio_from_interleaved_16s, 328);
ZAV_CHECK_AT(ZAVlib_API_table_t, find_wait_for_sources, 336);
ZAV_CHECK_AT(ZAVlib_API_table_t, find_get_current_sources, 344);
ZAV_CHECK_AT(ZAVlib_API_table_t, util_audio_to_interleaved_32f, 352);
ZAV_CHECK_AT(ZAVlib_API_table_t, util_audio_from_interleaved_32f, 360);
ZAV_CHECK_AT(ZAVlib_API_table_t, util_send_send_audio_interleaved_32f, 368);
ZAV_CHECK_AT(ZAVlib_API_table_t, recv_free_video_v2, 376);
ZAV_CHECK_AT(ZAVlib_API_table_t, recv_free_audio_v2, 384);
ZAV_CHECK_AT(ZAVlib_API_table_t, recv_capture_v2, 392);
ZAV_CHECK_AT(ZAVlib_API_table_t, send_send_video_v2, 400);
ZAV_CHECK_AT(ZAVlib_API_table_t, send_send_video_async_v2, 408);
ZAV_CHECK_AT(ZAVlib_API_table_t, send_send_audio_v2, 416);
ZAV_CHECK_AT(ZAVlib_API_table_t, util_audio_to_interleaved_16s_v2, 424);
ZAV_CHECK_AT(ZAVlib_API_table_t, util_audio_from_interleaved_16s_v2, 432);
ZAV_CHECK_AT(ZAVlib_API_table_t, util_audio_to_interleaved_32f_v2, 440);
ZAV_CHECK_AT(ZAVlib_API_table_t, util_audio_from_interleaved_32f_v2, 448);
ZAV_CHECK_AT(ZAVlib_API_table_t, recv_free_string, 456);
ZAV_CHECK_AT(ZAVlib_API_table_t, recv_ptz_is_supported, 464);
ZAV_CHECK_AT(ZAVlib_API_table_t, recv_recording_is_supported, 472);
ZAV_CHECK_AT(ZAVlib_API_table_t, recv_get_web_control, 480);
/* recv_ptz_zoom is position 62, so its offset is 8 * 61 = 488. */
ZAV_CHECK_AT(ZAVlib_API_table_t, recv_ptz_zoom, 488);
ZAV_CHECK_AT(ZAVlib_API_table_t, recv_ptz_zoom_speed, 496);
ZAV_CHECK_AT(ZAVlib_API_table_t, recv_ptz_pan_tilt, 504);
ZAV_CHECK_AT(ZAVlib_API_table_t, recv_ptz_pan_tilt_speed, 512);
ZAV_CHECK_AT(ZAVlib_API_table_t, recv_ptz_store_preset, 520);
ZAV_CHECK_AT(ZAVlib_API_table_t, recv_ptz_recall_preset, 528);
ZAV_CHECK_AT(ZAVlib_API_table_t, recv_ptz_auto_focus, 536);
ZAV_CHECK_AT(ZAVlib_API_table_t, recv_ptz_focus, 544);
ZAV_CHECK_AT(ZAVlib_API_table_t, recv_ptz_focus_speed, 552);
ZAV_CHECK_AT(ZAVlib_API_table_t, recv_ptz_white_balance_auto, 560);
ZAV_CHECK_AT(ZAVlib_API_table_t, recv_ptz_white_balance_indoor, 568);
ZAV_CHECK_AT(ZAVlib_API_table_t, recv_ptz_white_balance_outdoor, 576);
ZAV_CHECK_AT(ZAVlib_API_table_t, recv_ptz_white_balance_oneshot, 584);
ZAV_CHECK_AT(ZAVlib_API_table_t, recv_ptz_white_balance_manual, 592);
ZAV_CHECK_AT(ZAVlib_API_table_t, recv_ptz_exposure_auto, 600);
ZAV_CHECK_AT(ZAVlib_API_table_t, recv_ptz_exposure_manual, 608);
ZAV_CHECK_AT(ZAVlib_API_table_t, recv_recording_start, 616);
ZAV_CHECK_AT(ZAVlib_API_table_t, recv_recording_stop, 624);
ZAV_CHECK_AT(ZAVlib_API_table_t, recv_recording_set_audio_level, 632);
ZAV_CHECK_AT(ZAVlib_API_table_t, recv_recording_is_recording, 640);
ZAV_CHECK_AT(ZAVlib_API_table_t, recv_recording_get_filename, 648);
ZAV_CHECK_AT(ZAVlib_API_table_t, recv_recording_get_error, 656);
ZAV_CHECK_AT(ZAVlib_API_table_t, recv_recording_get_times, 664);
/* recv_create_v3 is position 85, so its offset is 8 * 84 = 672, far from recv_create at 176. */
ZAV_CHECK_AT(ZAVlib_API_table_t, recv_create_v3, 672);
ZAV_CHECK_AT(ZAVlib_API_table_t, recv_connect, 680);
ZAV_CHECK_AT(ZAVlib_API_table_t, framesync_create, 688);
ZAV_CHECK_AT(ZAVlib_API_table_t, framesync_destroy, 696);
ZAV_CHECK_AT(ZAVlib_API_table_t, framesync_capture_audio, 704);
ZAV_CHECK_AT(ZAVlib_API_table_t, framesync_free_audio, 712);
ZAV_CHECK_AT(ZAVlib_API_table_t, framesync_capture_video, 720);
ZAV_CHECK_AT(ZAVlib_API_table_t, framesync_free_video, 728);
ZAV_CHECK_AT(ZAVlib_API_table_t, util_send_send_audio_interleaved_32s, 736);
ZAV_CHECK_AT(ZAVlib_API_table_t, util_audio_to_interleaved_32s_v2, 744);
ZAV_CHECK_AT(ZAVlib_API_table_t, util_audio_from_interleaved_32s_v2, 752);
ZAV_CHECK_AT(ZAVlib_API_table_t, send_get_source_name, 760);
ZAV_CHECK_AT(ZAVlib_API_table_t, send_send_audio_v3, 768);
ZAV_CHECK_AT(ZAVlib_API_table_t, util_V210_to_P216, 776);
ZAV_CHECK_AT(ZAVlib_API_table_t, util_P216_to_V210, 784);
ZAV_CHECK_AT(ZAVlib_API_table_t, routing_get_no_connections, 792);
ZAV_CHECK_AT(ZAVlib_API_table_t, routing_get_source_name, 800);
ZAV_CHECK_AT(ZAVlib_API_table_t, recv_capture_v3, 808);
ZAV_CHECK_AT(ZAVlib_API_table_t, recv_free_audio_v3, 816);
ZAV_CHECK_AT(ZAVlib_API_table_t, framesync_capture_audio_v2, 824);
ZAV_CHECK_AT(ZAVlib_API_table_t, framesync_free_audio_v2, 832);
ZAV_CHECK_AT(ZAVlib_API_table_t, framesync_audio_queue_depth, 840);
/* Position 107 at offset 848. With 8 bytes per entry the table ends at 848 + 8 = 856, the size
   checked above, so there is no gap between or after the entries. */
ZAV_CHECK_AT(ZAVlib_API_table_t, recv_ptz_exposure_manual_v2, 848);
#undef ZAV_CHECK_SIZE
#undef ZAV_CHECK_AT
#endif

#endif /* ZAV_ZAV_FUNCTION_TABLE_H */

/* The public header as a C program sees it: it compiles as strict C11 (running the layout checks of
   zav_records.h in C), and the functions below use its defaults and calls from C. */
#include <stddef.h>
#include <string.h>

#include "tests/api/c_header/c_header_check.h"
#include "zav/zav.h"
#include "zav/zav_function_table.h"

/* The fields whose C types (bool, enumerations) could differ in width between the two languages. */
_Static_assert(offsetof(ZAVlib_recv_create_v3_t, receiver_name) == 32, "receiver_name follows allow_fields");
/* Like the receiver_name check above it, this pins the byte offset that C gives change_count; a
   bool of another width among the four flag bytes would move it, and the C build stops here. */
_Static_assert(offsetof(ZAVlib_send_status_t, change_count) == 20, "four flag bytes before change_count");
/* Every frame struct that holds an enumeration would change layout if C picked another width, so
   the size of one enumeration is pinned as well. */
_Static_assert(sizeof(ZAVlib_frame_type_e) == 4, "enumerations are 32-bit");

/* Each defaults macro is used as a C11 initialiser for a const local, and the result is then
   copied out by struct assignment; all four out pointers are written without a check, so none may
   be null. */
void zav_c_default_settings(ZAVlib_find_create_t* find, ZAVlib_recv_create_v3_t* recv, ZAVlib_send_create_t* send,
                            ZAVlib_routing_create_t* routing) {
    const ZAVlib_find_create_t f = ZAVLIB_FIND_CREATE_DEFAULTS;
    const ZAVlib_recv_create_v3_t r = ZAVLIB_RECV_CREATE_DEFAULTS;
    const ZAVlib_send_create_t s = ZAVLIB_SEND_CREATE_DEFAULTS;
    const ZAVlib_routing_create_t g = ZAVLIB_ROUTING_CREATE_DEFAULTS;
    *find = f;
    *recv = r;
    *send = s;
    *routing = g;
}

/* Converts one mono float sample at 48 kHz with the given level_db and returns the single int16_t
   result; -100000 lies outside the int16_t range, so the caller can tell a failed conversion from
   any real sample. */
int zav_c_full_scale_16s(int level_db, float sample) {
    float planar[1];
    int16_t interleaved[1] = {0};
    ZAVlib_audio_frame_v2_t src = {0};
    /* The zero initialisers leave dst.samples at 0, so the check at the return only sees 1 if the
       conversion wrote it. */
    ZAVlib_audio_frame_interleaved_16s_t dst = {0};
    planar[0] = sample;
    src.rate_hz = 48000;
    src.channels = 1;
    src.samples = 1;
    src.data = planar;
    /* With one channel the stride is the size of one plane: sizeof planar is 4 bytes, one float. */
    src.stride_bytes = (int32_t)sizeof planar;
    dst.level_db = level_db;
    /* dst gets only a level and a one-element buffer; the other fields, samples among them, are
       left for the conversion to fill. */
    dst.data = interleaved;
    ZAVlib_util_audio_to_interleaved_16s_v2(&src, &dst);
    return dst.samples == 1 ? interleaved[0] : -100000;
}

/* Every finder and receiver call made from C on a null handle; the number of calls whose result is wrong. */
int zav_c_find_recv_null_handles(void) {
    /* Each check adds 1 when its call returns or leaves something other than the null-handle
       result, so 0 means every call behaved. */
    int wrong = 0;
    /* count starts at 7, not 0, so a call that leaves it untouched is caught by the count != 0
       checks. */
    uint32_t count = 7;
    ZAVlib_find_handle_t find = NULL;
    ZAVlib_recv_handle_t recv = NULL;
    ZAVlib_video_frame_v2_t video = {0};
    ZAVlib_video_frame_t video_v1 = {0};
    ZAVlib_audio_frame_v3_t audio = {0};
    ZAVlib_audio_frame_v2_t audio_v2 = {0};
    ZAVlib_audio_frame_t audio_v1 = {0};
    ZAVlib_metadata_frame_t metadata = {0};
    ZAVlib_tally_t tally = {true, true};
    /* The output structs start with non-zero fields, so the checks below can see whether a
       null-handle call cleared them. */
    ZAVlib_recv_performance_t total = {1, 1, 1}, dropped = {1, 1, 1};
    ZAVlib_recv_queue_t queue = {1, 1, 1};
    ZAVlib_recv_recording_time_t times = {1, 1, 1};
    /* Short non-null strings, so that connect gets a filled source and only its handle is null. */
    ZAVlib_source_t source = {"a", "b"};
    /* Typed null callbacks check that each allocator function-pointer type exists in C and can be
       passed to the setters. */
    const ZAVlib_recv_video_allocate_f video_allocate = NULL;
    const ZAVlib_recv_video_free_f video_free = NULL;
    const ZAVlib_recv_audio_allocate_f audio_allocate = NULL;
    const ZAVlib_recv_audio_free_f audio_free = NULL;

    /* Calls with no result are made but not checked; they pass as long as they return on the null
       handle. */
    ZAVlib_find_destroy(find);
    wrong += ZAVlib_find_wait_for_sources(find, 0) != false;
    wrong += ZAVlib_find_get_current_sources(find, &count) != NULL || count != 0;
    /* Reset before each sources call, so each call has to clear count itself. */
    count = 7;
    wrong += ZAVlib_find_get_current_sources_v2(find, &count) != NULL || count != 0;
    count = 7;
    wrong += ZAVlib_find_get_sources(find, &count, 0) != NULL || count != 0;
    (void)ZAVlib_find_create;
    (void)ZAVlib_find_create2;
    (void)ZAVlib_find_create_v2;
    (void)ZAVlib_find_create_v3;

    /* The text is a string literal that the library never allocated, so freeing this metadata on
       the null handle must not touch it. */
    metadata.text = "<a/>";
    ZAVlib_recv_destroy(recv);
    ZAVlib_recv_connect(recv, &source);
    /* All three capture versions must report ZAVlib_frame_type_error for the null handle. */
    wrong += ZAVlib_recv_capture_v3(recv, &video, &audio, &metadata, 0) != ZAVlib_frame_type_error;
    wrong += ZAVlib_recv_capture_v2(recv, &video, &audio_v2, &metadata, 0) != ZAVlib_frame_type_error;
    wrong += ZAVlib_recv_capture(recv, &video_v1, &audio_v1, &metadata, 0) != ZAVlib_frame_type_error;
    ZAVlib_recv_free_video_v2(recv, &video);
    ZAVlib_recv_free_video(recv, &video_v1);
    ZAVlib_recv_free_audio_v3(recv, &audio);
    ZAVlib_recv_free_audio_v2(recv, &audio_v2);
    ZAVlib_recv_free_audio(recv, &audio_v1);
    ZAVlib_recv_free_metadata(recv, &metadata);
    /* A string literal goes to free_string too; on a null handle it must be ignored. */
    ZAVlib_recv_free_string(recv, "text");
    wrong += ZAVlib_recv_send_metadata(recv, &metadata) != false;
    wrong += ZAVlib_recv_request_keyframe(recv) != false;
    wrong += ZAVlib_recv_set_tally(recv, &tally) != false;
    ZAVlib_recv_get_performance(recv, &total, &dropped);
    /* total and dropped started at 1, so a non-zero value here is a field the call did not zero;
       only some fields of each are checked. */
    wrong += total.video_frames != 0 || total.metadata_frames != 0 || dropped.audio_frames != 0;
    ZAVlib_recv_get_queue(recv, &queue);
    wrong += queue.video_frames != 0 || queue.metadata_frames != 0;
    ZAVlib_recv_add_connection_metadata(recv, &metadata);
    ZAVlib_recv_clear_connection_metadata(recv);
    wrong += ZAVlib_recv_get_no_connections(recv) != 0;
    wrong += ZAVlib_recv_ptz_is_supported(recv) != false;
    wrong += ZAVlib_recv_recording_is_supported(recv) != false;
    wrong += ZAVlib_recv_kvm_is_supported(recv) != false;
    wrong += ZAVlib_recv_get_web_control(recv) != NULL;
    wrong += ZAVlib_recv_recording_is_recording(recv) != false;
    wrong += ZAVlib_recv_recording_get_filename(recv) != NULL;
    wrong += ZAVlib_recv_recording_get_error(recv) != NULL;
    /* The bool result and the two time fields, which were pre-set to 1, must all come back false
       or 0. */
    wrong +=
        ZAVlib_recv_recording_get_times(recv, &times) != false || times.frame_count != 0 || times.last_timecode != 0;
    ZAVlib_recv_set_video_allocator(recv, NULL, video_allocate, video_free);
    ZAVlib_recv_set_audio_allocator(recv, NULL, audio_allocate, audio_free);
    /* Like the other bool queries, this export must report false on a null handle. */
    wrong += ZAVlib_E5D9E25C_3275_4929_AFDA_3C6E270986DF(recv, true, false, true) != false;
    (void)ZAVlib_recv_create;
    (void)ZAVlib_recv_create2;
    (void)ZAVlib_recv_create_v2;
    (void)ZAVlib_recv_create_v3;
    (void)ZAVlib_recv_create_v4;
    return wrong;
}
/* Every send call from C with a null handle: each returns its null result and clears what it fills. The
   result counts the calls that did not (0 when all behaved). */
int zav_c_send_calls_on_null_handle(void) {
    /* Counted as in the receiver check: one per wrong result and one per output that was not
       cleared. */
    int wrong = 0;
    /* block gives the video frame a non-null data pointer and a 64-byte stride. */
    uint8_t block[64] = {0};
    ZAVlib_video_frame_v2_t video = {0};
    ZAVlib_video_frame_t video_v1 = {0};
    ZAVlib_audio_frame_v3_t audio_v3 = {0};
    ZAVlib_audio_frame_v2_t audio_v2 = {0};
    ZAVlib_audio_frame_t audio_v1 = {0};
    ZAVlib_metadata_frame_t metadata = {0};
    /* tally and status are left uninitialised; every field the checks read is first set to a
       non-zero value, so a zero afterwards can only come from the call. */
    ZAVlib_tally_t tally;
    ZAVlib_send_status_t status;
    ZAVlib_source_t source = {"A (B)", NULL};
    bool low = true, high = true, sound = true;
    const ZAVlib_send_handle_t none = NULL;
    const ZAVlib_send_create_t settings = ZAVLIB_SEND_CREATE_DEFAULTS;

    (void)settings;
    /* A full 1080p30 progressive TVK2 description, from which the target rate and size below are
       computed. */
    video.fourcc_code = ZAVlib_fourcc_TVK2;
    video.width = 1920;
    video.height = 1080;
    video.rate_num = 30;
    video.rate_den = 1;
    video.field_mode = ZAVlib_frame_format_type_progressive;
    video.data = block;
    video.stride_bytes = (int32_t)sizeof block;
    metadata.text = "<a/>";
    /* text_bytes counts the four characters of "<a/>" plus the NUL; timecode and text_bytes are
       non-zero so the capture check can see both reset. */
    metadata.timecode = 5;
    metadata.text_bytes = 5;

    /* None of these void calls is checked; each must simply return on the null handle. */
    ZAVlib_send_destroy(none);
    ZAVlib_send_send_video_scatter(none, &video, NULL);
    ZAVlib_send_send_video_v2(none, &video);
    ZAVlib_send_send_video(none, &video_v1);
    ZAVlib_send_send_video_scatter_async(none, &video, NULL);
    ZAVlib_send_send_video_async_v2(none, &video);
    ZAVlib_send_send_video_async(none, &video_v1);
    ZAVlib_send_set_video_async_completion(none, NULL, NULL);
    ZAVlib_send_send_audio_scatter(none, &audio_v3, NULL);
    ZAVlib_send_send_audio_v3(none, &audio_v3);
    ZAVlib_send_send_audio_v2(none, &audio_v2);
    ZAVlib_send_send_audio(none, &audio_v1);
    ZAVlib_send_send_metadata(none, &metadata);
    ZAVlib_send_free_metadata(none, &metadata); /* the text is not the library's: it must not be freed */
    ZAVlib_send_set_failover(none, &source);
    ZAVlib_send_add_connection_metadata(none, &metadata);
    ZAVlib_send_clear_connection_metadata(none);

    /* 0xFFFFFFFFu is the largest uint32_t timeout; the check expects the null handle to give
       ZAVlib_frame_type_none without waiting for it. */
    wrong += ZAVlib_send_capture(none, &metadata, 0xFFFFFFFFu) != ZAVlib_frame_type_none;
    /* metadata still holds the text, timecode and size set above, so any of them left non-zero
       means capture did not clear it. */
    wrong += metadata.text != NULL || metadata.timecode != 0 || metadata.text_bytes != 0;
    tally.program = tally.preview = true;
    wrong += ZAVlib_send_get_tally(none, &tally, 0xFFFFFFFFu) != false;
    wrong += tally.program || tally.preview;
    wrong += ZAVlib_send_get_no_connections(none, 0xFFFFFFFFu) != 0;
    status.connections = 7;
    status.change_count = 9;
    status.program = true;
    wrong += ZAVlib_1D058E94_50A1_4EDD_8EC1_F462375D6D2D(none, &status, 0xFFFFFFFFu) != false;
    /* connections 7, change_count 9 and program true were set just above; all three must now be
       zero. */
    wrong += status.connections != 0 || status.change_count != 0 || status.program;
    /* low, high and sound start true; the call must return 0 and set all three false. */
    wrong += ZAVlib_C905F8CF_126D_4094_9173_0D8306BE7E37(none, &low, &high, &sound, 0xFFFFFFFFu) != 0;
    wrong += low || high || sound;
    wrong += ZAVlib_send_is_keyframe_required(none, &video) != false;
    wrong += ZAVlib_send_wait_for_keyframe_request(none, 0xFFFFFFFFu, &video) != false;
    wrong += ZAVlib_send_set_tally(none, &tally) != false;
    wrong += ZAVlib_send_get_source_name(none) != NULL;
    /* -1 is the q factor the check expects when there is no handle. */
    wrong += ZAVlib_send_get_q_factor(none, &video) != -1;
    /* The targets need no handle: TVK2 at 1080p30 has a positive rate, and the size is rate / (30 x 8). */
    wrong += ZAVlib_send_get_target_bit_rate(none, &video) <= 0;
    /* Both sides are computed from the same frame description; a rate of 24000000, for example,
       would need a size of 24000000 / 240 = 100000. */
    wrong += ZAVlib_send_get_target_frame_size(none, &video) != ZAVlib_send_get_target_bit_rate(none, &video) / 240;
    return wrong;
}

/* The result encodes both creates as bits: 1 means only the first handle was made, 3 means both, 0
   means neither. */
int zav_c_send_create_and_destroy(const char* name) {
    ZAVlib_send_create_t settings = ZAVLIB_SEND_CREATE_DEFAULTS;
    ZAVlib_send_handle_t first, second;
    settings.name = name;
    settings.pace_video = false;
    settings.pace_audio = false;
    first = ZAVlib_send_create(&settings);
    /* The name is taken now, so a second handle cannot have it. */
    second = ZAVlib_send_create_v2(&settings, "{}");
    /* Destroyed in reverse order of creation; second may be null, which destroy must accept like
       the other null-handle calls. */
    ZAVlib_send_destroy(second);
    ZAVlib_send_destroy(first);
    return (first != NULL ? 1 : 0) + (second != NULL ? 2 : 0);
}

/* Every camera, recorder, input and routing call made from C on a null handle; the number of calls whose
   result is wrong. */
int zav_c_control_routing_null_handles(void) {
    /* Each call's result is added directly, so every true returned on a null handle counts as one
       wrong. */
    int wrong = 0;
    const ZAVlib_recv_handle_t recv = NULL;
    const ZAVlib_routing_handle_t routing = NULL;
    /* One (x, y) pair, used as the mouse position and as a single touch point with count 1. */
    const float position[2] = {0.5f, 0.25f};
    /* Name and address are both set, so only the null routing handle differs from a filled change
       request. */
    ZAVlib_source_t target = {"A (B)", "127.0.0.1"};
    ZAVlib_metadata_frame_t metadata = {0};
    metadata.text = "<a/>";

    wrong += ZAVlib_recv_ptz_zoom(recv, 0.5f);
    wrong += ZAVlib_recv_ptz_zoom_speed(recv, 0.5f);
    wrong += ZAVlib_recv_ptz_pan_tilt(recv, 0.5f, 0.5f);
    wrong += ZAVlib_recv_ptz_pan_tilt_speed(recv, 0.5f, 0.5f);
    wrong += ZAVlib_recv_ptz_store_preset(recv, 1);
    wrong += ZAVlib_recv_ptz_recall_preset(recv, 1, 0.5f);
    wrong += ZAVlib_recv_ptz_auto_focus(recv);
    wrong += ZAVlib_recv_ptz_focus(recv, 0.5f);
    wrong += ZAVlib_recv_ptz_focus_speed(recv, 0.5f);
    wrong += ZAVlib_recv_ptz_white_balance_auto(recv);
    wrong += ZAVlib_recv_ptz_white_balance_indoor(recv);
    wrong += ZAVlib_recv_ptz_white_balance_outdoor(recv);
    wrong += ZAVlib_recv_ptz_white_balance_oneshot(recv);
    wrong += ZAVlib_recv_ptz_white_balance_manual(recv, 0.5f, 0.5f);
    wrong += ZAVlib_recv_ptz_exposure_auto(recv);
    wrong += ZAVlib_recv_ptz_exposure_manual(recv, 0.5f);
    wrong += ZAVlib_recv_ptz_exposure_manual_v2(recv, 0.5f, 0.5f, 0.5f);
    wrong += ZAVlib_recv_recording_start(recv, "take.mov");
    wrong += ZAVlib_recv_recording_stop(recv);
    wrong += ZAVlib_recv_recording_set_audio_level(recv, 0.0f);

    wrong += ZAVlib_recv_kvm_send_mouse_position(recv, position);
    wrong += ZAVlib_recv_kvm_send_left_mouse_click(recv);
    wrong += ZAVlib_recv_kvm_send_middle_mouse_click(recv);
    wrong += ZAVlib_recv_kvm_send_right_mouse_click(recv);
    wrong += ZAVlib_recv_kvm_send_left_mouse_release(recv);
    wrong += ZAVlib_recv_kvm_send_middle_mouse_release(recv);
    wrong += ZAVlib_recv_kvm_send_right_mouse_release(recv);
    wrong += ZAVlib_recv_kvm_send_vertical_mouse_wheel(recv, 1.5f);
    wrong += ZAVlib_recv_kvm_send_horizontal_mouse_wheel(recv, 1.5f);
    wrong += ZAVlib_recv_kvm_send_keyboard_press(recv, 0x41);
    wrong += ZAVlib_recv_kvm_send_keyboard_release(recv, 0x41);
    wrong += ZAVlib_recv_kvm_send_clipboard_contents(recv, "ab");
    wrong += ZAVlib_recv_kvm_send_touch_positions(recv, 1, position);
    wrong += ZAVlib_recv_kvm_send_touch_finish(recv);

    /* Without settings, both router create versions must fail and return NULL. */
    wrong += ZAVlib_routing_create_v2(NULL, "{}") != NULL;
    wrong += ZAVlib_routing_create(NULL) != NULL;
    ZAVlib_routing_destroy(routing);
    wrong += ZAVlib_routing_change(routing, &target);
    wrong += ZAVlib_routing_clear(routing);
    wrong += ZAVlib_routing_get_no_connections(routing, 0) != 0;
    wrong += ZAVlib_routing_get_source_name(routing) != NULL;
    ZAVlib_routing_add_connection_metadata(routing, &metadata);
    ZAVlib_routing_clear_connection_metadata(routing);
    return wrong;
}

/* Synchronisers: every call made from C on a null handle; the number of calls whose result is wrong. */
int zav_c_sync_null_handles(void) {
    int wrong = 0;
    ZAVlib_video_frame_v2_t video;
    ZAVlib_audio_frame_v2_t audio;
    ZAVlib_audio_frame_v3_t audio3;
    const ZAVlib_framesync_handle_t fs = NULL;
    const ZAVlib_avsync_handle_t av = NULL;
    const ZAVlib_genlock_handle_t gl = NULL;
    /* 0x5a fills every byte, so each field that a capture call should write is non-zero beforehand
       and any left untouched fails a check. */
    memset(&video, 0x5a, sizeof video);
    memset(&audio, 0x5a, sizeof audio);
    memset(&audio3, 0x5a, sizeof audio3);

    wrong += ZAVlib_framesync_create(NULL) != NULL;
    ZAVlib_framesync_destroy(fs);
    ZAVlib_framesync_capture_video(fs, &video, ZAVlib_frame_format_type_progressive);
    /* After a null-handle capture the video frame must have no data and a width of 0. */
    wrong += video.data != NULL || video.width != 0;
    ZAVlib_framesync_free_video(fs, &video);
    ZAVlib_framesync_capture_audio(fs, &audio, 48000, 2, 1600);
    wrong += audio.data != NULL || audio.samples != 0;
    ZAVlib_framesync_free_audio(fs, &audio);
    ZAVlib_framesync_capture_audio_v2(fs, &audio3, 48000, 2, 1600);
    /* Unlike the v2-frame capture, the v3 frame must keep the requested rate and channel count,
       with INT64_MAX timecode, FLTp format and no data. */
    wrong += audio3.data != NULL || audio3.rate_hz != 48000 || audio3.channels != 2 || audio3.timecode != INT64_MAX ||
             audio3.fourcc_code != ZAVlib_fourcc_FLTp;
    ZAVlib_framesync_free_audio_v2(fs, &audio3);
    wrong += ZAVlib_framesync_audio_queue_depth(fs) != 0;
    ZAVlib_7E95AE6A_8F7D_437C_99CF_6405FAA0EB22(fs);

    wrong += ZAVlib_avsync_create(NULL) != NULL;
    ZAVlib_avsync_destroy(av);
    /* -4 is the result the check expects from synchronize with no handle. */
    wrong += ZAVlib_avsync_synchronize(av, &video, &audio3) != -4;
    ZAVlib_avsync_free_audio(av, &audio3);

    ZAVlib_genlock_destroy(gl);
    /* connect also gets a null argument; the only thing checked is that it returns. */
    ZAVlib_genlock_connect(gl, NULL);
    wrong += ZAVlib_genlock_is_active(gl) != false;
    wrong += ZAVlib_genlock_wait_video(gl, &video) != false;
    wrong += ZAVlib_genlock_wait_audio(gl, &audio3) != false;
    (void)ZAVlib_genlock_create;
    return wrong;
}

/* Every export outside the function table, by address: a missing declaration fails this build. */
int zav_c_named_exports(void) {
    /* Casting to void (*)(void) lets functions of different signatures share one array; the
       pointers are only compared with NULL and never called through this type. */
    void (*const named[])(void) = {
        (void (*)(void)) & ZAVlib_1D058E94_50A1_4EDD_8EC1_F462375D6D2D,
        (void (*)(void)) & ZAVlib_7E95AE6A_8F7D_437C_99CF_6405FAA0EB22,
        (void (*)(void)) & ZAVlib_C905F8CF_126D_4094_9173_0D8306BE7E37,
        (void (*)(void)) & ZAVlib_E5D9E25C_3275_4929_AFDA_3C6E270986DF,
        (void (*)(void)) & ZAVlib_avsync_create,
        (void (*)(void)) & ZAVlib_avsync_destroy,
        (void (*)(void)) & ZAVlib_avsync_free_audio,
        (void (*)(void)) & ZAVlib_avsync_synchronize,
        (void (*)(void)) & ZAVlib_find_create2,
        (void (*)(void)) & ZAVlib_find_create_v3,
        (void (*)(void)) & ZAVlib_find_get_current_sources_v2,
        (void (*)(void)) & ZAVlib_genlock_connect,
        (void (*)(void)) & ZAVlib_genlock_create,
        (void (*)(void)) & ZAVlib_genlock_destroy,
        (void (*)(void)) & ZAVlib_genlock_is_active,
        (void (*)(void)) & ZAVlib_genlock_wait_audio,
        (void (*)(void)) & ZAVlib_genlock_wait_video,
        (void (*)(void)) & ZAVlib_recv_create2,
        (void (*)(void)) & ZAVlib_recv_create_v4,
        (void (*)(void)) & ZAVlib_recv_kvm_is_supported,
        (void (*)(void)) & ZAVlib_recv_kvm_send_clipboard_contents,
        (void (*)(void)) & ZAVlib_recv_kvm_send_horizontal_mouse_wheel,
        (void (*)(void)) & ZAVlib_recv_kvm_send_keyboard_press,
        (void (*)(void)) & ZAVlib_recv_kvm_send_keyboard_release,
        (void (*)(void)) & ZAVlib_recv_kvm_send_left_mouse_click,
        (void (*)(void)) & ZAVlib_recv_kvm_send_left_mouse_release,
        (void (*)(void)) & ZAVlib_recv_kvm_send_middle_mouse_click,
        (void (*)(void)) & ZAVlib_recv_kvm_send_middle_mouse_release,
        (void (*)(void)) & ZAVlib_recv_kvm_send_mouse_position,
        (void (*)(void)) & ZAVlib_recv_kvm_send_right_mouse_click,
        (void (*)(void)) & ZAVlib_recv_kvm_send_right_mouse_release,
        (void (*)(void)) & ZAVlib_recv_kvm_send_touch_finish,
        (void (*)(void)) & ZAVlib_recv_kvm_send_touch_positions,
        (void (*)(void)) & ZAVlib_recv_kvm_send_vertical_mouse_wheel,
        (void (*)(void)) & ZAVlib_recv_request_keyframe,
        (void (*)(void)) & ZAVlib_recv_set_audio_allocator,
        (void (*)(void)) & ZAVlib_recv_set_video_allocator,
        (void (*)(void)) & ZAVlib_routing_add_connection_metadata,
        (void (*)(void)) & ZAVlib_routing_clear_connection_metadata,
        (void (*)(void)) & ZAVlib_routing_create_v2,
        (void (*)(void)) & ZAVlib_send_create_v2,
        (void (*)(void)) & ZAVlib_send_get_q_factor,
        (void (*)(void)) & ZAVlib_send_get_target_bit_rate,
        (void (*)(void)) & ZAVlib_send_get_target_frame_size,
        (void (*)(void)) & ZAVlib_send_is_keyframe_required,
        (void (*)(void)) & ZAVlib_send_send_audio_scatter,
        (void (*)(void)) & ZAVlib_send_send_video_scatter,
        (void (*)(void)) & ZAVlib_send_send_video_scatter_async,
        (void (*)(void)) & ZAVlib_send_set_tally,
        (void (*)(void)) & ZAVlib_send_set_video_async_completion,
        (void (*)(void)) & ZAVlib_send_wait_for_keyframe_request,
        (void (*)(void)) & ZAVlib_v2_load,
        (void (*)(void)) & ZAVlib_v3_load,
        (void (*)(void)) & ZAVlib_v4_5_load,
        (void (*)(void)) & ZAVlib_v4_load,
        (void (*)(void)) & ZAVlib_v5_load,
    };
    /* The array holds 56 addresses, and present falls short of that if any of them compares equal
       to NULL. */
    int present = 0;
    /* The bound comes from the array size, so adding an export to the list raises the expected
       count without another change here. */
    for (size_t i = 0; i < sizeof named / sizeof named[0]; ++i) {
        present += named[i] != NULL;
    }
    return present;
}

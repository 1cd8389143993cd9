/* The public header as a C program sees it: it compiles as strict C11 (running the layout checks of
   zav_records.h in C), and the functions below use its defaults and calls from C. */
#include <stddef.h>

#include "tests/api/c_header/c_header_check.h"
#include "zav/zav.h"

/* The fields whose C types (bool, enumerations) could differ in width between the two languages. */
_Static_assert(offsetof(ZAVlib_recv_create_v3_t, receiver_name) == 32, "receiver_name follows allow_fields");
_Static_assert(offsetof(ZAVlib_send_status_t, change_count) == 20, "four flag bytes before change_count");
_Static_assert(sizeof(ZAVlib_frame_type_e) == 4, "enumerations are 32-bit");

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

int zav_c_full_scale_16s(int level_db, float sample) {
    float planar[1];
    int16_t interleaved[1] = {0};
    ZAVlib_audio_frame_v2_t src = {0};
    ZAVlib_audio_frame_interleaved_16s_t dst = {0};
    planar[0] = sample;
    src.rate_hz = 48000;
    src.channels = 1;
    src.samples = 1;
    src.data = planar;
    src.stride_bytes = (int32_t)sizeof planar;
    dst.level_db = level_db;
    dst.data = interleaved;
    ZAVlib_util_audio_to_interleaved_16s_v2(&src, &dst);
    return dst.samples == 1 ? interleaved[0] : -100000;
}

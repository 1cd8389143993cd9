// Older versions of the exported records, brought up to the newest before the work is done, and the
// newest records' defaults for a null settings pointer. The first-version capture goes the other way:
// it captures into newer records and copies their leading fields back.
#pragma once

#include "zav/zav_records.h"

namespace zav::api {

// Each returns a pointer to `local` filled from `old`, or null when `old` is null.
const ZAVlib_video_frame_v2_t* upgrade(const ZAVlib_video_frame_t* old, ZAVlib_video_frame_v2_t& local);
const ZAVlib_audio_frame_v2_t* upgrade(const ZAVlib_audio_frame_t* old, ZAVlib_audio_frame_v2_t& local);
const ZAVlib_audio_frame_v3_t* upgrade(const ZAVlib_audio_frame_v2_t* old, ZAVlib_audio_frame_v3_t& local);
const ZAVlib_audio_frame_v3_t* upgrade(const ZAVlib_audio_frame_t* old, ZAVlib_audio_frame_v3_t& local);
const ZAVlib_find_create_t* upgrade(const ZAVlib_find_create_v1_t* old, ZAVlib_find_create_t& local);
const ZAVlib_recv_create_v3_t* upgrade(const ZAVlib_recv_create_v2_t* old, ZAVlib_recv_create_v3_t& local);
const ZAVlib_recv_create_v3_t* upgrade(const ZAVlib_recv_create_t* old, ZAVlib_recv_create_v3_t& local);

// The leading fields of a newer record copied into an older one (first-version capture and conversions
// into first-version destinations).
void copy_leading_fields(const ZAVlib_video_frame_v2_t& from, ZAVlib_video_frame_t& to);
void copy_leading_fields(const ZAVlib_audio_frame_v2_t& from, ZAVlib_audio_frame_t& to);

// The settings in use: the caller's record, or the defaults when it gave none.
ZAVlib_find_create_t find_settings_or_defaults(const ZAVlib_find_create_t* settings);
ZAVlib_recv_create_v3_t recv_settings_or_defaults(const ZAVlib_recv_create_v3_t* settings);
ZAVlib_send_create_t send_settings_or_defaults(const ZAVlib_send_create_t* settings);
ZAVlib_routing_create_t routing_settings_or_defaults(const ZAVlib_routing_create_t* settings);

}  // namespace zav::api

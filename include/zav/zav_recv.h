/* ZAV: receiving video, audio and metadata from one source.
 *
 * A receiver handle finds its source by name or address, connects by itself and reconnects when the
 * source goes and comes back. Frames are taken with the capture calls and given back with the matching
 * free call of the same handle.
 *
 * Time-outs are in milliseconds: 0 does not wait, 0xFFFFFFFF waits without limit, any other value waits at
 * most that long on the monotonic clock. A capture waits in slices of at most 250 ms (10 ms while the
 * handle is opening a source) and returns 0 (ZAVlib_frame_type_none) at the time-out.
 *
 * Lifetimes. A captured frame's buffer and its metadata text belong to the caller until the matching free
 * call (ZAVlib_recv_free_video_v2 for a frame captured as second-version video, and so on). Texts returned
 * by ZAVlib_recv_get_web_control and the recording queries are the caller's, given back with
 * ZAVlib_recv_free_string. A free call works whatever the handle is connected to by then (another source,
 * none, or a name still being looked for). Records and texts given to a call are only read during it.
 *
 * Threads: calls on one handle may come from several threads; only the captures block. ZAVlib_recv_destroy
 * must not overlap another call on the handle; frames and texts still held then are released by it and
 * must not be given back afterwards.
 *
 * A null handle makes every call return 0, false or null, except the captures (ZAVlib_frame_type_error);
 * calls that fill records clear them. */
#ifndef ZAV_ZAV_RECV_H
#define ZAV_ZAV_RECV_H

#include <stdbool.h>
#include <stdint.h>

#include "zav/zav_export.h"
#include "zav/zav_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Frame allocators: the receiver takes the buffers of delivered frames from the application.
 *
 * Video allocate: the record arrives with width, height, FourCC, rate, aspect, field mode, timecode,
 * metadata and time stamp set and `data` null; for a compressed FourCC `stride_bytes` holds the payload
 * size. Set `data` to a large enough buffer and, for an uncompressed FourCC, `stride_bytes` to the line
 * stride; return true. False or a null `data` means no buffer (the frame is dropped).
 * Audio allocate: the same with sample rate, channels, samples and FourCC; for "FLTp" set `data` and the
 * channel stride, for Opus and AAC (`stride_bytes` = payload size) set `data`.
 * Free: only `data` is reliable; when a handle is destroyed with frames out, they are freed with
 * placeholder fields. Free functions run under the allocator's lock: they must not call the receive free
 * calls of the same handle. Both functions given: they are used for new frames from now on; either null:
 * the library's own allocator again. Frames handed out earlier are always freed by the function that
 * allocated them. Allocate runs on the receiver's decoding threads. */
typedef bool (*ZAVlib_recv_video_allocate_f)(void* opaque, ZAVlib_video_frame_v2_t* frame);
typedef bool (*ZAVlib_recv_video_free_f)(void* opaque, ZAVlib_video_frame_v2_t* frame);
typedef bool (*ZAVlib_recv_audio_allocate_f)(void* opaque, ZAVlib_audio_frame_v3_t* frame);
typedef bool (*ZAVlib_recv_audio_free_f)(void* opaque, ZAVlib_audio_frame_v3_t* frame);

/* A new receiver; null settings: ZAVLIB_RECV_CREATE_DEFAULTS. Null for a colour request outside
   ZAVlib_recv_color_format_e. `json_settings` (may be null) is the handle's own configuration layer. */
ZAV_LIB_API ZAVlib_recv_handle_t ZAVlib_recv_create_v4(const ZAVlib_recv_create_v3_t* settings,
                                                       const char* json_settings);
ZAV_LIB_API ZAVlib_recv_handle_t ZAVlib_recv_create_v3(const ZAVlib_recv_create_v3_t* settings);
ZAV_LIB_API ZAVlib_recv_handle_t ZAVlib_recv_create_v2(const ZAVlib_recv_create_v2_t* settings);
ZAV_LIB_API ZAVlib_recv_handle_t ZAVlib_recv_create2(const ZAVlib_recv_create_v2_t* settings);
ZAV_LIB_API ZAVlib_recv_handle_t ZAVlib_recv_create(const ZAVlib_recv_create_t* settings);
ZAV_LIB_API void ZAVlib_recv_destroy(ZAVlib_recv_handle_t handle);

/* (Re)connects to that source; empty texts count as absent; null (or both absent) disconnects. */
ZAV_LIB_API void ZAVlib_recv_connect(ZAVlib_recv_handle_t handle, const ZAVlib_source_t* source);

/* Fills the record of the kind returned (a null record asks for nothing of that kind). */
ZAV_LIB_API ZAVlib_frame_type_e ZAVlib_recv_capture_v3(ZAVlib_recv_handle_t handle, ZAVlib_video_frame_v2_t* video,
                                                       ZAVlib_audio_frame_v3_t* audio,
                                                       ZAVlib_metadata_frame_t* metadata, uint32_t timeout_ms);
ZAV_LIB_API ZAVlib_frame_type_e ZAVlib_recv_capture_v2(ZAVlib_recv_handle_t handle, ZAVlib_video_frame_v2_t* video,
                                                       ZAVlib_audio_frame_v2_t* audio,
                                                       ZAVlib_metadata_frame_t* metadata, uint32_t timeout_ms);
/* First-version records: video as "UYVY" unless the handle asked otherwise, audio as planar float. */
ZAV_LIB_API ZAVlib_frame_type_e ZAVlib_recv_capture(ZAVlib_recv_handle_t handle, ZAVlib_video_frame_t* video,
                                                    ZAVlib_audio_frame_t* audio, ZAVlib_metadata_frame_t* metadata,
                                                    uint32_t timeout_ms);

ZAV_LIB_API void ZAVlib_recv_free_video_v2(ZAVlib_recv_handle_t handle, const ZAVlib_video_frame_v2_t* frame);
ZAV_LIB_API void ZAVlib_recv_free_video(ZAVlib_recv_handle_t handle, const ZAVlib_video_frame_t* frame);
ZAV_LIB_API void ZAVlib_recv_free_audio_v3(ZAVlib_recv_handle_t handle, const ZAVlib_audio_frame_v3_t* frame);
ZAV_LIB_API void ZAVlib_recv_free_audio_v2(ZAVlib_recv_handle_t handle, const ZAVlib_audio_frame_v2_t* frame);
ZAV_LIB_API void ZAVlib_recv_free_audio(ZAVlib_recv_handle_t handle, const ZAVlib_audio_frame_t* frame);
ZAV_LIB_API void ZAVlib_recv_free_metadata(ZAVlib_recv_handle_t handle, const ZAVlib_metadata_frame_t* frame);
ZAV_LIB_API void ZAVlib_recv_free_string(ZAVlib_recv_handle_t handle, const char* text);

/* Sends metadata to the source; false for a null frame or text, a text that is not well-formed XML (XML
   with elements nested more than 256 deep counts as not well-formed), a text of more than 65536 nodes
   (elements, attributes and runs of character data or CDATA, together), which a source of this library
   would drop on arrival, or no connection. True: the text is on its way. A source of this library still
   drops (and logs) a text of more than a few hundred nodes while texts from other receivers hold all of the
   parser memory it sets aside for them. */
ZAV_LIB_API bool ZAVlib_recv_send_metadata(ZAVlib_recv_handle_t handle, const ZAVlib_metadata_frame_t* frame);
/* Asks the source for a key frame. */
ZAV_LIB_API bool ZAVlib_recv_request_keyframe(ZAVlib_recv_handle_t handle);
ZAV_LIB_API bool ZAVlib_recv_set_tally(ZAVlib_recv_handle_t handle, const ZAVlib_tally_t* tally);

/* Totals and drops since the receiver started; either record may be null. */
ZAV_LIB_API void ZAVlib_recv_get_performance(ZAVlib_recv_handle_t handle, ZAVlib_recv_performance_t* total,
                                             ZAVlib_recv_performance_t* dropped);
ZAV_LIB_API void ZAVlib_recv_get_queue(ZAVlib_recv_handle_t handle, ZAVlib_recv_queue_t* queue);

/* A text the source receives whenever this receiver connects (not checked as XML); null or empty: nothing.
   Nor is a text kept that a source of this library would drop at every connect: one of more than 65536
   nodes, counted as ZAVlib_recv_send_metadata counts them, or nested more than 256 deep; the receiver's
   log says so, as a warning (at most one line per reason every 10 s, with the count left unsaid). */
ZAV_LIB_API void ZAVlib_recv_add_connection_metadata(ZAVlib_recv_handle_t handle, const ZAVlib_metadata_frame_t* frame);
ZAV_LIB_API void ZAVlib_recv_clear_connection_metadata(ZAVlib_recv_handle_t handle);
/* 0 or 1. */
ZAV_LIB_API int ZAVlib_recv_get_no_connections(ZAVlib_recv_handle_t handle);

ZAV_LIB_API bool ZAVlib_recv_ptz_is_supported(ZAVlib_recv_handle_t handle);
ZAV_LIB_API bool ZAVlib_recv_recording_is_supported(ZAVlib_recv_handle_t handle);
ZAV_LIB_API bool ZAVlib_recv_kvm_is_supported(ZAVlib_recv_handle_t handle);
/* Texts owned by the caller (ZAVlib_recv_free_string), or null. */
ZAV_LIB_API const char* ZAVlib_recv_get_web_control(ZAVlib_recv_handle_t handle);
ZAV_LIB_API bool ZAVlib_recv_recording_is_recording(ZAVlib_recv_handle_t handle);
ZAV_LIB_API const char* ZAVlib_recv_recording_get_filename(ZAVlib_recv_handle_t handle);
ZAV_LIB_API const char* ZAVlib_recv_recording_get_error(ZAVlib_recv_handle_t handle);
ZAV_LIB_API bool ZAVlib_recv_recording_get_times(ZAVlib_recv_handle_t handle, ZAVlib_recv_recording_time_t* times);

ZAV_LIB_API void ZAVlib_recv_set_video_allocator(ZAVlib_recv_handle_t handle, void* opaque,
                                                 ZAVlib_recv_video_allocate_f allocate, ZAVlib_recv_video_free_f free);
ZAV_LIB_API void ZAVlib_recv_set_audio_allocator(ZAVlib_recv_handle_t handle, void* opaque,
                                                 ZAVlib_recv_audio_allocate_f allocate, ZAVlib_recv_audio_free_f free);

/* Which streams the receiver wants (true: receive); the source stops sending the others. */
ZAV_LIB_API bool ZAVlib_E5D9E25C_3275_4929_AFDA_3C6E270986DF(ZAVlib_recv_handle_t handle, bool video, bool audio,
                                                             bool metadata);

#ifdef __cplusplus
}
#endif

#endif /* ZAV_ZAV_RECV_H */

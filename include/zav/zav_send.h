/* ZAV: the send calls. A send handle publishes one source on the network and carries video, audio and
 * metadata to every receiver that connects; receivers send back tally, metadata and key-frame requests,
 * which the waiting calls below return.
 *
 * Handles: every call does nothing and returns 0, false or null for a null handle, except where said.
 * Any number of threads may use one handle at once, but ZAVlib_send_destroy must not overlap any other
 * call on the same handle (a completion running on the handle's own thread is waited for).
 *
 * Time-outs are milliseconds: 0 does not wait, 0xFFFFFFFF waits without limit (until the event), any
 * other value waits at most that long. Waits follow the monotonic clock, not the time of day.
 *
 * Caller-compressed video ("TVK0", "H264", ... in upper case for the full-quality stream, lower case for
 * the proxy stream): the library copies the blocks once, into a message of its own, and then no longer
 * reads them. A synchronous send returns once they are copied; an asynchronous one reports that moment
 * through the completion function. No send call waits for a receiver: one that is slow or whose link is
 * cut costs the others nothing. For H.264 and HEVC ("H264", "HEVC", "A264", "AEVC" and lower case) the
 * library writes bytes 24-31 of the caller's first block before the copy: the stream's 16-bit running
 * number at byte 24, bytes 26-31 cleared. For AAC audio it does the same in the caller's packet. Audio
 * and metadata are copied during their call.
 *
 * Completions run on the handle's own thread "zavs:done", one at a time, in the order the frames were
 * done with, never on the calling thread; each asynchronous frame is reported exactly once, a frame the
 * library refused included. A completion may make any send call on the handle but ZAVlib_send_destroy,
 * which runs every completion still owed before it returns; calls made by a completion while destroy
 * runs send nothing and report nothing. The frame pointer given to a completion is valid during the call. */
#ifndef ZAV_ZAV_SEND_H
#define ZAV_ZAV_SEND_H

#include <stdbool.h>
#include <stdint.h>

#include "zav/zav_export.h"
#include "zav/zav_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reports that an asynchronous video frame is done with: its memory may be reused. `frame` is a copy of
   the record the caller handed in. */
typedef void (*ZAVlib_send_video_completion_t)(void* opaque, const ZAVlib_video_frame_v2_t* frame);

/* Creation. Null settings: the defaults; null JSON: the configuration file and environment only. Null
   when the name is already in use on this machine, when the full source name "MACHINE (NAME)" would be
   longer than 253 bytes, or when the sender cannot start. */
ZAV_LIB_API ZAVlib_send_handle_t ZAVlib_send_create_v2(const ZAVlib_send_create_t* settings, const char* json);
ZAV_LIB_API ZAVlib_send_handle_t ZAVlib_send_create(const ZAVlib_send_create_t* settings);
/* Waits for every frame in flight, ends the sender and runs the completions still owed. */
ZAV_LIB_API void ZAVlib_send_destroy(ZAVlib_send_handle_t handle);

/* Video. A null frame waits until every earlier frame was handed over (caller-compressed blocks copied).
   A synchronous send returns when the picture or the blocks may be reused. A frame with an unknown code,
   a bad size or stride, a field mode above 3 or (H.264/HEVC) a first block shorter than 44 bytes is
   dropped. The scatter list gives compressed data in pieces. */
ZAV_LIB_API void ZAVlib_send_send_video_scatter(ZAVlib_send_handle_t handle, const ZAVlib_video_frame_v2_t* frame,
                                                const ZAVlib_video_frame_scatter_t* scatter);
ZAV_LIB_API void ZAVlib_send_send_video_v2(ZAVlib_send_handle_t handle, const ZAVlib_video_frame_v2_t* frame);
ZAV_LIB_API void ZAVlib_send_send_video(ZAVlib_send_handle_t handle, const ZAVlib_video_frame_t* frame);
/* Returns once the frame is queued; with a completion function installed the frame is reported to it.
   Without one, a caller-compressed frame's blocks may be reused once a null frame, or the next frame of
   the same stream, has returned (each waits for the copy). */
ZAV_LIB_API void ZAVlib_send_send_video_scatter_async(ZAVlib_send_handle_t handle, const ZAVlib_video_frame_v2_t* frame,
                                                      const ZAVlib_video_frame_scatter_t* scatter);
ZAV_LIB_API void ZAVlib_send_send_video_async_v2(ZAVlib_send_handle_t handle, const ZAVlib_video_frame_v2_t* frame);
ZAV_LIB_API void ZAVlib_send_send_video_async(ZAVlib_send_handle_t handle, const ZAVlib_video_frame_t* frame);
/* Applies to frames handed in after it; null stops the reports. */
ZAV_LIB_API void ZAVlib_send_set_video_async_completion(ZAVlib_send_handle_t handle, void* opaque,
                                                        ZAVlib_send_video_completion_t completion);

/* Audio: "FLTp" planar float (one block), "Opus" packets of 2.5-60 ms, AAC (255) packets of 1024 samples
   whose extra data matches rate and channels. Frames that fail these checks are dropped.
   "FLTp": channel c starts c x stride bytes in, and samples x 4 bytes of each channel are read. The stride
   is stride_bytes; given as one scatter block, with stride_bytes 0 it is the block's length divided by the
   channel count. The frame is sent when the stride holds the samples (stride >= samples x 4) and, for a
   scatter block, the block reaches the end of the last channel ((channels - 1) x stride + samples x 4
   bytes); nothing past it is read. Without a scatter list the stride is stride_bytes (0 sends nothing) and
   `data` must reach the end of the last channel.
   A refused frame is logged (at most one line per reason every 10 s) with the reason. */
ZAV_LIB_API void ZAVlib_send_send_audio_scatter(ZAVlib_send_handle_t handle, const ZAVlib_audio_frame_v3_t* frame,
                                                const ZAVlib_video_frame_scatter_t* scatter);
ZAV_LIB_API void ZAVlib_send_send_audio_v3(ZAVlib_send_handle_t handle, const ZAVlib_audio_frame_v3_t* frame);
ZAV_LIB_API void ZAVlib_send_send_audio_v2(ZAVlib_send_handle_t handle, const ZAVlib_audio_frame_v2_t* frame);
ZAV_LIB_API void ZAVlib_send_send_audio(ZAVlib_send_handle_t handle, const ZAVlib_audio_frame_t* frame);
/* Texts that are not well-formed XML are dropped (elements nested more than 256 deep included). */
ZAV_LIB_API void ZAVlib_send_send_metadata(ZAVlib_send_handle_t handle, const ZAVlib_metadata_frame_t* frame);

/* What receivers sent back. ZAVlib_send_capture returns ZAVlib_frame_type_metadata and hands over the
   oldest of at most 9 kept texts (give it back with ZAVlib_send_free_metadata; a null frame drops it), or
   ZAVlib_frame_type_none on time-out. Any connected receiver can send camera, recorder and input texts
   (zav_control.h): they arrive here as they were sent, unauthenticated, whether or not this source announced
   the capability; acting on them is the application's choice. Texts dropped by the rule of
   ZAVlib_send_send_metadata never arrive, nor do texts of more than 65536 nodes (elements, attributes and
   runs of character data or CDATA, together), nor texts of more than a few hundred nodes while texts from
   other receivers hold all of the parser memory (32 MiB) that the library sets aside for them. */
ZAV_LIB_API ZAVlib_frame_type_e ZAVlib_send_capture(ZAVlib_send_handle_t handle, ZAVlib_metadata_frame_t* frame,
                                                    uint32_t timeout_ms);
ZAV_LIB_API void ZAVlib_send_free_metadata(ZAVlib_send_handle_t handle, const ZAVlib_metadata_frame_t* frame);
/* True when anything in the status changed since the previous call (the first call: at once). */
ZAV_LIB_API bool ZAVlib_send_get_tally(ZAVlib_send_handle_t handle, ZAVlib_tally_t* tally, uint32_t timeout_ms);
/* Waits until at least one receiver is connected; returns the count. */
ZAV_LIB_API int ZAVlib_send_get_no_connections(ZAVlib_send_handle_t handle, uint32_t timeout_ms);
/* Status: waits until the change count differs from status->change_count, fills the status and returns
   whether it differed. A null status wakes every waiting status and tally call and returns true. */
ZAV_LIB_API bool ZAVlib_1D058E94_50A1_4EDD_8EC1_F462375D6D2D(ZAVlib_send_handle_t handle, ZAVlib_send_status_t* status,
                                                             uint32_t timeout_ms);
/* Whether proxy video, full-quality video and audio have receivers; returns the connection count. */
ZAV_LIB_API int ZAVlib_C905F8CF_126D_4094_9173_0D8306BE7E37(ZAVlib_send_handle_t handle, bool* low_video,
                                                            bool* high_video, bool* audio, uint32_t timeout_ms);
/* For caller-compressed video: whether the stream of the frame's code (either stream for a null frame)
   owes a key frame. The wait also takes the request, so each request wakes one wait. */
ZAV_LIB_API bool ZAVlib_send_is_keyframe_required(ZAVlib_send_handle_t handle, const ZAVlib_video_frame_v2_t* frame);
ZAV_LIB_API bool ZAVlib_send_wait_for_keyframe_request(ZAVlib_send_handle_t handle, uint32_t timeout_ms,
                                                       const ZAVlib_video_frame_v2_t* frame);

/* Settings and queries. */
ZAV_LIB_API bool ZAVlib_send_set_tally(ZAVlib_send_handle_t handle, const ZAVlib_tally_t* tally);
/* The source receivers turn to when this one ends; null clears it. */
ZAV_LIB_API void ZAVlib_send_set_failover(ZAVlib_send_handle_t handle, const ZAVlib_source_t* source);
/* Sent to every receiver on connecting (and at once to those connected); not XML: ignored. */
ZAV_LIB_API void ZAVlib_send_add_connection_metadata(ZAVlib_send_handle_t handle, const ZAVlib_metadata_frame_t* frame);
ZAV_LIB_API void ZAVlib_send_clear_connection_metadata(ZAVlib_send_handle_t handle);
/* The published full name; valid until destroy. */
ZAV_LIB_API const ZAVlib_source_t* ZAVlib_send_get_source_name(ZAVlib_send_handle_t handle);
/* The recommended quality of the next caller-compressed Tervik picture of the frame's stream; -1 for
   other codes or a null handle or frame. */
ZAV_LIB_API int ZAVlib_send_get_q_factor(ZAVlib_send_handle_t handle, const ZAVlib_video_frame_v2_t* frame);
/* Target rate (bits per second) and size (bytes per frame) of caller-compressed video like the frame;
   0 for codes without a target. The handle may be null (then the configured quality is not applied). */
ZAV_LIB_API int ZAVlib_send_get_target_bit_rate(ZAVlib_send_handle_t handle, const ZAVlib_video_frame_v2_t* frame);
ZAV_LIB_API int ZAVlib_send_get_target_frame_size(ZAVlib_send_handle_t handle, const ZAVlib_video_frame_v2_t* frame);

#ifdef __cplusplus
}
#endif

#endif /* ZAV_ZAV_SEND_H */

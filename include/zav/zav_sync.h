/* ZAV: pacing received media to the application's clock.
 *
 * Frame synchroniser (ZAVlib_framesync_): a thread captures every video and audio frame of a receiver;
 * the application pulls at its own pace. A video pull returns the newest due frame, repeating the last
 * one when nothing new arrived (a record of zeros before the first). An audio pull returns exactly the
 * samples asked for, at the rate and channels asked for (0: those of the incoming audio), resampled from
 * a queue whose depth is held near a target; silence while the queue fills.
 *
 * A/V synchroniser (ZAVlib_avsync_): a worker captures the audio of a receiver whose video the
 * application captures itself; ZAVlib_avsync_synchronize returns the audio belonging to one video frame
 * (planar float at the incoming rate): 1 delivered; 2 delivered, but the frame's span differs from the
 * wanted count by more than 2 ms; -1 no audio held; -2 no matching audio (audio starts more than 2 ms
 * after the frame, or did not arrive within four frame durations; or a video rate of 0 or less); -3 the
 * record's rate_hz is neither 0 nor the incoming rate; -4 null handle or record. On input the record's
 * `samples` is the count wanted (0: what the frame covers) and `rate_hz` the rate accepted (0: any);
 * except for -4 it returns the incoming `channels` and `rate_hz` when known.
 *
 * Genlock (ZAVlib_genlock_): a receiver of its own follows a source's frame clock; a wait before each
 * produced frame holds the caller to it (true), or free-runs at the frame's nominal rate while the source
 * delivers nothing for 250 ms (false).
 *
 * The caller's duties:
 * - Free every pull exactly once, with the free call of the same handle. A frame synchroniser keeps each
 *   video pull until it is freed: pulls never freed pile up until the handle is destroyed.
 * - Keep the receiver given to ZAVlib_framesync_create or ZAVlib_avsync_create alive until the
 *   synchroniser is destroyed; the synchroniser never destroys it. A genlock owns its receiver.
 * - One thread at a time calls ZAVlib_avsync_synchronize on one handle.
 * - A destroy call must not overlap other calls on the same handle.
 *
 * Audio outside 1..1024 channels, 1,000..768,000 Hz, at least one sample, or more than 64 MiB per block
 * is not synchronised: incoming frames are given back, and such a pull returns the default record (48,000
 * Hz and 2 channels, unless given, no samples). A null handle makes every call return 0, false or
 * nothing; calls that fill records clear them. */
#ifndef ZAV_ZAV_SYNC_H
#define ZAV_ZAV_SYNC_H

#include <stdbool.h>
#include <stdint.h>

#include "zav/zav_export.h"
#include "zav/zav_records.h"

#ifdef __cplusplus
extern "C" {
#endif

ZAV_LIB_API ZAVlib_framesync_handle_t ZAVlib_framesync_create(ZAVlib_recv_handle_t receiver);
ZAV_LIB_API void ZAVlib_framesync_destroy(ZAVlib_framesync_handle_t handle);
/* The frame due now; `field_type` is the field wanted (interleaved: the two fields in turn). */
ZAV_LIB_API void ZAVlib_framesync_capture_video(ZAVlib_framesync_handle_t handle, ZAVlib_video_frame_v2_t* frame,
                                                ZAVlib_frame_format_type_e field_type);
ZAV_LIB_API void ZAVlib_framesync_free_video(ZAVlib_framesync_handle_t handle, ZAVlib_video_frame_v2_t* frame);
ZAV_LIB_API void ZAVlib_framesync_capture_audio(ZAVlib_framesync_handle_t handle, ZAVlib_audio_frame_v2_t* frame,
                                                int sample_rate, int channels, int samples);
ZAV_LIB_API void ZAVlib_framesync_capture_audio_v2(ZAVlib_framesync_handle_t handle, ZAVlib_audio_frame_v3_t* frame,
                                                   int sample_rate, int channels, int samples);
ZAV_LIB_API void ZAVlib_framesync_free_audio(ZAVlib_framesync_handle_t handle, ZAVlib_audio_frame_v2_t* frame);
ZAV_LIB_API void ZAVlib_framesync_free_audio_v2(ZAVlib_framesync_handle_t handle, ZAVlib_audio_frame_v3_t* frame);
/* Samples queued for the audio pulls. */
ZAV_LIB_API int ZAVlib_framesync_audio_queue_depth(ZAVlib_framesync_handle_t handle);
/* Drops backlog: the next video pull gives the newest frame; queued audio is cut to its target depth. */
ZAV_LIB_API void ZAVlib_7E95AE6A_8F7D_437C_99CF_6405FAA0EB22(ZAVlib_framesync_handle_t handle);

ZAV_LIB_API ZAVlib_avsync_handle_t ZAVlib_avsync_create(ZAVlib_recv_handle_t receiver);
ZAV_LIB_API void ZAVlib_avsync_destroy(ZAVlib_avsync_handle_t handle);
/* `video` may be null: everything held (or the wanted count), without waiting. */
ZAV_LIB_API int ZAVlib_avsync_synchronize(ZAVlib_avsync_handle_t handle, const ZAVlib_video_frame_v2_t* video,
                                          ZAVlib_audio_frame_v3_t* audio);
ZAV_LIB_API void ZAVlib_avsync_free_audio(ZAVlib_avsync_handle_t handle, ZAVlib_audio_frame_v3_t* audio);

/* `source` and `json_settings` may be null; the handle is made also when its receiver cannot be. */
ZAV_LIB_API ZAVlib_genlock_handle_t ZAVlib_genlock_create(const ZAVlib_source_t* source, const char* json_settings);
ZAV_LIB_API void ZAVlib_genlock_destroy(ZAVlib_genlock_handle_t handle);
ZAV_LIB_API void ZAVlib_genlock_connect(ZAVlib_genlock_handle_t handle, const ZAVlib_source_t* source);
/* The source delivered a frame within the last 250 ms. */
ZAV_LIB_API bool ZAVlib_genlock_is_active(ZAVlib_genlock_handle_t handle);
ZAV_LIB_API bool ZAVlib_genlock_wait_video(ZAVlib_genlock_handle_t handle, const ZAVlib_video_frame_v2_t* frame);
/* Only `rate_hz` and `samples` are read (they lie at the same place in the second-version record). */
ZAV_LIB_API bool ZAVlib_genlock_wait_audio(ZAVlib_genlock_handle_t handle, const ZAVlib_audio_frame_v3_t* frame);

#ifdef __cplusplus
}
#endif

#endif /* ZAV_ZAV_SYNC_H */

/* ZAV: utility calls. Plain loops over caller-owned memory: the caller allocates every destination `data`
 * and sets its strides; the calls only fill it. */
#ifndef ZAV_ZAV_UTILITIES_H
#define ZAV_ZAV_UTILITIES_H

#include "zav/zav_export.h"
#include "zav/zav_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Audio between planar float and interleaved forms.
 *
 * When the destination's `data` is null the destination record is cleared (every field 0) and nothing else
 * happens; a null source or destination record does nothing. Otherwise rate, channels, samples and timecode
 * are copied (a second-version planar destination also gets a null `metadata` and a `timestamp` of 0) and
 * every sample is converted.
 *
 * The reference level L (`level_db` of the interleaved record) scales between the two: with g = 10^(L/20),
 * planar x becomes (32767 / g) x in 16-bit and (2^31 / g) x in 32-bit integers, truncated toward zero and
 * saturated at the integer range; NaN becomes 0. Back, a 16-bit value v becomes v g / 32767 and a 32-bit one
 * v g / 2^31. Float interleaved samples are copied unchanged. So at level 0 a planar 1.0 is 32767, and at
 * level 20 it is 3276. */
ZAV_LIB_API void ZAVlib_util_audio_to_interleaved_16s(const ZAVlib_audio_frame_t* src,
                                                      ZAVlib_audio_frame_interleaved_16s_t* dst);
ZAV_LIB_API void ZAVlib_util_audio_to_interleaved_16s_v2(const ZAVlib_audio_frame_v2_t* src,
                                                         ZAVlib_audio_frame_interleaved_16s_t* dst);
ZAV_LIB_API void ZAVlib_util_audio_to_interleaved_32s_v2(const ZAVlib_audio_frame_v2_t* src,
                                                         ZAVlib_audio_frame_interleaved_32s_t* dst);
ZAV_LIB_API void ZAVlib_util_audio_to_interleaved_32f(const ZAVlib_audio_frame_t* src,
                                                      ZAVlib_audio_frame_interleaved_32f_t* dst);
ZAV_LIB_API void ZAVlib_util_audio_to_interleaved_32f_v2(const ZAVlib_audio_frame_v2_t* src,
                                                         ZAVlib_audio_frame_interleaved_32f_t* dst);

ZAV_LIB_API void ZAVlib_util_audio_from_interleaved_16s(const ZAVlib_audio_frame_interleaved_16s_t* src,
                                                        ZAVlib_audio_frame_t* dst);
ZAV_LIB_API void ZAVlib_util_audio_from_interleaved_16s_v2(const ZAVlib_audio_frame_interleaved_16s_t* src,
                                                           ZAVlib_audio_frame_v2_t* dst);
ZAV_LIB_API void ZAVlib_util_audio_from_interleaved_32s_v2(const ZAVlib_audio_frame_interleaved_32s_t* src,
                                                           ZAVlib_audio_frame_v2_t* dst);
ZAV_LIB_API void ZAVlib_util_audio_from_interleaved_32f(const ZAVlib_audio_frame_interleaved_32f_t* src,
                                                        ZAVlib_audio_frame_t* dst);
ZAV_LIB_API void ZAVlib_util_audio_from_interleaved_32f_v2(const ZAVlib_audio_frame_interleaved_32f_t* src,
                                                           ZAVlib_audio_frame_v2_t* dst);

/* Send interleaved audio: converted to planar float with the reference level above, then sent like
 * ZAVlib_send_send_audio_v2. A null handle or frame, or a negative channel or sample count, does nothing. */
ZAV_LIB_API void ZAVlib_util_send_send_audio_interleaved_16s(ZAVlib_send_handle_t handle,
                                                             const ZAVlib_audio_frame_interleaved_16s_t* frame);
ZAV_LIB_API void ZAVlib_util_send_send_audio_interleaved_32s(ZAVlib_send_handle_t handle,
                                                             const ZAVlib_audio_frame_interleaved_32s_t* frame);
ZAV_LIB_API void ZAVlib_util_send_send_audio_interleaved_32f(ZAVlib_send_handle_t handle,
                                                             const ZAVlib_audio_frame_interleaved_32f_t* frame);

/* Pictures between "V210" (10-bit 4:2:2, six pixels in four little-endian 32-bit words) and "P216" (a 16-bit
 * luma plane, then `height` lines further on an interleaved Cb/Cr plane, samples in the top 10 of 16 bits).
 *
 * The destination gets the source's size, rate, aspect, field mode, timecode, metadata and time stamp and
 * the new code; its `data` and `stride_bytes` stay the caller's. With a null destination `data` nothing else
 * happens. A `stride_bytes` of 0 means the default: 2 x width for "P216", 16 bytes per started group of six
 * pixels for "V210". Pixels are converted in pairs: an odd last pixel of a line is not written. Writing
 * "V210" keeps what the destination held in the two top bits of every word and in the fields of a line's
 * last group that lie beyond the written pixels. */
ZAV_LIB_API void ZAVlib_util_V210_to_P216(const ZAVlib_video_frame_v2_t* src, ZAVlib_video_frame_v2_t* dst);
ZAV_LIB_API void ZAVlib_util_P216_to_V210(const ZAVlib_video_frame_v2_t* src, ZAVlib_video_frame_v2_t* dst);

#ifdef __cplusplus
}
#endif

#endif /* ZAV_ZAV_UTILITIES_H */

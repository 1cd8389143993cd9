/* ZAV: the records, enumerations, four-character codes and defaults that the exported calls take and fill.
 *
 * These layouts are the binary contract with applications built separately: every size and offset below is
 * checked at compile time (64-bit targets). Pointers and 64-bit integers sit on 8-byte boundaries, every
 * other field on the boundary of its own width; multi-byte values are in the machine's byte order.
 *
 * A record passed in is only read during the call unless the call says otherwise; a record passed out is
 * filled by the call and, where it points to storage the library owns, is handed back with the matching
 * free call. */
#ifndef ZAV_ZAV_RECORDS_H
#define ZAV_ZAV_RECORDS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "zav/zav_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------------------------------------
 * Handles. Each create call returns one; the caller ends it with the matching destroy call.
 * ------------------------------------------------------------------------------------------------------- */
typedef struct ZAVlib_find_handle_type* ZAVlib_find_handle_t;
typedef struct ZAVlib_recv_handle_type* ZAVlib_recv_handle_t;
typedef struct ZAVlib_send_handle_type* ZAVlib_send_handle_t;
typedef struct ZAVlib_routing_handle_type* ZAVlib_routing_handle_t;
typedef struct ZAVlib_framesync_handle_type* ZAVlib_framesync_handle_t;
typedef struct ZAVlib_avsync_handle_type* ZAVlib_avsync_handle_t;
typedef struct ZAVlib_genlock_handle_type* ZAVlib_genlock_handle_t;

/* ---------------------------------------------------------------------------------------------------------
 * Four-character codes: the four bytes of the 32-bit value, lowest first, are the characters of the name
 * ("UYVY" is 0x59565955). Case matters: for compressed video the upper-case code marks the full-quality
 * stream and the lower-case code the proxy (low-quality) stream.
 * ------------------------------------------------------------------------------------------------------- */
#define ZAVLIB_FOURCC(a, b, c, d)                                                              \
    ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) | \
     ((uint32_t)(uint8_t)(d) << 24))

typedef enum ZAVlib_fourcc_e {
    /* 8-bit 4:2:2, one packed plane (U Y V Y). */
    ZAVlib_fourcc_UYVY = ZAVLIB_FOURCC('U', 'Y', 'V', 'Y'),
    /* The "UYVY" plane followed by an 8-bit alpha plane. */
    ZAVlib_fourcc_UYVA = ZAVLIB_FOURCC('U', 'Y', 'V', 'A'),
    /* 16-bit 4:2:2: a luma plane, then an interleaved Cb/Cr plane; samples in the top bits. */
    ZAVlib_fourcc_P216 = ZAVLIB_FOURCC('P', '2', '1', '6'),
    /* "P216" followed by a 16-bit alpha plane. */
    ZAVlib_fourcc_PA16 = ZAVLIB_FOURCC('P', 'A', '1', '6'),
    /* 8-bit 4:2:0, planes Y, U, V. */
    ZAVlib_fourcc_I420 = ZAVLIB_FOURCC('I', '4', '2', '0'),
    /* 8-bit 4:2:0, planes Y, V, U. */
    ZAVlib_fourcc_YV12 = ZAVLIB_FOURCC('Y', 'V', '1', '2'),
    /* 8-bit 4:2:0, a Y plane followed by an interleaved U/V plane. */
    ZAVlib_fourcc_NV12 = ZAVLIB_FOURCC('N', 'V', '1', '2'),
    /* 32-bit RGB with or without alpha. */
    ZAVlib_fourcc_BGRA = ZAVLIB_FOURCC('B', 'G', 'R', 'A'),
    ZAVlib_fourcc_BGRX = ZAVLIB_FOURCC('B', 'G', 'R', 'X'),
    ZAVlib_fourcc_RGBA = ZAVLIB_FOURCC('R', 'G', 'B', 'A'),
    ZAVlib_fourcc_RGBX = ZAVLIB_FOURCC('R', 'G', 'B', 'X'),
    /* 10-bit 4:2:2, six pixels in four little-endian 32-bit words (utility calls only). */
    ZAVlib_fourcc_V210 = ZAVLIB_FOURCC('V', '2', '1', '0'),
    /* Tervik pictures compressed by the caller: 4:2:0, 4:2:2, 4:2:2 with alpha; full quality... */
    ZAVlib_fourcc_TVK0 = ZAVLIB_FOURCC('T', 'V', 'K', '0'),
    ZAVlib_fourcc_TVK2 = ZAVLIB_FOURCC('T', 'V', 'K', '2'),
    ZAVlib_fourcc_TVK7 = ZAVLIB_FOURCC('T', 'V', 'K', '7'),
    /* ...and proxy. */
    ZAVlib_fourcc_tvk0 = ZAVLIB_FOURCC('t', 'v', 'k', '0'),
    ZAVlib_fourcc_tvk2 = ZAVLIB_FOURCC('t', 'v', 'k', '2'),
    ZAVlib_fourcc_tvk7 = ZAVLIB_FOURCC('t', 'v', 'k', '7'),
    /* H.264, HEVC and the two with an alpha channel, compressed by the caller; full quality... */
    ZAVlib_fourcc_H264 = ZAVLIB_FOURCC('H', '2', '6', '4'),
    ZAVlib_fourcc_HEVC = ZAVLIB_FOURCC('H', 'E', 'V', 'C'),
    ZAVlib_fourcc_A264 = ZAVLIB_FOURCC('A', '2', '6', '4'),
    ZAVlib_fourcc_AEVC = ZAVLIB_FOURCC('A', 'E', 'V', 'C'),
    /* ...and proxy. */
    ZAVlib_fourcc_h264 = ZAVLIB_FOURCC('h', '2', '6', '4'),
    ZAVlib_fourcc_hevc = ZAVLIB_FOURCC('h', 'e', 'v', 'c'),
    ZAVlib_fourcc_a264 = ZAVLIB_FOURCC('a', '2', '6', '4'),
    ZAVlib_fourcc_aevc = ZAVLIB_FOURCC('a', 'e', 'v', 'c'),
    /* Planar 32-bit float audio. */
    ZAVlib_fourcc_FLTp = ZAVLIB_FOURCC('F', 'L', 'T', 'p'),
    /* Opus packets compressed by the caller. */
    ZAVlib_fourcc_Opus = ZAVLIB_FOURCC('O', 'p', 'u', 's'),
    /* AAC packets compressed by the caller (the value 255, not four characters). */
    ZAVlib_fourcc_AAC = 255,
    ZAVlib_fourcc_max = 0x7fffffff
} ZAVlib_fourcc_e;

/* ---------------------------------------------------------------------------------------------------------
 * Enumerations (32-bit).
 * ------------------------------------------------------------------------------------------------------- */

/* Result of the capture calls. A receiver may report further values; they are passed on unchanged. */
typedef enum ZAVlib_frame_type_e {
    ZAVlib_frame_type_none = 0, /* time-out */
    ZAVlib_frame_type_video = 1,
    ZAVlib_frame_type_audio = 2,
    ZAVlib_frame_type_metadata = 3,
    ZAVlib_frame_type_error = 4, /* the handle was null */
    ZAVlib_frame_type_max = 0x7fffffff
} ZAVlib_frame_type_e;

/* For the two field values the frame's height is the height of one field. */
typedef enum ZAVlib_frame_format_type_e {
    ZAVlib_frame_format_type_interleaved = 0, /* both fields in one frame */
    ZAVlib_frame_format_type_progressive = 1,
    ZAVlib_frame_format_type_field_0 = 2,
    ZAVlib_frame_format_type_field_1 = 3,
    ZAVlib_frame_format_type_max = 0x7fffffff
} ZAVlib_frame_format_type_e;

/* The colour request of a receiver: what pictures without and with alpha are delivered as. Only the values
   below are accepted; any other (306 included) makes the receive create call fail. */
typedef enum ZAVlib_recv_color_format_e {
    ZAVlib_recv_color_format_BGRX_BGRA = 0,
    ZAVlib_recv_color_format_UYVY_BGRA = 1,
    ZAVlib_recv_color_format_RGBX_RGBA = 2,
    ZAVlib_recv_color_format_UYVY_RGBA = 3,
    ZAVlib_recv_color_format_UYVY_UYVA = 100,
    ZAVlib_recv_color_format_P216_PA16 = 101,
    /* Compressed streams handed over as the sender made them, up to a level (1-5) of video compression
       and, where named, of audio compression; other streams are decoded to "UYVY"/"UYVA", or with the
       16-bit values to "P216"/"PA16". */
    ZAVlib_recv_color_format_passthrough_video_1 = 300,
    ZAVlib_recv_color_format_passthrough_video_2 = 301,
    ZAVlib_recv_color_format_passthrough_video_3 = 302,
    ZAVlib_recv_color_format_passthrough_video_4 = 303,
    ZAVlib_recv_color_format_passthrough_video_3_audio_3 = 304,
    ZAVlib_recv_color_format_passthrough_video_4_audio_4 = 305,
    ZAVlib_recv_color_format_passthrough_video_5 = 307,
    ZAVlib_recv_color_format_passthrough_video_5_audio_5 = 308,
    ZAVlib_recv_color_format_passthrough_video_2_16bit = 309,
    ZAVlib_recv_color_format_passthrough_video_3_16bit = 310,
    ZAVlib_recv_color_format_passthrough_video_4_16bit = 311,
    ZAVlib_recv_color_format_passthrough_video_5_16bit = 312,
    ZAVlib_recv_color_format_max = 0x7fffffff
} ZAVlib_recv_color_format_e;

/* Any value other than these four counts as highest. */
typedef enum ZAVlib_recv_bandwidth_e {
    ZAVlib_recv_bandwidth_metadata_only = -10,
    ZAVlib_recv_bandwidth_lowest = 0, /* proxy video */
    ZAVlib_recv_bandwidth_audio_only = 10,
    ZAVlib_recv_bandwidth_highest = 100,
    ZAVlib_recv_bandwidth_max = 0x7fffffff
} ZAVlib_recv_bandwidth_e;

/* Time values: signed 64-bit counts of 100 ns. In a frame given to a send call, this timecode asks the
   library to synthesise one, and a time stamp of 0 or this value asks it to stamp the current wall-clock
   time. */
#define ZAVLIB_SEND_TIMECODE_SYNTHESIZE INT64_MAX
#define ZAVLIB_SEND_TIMESTAMP_NOW INT64_MAX

/* ---------------------------------------------------------------------------------------------------------
 * Sources and tally.
 * ------------------------------------------------------------------------------------------------------- */

/* One source as the finder returns it and as a receiver is given it. */
typedef struct ZAVlib_source_t {
    /* Full source name: the machine name, then the source's own name in parentheses ("%s (%s)"). */
    const char* name;
    /* URL of the source, or its IPv4 address and port joined by a colon; may be null or empty. */
    const char* address;
} ZAVlib_source_t;

/* The finder's second-version entry: a source and the third text the finder keeps for it. */
typedef struct ZAVlib_source_v2_t {
    const char* name;
    const char* address;
    const char* extra_text;
} ZAVlib_source_v2_t;

typedef struct ZAVlib_tally_t {
    bool program; /* the source is on program output */
    bool preview; /* the source is on preview output */
} ZAVlib_tally_t;

/* ---------------------------------------------------------------------------------------------------------
 * Frames.
 *
 * Plane layout of a video frame, from `data` and the line stride S (when `stride_bytes` is 0 the default
 * in parentheses applies):
 *   "UYVY"                      one plane (S = 2 x width)
 *   "BGRA" "BGRX" "RGBA" "RGBX" one plane (S = 4 x width)
 *   "UYVA"   the packed plane, then at data + height x S the alpha plane with stride S/2 (S = 2 x width)
 *   "NV12"   the Y plane, then at data + height x S the U/V plane with the same stride (S = width)
 *   "P216"   the same two planes, 16-bit samples (S = 2 x width)
 *   "PA16"   three planes of stride S, each height x S bytes after the previous one (S = 2 x width)
 *   "I420", "YV12"  the Y plane with stride S (S = width), then at data + height x S the second plane with
 *            stride S/2, then at the second plane + ((height + 1)/2) x (S/2) the third plane with stride
 *            S/2 (the halvings truncate)
 * The 4:2:0 codes ("NV12", "I420", "YV12") hold (height + 1)/2 chroma rows: for an odd height the last
 * luma row uses chroma row (height - 1)/2, and writers produce every one of those rows.
 * A compressed code sends `stride_bytes` bytes from `data`.
 * ------------------------------------------------------------------------------------------------------- */

typedef struct ZAVlib_video_frame_v2_t {
    int32_t width;  /* pixels per line */
    int32_t height; /* lines (of one field for the field formats) */
    uint32_t fourcc_code;
    int32_t rate_num; /* frames per second = rate_num / rate_den */
    int32_t rate_den;
    float aspect; /* display width over height; 0: square pixels, from the size */
    ZAVlib_frame_format_type_e field_mode;
    int64_t timecode;     /* 100 ns; ZAVLIB_SEND_TIMECODE_SYNTHESIZE: synthesise */
    uint8_t* data;        /* first byte of the picture, or of the compressed data */
    int32_t stride_bytes; /* bytes from one line to the next of the first plane; compressed: data size */
    const char* metadata; /* per-frame XML, or null */
    int64_t timestamp;    /* 100 ns; 0 or ZAVLIB_SEND_TIMESTAMP_NOW: stamp now */
} ZAVlib_video_frame_v2_t;

/* First version: the second one cut after `stride_bytes`. */
typedef struct ZAVlib_video_frame_t {
    int32_t width;
    int32_t height;
    uint32_t fourcc_code;
    int32_t rate_num;
    int32_t rate_den;
    float aspect;
    ZAVlib_frame_format_type_e field_mode;
    int64_t timecode;
    uint8_t* data;
    int32_t stride_bytes;
} ZAVlib_video_frame_t;

typedef struct ZAVlib_audio_frame_v3_t {
    int32_t rate_hz; /* samples per second */
    int32_t channels;
    int32_t samples;      /* per channel in this frame */
    int64_t timecode;     /* 100 ns; ZAVLIB_SEND_TIMECODE_SYNTHESIZE: synthesise */
    uint32_t fourcc_code; /* "FLTp", "Opus" or 255 (AAC) */
    uint8_t* data;        /* first channel's samples, or the compressed packet */
    int32_t stride_bytes; /* "FLTp": bytes from one channel to the next; compressed: packet size */
    const char* metadata;
    int64_t timestamp; /* 100 ns; 0 or ZAVLIB_SEND_TIMESTAMP_NOW: stamp now */
} ZAVlib_audio_frame_v3_t;

/* Planar float audio, second version. */
typedef struct ZAVlib_audio_frame_v2_t {
    int32_t rate_hz;
    int32_t channels;
    int32_t samples;
    int64_t timecode;
    float* data;          /* channel c starts at (uint8_t*)data + c x stride_bytes */
    int32_t stride_bytes; /* bytes from one channel's samples to the next channel's */
    const char* metadata;
    int64_t timestamp;
} ZAVlib_audio_frame_v2_t;

/* First version: the second one cut after `stride_bytes`. */
typedef struct ZAVlib_audio_frame_t {
    int32_t rate_hz;
    int32_t channels;
    int32_t samples;
    int64_t timecode;
    float* data;
    int32_t stride_bytes;
} ZAVlib_audio_frame_t;

typedef struct ZAVlib_metadata_frame_t {
    int32_t text_bytes; /* bytes of text with its NUL; filled on output, not read on input */
    int64_t timecode;   /* 100 ns; ZAVLIB_SEND_TIMECODE_SYNTHESIZE: synthesise */
    const char* text;   /* NUL-terminated XML */
} ZAVlib_metadata_frame_t;

/* The pieces of one compressed frame or audio packet, handed over without joining them first. The list
   ends at the first null block or the first size of 0. */
typedef struct ZAVlib_video_frame_scatter_t {
    uint8_t* const* blocks;
    const uint32_t* block_sizes;
} ZAVlib_video_frame_scatter_t;

/* Interleaved audio (sample i of channel c at index i x channels + c). `level_db` is the reference level:
   the integer full scale stands for 10^(level_db / 20) in planar float. */
typedef struct ZAVlib_audio_frame_interleaved_16s_t {
    int32_t rate_hz;
    int32_t channels;
    int32_t samples;
    int64_t timecode;
    int32_t level_db;
    int16_t* data;
} ZAVlib_audio_frame_interleaved_16s_t;

typedef struct ZAVlib_audio_frame_interleaved_32s_t {
    int32_t rate_hz;
    int32_t channels;
    int32_t samples;
    int64_t timecode;
    int32_t level_db;
    int32_t* data;
} ZAVlib_audio_frame_interleaved_32s_t;

typedef struct ZAVlib_audio_frame_interleaved_32f_t {
    int32_t rate_hz;
    int32_t channels;
    int32_t samples;
    int64_t timecode;
    float* data;
} ZAVlib_audio_frame_interleaved_32f_t;

/* ---------------------------------------------------------------------------------------------------------
 * Create settings. A null settings pointer stands for the defaults given with each record.
 * ------------------------------------------------------------------------------------------------------- */

typedef struct ZAVlib_find_create_t {
    bool include_local;          /* list the sources of this machine too */
    const char* groups;          /* comma-separated, or null for the configured default */
    const char* extra_addresses; /* comma-separated addresses whose source lists are read, or null */
} ZAVlib_find_create_t;
#define ZAVLIB_FIND_CREATE_DEFAULTS \
    { true, NULL, NULL }

/* First version: without `extra_addresses`. */
typedef struct ZAVlib_find_create_v1_t {
    bool include_local;
    const char* groups;
} ZAVlib_find_create_v1_t;

typedef struct ZAVlib_recv_create_v3_t {
    ZAVlib_source_t source; /* empty `name` or `address` texts count as absent */
    ZAVlib_recv_color_format_e color_request;
    ZAVlib_recv_bandwidth_e bandwidth_request;
    bool allow_fields;         /* true: field-based video as fields; false: whole frames */
    const char* receiver_name; /* or null */
} ZAVlib_recv_create_v3_t;
#define ZAVLIB_RECV_CREATE_DEFAULTS \
    { {NULL, NULL}, ZAVlib_recv_color_format_UYVY_BGRA, ZAVlib_recv_bandwidth_highest, true, NULL }

/* Second version: without `receiver_name`. */
typedef struct ZAVlib_recv_create_v2_t {
    ZAVlib_source_t source;
    ZAVlib_recv_color_format_e color_request;
    ZAVlib_recv_bandwidth_e bandwidth_request;
    bool allow_fields;
} ZAVlib_recv_create_v2_t;

/* First version: the source and the colour request only. */
typedef struct ZAVlib_recv_create_t {
    ZAVlib_source_t source;
    ZAVlib_recv_color_format_e color_request;
} ZAVlib_recv_create_t;

typedef struct ZAVlib_send_create_t {
    const char* name;   /* the source's own name, or null */
    const char* groups; /* comma-separated, or null */
    bool pace_video;    /* video send calls are held back to the frame rate */
    bool pace_audio;    /* audio send calls are held back to the sample rate */
} ZAVlib_send_create_t;
#define ZAVLIB_SEND_CREATE_DEFAULTS \
    { NULL, NULL, true, true }

typedef struct ZAVlib_routing_create_t {
    const char* name;
    const char* groups;
} ZAVlib_routing_create_t;
#define ZAVLIB_ROUTING_CREATE_DEFAULTS \
    { NULL, NULL }

/* ---------------------------------------------------------------------------------------------------------
 * Status records.
 * ------------------------------------------------------------------------------------------------------- */

typedef struct ZAVlib_send_status_t {
    int32_t connections;
    int32_t low_video_receivers;
    int32_t high_video_receivers;
    int32_t audio_receivers;
    bool low_keyframe_wanted;
    bool high_keyframe_wanted;
    bool program;
    bool preview;
    uint32_t change_count; /* in: the last count the caller saw; out: the current one */
} ZAVlib_send_status_t;

/* One record receives totals, a second one drops. */
typedef struct ZAVlib_recv_performance_t {
    int64_t video_frames;
    int64_t audio_frames;
    int64_t metadata_frames;
} ZAVlib_recv_performance_t;

/* Frames waiting to be captured. */
typedef struct ZAVlib_recv_queue_t {
    int32_t video_frames;
    int32_t audio_frames;
    int32_t metadata_frames;
} ZAVlib_recv_queue_t;

/* As the recorder last reported them. */
typedef struct ZAVlib_recv_recording_time_t {
    int64_t frame_count;
    int64_t start_timecode;
    int64_t last_timecode;
} ZAVlib_recv_recording_time_t;

#ifdef __cplusplus
}
#endif

/* ---------------------------------------------------------------------------------------------------------
 * The binary layout, as applications built against earlier releases expect it.
 * ------------------------------------------------------------------------------------------------------- */
#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
#define ZAV_CHECK_SIZE(type, size) ZAV_STATIC_ASSERT(sizeof(type) == (size), #type " size")
#define ZAV_CHECK_AT(type, field, offset) \
    ZAV_STATIC_ASSERT(offsetof(type, field) == (offset), #type "." #field " offset")

ZAV_CHECK_SIZE(bool, 1);
ZAV_CHECK_SIZE(ZAVlib_fourcc_e, 4);
ZAV_CHECK_SIZE(ZAVlib_frame_type_e, 4);
ZAV_CHECK_SIZE(ZAVlib_frame_format_type_e, 4);
ZAV_CHECK_SIZE(ZAVlib_recv_color_format_e, 4);
ZAV_CHECK_SIZE(ZAVlib_recv_bandwidth_e, 4);
ZAV_STATIC_ASSERT(ZAVlib_fourcc_UYVY == 0x59565955, "four-character codes are lowest byte first");

ZAV_CHECK_SIZE(ZAVlib_source_t, 16);
ZAV_CHECK_AT(ZAVlib_source_t, name, 0);
ZAV_CHECK_AT(ZAVlib_source_t, address, 8);
ZAV_CHECK_SIZE(ZAVlib_source_v2_t, 24);
ZAV_CHECK_AT(ZAVlib_source_v2_t, extra_text, 16);
ZAV_CHECK_SIZE(ZAVlib_tally_t, 2);
ZAV_CHECK_AT(ZAVlib_tally_t, preview, 1);

ZAV_CHECK_SIZE(ZAVlib_video_frame_v2_t, 72);
ZAV_CHECK_AT(ZAVlib_video_frame_v2_t, width, 0);
ZAV_CHECK_AT(ZAVlib_video_frame_v2_t, height, 4);
ZAV_CHECK_AT(ZAVlib_video_frame_v2_t, fourcc_code, 8);
ZAV_CHECK_AT(ZAVlib_video_frame_v2_t, rate_num, 12);
ZAV_CHECK_AT(ZAVlib_video_frame_v2_t, rate_den, 16);
ZAV_CHECK_AT(ZAVlib_video_frame_v2_t, aspect, 20);
ZAV_CHECK_AT(ZAVlib_video_frame_v2_t, field_mode, 24);
ZAV_CHECK_AT(ZAVlib_video_frame_v2_t, timecode, 32);
ZAV_CHECK_AT(ZAVlib_video_frame_v2_t, data, 40);
ZAV_CHECK_AT(ZAVlib_video_frame_v2_t, stride_bytes, 48);
ZAV_CHECK_AT(ZAVlib_video_frame_v2_t, metadata, 56);
ZAV_CHECK_AT(ZAVlib_video_frame_v2_t, timestamp, 64);
ZAV_CHECK_SIZE(ZAVlib_video_frame_t, 56);
ZAV_CHECK_AT(ZAVlib_video_frame_t, timecode, 32);
ZAV_CHECK_AT(ZAVlib_video_frame_t, data, 40);
ZAV_CHECK_AT(ZAVlib_video_frame_t, stride_bytes, 48);

ZAV_CHECK_SIZE(ZAVlib_audio_frame_v3_t, 64);
ZAV_CHECK_AT(ZAVlib_audio_frame_v3_t, rate_hz, 0);
ZAV_CHECK_AT(ZAVlib_audio_frame_v3_t, channels, 4);
ZAV_CHECK_AT(ZAVlib_audio_frame_v3_t, samples, 8);
ZAV_CHECK_AT(ZAVlib_audio_frame_v3_t, timecode, 16);
ZAV_CHECK_AT(ZAVlib_audio_frame_v3_t, fourcc_code, 24);
ZAV_CHECK_AT(ZAVlib_audio_frame_v3_t, data, 32);
ZAV_CHECK_AT(ZAVlib_audio_frame_v3_t, stride_bytes, 40);
ZAV_CHECK_AT(ZAVlib_audio_frame_v3_t, metadata, 48);
ZAV_CHECK_AT(ZAVlib_audio_frame_v3_t, timestamp, 56);
ZAV_CHECK_SIZE(ZAVlib_audio_frame_v2_t, 56);
ZAV_CHECK_AT(ZAVlib_audio_frame_v2_t, samples, 8);
ZAV_CHECK_AT(ZAVlib_audio_frame_v2_t, timecode, 16);
ZAV_CHECK_AT(ZAVlib_audio_frame_v2_t, data, 24);
ZAV_CHECK_AT(ZAVlib_audio_frame_v2_t, stride_bytes, 32);
ZAV_CHECK_AT(ZAVlib_audio_frame_v2_t, metadata, 40);
ZAV_CHECK_AT(ZAVlib_audio_frame_v2_t, timestamp, 48);
ZAV_CHECK_SIZE(ZAVlib_audio_frame_t, 40);
ZAV_CHECK_AT(ZAVlib_audio_frame_t, data, 24);
ZAV_CHECK_AT(ZAVlib_audio_frame_t, stride_bytes, 32);

ZAV_CHECK_SIZE(ZAVlib_metadata_frame_t, 24);
ZAV_CHECK_AT(ZAVlib_metadata_frame_t, text_bytes, 0);
ZAV_CHECK_AT(ZAVlib_metadata_frame_t, timecode, 8);
ZAV_CHECK_AT(ZAVlib_metadata_frame_t, text, 16);
ZAV_CHECK_SIZE(ZAVlib_video_frame_scatter_t, 16);
ZAV_CHECK_AT(ZAVlib_video_frame_scatter_t, blocks, 0);
ZAV_CHECK_AT(ZAVlib_video_frame_scatter_t, block_sizes, 8);

ZAV_CHECK_SIZE(ZAVlib_audio_frame_interleaved_16s_t, 40);
ZAV_CHECK_AT(ZAVlib_audio_frame_interleaved_16s_t, samples, 8);
ZAV_CHECK_AT(ZAVlib_audio_frame_interleaved_16s_t, timecode, 16);
ZAV_CHECK_AT(ZAVlib_audio_frame_interleaved_16s_t, level_db, 24);
ZAV_CHECK_AT(ZAVlib_audio_frame_interleaved_16s_t, data, 32);
ZAV_CHECK_SIZE(ZAVlib_audio_frame_interleaved_32s_t, 40);
ZAV_CHECK_AT(ZAVlib_audio_frame_interleaved_32s_t, level_db, 24);
ZAV_CHECK_AT(ZAVlib_audio_frame_interleaved_32s_t, data, 32);
ZAV_CHECK_SIZE(ZAVlib_audio_frame_interleaved_32f_t, 32);
ZAV_CHECK_AT(ZAVlib_audio_frame_interleaved_32f_t, timecode, 16);
ZAV_CHECK_AT(ZAVlib_audio_frame_interleaved_32f_t, data, 24);

ZAV_CHECK_SIZE(ZAVlib_find_create_t, 24);
ZAV_CHECK_AT(ZAVlib_find_create_t, include_local, 0);
ZAV_CHECK_AT(ZAVlib_find_create_t, groups, 8);
ZAV_CHECK_AT(ZAVlib_find_create_t, extra_addresses, 16);
ZAV_CHECK_SIZE(ZAVlib_find_create_v1_t, 16);
ZAV_CHECK_AT(ZAVlib_find_create_v1_t, groups, 8);

ZAV_CHECK_SIZE(ZAVlib_recv_create_v3_t, 40);
ZAV_CHECK_AT(ZAVlib_recv_create_v3_t, source, 0);
ZAV_CHECK_AT(ZAVlib_recv_create_v3_t, color_request, 16);
ZAV_CHECK_AT(ZAVlib_recv_create_v3_t, bandwidth_request, 20);
ZAV_CHECK_AT(ZAVlib_recv_create_v3_t, allow_fields, 24);
ZAV_CHECK_AT(ZAVlib_recv_create_v3_t, receiver_name, 32);
ZAV_CHECK_SIZE(ZAVlib_recv_create_v2_t, 32);
ZAV_CHECK_AT(ZAVlib_recv_create_v2_t, allow_fields, 24);
ZAV_CHECK_SIZE(ZAVlib_recv_create_t, 24);
ZAV_CHECK_AT(ZAVlib_recv_create_t, color_request, 16);

ZAV_CHECK_SIZE(ZAVlib_send_create_t, 24);
ZAV_CHECK_AT(ZAVlib_send_create_t, name, 0);
ZAV_CHECK_AT(ZAVlib_send_create_t, groups, 8);
ZAV_CHECK_AT(ZAVlib_send_create_t, pace_video, 16);
ZAV_CHECK_AT(ZAVlib_send_create_t, pace_audio, 17);
ZAV_CHECK_SIZE(ZAVlib_routing_create_t, 16);
ZAV_CHECK_AT(ZAVlib_routing_create_t, groups, 8);

ZAV_CHECK_SIZE(ZAVlib_send_status_t, 24);
ZAV_CHECK_AT(ZAVlib_send_status_t, connections, 0);
ZAV_CHECK_AT(ZAVlib_send_status_t, low_video_receivers, 4);
ZAV_CHECK_AT(ZAVlib_send_status_t, high_video_receivers, 8);
ZAV_CHECK_AT(ZAVlib_send_status_t, audio_receivers, 12);
ZAV_CHECK_AT(ZAVlib_send_status_t, low_keyframe_wanted, 16);
ZAV_CHECK_AT(ZAVlib_send_status_t, high_keyframe_wanted, 17);
ZAV_CHECK_AT(ZAVlib_send_status_t, program, 18);
ZAV_CHECK_AT(ZAVlib_send_status_t, preview, 19);
ZAV_CHECK_AT(ZAVlib_send_status_t, change_count, 20);
ZAV_CHECK_SIZE(ZAVlib_recv_performance_t, 24);
ZAV_CHECK_AT(ZAVlib_recv_performance_t, metadata_frames, 16);
ZAV_CHECK_SIZE(ZAVlib_recv_queue_t, 12);
ZAV_CHECK_AT(ZAVlib_recv_queue_t, metadata_frames, 8);
ZAV_CHECK_SIZE(ZAVlib_recv_recording_time_t, 24);
ZAV_CHECK_AT(ZAVlib_recv_recording_time_t, start_timecode, 8);
ZAV_CHECK_AT(ZAVlib_recv_recording_time_t, last_timecode, 16);

/* Left defined for zav_function_table.h, which checks the table the same way and then removes them. */
#endif

#endif /* ZAV_ZAV_RECORDS_H */

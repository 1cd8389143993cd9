/*
 * Converts older exported records into the newest ones and supplies defaults for a null settings
 * pointer. Each upgrade copies field by field into a caller-supplied `local` and returns a pointer
 * to it, so the result lives only as long as that local. Fields the older record lacks come from
 * value-initialising the local, or are set explicitly where the newest record needs a particular
 * value. Audio goes from first version to second to third by chaining two upgrades.
 * copy_leading_fields goes the other way, filling an older record from a newer one after a
 * capture.
 */
#include "api/record_versions.h"

#include <cstring>

namespace zav::api {

const ZAVlib_video_frame_v2_t* upgrade(const ZAVlib_video_frame_t* old, ZAVlib_video_frame_v2_t& local) {
    if (!old) return nullptr;
    // Value-initialising first means any field not copied below is zero, never a leftover from
    // whatever the local held before.
    local = ZAVlib_video_frame_v2_t{};
    local.width = old->width;
    local.height = old->height;
    local.fourcc_code = old->fourcc_code;
    local.rate_num = old->rate_num;
    local.rate_den = old->rate_den;
    local.aspect = old->aspect;
    local.field_mode = old->field_mode;
    local.timecode = old->timecode;
    local.data = old->data;
    local.stride_bytes = old->stride_bytes;
    local.metadata = nullptr;
    local.timestamp = 0;  // stamped with the current time when sent
    return &local;
}

const ZAVlib_audio_frame_v2_t* upgrade(const ZAVlib_audio_frame_t* old, ZAVlib_audio_frame_v2_t& local) {
    if (!old) return nullptr;
    local = ZAVlib_audio_frame_v2_t{};
    local.rate_hz = old->rate_hz;
    local.channels = old->channels;
    local.samples = old->samples;
    local.timecode = old->timecode;
    local.data = old->data;
    local.stride_bytes = old->stride_bytes;
    local.metadata = nullptr;
    local.timestamp = 0;
    return &local;
}

const ZAVlib_audio_frame_v3_t* upgrade(const ZAVlib_audio_frame_v2_t* old, ZAVlib_audio_frame_v3_t& local) {
    if (!old) return nullptr;
    local = ZAVlib_audio_frame_v3_t{};
    local.rate_hz = old->rate_hz;
    local.channels = old->channels;
    local.samples = old->samples;
    local.timecode = old->timecode;
    // The second-version record has no format field, so the third-version one is labelled FLTp;
    // the same buffer is reinterpreted as bytes, not converted, and metadata and timestamp carry
    // over.
    local.fourcc_code = ZAVlib_fourcc_FLTp;
    local.data = reinterpret_cast<uint8_t*>(old->data);
    local.stride_bytes = old->stride_bytes;
    local.metadata = old->metadata;
    local.timestamp = old->timestamp;
    return &local;
}

const ZAVlib_audio_frame_v3_t* upgrade(const ZAVlib_audio_frame_t* old, ZAVlib_audio_frame_v3_t& local) {
    // `middle` lives only on this frame, but the result copies its fields, so only the data
    // pointers reach the caller and they still point at the caller's own buffers. A null `old`
    // gives null from the inner upgrade and so null from the outer one.
    ZAVlib_audio_frame_v2_t middle;
    return upgrade(upgrade(old, middle), local);
}

const ZAVlib_find_create_t* upgrade(const ZAVlib_find_create_v1_t* old, ZAVlib_find_create_t& local) {
    if (!old) return nullptr;
    local = ZAVlib_find_create_t{};
    local.include_local = old->include_local;
    local.groups = old->groups;
    local.extra_addresses = nullptr;
    return &local;
}

const ZAVlib_recv_create_v3_t* upgrade(const ZAVlib_recv_create_v2_t* old, ZAVlib_recv_create_v3_t& local) {
    if (!old) return nullptr;
    local = ZAVlib_recv_create_v3_t{};
    local.source = old->source;
    // Copying the bytes rather than assigning lets a value outside the enumeration pass through
    // unchanged; whether it is acceptable is decided later, when the colour request is decoded.
    std::memcpy(&local.color_request, &old->color_request, sizeof local.color_request);  // any 32-bit value
    std::memcpy(&local.bandwidth_request, &old->bandwidth_request, sizeof local.bandwidth_request);
    local.allow_fields = old->allow_fields;
    local.receiver_name = nullptr;
    return &local;
}

const ZAVlib_recv_create_v3_t* upgrade(const ZAVlib_recv_create_t* old, ZAVlib_recv_create_v3_t& local) {
    if (!old) return nullptr;
    local = ZAVlib_recv_create_v3_t{};
    local.source = old->source;
    std::memcpy(&local.color_request, &old->color_request, sizeof local.color_request);  // any 32-bit value
    // The first-version record has no bandwidth or field choice, so it gets highest quality with
    // fields allowed.
    local.bandwidth_request = ZAVlib_recv_bandwidth_highest;
    local.allow_fields = true;
    local.receiver_name = nullptr;
    return &local;
}

// Only the shared leading fields are written; any field the older record has beyond these is left
// as the caller set it.
void copy_leading_fields(const ZAVlib_video_frame_v2_t& from, ZAVlib_video_frame_t& to) {
    to.width = from.width;
    to.height = from.height;
    to.fourcc_code = from.fourcc_code;
    to.rate_num = from.rate_num;
    to.rate_den = from.rate_den;
    to.aspect = from.aspect;
    to.field_mode = from.field_mode;
    to.timecode = from.timecode;
    to.data = from.data;
    to.stride_bytes = from.stride_bytes;
}

void copy_leading_fields(const ZAVlib_audio_frame_v2_t& from, ZAVlib_audio_frame_t& to) {
    to.rate_hz = from.rate_hz;
    to.channels = from.channels;
    to.samples = from.samples;
    to.timecode = from.timecode;
    to.data = from.data;
    to.stride_bytes = from.stride_bytes;
}

// Returned by value, so the caller gets its own copy and may change it without touching its own
// record or the defaults.
ZAVlib_find_create_t find_settings_or_defaults(const ZAVlib_find_create_t* settings) {
    if (settings) return *settings;
    return ZAVlib_find_create_t ZAVLIB_FIND_CREATE_DEFAULTS;
}

ZAVlib_recv_create_v3_t recv_settings_or_defaults(const ZAVlib_recv_create_v3_t* settings) {
    if (settings) return *settings;
    return ZAVlib_recv_create_v3_t ZAVLIB_RECV_CREATE_DEFAULTS;
}

ZAVlib_send_create_t send_settings_or_defaults(const ZAVlib_send_create_t* settings) {
    if (settings) return *settings;
    return ZAVlib_send_create_t ZAVLIB_SEND_CREATE_DEFAULTS;
}

ZAVlib_routing_create_t routing_settings_or_defaults(const ZAVlib_routing_create_t* settings) {
    if (settings) return *settings;
    return ZAVlib_routing_create_t ZAVLIB_ROUTING_CREATE_DEFAULTS;
}

}  // namespace zav::api

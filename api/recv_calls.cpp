// The exported receive calls: create, connect, the timed captures and the calls that forward to the
// receiver handle. A handle is a receive_port (the receiver wrapper, or a test double).
#include <cstdint>
#include <new>

#include "api/receive_port.h"
#include "api/record_versions.h"
#include "foundation/xml_text.h"
#include "recv/control_messages.h"
#include "zav/zav.h"

namespace {

using zav::api::receive_port;

// The handle is the port pointer itself, cast back; only null is recognised as no handle.
receive_port* port_of(ZAVlib_recv_handle_t handle) { return reinterpret_cast<receive_port*>(handle); }

}  // namespace

extern "C" {

ZAV_LIB_API ZAVlib_recv_handle_t ZAVlib_recv_create_v4(const ZAVlib_recv_create_v3_t* settings,
                                                       const char* json_settings) {
    // Releasing the port hands ownership to the caller until ZAVlib_recv_destroy deletes it. A
    // null from create, such as for a colour request outside the table, releases to a null handle,
    // and a standard exception while building, std::bad_alloc included, also becomes null instead
    // of crossing the C boundary.
    try {
        return reinterpret_cast<ZAVlib_recv_handle_t>(
            zav::api::create_receiver_from_settings(settings, json_settings).release());
    } catch (const std::exception&) {
        return nullptr;
    }
}

ZAV_LIB_API ZAVlib_recv_handle_t ZAVlib_recv_create_v3(const ZAVlib_recv_create_v3_t* settings) {
    return ZAVlib_recv_create_v4(settings, nullptr);
}

ZAV_LIB_API ZAVlib_recv_handle_t ZAVlib_recv_create_v2(const ZAVlib_recv_create_v2_t* settings) {
    // `local` lives on this frame, so it outlives the create call it is passed to; a null settings
    // pointer upgrades to null, and the defaults then apply.
    ZAVlib_recv_create_v3_t local;
    return ZAVlib_recv_create_v3(zav::api::upgrade(settings, local));
}

ZAV_LIB_API ZAVlib_recv_handle_t ZAVlib_recv_create2(const ZAVlib_recv_create_v2_t* settings) {
    return ZAVlib_recv_create_v2(settings);
}

ZAV_LIB_API ZAVlib_recv_handle_t ZAVlib_recv_create(const ZAVlib_recv_create_t* settings) {
    ZAVlib_recv_create_v3_t local;
    return ZAVlib_recv_create_v3(zav::api::upgrade(settings, local));
}

ZAV_LIB_API void ZAVlib_recv_destroy(ZAVlib_recv_handle_t handle) {
    receive_port* port = port_of(handle);
    if (port == nullptr) return;
    // destroy runs while the port is still whole, before delete frees it; a null handle is
    // ignored.
    port->destroy();
    delete port;
}

ZAV_LIB_API void ZAVlib_recv_connect(ZAVlib_recv_handle_t handle, const ZAVlib_source_t* source) {
    if (handle == nullptr) return;
    if (source == nullptr) {
        port_of(handle)->open_receiver(nullptr);
        return;
    }
    // An empty name or address counts as absent. For example {"", ""} becomes no source at all, so
    // open_receiver gets null just as for a null pointer, while {"cam", ""} opens by name only.
    const auto present = [](const char* text) { return text != nullptr && text[0] != '\0' ? text : nullptr; };
    const ZAVlib_source_t given{present(source->name), present(source->address)};
    port_of(handle)->open_receiver(given.name == nullptr && given.address == nullptr ? nullptr : &given);
}

ZAV_LIB_API ZAVlib_frame_type_e ZAVlib_recv_capture_v3(ZAVlib_recv_handle_t handle, ZAVlib_video_frame_v2_t* video,
                                                       ZAVlib_audio_frame_v3_t* audio,
                                                       ZAVlib_metadata_frame_t* metadata, uint32_t timeout_ms) {
    receive_port* port = port_of(handle);
    if (port == nullptr) return ZAVlib_frame_type_error;
    // The lambda holds the frame pointers by reference and runs only inside capture_loop, which
    // cuts the time-out into slices of at most 250 ms and returns the first non-zero frame type,
    // or 0 when the time-out passes.
    return static_cast<ZAVlib_frame_type_e>(zav::api::capture_loop(
        *port, timeout_ms, [&](uint32_t slice) { return port->capture_v3(video, audio, metadata, slice); }));
}

ZAV_LIB_API ZAVlib_frame_type_e ZAVlib_recv_capture_v2(ZAVlib_recv_handle_t handle, ZAVlib_video_frame_v2_t* video,
                                                       ZAVlib_audio_frame_v2_t* audio,
                                                       ZAVlib_metadata_frame_t* metadata, uint32_t timeout_ms) {
    receive_port* port = port_of(handle);
    if (port == nullptr) return ZAVlib_frame_type_error;
    return static_cast<ZAVlib_frame_type_e>(zav::api::capture_loop(
        *port, timeout_ms, [&](uint32_t slice) { return port->capture_v2(video, audio, metadata, slice); }));
}

ZAV_LIB_API ZAVlib_frame_type_e ZAVlib_recv_capture(ZAVlib_recv_handle_t handle, ZAVlib_video_frame_t* video,
                                                    ZAVlib_audio_frame_t* audio, ZAVlib_metadata_frame_t* metadata,
                                                    uint32_t timeout_ms) {
    receive_port* port = port_of(handle);
    if (port == nullptr) return ZAVlib_frame_type_error;
    // The capture runs through the second-version path into these local records, preset with UYVY
    // at 30000/1001 progressive, 48 kHz stereo and INT64_MAX timecodes.
    ZAVlib_video_frame_v2_t video_v2{};
    video_v2.fourcc_code = ZAVlib_fourcc_UYVY;
    video_v2.rate_num = 30000;
    video_v2.rate_den = 1001;
    video_v2.field_mode = ZAVlib_frame_format_type_progressive;
    video_v2.timecode = INT64_MAX;
    video_v2.timestamp = INT64_MAX;
    ZAVlib_audio_frame_v2_t audio_v2{};
    audio_v2.rate_hz = 48000;
    audio_v2.channels = 2;
    audio_v2.timecode = INT64_MAX;
    // A null caller record passes on as null, so that stream is not requested; metadata goes
    // straight through in the caller's own record.
    const ZAVlib_frame_type_e result = ZAVlib_recv_capture_v2(
        handle, video != nullptr ? &video_v2 : nullptr, audio != nullptr ? &audio_v2 : nullptr, metadata, timeout_ms);
    // The first-version record keeps the buffers until its own free call; the newer record goes.
    if (result == ZAVlib_frame_type_video && video != nullptr) {
        zav::api::copy_leading_fields(video_v2, *video);
        // keep_buffers true frees the second-version record but leaves its data, which the
        // caller's record now points to, for ZAVlib_recv_free_video to release.
        port->free_video_v2(&video_v2, true);
    } else if (result == ZAVlib_frame_type_audio && audio != nullptr) {
        zav::api::copy_leading_fields(audio_v2, *audio);
        port->free_audio_v2(&audio_v2, true);
    }
    return result;
}

ZAV_LIB_API void ZAVlib_recv_free_video_v2(ZAVlib_recv_handle_t handle, const ZAVlib_video_frame_v2_t* frame) {
    // The newer free calls pass keep_buffers false, so buffers and record go together.
    if (handle != nullptr) port_of(handle)->free_video_v2(frame, false);
}
ZAV_LIB_API void ZAVlib_recv_free_video(ZAVlib_recv_handle_t handle, const ZAVlib_video_frame_t* frame) {
    if (handle != nullptr) port_of(handle)->free_video(frame);
}
ZAV_LIB_API void ZAVlib_recv_free_audio_v3(ZAVlib_recv_handle_t handle, const ZAVlib_audio_frame_v3_t* frame) {
    if (handle != nullptr) port_of(handle)->free_audio_v3(frame, false);
}
ZAV_LIB_API void ZAVlib_recv_free_audio_v2(ZAVlib_recv_handle_t handle, const ZAVlib_audio_frame_v2_t* frame) {
    if (handle != nullptr) port_of(handle)->free_audio_v2(frame, false);
}
ZAV_LIB_API void ZAVlib_recv_free_audio(ZAVlib_recv_handle_t handle, const ZAVlib_audio_frame_t* frame) {
    if (handle != nullptr) port_of(handle)->free_audio(frame);
}
ZAV_LIB_API void ZAVlib_recv_free_metadata(ZAVlib_recv_handle_t handle, const ZAVlib_metadata_frame_t* frame) {
    if (handle != nullptr) port_of(handle)->free_metadata(frame);
}
ZAV_LIB_API void ZAVlib_recv_free_string(ZAVlib_recv_handle_t handle, const char* text) {
    if (handle != nullptr) port_of(handle)->free_string(text);
}

ZAV_LIB_API bool ZAVlib_recv_send_metadata(ZAVlib_recv_handle_t handle, const ZAVlib_metadata_frame_t* frame) {
    namespace lib = Processing::ZAV::Plugins::Lib;
    // Null handle, frame or text returns false before any check or send.
    if (handle == nullptr || frame == nullptr || frame->text == nullptr) return false;
    // A text the source's parse refuses would be dropped on arrival: refused here, where the caller
    // learns of it. Counted first, so a text of too many nodes never has them built for the XML check.
    if (lib::xml_refusal(frame->text) != nullptr || !lib::is_valid_xml(frame->text)) return false;
    // version_1 is false for every call in this file.
    return port_of(handle)->send_metadata(frame->text, frame->timecode, false);
}

ZAV_LIB_API bool ZAVlib_recv_request_keyframe(ZAVlib_recv_handle_t handle) {
    if (handle == nullptr) return false;
    // A keyframe request goes out as ordinary metadata with a fixed text and timecode 0, without
    // the XML checks applied to caller text.
    return port_of(handle)->send_metadata(zav::reference::recv::keyframe_request_text, 0, false);
}

ZAV_LIB_API bool ZAVlib_recv_set_tally(ZAVlib_recv_handle_t handle, const ZAVlib_tally_t* tally) {
    if (handle == nullptr || tally == nullptr) return false;
    return port_of(handle)->set_tally(tally->program, tally->preview);
}

ZAV_LIB_API void ZAVlib_recv_get_performance(ZAVlib_recv_handle_t handle, ZAVlib_recv_performance_t* total,
                                             ZAVlib_recv_performance_t* dropped) {
    // With no handle the out records are zeroed rather than left as they were, so a caller reading
    // them sees every count 0.
    if (handle == nullptr) {
        if (total != nullptr) *total = ZAVlib_recv_performance_t{};
        if (dropped != nullptr) *dropped = ZAVlib_recv_performance_t{};
        return;
    }
    port_of(handle)->get_performance(total, dropped);
}

ZAV_LIB_API void ZAVlib_recv_get_queue(ZAVlib_recv_handle_t handle, ZAVlib_recv_queue_t* queue) {
    if (handle == nullptr) {
        if (queue != nullptr) *queue = ZAVlib_recv_queue_t{};
        return;
    }
    port_of(handle)->get_queue(queue);
}

ZAV_LIB_API void ZAVlib_recv_add_connection_metadata(ZAVlib_recv_handle_t handle,
                                                     const ZAVlib_metadata_frame_t* frame) {
    // A null or empty text is dropped silently, unlike a refused one, which reaches the handle's
    // log.
    if (handle == nullptr || frame == nullptr || frame->text == nullptr || frame->text[0] == '\0') return;
    // The source would drop it at every connect: not kept, and said on the handle's log.
    if (const char* refusal = Processing::ZAV::Plugins::Lib::xml_refusal(frame->text); refusal != nullptr) {
        port_of(handle)->connection_metadata_refused(refusal);
        return;
    }
    port_of(handle)->add_connection_metadata(frame->text);
}

ZAV_LIB_API void ZAVlib_recv_clear_connection_metadata(ZAVlib_recv_handle_t handle) {
    if (handle != nullptr) port_of(handle)->clear_connection_metadata();
}

ZAV_LIB_API int ZAVlib_recv_get_no_connections(ZAVlib_recv_handle_t handle) {
    // A null handle reports 0 connections without touching any port.
    return handle != nullptr ? port_of(handle)->get_no_connections() : 0;
}

ZAV_LIB_API bool ZAVlib_recv_ptz_is_supported(ZAVlib_recv_handle_t handle) {
    // The && stops at a null handle, so each yes/no query answers false without calling the port.
    return handle != nullptr && port_of(handle)->ptz_is_supported();
}
ZAV_LIB_API bool ZAVlib_recv_recording_is_supported(ZAVlib_recv_handle_t handle) {
    return handle != nullptr && port_of(handle)->recording_is_supported();
}
ZAV_LIB_API bool ZAVlib_recv_kvm_is_supported(ZAVlib_recv_handle_t handle) {
    return handle != nullptr && port_of(handle)->kvm_is_supported();
}

ZAV_LIB_API const char* ZAVlib_recv_get_web_control(ZAVlib_recv_handle_t handle) {
    // The text calls give null for a null handle; otherwise the port's pointer is returned as
    // const.
    return handle != nullptr ? port_of(handle)->get_web_control() : nullptr;
}
ZAV_LIB_API bool ZAVlib_recv_recording_is_recording(ZAVlib_recv_handle_t handle) {
    return handle != nullptr && port_of(handle)->recording_is_recording();
}
ZAV_LIB_API const char* ZAVlib_recv_recording_get_filename(ZAVlib_recv_handle_t handle) {
    return handle != nullptr ? port_of(handle)->recording_get_filename() : nullptr;
}
ZAV_LIB_API const char* ZAVlib_recv_recording_get_error(ZAVlib_recv_handle_t handle) {
    return handle != nullptr ? port_of(handle)->recording_get_error() : nullptr;
}
ZAV_LIB_API bool ZAVlib_recv_recording_get_times(ZAVlib_recv_handle_t handle, ZAVlib_recv_recording_time_t* times) {
    if (handle == nullptr) {
        // As for the performance call, a null handle zeroes the caller's record and reports false.
        if (times != nullptr) *times = ZAVlib_recv_recording_time_t{};
        return false;
    }
    return port_of(handle)->recording_get_times(times);
}

ZAV_LIB_API void ZAVlib_recv_set_video_allocator(ZAVlib_recv_handle_t handle, void* opaque,
                                                 ZAVlib_recv_video_allocate_f allocate, ZAVlib_recv_video_free_f free) {
    if (handle != nullptr) port_of(handle)->set_video_allocator(opaque, allocate, free);
}
ZAV_LIB_API void ZAVlib_recv_set_audio_allocator(ZAVlib_recv_handle_t handle, void* opaque,
                                                 ZAVlib_recv_audio_allocate_f allocate, ZAVlib_recv_audio_free_f free) {
    if (handle != nullptr) port_of(handle)->set_audio_allocator(opaque, allocate, free);
}

ZAV_LIB_API bool ZAVlib_E5D9E25C_3275_4929_AFDA_3C6E270986DF(ZAVlib_recv_handle_t handle, bool video, bool audio,
                                                             bool metadata) {
    if (handle == nullptr) return false;
    // Each flag becomes 0 or 1 and goes in video, audio, metadata order as the triple; the result
    // is the port's answer.
    return port_of(handle)->enabled_streams_changed(
        {static_cast<uint8_t>(video), static_cast<uint8_t>(audio), static_cast<uint8_t>(metadata)});
}

}  // extern "C"

// What the exported receive calls need of a receiver handle, as a narrow interface: the receiver
// wrapper stands behind it in the library, a double in tests (to count capture slices, answer
// should-wait and see what the calls forward). Also the two pieces of receive-call logic that do
// not belong to the wrapper: turning the create settings into the wrapper's capture settings (the
// colour table), and the timed capture loop.
//
// Limits: the factory is process-wide and meant to be swapped only by tests, between handles.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "recv/frame_allocators.h"
#include "recv/receive_settings.h"
#include "zav/zav_records.h"

namespace zav::api {

class receive_port {
public:
    virtual ~receive_port() = default;

    virtual void destroy() = 0;
    virtual void open_receiver(const ZAVlib_source_t* source) = 0;
    // One slice of at most 250 ms; a ZAVlib_frame_type_e value, 0 when nothing came.
    virtual int capture_v2(ZAVlib_video_frame_v2_t* video, ZAVlib_audio_frame_v2_t* audio,
                           ZAVlib_metadata_frame_t* metadata, uint32_t timeout_ms) = 0;
    virtual int capture_v3(ZAVlib_video_frame_v2_t* video, ZAVlib_audio_frame_v3_t* audio,
                           ZAVlib_metadata_frame_t* metadata, uint32_t timeout_ms) = 0;
    // Waits while the receiver is held; whether it waited.
    virtual bool wait_if_held() = 0;
    // While true the handle is opening a source and captures sleep instead of capturing.
    virtual bool capture_should_wait() = 0;

    virtual void free_video(const ZAVlib_video_frame_t* frame) = 0;
    virtual void free_video_v2(const ZAVlib_video_frame_v2_t* frame, bool keep_buffers) = 0;
    virtual void free_audio(const ZAVlib_audio_frame_t* frame) = 0;
    virtual void free_audio_v2(const ZAVlib_audio_frame_v2_t* frame, bool keep_buffers) = 0;
    virtual void free_audio_v3(const ZAVlib_audio_frame_v3_t* frame, bool keep_buffers) = 0;
    virtual void free_metadata(const ZAVlib_metadata_frame_t* frame) = 0;
    virtual void free_string(const char* text) = 0;

    // version_1: the wrapper's third argument (set only by first-version callers; never here).
    virtual bool send_metadata(const char* text, int64_t timecode, bool version_1) = 0;
    virtual bool set_tally(bool program, bool preview) = 0;
    virtual void get_performance(ZAVlib_recv_performance_t* total, ZAVlib_recv_performance_t* dropped) = 0;
    virtual void get_queue(ZAVlib_recv_queue_t* queue) = 0;
    virtual void add_connection_metadata(const char* text) = 0;
    // A connection-metadata text the call did not keep, as its source would drop it: `reason` is
    // xml_refusal's. The call returns nothing, so the handle says it on its log.
    virtual void connection_metadata_refused(const char* reason) = 0;
    virtual void clear_connection_metadata() = 0;
    virtual int get_no_connections() = 0;
    virtual bool ptz_is_supported() = 0;
    virtual bool recording_is_supported() = 0;
    virtual bool kvm_is_supported() = 0;
    virtual char* get_web_control() = 0;
    virtual bool recording_is_recording() = 0;
    virtual char* recording_get_filename() = 0;
    virtual char* recording_get_error() = 0;
    virtual bool recording_get_times(ZAVlib_recv_recording_time_t* times) = 0;
    virtual void set_video_allocator(void* user, reference::recv::video_allocate_function allocate,
                                     reference::recv::video_free_function free) = 0;
    virtual void set_audio_allocator(void* user, reference::recv::audio_allocate_function allocate,
                                     reference::recv::audio_free_function free) = 0;
    virtual bool enabled_streams_changed(const reference::recv::enabled_streams& triple) = 0;
};

// The colour request decoded into the wrapper's terms (delivered formats without and with alpha,
// natural 16-bit depth, whether fields and compressed streams may be kept, and the compressed
// levels). False for a request outside the table (306 included).
bool decode_color_request(int32_t color_request, reference::recv::capture_settings& out);
// The bandwidth request as the three flags: 0 lowest, -10 metadata only, 10 audio only; any other
// value sets none (highest quality).
void decode_bandwidth_request(int32_t bandwidth_request, reference::recv::capture_settings& out);

// What a receive port is built from: the settings with empty texts made absent, decoded.
struct receive_port_settings {
    ZAVlib_source_t source{};
    const char* receiver_name = nullptr;
    const char* json_settings = nullptr;
    reference::recv::capture_settings capture;
};

using receive_port_factory = std::function<std::unique_ptr<receive_port>(const receive_port_settings&)>;
// Replaces what create builds (tests); an empty function restores the receiver wrapper.
void set_receive_port_factory(receive_port_factory factory);

// Behind every receive create call: null settings mean the defaults; a colour request outside the
// table gives null before anything is built.
std::unique_ptr<receive_port> create_receiver_from_settings(const ZAVlib_recv_create_v3_t* settings,
                                                            const char* json_settings);

// The monotonic clock (clock_ns ticks) and the sleep the capture loop uses; tests pass their own.
struct capture_clock {
    std::function<int64_t()> now;
    std::function<void(int64_t ticks)> sleep;
};
const capture_clock& monotonic_capture_clock();

// The timed capture loop over one port. `capture` runs one slice with the time-out it is given (at
// most 250 ms). Returns the first non-zero frame type, or 0 at the time-out.
int capture_loop(receive_port& port, uint32_t timeout_ms, const std::function<int(uint32_t)>& capture,
                 const capture_clock& clock = monotonic_capture_clock());

}  // namespace zav::api

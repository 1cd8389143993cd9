/*
 * Builds receive ports from an application's create record. create_receiver_from_settings decodes
 * the colour request through color_table and the bandwidth request into flags, then fills
 * receive_port_settings. It hands them to the factory set by set_receive_port_factory or, when
 * none is set, to wrapper_port, which forwards every call to the reference receiver. capture_loop
 * paces one capture call: it waits out a hold and an opening source, then captures in slices of at
 * most 250 ms until a result arrives or the timeout passes. The factory is process-wide state
 * behind factory_lock.
 */
#include "api/receive_port.h"

#include <sched.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "api/record_versions.h"
#include "api/timeout.h"
#include "foundation/clock.h"
#include "foundation/fork_locks.h"
#include "recv/receiver_wrapper.h"

namespace zav::api {

namespace {

using reference::recv::capture_settings;

// One row per accepted colour request: delivered formats (colour-space values) without and with
// alpha, natural 16-bit depth, keep fields and compressed streams, compressed video and audio levels.
struct color_row {
    // Matched exactly against the application's value; a value with no row makes creation fail.
    int32_t request;
    int32_t format, format_alpha;
    bool natural_depth, keep_fields;
    int32_t video_level, audio_level;
};

// Each request appears once; 306 and every other value not listed are refused.
constexpr color_row color_table[] = {
    {0, 2, 1, false, false, 0, 0},  {1, 0, 1, false, false, 0, 0},  {2, 4, 3, false, false, 0, 0},
    {3, 0, 3, false, false, 0, 0},  {100, 0, 0, false, true, 0, 0}, {101, 8, 8, true, true, 0, 0},
    {300, 0, 0, false, true, 1, 0}, {301, 0, 0, false, true, 2, 0}, {302, 0, 0, false, true, 3, 0},
    {303, 0, 0, false, true, 4, 0}, {304, 0, 0, false, true, 3, 3}, {305, 0, 0, false, true, 4, 4},
    {307, 0, 0, false, true, 5, 0}, {308, 0, 0, false, true, 5, 5}, {309, 8, 8, true, true, 2, 0},
    {310, 8, 8, true, true, 3, 0},  {311, 8, 8, true, true, 4, 0},  {312, 8, 8, true, true, 5, 0},
};

// The receiver wrapper behind the port: every operation forwards unchanged.
class wrapper_port final : public receive_port {
public:
    explicit wrapper_port(const receive_port_settings& s)
        : wrapper_(&s.source, s.receiver_name, s.json_settings, s.capture) {}

    void destroy() override { wrapper_.destroy(); }
    void open_receiver(const ZAVlib_source_t* source) override { wrapper_.open_receiver(source); }
    int capture_v2(ZAVlib_video_frame_v2_t* video, ZAVlib_audio_frame_v2_t* audio, ZAVlib_metadata_frame_t* metadata,
                   uint32_t timeout_ms) override {
        return wrapper_.capture_v2(video, audio, metadata, timeout_ms);
    }
    int capture_v3(ZAVlib_video_frame_v2_t* video, ZAVlib_audio_frame_v3_t* audio, ZAVlib_metadata_frame_t* metadata,
                   uint32_t timeout_ms) override {
        return wrapper_.capture_v3(video, audio, metadata, timeout_ms);
    }
    // capture_loop calls these two to learn whether capture is held or the source is still
    // opening.
    bool wait_if_held() override { return wrapper_.wait_if_held(); }
    bool capture_should_wait() override { return wrapper_.capture_should_wait(); }
    void free_video(const ZAVlib_video_frame_t* frame) override { wrapper_.free_video(frame); }
    void free_video_v2(const ZAVlib_video_frame_v2_t* frame, bool keep) override {
        wrapper_.free_video_v2(frame, keep);
    }
    void free_audio(const ZAVlib_audio_frame_t* frame) override { wrapper_.free_audio(frame); }
    void free_audio_v2(const ZAVlib_audio_frame_v2_t* frame, bool keep) override {
        wrapper_.free_audio_v2(frame, keep);
    }
    void free_audio_v3(const ZAVlib_audio_frame_v3_t* frame, bool keep) override {
        wrapper_.free_audio_v3(frame, keep);
    }
    void free_metadata(const ZAVlib_metadata_frame_t* frame) override { wrapper_.free_metadata(frame); }
    void free_string(const char* text) override { wrapper_.free_string(text); }
    bool send_metadata(const char* text, int64_t timecode, bool version_1) override {
        return wrapper_.send_metadata(text, timecode, version_1);
    }
    bool set_tally(bool program, bool preview) override { return wrapper_.set_tally(program, preview); }
    void get_performance(ZAVlib_recv_performance_t* total, ZAVlib_recv_performance_t* dropped) override {
        wrapper_.get_performance(total, dropped);
    }
    void get_queue(ZAVlib_recv_queue_t* queue) override { wrapper_.get_queue(queue); }
    void add_connection_metadata(const char* text) override { wrapper_.add_connection_metadata(text); }
    void connection_metadata_refused(const char* reason) override { wrapper_.connection_metadata_refused(reason); }
    void clear_connection_metadata() override { wrapper_.clear_connection_metadata(); }
    int get_no_connections() override { return wrapper_.get_no_connections(); }
    bool ptz_is_supported() override { return wrapper_.ptz_is_supported(); }
    bool recording_is_supported() override { return wrapper_.recording_is_supported(); }
    bool kvm_is_supported() override { return wrapper_.kvm_is_supported(); }
    char* get_web_control() override { return wrapper_.get_web_control(); }
    bool recording_is_recording() override { return wrapper_.recording_is_recording(); }
    char* recording_get_filename() override { return wrapper_.recording_get_filename(); }
    char* recording_get_error() override { return wrapper_.recording_get_error(); }
    bool recording_get_times(ZAVlib_recv_recording_time_t* times) override {
        return wrapper_.recording_get_times(times);
    }
    void set_video_allocator(void* user, reference::recv::video_allocate_function allocate,
                             reference::recv::video_free_function free) override {
        wrapper_.set_video_allocator(user, allocate, free);
    }
    void set_audio_allocator(void* user, reference::recv::audio_allocate_function allocate,
                             reference::recv::audio_free_function free) override {
        wrapper_.set_audio_allocator(user, allocate, free);
    }
    bool enabled_streams_changed(const reference::recv::enabled_streams& triple) override {
        return wrapper_.enabled_streams_changed(triple);
    }

private:
    reference::recv::receiver_wrapper wrapper_;
};

// Guards only the copy and the replacement of the factory, never a call to it.
std::mutex factory_lock;
receive_port_factory& factory() {
    // A function-local static is built on first use, whatever the order of static initialization
    // across files.
    static receive_port_factory f;
    return f;
}
// Held only to copy the factory: a fork holds it, so a forked child can make receivers.
[[maybe_unused]] const bool factory_lock_forks = Processing::ZAV::Plugins::Lib::hold_lock_across_fork<factory_lock>(
    Processing::ZAV::Plugins::Lib::fork_lock_rank::receiver_factory);

// An empty string is treated as null, so an empty name or address counts as none given.
const char* present(const char* text) { return text != nullptr && text[0] != '\0' ? text : nullptr; }

}  // namespace

// Writes to out only on a match; on false every field is left as it was.
bool decode_color_request(int32_t color_request, capture_settings& out) {
    for (const color_row& row : color_table) {
        if (row.request != color_request) continue;
        out.video_format = row.format;
        out.video_format_alpha = row.format_alpha;
        out.natural_depth = row.natural_depth;
        out.keep_fields = row.keep_fields;
        out.compressed_video_level = row.video_level;
        out.compressed_audio_level = row.audio_level;
        return true;
    }
    return false;
}

void decode_bandwidth_request(int32_t bandwidth_request, capture_settings& out) {
    // At most one of the three flags ends up set; any other request clears all three.
    out.lowest_bandwidth = bandwidth_request == ZAVlib_recv_bandwidth_lowest;
    out.metadata_only = bandwidth_request == ZAVlib_recv_bandwidth_metadata_only;
    out.audio_only = bandwidth_request == ZAVlib_recv_bandwidth_audio_only;
}

void set_receive_port_factory(receive_port_factory f) {
    std::lock_guard guard(factory_lock);
    // An empty function restores the wrapper path, since creation falls back to wrapper_port when
    // its copy is empty.
    factory() = std::move(f);
}

std::unique_ptr<receive_port> create_receiver_from_settings(const ZAVlib_recv_create_v3_t* settings,
                                                            const char* json_settings) {
    const ZAVlib_recv_create_v3_t in_use = recv_settings_or_defaults(settings);
    receive_port_settings s;
    // Read as plain 32-bit values: an application may pass any number, and loading one outside the
    // enumerators' range through the enum type is undefined.
    int32_t color_request = 0, bandwidth_request = 0;
    std::memcpy(&color_request, &in_use.color_request, sizeof color_request);
    std::memcpy(&bandwidth_request, &in_use.bandwidth_request, sizeof bandwidth_request);
    // An unknown colour request makes no port, and the caller gets null.
    if (!decode_color_request(color_request, s.capture)) return nullptr;
    decode_bandwidth_request(bandwidth_request, s.capture);
    // The record says whether fields are allowed; the settings store the opposite.
    s.capture.fields_disallowed = !in_use.allow_fields;
    s.source = {present(in_use.source.name), present(in_use.source.address)};
    s.receiver_name = in_use.receiver_name;
    s.json_settings = json_settings;
    receive_port_factory f;
    {
        std::lock_guard guard(factory_lock);
        // Copied under the lock and called after it. A slow factory, or one that itself sets a
        // factory, therefore never runs while factory_lock is held.
        f = factory();
    }
    if (f) return f(s);
    return std::make_unique<wrapper_port>(s);
}

const capture_clock& monotonic_capture_clock() {
    static const capture_clock c{[] { return Processing::ZAV::Plugins::Lib::clock_ns(); },
                                 [](int64_t ticks) { Processing::ZAV::Plugins::Lib::sleep_ns(ticks); }};
    return c;
}

int capture_loop(receive_port& port, uint32_t timeout_ms, const std::function<int(uint32_t)>& capture,
                 const capture_clock& clock) {
    // Ticks in one millisecond; the sleep steps below are counted in these.
    constexpr int64_t ms = Processing::ZAV::Plugins::Lib::clock_ticks_per_second() / 1000;
    constexpr int64_t max_slice_ms = 250;

    // Any hold is waited out before the limit is taken, so that time does not count against
    // timeout_ms.
    port.wait_if_held();
    const wait_limit limit = wait_limit::from_ms(timeout_ms, clock.now());
    if (port.capture_should_wait()) {
        // The handle is opening a source: sleep in 10 ms steps (or what is left) until it is done.
        if (limit.is_no_wait()) return 0;
        do {
            const int64_t left = limit.left_ns(clock.now());
            // With more than 9 ms left the loop sleeps a full 10 ms, otherwise only what is left:
            // a 25 ms limit sleeps 10, 10, then 5.
            if (left > 9 * ms) {
                clock.sleep(10 * ms);
            } else if (left > 0) {
                clock.sleep(left);
            }
            if (limit.passed(clock.now())) return 0;
        } while (port.capture_should_wait());
    } else if (limit.is_no_wait()) {
        // If the source is not opening and the call must not wait, there is one capture with a 0
        // timeout, and its result is returned as is.
        return capture(0);
    }
    for (;;) {
        const int64_t now = clock.now();
        if (limit.passed(now)) return 0;
        // Slices are at most 250 ms. A 600 ms limit whose captures all time out runs slices of
        // about 250, 250 and 100 ms, each shortened by time spent outside the capture.
        const auto slice = static_cast<uint32_t>(std::min(limit.left_ms(now), max_slice_ms));
        // Any nonzero result ends the loop at once; 0 sends it round for the next slice.
        if (const int result = capture(slice); result != 0) return result;
        // A held port is waited out again between slices, and the thread then yields before
        // capturing.
        if (port.wait_if_held()) sched_yield();
    }
}

}  // namespace zav::api

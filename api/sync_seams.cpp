/*
 * Forwards the receiver seam to the exported receive calls on the wrapped handle. Supplies one
 * process-wide monotonic clock for the synchronisers, and checks a peer's audio against the shared
 * bounds. The clock's wait turns an absolute clock_ns deadline into a relative wait on the
 * condition variable.
 */
#include "api/sync_seams.h"

#include <chrono>

#include "foundation/clock.h"
#include "zav/zav_recv.h"

namespace zav::api {

namespace lib = Processing::ZAV::Plugins::Lib;

int handle_receiver::capture_v2(ZAVlib_video_frame_v2_t* video, ZAVlib_audio_frame_v2_t* audio, uint32_t timeout_ms) {
    return ZAVlib_recv_capture_v2(handle_, video, audio, nullptr, timeout_ms);
}
int handle_receiver::capture_v3(ZAVlib_video_frame_v2_t* video, ZAVlib_audio_frame_v3_t* audio, uint32_t timeout_ms) {
    return ZAVlib_recv_capture_v3(handle_, video, audio, nullptr, timeout_ms);
}
void handle_receiver::free_video(const ZAVlib_video_frame_v2_t* frame) { ZAVlib_recv_free_video_v2(handle_, frame); }
void handle_receiver::free_audio_v2(const ZAVlib_audio_frame_v2_t* frame) { ZAVlib_recv_free_audio_v2(handle_, frame); }
void handle_receiver::free_audio_v3(const ZAVlib_audio_frame_v3_t* frame) { ZAVlib_recv_free_audio_v3(handle_, frame); }

namespace {

class system_clock_impl final : public sync_clock {
public:
    int64_t now() override { return lib::clock_ns(); }
    void sleep(int64_t ticks) override { lib::sleep_ns_if_positive(ticks); }
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& condition, int64_t deadline) override {
        // The deadline is made relative to clock_ns. A deadline already reached returns false
        // without waiting.
        const int64_t left = deadline - lib::clock_ns();
        if (left <= 0) return false;
        // libstdc++ waits on the steady clock: a wall-clock jump neither ends nor stretches the wait.
        return condition.wait_for(lock, std::chrono::nanoseconds(left)) == std::cv_status::no_timeout;
    }
};

}  // namespace

sync_clock& system_sync_clock() {
    // A function-local static, built once on first use even under concurrent first calls, and
    // shared by every caller.
    static system_clock_impl clock;
    return clock;
}

bool audio_format_in_bounds(int32_t rate, int32_t channels, int64_t samples) {
    if (rate < min_audio_rate || rate > max_audio_rate) return false;
    if (channels < 1 || channels > max_audio_channels) return false;
    if (samples < 1) return false;
    // The product is taken in 64 bits. 1024 channels x 16,384 samples x 4 = 64 MiB passes; 16,385
    // samples fails.
    return static_cast<uint64_t>(channels) * static_cast<uint64_t>(samples) * 4 <= max_audio_block_bytes;
}

bool audio_frame_in_bounds(int32_t rate, int32_t channels, int32_t samples, int32_t stride_bytes, const void* data) {
    if (data == nullptr || !audio_format_in_bounds(rate, channels, samples)) return false;
    // Each channel must fit before the next starts: 480 samples need a stride of at least 1,920
    // bytes.
    return int64_t{stride_bytes} >= int64_t{samples} * 4;
}

}  // namespace zav::api

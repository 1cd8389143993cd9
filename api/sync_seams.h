// What the frame synchroniser, the A/V synchroniser and the genlock need from outside, as two narrow
// seams, so that their logic runs in tests without a receiver or threads:
// - `sync_receiver`: the receiver calls they make (capture, give back). In the library it forwards to
//   the exported receive calls on a handle; tests count what comes back.
// - `sync_clock`: the monotonic clock (clock_ns ticks), a sleep, and a condition wait until a deadline.
//   Tests pass a fake whose waits run a hook (the other thread's work) instead of blocking.
// Also the bounds on a peer's audio that all three share.
//
// Limits: the system clock's condition wait measures deadlines on the monotonic clock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "zav/zav_records.h"

namespace zav::api {

class sync_receiver {
public:
    virtual ~sync_receiver() = default;
    // A ZAVlib_frame_type_e value.
    virtual int capture_v2(ZAVlib_video_frame_v2_t* video, ZAVlib_audio_frame_v2_t* audio, uint32_t timeout_ms) = 0;
    virtual int capture_v3(ZAVlib_video_frame_v2_t* video, ZAVlib_audio_frame_v3_t* audio, uint32_t timeout_ms) = 0;
    virtual void free_video(const ZAVlib_video_frame_v2_t* frame) = 0;
    virtual void free_audio_v2(const ZAVlib_audio_frame_v2_t* frame) = 0;
    virtual void free_audio_v3(const ZAVlib_audio_frame_v3_t* frame) = 0;
};

// The exported receive calls on a handle the caller keeps alive.
class handle_receiver final : public sync_receiver {
public:
    explicit handle_receiver(ZAVlib_recv_handle_t handle) : handle_(handle) {}
    int capture_v2(ZAVlib_video_frame_v2_t* video, ZAVlib_audio_frame_v2_t* audio, uint32_t timeout_ms) override;
    int capture_v3(ZAVlib_video_frame_v2_t* video, ZAVlib_audio_frame_v3_t* audio, uint32_t timeout_ms) override;
    void free_video(const ZAVlib_video_frame_v2_t* frame) override;
    void free_audio_v2(const ZAVlib_audio_frame_v2_t* frame) override;
    void free_audio_v3(const ZAVlib_audio_frame_v3_t* frame) override;
    ZAVlib_recv_handle_t handle() const { return handle_; }

private:
    ZAVlib_recv_handle_t handle_;
};

class sync_clock {
public:
    virtual ~sync_clock() = default;
    virtual int64_t now() = 0;
    // Sleeps for the duration (rounded to whole milliseconds); nothing when it is negative.
    virtual void sleep(int64_t ticks) = 0;
    // Waits on `condition` (with `lock` held) until it is signalled or `deadline` (a now() value) passes.
    // False when the deadline passed without a signal.
    virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                            int64_t deadline) = 0;
};

// clock_ns, sleep_ns_if_positive and a monotonic condition wait.
sync_clock& system_sync_clock();

// Audio a synchroniser accepts from a peer or an application: 1..1024 channels, 1,000..768,000 Hz, at
// least one sample, and a block (channels x samples x 4 bytes) of at most 64 MiB.
constexpr int32_t max_audio_channels = 1024;
constexpr int32_t min_audio_rate = 1000;
constexpr int32_t max_audio_rate = 768000;
constexpr uint64_t max_audio_block_bytes = uint64_t{64} << 20;
bool audio_format_in_bounds(int32_t rate, int32_t channels, int64_t samples);
// The same for a frame given to a synchroniser, whose channels lie stride_bytes apart.
bool audio_frame_in_bounds(int32_t rate, int32_t channels, int32_t samples, int32_t stride_bytes, const void* data);

// Bounds on metadata held by a synchroniser's audio queue: entries and bytes of text.
constexpr size_t max_held_audio_entries = 1024;
constexpr size_t max_held_metadata_bytes = size_t{4} << 20;

// Wrapping 64-bit arithmetic for time values a peer chose.
inline int64_t wrap_add(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t wrap_sub(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

}  // namespace zav::api

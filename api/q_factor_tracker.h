// Recommends the quality for the next caller-compressed Tervik picture of one stream: derives a target size
// per picture from the stream's format, size and rate, watches the sizes actually sent, and moves the
// recommendation in steps of 1 to 5 so that the sizes stay near the target.
#pragma once

#include <cstdint>
#include <mutex>

namespace zav::api {

class q_factor_tracker {
public:
    // Target rate in bits per second for (width, height, frames per second, four-character code).
    using target_function_type = int32_t (*)(int32_t width, int32_t height, int32_t fps, uint32_t code);

    q_factor_tracker() { init(98, nullptr); }
    q_factor_tracker(const q_factor_tracker&) = delete;
    q_factor_tracker& operator=(const q_factor_tracker&) = delete;

    // Every field 0, progressive, both qualities = `initial_quality`.
    void init(int32_t initial_quality, target_function_type target_function);

    // One sent picture: recomputes the target when a stream parameter changed, then judges its size.
    // `height` is the frame height (twice the field height for single fields).
    void update(uint32_t code, int32_t width, int32_t height, int32_t rate_num, int32_t rate_den, bool progressive,
                int32_t quality, float quality_scale, int32_t size_bytes);

    // The recommendation, snapped to an allowed quality.
    int32_t get_q_factor();

    // Allowed qualities: every even value from 52 to 98, and 93, 95, 97, 99.
    static int32_t snap_quality(int32_t quality);

    // Inspection for tests.
    int32_t target_bytes();
    int32_t recommended_quality();

private:
    void set_target(int32_t target);
    void add_frame_size(int32_t size);

    target_function_type target_function_ = nullptr;
    uint32_t code_ = 0;
    int32_t width_ = 0, height_ = 0, rate_num_ = 0, rate_den_ = 0;
    int32_t current_quality_ = 0;
    int32_t recommended_quality_ = 0;
    int32_t target_bytes_ = 0;
    int32_t upper_bands_[5] = {};
    int32_t lower_bands_[5] = {};
    int32_t recent_sizes_[4] = {};
    int32_t frames_seen_ = 0;
    bool progressive_ = true;
    std::mutex lock_;
};

}  // namespace zav::api

/*
 * Tracks one stream's picture sizes and recommends the quality for the next picture. update runs
 * once per sent picture. When the format, size, rate or scan changes, it asks target_function_ for
 * bits per second, turns that into a byte target and rebuilds five nested size bands. It then
 * records the size and moves recommended_quality_. get_q_factor returns the recommendation snapped
 * to an allowed value. One mutex guards every member, so calls from different threads do not
 * interleave.
 */
#include "api/q_factor_tracker.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zav::api {

namespace {

// NaN and anything at or below INT32_MIN give INT32_MIN; the negated comparison is what catches
// NaN. Other values are truncated toward zero.
int32_t saturate_int32(double v) {
    if (!(v > std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(v);
}

}  // namespace

void q_factor_tracker::init(int32_t initial_quality, target_function_type target_function) {
    std::lock_guard<std::mutex> guard(lock_);
    target_function_ = target_function;
    code_ = 0;
    width_ = height_ = rate_num_ = rate_den_ = 0;
    current_quality_ = recommended_quality_ = initial_quality;
    target_bytes_ = 0;
    std::fill(std::begin(upper_bands_), std::end(upper_bands_), 0);
    std::fill(std::begin(lower_bands_), std::end(lower_bands_), 0);
    std::fill(std::begin(recent_sizes_), std::end(recent_sizes_), 0);
    frames_seen_ = 0;
    progressive_ = true;
}

void q_factor_tracker::update(uint32_t code, int32_t width, int32_t height, int32_t rate_num, int32_t rate_den,
                              bool progressive, int32_t quality, float quality_scale, int32_t size_bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    if (code != code_ || width != width_ || height != height_ || rate_num != rate_num_ || rate_den != rate_den_ ||
        progressive != progressive_) {
        code_ = code;
        width_ = width;
        height_ = height;
        rate_num_ = rate_num;
        rate_den_ = rate_den;
        progressive_ = progressive;
        // Rounded frames per second, in 64 bits so that extreme rates cannot overflow.
        const int64_t fps = rate_den != 0 ? (int64_t{rate_num} + rate_den / 2) / rate_den : 0;
        const int32_t fps32 = static_cast<int32_t>(std::clamp<int64_t>(fps, INT32_MIN, INT32_MAX));
        // Without a target function the target is 0, and add_frame_size then leaves the
        // recommendation alone.
        const int32_t bits = target_function_ ? target_function_(width, height, fps32, code) : 0;
        const int64_t per_picture_bits = fps * 8;
        int32_t target = 0;
        if (per_picture_bits != 0) {
            const double scaled = std::floor(static_cast<double>(bits) * quality_scale + 0.5);
            // Bits per second over fps x 8 gives bytes per picture. For example, 40,000,000 bits
            // at 30000/1001 (rounded to 30 fps) and a scale of 1.0 give 166,666 bytes.
            target = saturate_int32(std::trunc(scaled / static_cast<double>(per_picture_bits)));
        }
        set_target(target);
    }
    // The quality is the picture's first byte; the clamp only keeps the steps below free of overflow.
    current_quality_ = std::clamp(quality, 0, 255);
    add_frame_size(size_bytes);
}

int32_t q_factor_tracker::get_q_factor() {
    std::lock_guard<std::mutex> guard(lock_);
    return snap_quality(recommended_quality_);
}

int32_t q_factor_tracker::target_bytes() {
    std::lock_guard<std::mutex> guard(lock_);
    return target_bytes_;
}

int32_t q_factor_tracker::recommended_quality() {
    std::lock_guard<std::mutex> guard(lock_);
    return recommended_quality_;
}

// For example, 40 gives 52, 61 gives 60, 95 stays, and 100 gives 99.
int32_t q_factor_tracker::snap_quality(int32_t quality) {
    if (quality <= 52) return 52;
    if (quality >= 100) return 99;
    if (quality % 2 == 0) return quality;
    if (quality == 99 || quality == 97 || quality == 95 || quality == 93) return quality;
    return quality - 1;
}

void q_factor_tracker::set_target(int32_t target) {
    std::fill(std::begin(recent_sizes_), std::end(recent_sizes_), 0);
    frames_seen_ = 0;
    // Each field of an interlaced stream is a picture of its own.
    if (!progressive_) target /= 2;
    target_bytes_ = target;
    // Band 0 is the target plus or minus 10%. Each further band widens by 1.2 above and 0.8 below,
    // so a target of 1000 gives upper bounds of 1100, 1320, 1584, 1900 and 2280.
    float upper = static_cast<float>(target) * 1.1f;
    float lower = static_cast<float>(target) * 0.9f;
    for (int band = 0; band < 5; ++band) {
        if (band > 0) {
            upper *= 1.2f;
            lower *= 0.8f;
        }
        upper_bands_[band] = saturate_int32(upper);
        lower_bands_[band] = saturate_int32(lower);
    }
}

void q_factor_tracker::add_frame_size(int32_t size) {
    // A ring of four slots. The average below uses all four only once four sizes have arrived;
    // until then it is just this size.
    recent_sizes_[frames_seen_ % 4] = size;
    // Stops at INT32_MAX instead of overflowing.
    if (frames_seen_ < std::numeric_limits<int32_t>::max()) ++frames_seen_;
    int64_t average = size;
    if (frames_seen_ >= 4) {
        average = (int64_t{recent_sizes_[0]} + recent_sizes_[1] + recent_sizes_[2] + recent_sizes_[3]) / 4;
    }
    if (target_bytes_ == 0) return;

    const int32_t current = current_quality_;
    // For a target of 1000 at quality 80, a size of 2000 is over band 3 but not band 4, so the
    // step is 4 and the recommendation becomes 76. An upward step that would pass 97 falls through
    // to narrower bands and smaller steps.
    if (size > upper_bands_[0] || size < lower_bands_[0]) {
        // The widest band the size lies outside decides the step.
        for (int band = 4; band >= 0; --band) {
            const int32_t step = band + 1;
            if (size > upper_bands_[band]) {
                recommended_quality_ = current - step;
                break;
            }
            if (size < lower_bands_[band] && current + step <= 97) {
                recommended_quality_ = current + step;
                break;
            }
        }
    } else if (target_bytes_ < average && target_bytes_ < size) {
        recommended_quality_ = current - 1;
    } else if (target_bytes_ > average && target_bytes_ > size) {
        recommended_quality_ = current + 1;
    }

    // A step that lands on a quality the codec does not offer moves one further in the same direction.
    const int32_t q = recommended_quality_;
    // Upward, a disallowed odd value moves on to the next even one (80 + 1 gives 82). Downward,
    // only 51 is pushed on, to 50.
    if (q > 50) {
        const int32_t snapped = snap_quality(q);
        if (snapped != q) {
            if (q < current && q < snapped) {
                recommended_quality_ = q - 1;
            } else if (current < q && q < 99 && snapped < q) {
                recommended_quality_ = q + 1;
            }
        }
    }
}

}  // namespace zav::api

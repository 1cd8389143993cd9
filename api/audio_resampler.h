// One channel of planar 32-bit float audio converted from one sample rate to another, over the speexdsp
// resampler (quality 5). It exists for the frame synchroniser, which keeps one per channel and retunes
// the input rate on every frame to hold its queue depth, so a retune reaches speexdsp only when the
// reduced ratio really changes, and a block of digital silence skips the sample copy.
//
// Limits: only speexdsp's public interface is used. A copy therefore starts at the original's ratio
// with cleared memory and phase 0 (the fractional position is private); a move keeps everything, and
// growing lists move. The silent path still runs the filter over zeros (a null input), so its counts
// and filter position are exactly those of filtering zeros; then the written span is cleared.
#pragma once

#include <cstdint>

struct SpeexResamplerState_;

namespace zav::api {

class audio_resampler {
public:
    // 48000 to 48000 Hz.
    audio_resampler();
    ~audio_resampler();
    audio_resampler(const audio_resampler& other);
    audio_resampler(audio_resampler&& other) noexcept;
    audio_resampler& operator=(audio_resampler&& other) noexcept;
    audio_resampler& operator=(const audio_resampler& other) = delete;

    // Rates rounded to the nearest whole hertz; speexdsp is retuned only when the ratio changes.
    // A rate that rounds to 0 changes nothing.
    void set_rates(double input_hz, double output_hz);
    // Output frames for n input frames, rounded, plus 2 of margin; saturates at the 32-bit maximum.
    uint32_t output_count(uint32_t n) const;
    // Converts what fits; moves both starts past the frames consumed and written (times the strides,
    // in floats). True when the output range is full. An empty input range reads nothing.
    bool process(const float*& input, const float* input_end, float*& output, float* output_end, uint32_t input_stride,
                 uint32_t output_stride);

    // The reduced ratio (input side, output side); 1/1 without a state.
    void ratio(uint32_t& numerator, uint32_t& denominator) const;
    // How many times speexdsp was retuned (a test seam).
    uint32_t retune_count() const { return retunes_; }

private:
    SpeexResamplerState_* state_ = nullptr;
    uint32_t retunes_ = 0;
};

}  // namespace zav::api

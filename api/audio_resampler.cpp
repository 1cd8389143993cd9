/*
 * Wraps one mono speexdsp resampler state behind a small copyable and movable value type. Rates
 * arrive as doubles, are rounded to whole hertz and reach speexdsp only when the reduced ratio
 * actually differs, and each such change is counted. process walks caller-owned strided float
 * ranges, fills silent blocks with zeros through a null-input filter pass, and moves both pointers
 * past what speexdsp consumed and wrote. A null state, left by a failed init or a move, makes
 * set_rates and process do nothing while ratio reports 1/1.
 */
#include "api/audio_resampler.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace zav::api {

namespace {

// Passed as the quality setting to every state made here, so a copy filters exactly like its
// original.
constexpr int quality = 5;

// One channel; the same pair serves as the ratio and as the nominal input and output rates. The
// error code is discarded, and a failed init returns null, which every method checks.
SpeexResamplerState* make_state(uint32_t numerator, uint32_t denominator) {
    int error = 0;
    return speex_resampler_init_frac(1, numerator, denominator, numerator, denominator, quality, &error);
}

// A NaN fails the first test and maps to 0, like a negative rate; values from 2^32−1 up saturate;
// anything else rounds half up, e.g. 47999.6 gives 48000.
uint32_t round_rate(double hz) {
    if (!(hz >= 0.0)) return 0;
    if (hz >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(hz + 0.5);
}

}  // namespace

audio_resampler::audio_resampler() : state_(make_state(48000, 48000)) {}

audio_resampler::~audio_resampler() {
    if (state_ != nullptr) speex_resampler_destroy(state_);
}

// The copy gets only the ratio, used as its rates, and cleared filter memory; a null source gives
// 48000/48000.
audio_resampler::audio_resampler(const audio_resampler& other) {
    uint32_t numerator = 48000;
    uint32_t denominator = 48000;
    if (other.state_ != nullptr) other.ratio(numerator, denominator);
    state_ = make_state(numerator, denominator);
    if (state_ != nullptr) speex_resampler_reset_mem(state_);
}

// The source is left with a null state, so its destructor destroys nothing.
audio_resampler::audio_resampler(audio_resampler&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), retunes_(other.retunes_) {}

audio_resampler& audio_resampler::operator=(audio_resampler&& other) noexcept {
    if (this != &other) {
        if (state_ != nullptr) speex_resampler_destroy(state_);
        state_ = std::exchange(other.state_, nullptr);
        retunes_ = other.retunes_;
    }
    return *this;
}

// Both outputs are set to 1/1 first, so callers get a usable ratio even without a state.
void audio_resampler::ratio(uint32_t& numerator, uint32_t& denominator) const {
    numerator = 1;
    denominator = 1;
    if (state_ == nullptr) return;
    spx_uint32_t n = 1;
    spx_uint32_t d = 1;
    speex_resampler_get_ratio(state_, &n, &d);
    numerator = n;
    denominator = d;
}

void audio_resampler::set_rates(double input_hz, double output_hz) {
    if (state_ == nullptr) return;
    const uint32_t input = round_rate(input_hz);
    const uint32_t output = round_rate(output_hz);
    if (input == 0 || output == 0) return;
    uint32_t numerator = 1;
    uint32_t denominator = 1;
    ratio(numerator, denominator);
    // Cross-multiplied in 64 bits: 44100 to 48000 against a stored 147/160 gives 48000·147 =
    // 7,056,000 and 44100·160 = 7,056,000, so no retune happens.
    if (uint64_t{output} * numerator == uint64_t{input} * denominator) return;
    // The rounded rates are passed both as the fraction and as the rates, and each call that gets
    // this far counts as one retune.
    speex_resampler_set_rate_frac(state_, input, output, input, output);
    ++retunes_;
}

uint32_t audio_resampler::output_count(uint32_t n) const {
    uint32_t numerator = 1;
    uint32_t denominator = 1;
    ratio(numerator, denominator);
    // 64 bits: n x denominator overflows 32 bits for blocks of a few tens of thousands of frames.
    const uint64_t count = (uint64_t{n} * denominator + numerator / 2) / numerator + 2;
    return static_cast<uint32_t>(std::min<uint64_t>(count, std::numeric_limits<uint32_t>::max()));
}

bool audio_resampler::process(const float*& input, const float* input_end, float*& output, float* output_end,
                              uint32_t input_stride, uint32_t output_stride) {
    // A stride of 0 is treated as packed, one float per frame.
    if (input_stride == 0) input_stride = 1;
    if (output_stride == 0) output_stride = 1;
    // A reversed or empty range counts as zero floats; frames are whole strides, e.g. 10 floats at
    // stride 4 give 2 frames, capped to fit speexdsp's 32-bit counts.
    const size_t input_floats = input_end > input ? static_cast<size_t>(input_end - input) : 0;
    const size_t output_floats = output_end > output ? static_cast<size_t>(output_end - output) : 0;
    const size_t frames_in = std::min<size_t>(input_floats / input_stride, std::numeric_limits<uint32_t>::max());
    const size_t frames_out = std::min<size_t>(output_floats / output_stride, std::numeric_limits<uint32_t>::max());
    // True only when the output has no room; empty input with room, or no state, returns false and
    // moves nothing.
    if (state_ == nullptr || frames_in == 0 || frames_out == 0) return frames_out == 0;

    // Strides are set on every call because the state keeps them from the previous call.
    speex_resampler_set_input_stride(state_, input_stride);
    speex_resampler_set_output_stride(state_, output_stride);

    // Three probes first, so a block of music is told from silence in one or two reads.
    const auto at = [&](size_t i) { return input[i * input_stride]; };
    // Negative zero compares equal to 0.0f, so it counts as silence too.
    bool silent = at(0) == 0.0f && at(frames_in / 2) == 0.0f && at(frames_in - 1) == 0.0f;
    // Stops at the first nonzero sample; a block of one or two frames is settled by the probes
    // alone.
    for (size_t i = 1; silent && i + 1 < frames_in; ++i) silent = at(i) == 0.0f;

    // In: the frames available; speexdsp overwrites them with the frames consumed and written.
    spx_uint32_t consumed = static_cast<spx_uint32_t>(frames_in);
    spx_uint32_t written = static_cast<spx_uint32_t>(frames_out);
    if (silent) {
        // A null input makes speexdsp filter zeros: the same counts and filter position as a zero
        // buffer. The older history still rings into the output, which silence must not carry.
        speex_resampler_process_float(state_, 0, nullptr, &consumed, output, &written);
        // Only the written frames are cleared, at the output stride, leaving the gaps between them
        // untouched.
        for (size_t i = 0; i < written; ++i) output[i * output_stride] = 0.0f;
    } else {
        speex_resampler_process_float(state_, 0, input, &consumed, output, &written);
    }
    // Pointers advance in floats, frames times stride.
    input += size_t{consumed} * input_stride;
    output += size_t{written} * output_stride;
    return written == frames_out;
}

}  // namespace zav::api

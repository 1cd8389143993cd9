/*
 * Measures the library's whole-picture V210 and P216 conversions, and its planar float to
 * interleaved 16-bit audio conversion. They are set against the plain per-row C routines called
 * directly and against a memcpy of the same data as the lower bound. Each benchmark fills its
 * buffers once, outside the timed loop, so the loop only converts or copies, and DoNotOptimize on
 * the output keeps the compiler from dropping that work. Video items are pixels of a 1920x1080
 * picture; audio items are samples counted across both channels.
 */
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "api/v210_p216_rows.h"
#include "zav/zav.h"

namespace {

constexpr int32_t width = 1920, height = 1080;
// V210 packs six pixels into 16 bytes, with the width rounded up to a multiple of six: (1920 + 5)
// / 6 * 16 = 320 * 16 = 5120 bytes per row.
constexpr int32_t v210_stride = (width + 5) / 6 * 16;
// P216 stores two bytes per sample, so a 1920-wide row is 3840 bytes.
constexpr int32_t p216_stride = 2 * width;
constexpr size_t v210_bytes = size_t{v210_stride} * height;
// The factor of two holds a second plane of height rows below the first, which the plain loops
// address at (height + y) * p216_stride: 3840 * 1080 * 2 = 8,294,400 bytes.
constexpr size_t p216_bytes = size_t{p216_stride} * height * 2;

std::vector<uint8_t> random_bytes(size_t n) {
    // A fixed seed gives the same input on every run, so results compare on equal data.
    std::mt19937 rng(1080);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

ZAVlib_video_frame_v2_t frame(uint32_t fourcc, uint8_t* data, int32_t stride) {
    ZAVlib_video_frame_v2_t f{};
    f.width = width;
    f.height = height;
    f.fourcc_code = fourcc;
    f.data = data;
    f.stride_bytes = stride;
    return f;
}

void v210_to_p216_1080p_zav(benchmark::State& state) {
    auto in = random_bytes(v210_bytes);
    std::vector<uint8_t> out(p216_bytes);
    const auto src = frame(ZAVlib_fourcc_V210, in.data(), v210_stride);
    // The destination frame's fourcc is left 0; only its buffer and stride are filled in.
    auto dst = frame(0, out.data(), p216_stride);
    for (auto _ : state) {
        ZAVlib_util_V210_to_P216(&src, &dst);
        benchmark::DoNotOptimize(out.data());
    }
    // 1920 * 1080 = 2,073,600 pixels for each iteration.
    state.SetItemsProcessed(state.iterations() * width * height);
}
BENCHMARK(v210_to_p216_1080p_zav)->Name("v210_to_p216_1080p/zav");

void v210_to_p216_1080p_plain(benchmark::State& state) {
    auto in = random_bytes(v210_bytes);
    std::vector<uint8_t> out(p216_bytes);
    for (auto _ : state) {
        for (int32_t y = 0; y < height; ++y) {
            // Row y writes its first-plane output at y * p216_stride and its second-plane output
            // height rows further on.
            zav::api::v210_to_p216_row_c(in.data() + y * v210_stride, out.data() + y * p216_stride,
                                         out.data() + (height + y) * p216_stride, width);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * width * height);
}
BENCHMARK(v210_to_p216_1080p_plain)->Name("v210_to_p216_1080p/zav_plain");

// The physical limit: copying the larger of the two pictures (P216).
void copy_p216_1080p(benchmark::State& state) {
    auto in = random_bytes(p216_bytes);
    std::vector<uint8_t> out(p216_bytes);
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), p216_bytes);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * width * height);
}
// The same copy is registered under both conversion families' names, so each family's results
// include its bound; the P216 buffer is the larger picture in both directions.
BENCHMARK(copy_p216_1080p)->Name("v210_to_p216_1080p/memcpy");
BENCHMARK(copy_p216_1080p)->Name("p216_to_v210_1080p/memcpy");

void p216_to_v210_1080p_zav(benchmark::State& state) {
    auto in = random_bytes(p216_bytes);
    std::vector<uint8_t> out(v210_bytes);
    const auto src = frame(ZAVlib_fourcc_P216, in.data(), p216_stride);
    auto dst = frame(0, out.data(), v210_stride);
    for (auto _ : state) {
        ZAVlib_util_P216_to_V210(&src, &dst);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * width * height);
}
BENCHMARK(p216_to_v210_1080p_zav)->Name("p216_to_v210_1080p/zav");

void p216_to_v210_1080p_plain(benchmark::State& state) {
    auto in = random_bytes(p216_bytes);
    std::vector<uint8_t> out(v210_bytes);
    for (auto _ : state) {
        for (int32_t y = 0; y < height; ++y) {
            zav::api::p216_to_v210_row_c(in.data() + y * p216_stride, in.data() + (height + y) * p216_stride,
                                         out.data() + y * v210_stride, width);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * width * height);
}
BENCHMARK(p216_to_v210_1080p_plain)->Name("p216_to_v210_1080p/zav_plain");

// Audio: one second of 48 kHz stereo per call; items are samples (both channels).
constexpr int32_t rate = 48000, channels = 2;

void planar_to_16s_stereo_zav(benchmark::State& state) {
    std::mt19937 rng(48);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> planar(size_t{rate} * channels);
    for (auto& x : planar) x = dist(rng);
    std::vector<int16_t> interleaved(planar.size());
    // The fifth value points at the planar samples and the sixth is rate * 4 = 192,000 bytes, one
    // channel's worth of floats.
    const ZAVlib_audio_frame_v2_t src{rate, channels, rate, 0, planar.data(), rate * 4, nullptr, 0};
    // Zeroed except for the output buffer, which has room for all 96,000 interleaved samples.
    ZAVlib_audio_frame_interleaved_16s_t dst{0, 0, 0, 0, 0, interleaved.data()};
    for (auto _ : state) {
        ZAVlib_util_audio_to_interleaved_16s_v2(&src, &dst);
        benchmark::DoNotOptimize(interleaved.data());
    }
    state.SetItemsProcessed(state.iterations() * rate * channels);
}
BENCHMARK(planar_to_16s_stereo_zav)->Name("planar_float_to_interleaved_16s_48k_stereo/zav");

// The physical limit: copying the planar float samples.
void planar_to_16s_stereo_memcpy(benchmark::State& state) {
    // Copies 96,000 floats, 384,000 bytes, the size of the float input.
    std::vector<float> planar(size_t{rate} * channels, 0.5f), out(planar.size());
    for (auto _ : state) {
        std::memcpy(out.data(), planar.data(), planar.size() * sizeof(float));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * rate * channels);
}
BENCHMARK(planar_to_16s_stereo_memcpy)->Name("planar_float_to_interleaved_16s_48k_stereo/memcpy");

}  // namespace

// Colour-matrix kernels at 1080p against libyuv's closest conversions and against memcpy of the larger
// side's bytes (the memory traffic any conversion pays at least). libyuv's alpha-plane variants are its
// colour conversion followed by its alpha-plane copy. On x86_64 our kernels run through SIMDe while
// libyuv uses native SSE/AVX code, so the ratios there are a proxy only.
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <cstring>
#include <vector>

#include "bench/kernels/kernel_bench_pictures.h"
#include "kernels/colour_matrix/rgb32_to_uyvy.h"
#include "kernels/colour_matrix/uyva_to_rgb32.h"
#include "kernels/colour_matrix/uyvy_to_rgb32.h"

namespace {

using frame = kernel_bench::colour_frame;
constexpr int width = frame::width, height = frame::height;
constexpr size_t pixels = frame::pixels;

// ClobberMemory after each call makes the conversion's writes count as observed, so the call
// cannot be dropped. Items are pixels: 2,073,600 per call.
template <typename F>
void run(benchmark::State& state, F convert) {
    for (auto _ : state) {
        convert();
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * pixels));
}

// Copies 4 × pixels = 8,294,400 bytes, the RGB32 side, which is the larger side of every
// conversion below.
void memcpy_rgb32(benchmark::State& state) {
    // The frame's random fill happens here, outside the timed loop.
    frame f;
    std::vector<uint8_t> dst(4 * pixels);
    run(state, [&] { std::memcpy(dst.data(), f.rgb32.data(), dst.size()); });
}

void uyvy_to_bgra_zav(benchmark::State& state) {
    frame f;
    run(state,
        [&] { zav::kernels::uyvy_to_bgra_bt709(f.uyvy.data(), 2 * width, f.rgb32.data(), 4 * width, width, height); });
}
void uyvy_to_bgra_libyuv(benchmark::State& state) {
    frame f;
    run(state, [&] { libyuv::UYVYToARGB(f.uyvy.data(), 2 * width, f.rgb32.data(), 4 * width, width, height); });
}
void uyvy_to_bgra_zav_plain(benchmark::State& state) {
    frame f;
    run(state, [&] {
        zav::kernels::uyvy_to_bgra_bt709_c(f.uyvy.data(), 2 * width, f.rgb32.data(), 4 * width, width, height);
    });
}
// Each group registers zav, then zav_plain, then libyuv, then memcpy, all reported in milliseconds
// because a 1080p conversion takes that order of time.
BENCHMARK(uyvy_to_bgra_zav)->Name("uyvy_to_bgra_1080p/zav")->Unit(benchmark::kMillisecond);
BENCHMARK(uyvy_to_bgra_zav_plain)->Name("uyvy_to_bgra_1080p/zav_plain")->Unit(benchmark::kMillisecond);
BENCHMARK(uyvy_to_bgra_libyuv)->Name("uyvy_to_bgra_1080p/libyuv")->Unit(benchmark::kMillisecond);
// memcpy_rgb32 is registered under each group's name, so every group carries its own copy
// baseline.
BENCHMARK(memcpy_rgb32)->Name("uyvy_to_bgra_1080p/memcpy")->Unit(benchmark::kMillisecond);

void uyva_to_bgra_zav(benchmark::State& state) {
    frame f;
    run(state, [&] {
        // The alpha plane is a separate one-byte-per-pixel input, so this kernel reads three
        // planes' worth of bytes in one call.
        zav::kernels::uyva_to_bgra_bt709(f.uyvy.data(), 2 * width, f.alpha.data(), width, f.rgb32.data(), 4 * width,
                                         width, height);
    });
}
void uyva_to_bgra_libyuv(benchmark::State& state) {
    frame f;
    run(state, [&] {
        libyuv::UYVYToARGB(f.uyvy.data(), 2 * width, f.rgb32.data(), 4 * width, width, height);
        // This second libyuv call makes another pass over the whole output to fill the alpha
        // bytes; that pass is part of the peer's cost.
        libyuv::ARGBCopyYToAlpha(f.alpha.data(), width, f.rgb32.data(), 4 * width, width, height);
    });
}
BENCHMARK(uyva_to_bgra_zav)->Name("uyva_to_bgra_1080p/zav")->Unit(benchmark::kMillisecond);
BENCHMARK(uyva_to_bgra_libyuv)->Name("uyva_to_bgra_1080p/libyuv")->Unit(benchmark::kMillisecond);
BENCHMARK(memcpy_rgb32)->Name("uyva_to_bgra_1080p/memcpy")->Unit(benchmark::kMillisecond);

void bgra_to_uyva_zav(benchmark::State& state) {
    frame f;
    run(state, [&] {
        // The same frame buffers serve as source and destination here, only in the reverse
        // direction from the two groups above.
        zav::kernels::bgra_to_uyva_bt709(f.rgb32.data(), 4 * width, f.uyvy.data(), 2 * width, f.alpha.data(), width,
                                         width, height, nullptr);
    });
}
void bgra_to_uyva_libyuv(benchmark::State& state) {
    frame f;
    run(state, [&] {
        libyuv::ARGBToUYVY(f.rgb32.data(), 4 * width, f.uyvy.data(), 2 * width, width, height);
        // ARGBExtractAlpha reads the whole source a second time to produce the alpha plane.
        libyuv::ARGBExtractAlpha(f.rgb32.data(), 4 * width, f.alpha.data(), width, width, height);
    });
}
BENCHMARK(bgra_to_uyva_zav)->Name("bgra_to_uyva_1080p/zav")->Unit(benchmark::kMillisecond);
BENCHMARK(bgra_to_uyva_libyuv)->Name("bgra_to_uyva_1080p/libyuv")->Unit(benchmark::kMillisecond);
BENCHMARK(memcpy_rgb32)->Name("bgra_to_uyva_1080p/memcpy")->Unit(benchmark::kMillisecond);

void bgrx_to_uyvy_zav(benchmark::State& state) {
    frame f;
    run(state,
        [&] { zav::kernels::bgrx_to_uyvy_bt709(f.rgb32.data(), 4 * width, f.uyvy.data(), 2 * width, width, height); });
}
void bgrx_to_uyvy_libyuv(benchmark::State& state) {
    frame f;
    // This is the same libyuv call as the first step of the bgra_to_uyva peer, minus the alpha
    // extraction.
    run(state, [&] { libyuv::ARGBToUYVY(f.rgb32.data(), 4 * width, f.uyvy.data(), 2 * width, width, height); });
}
void bgrx_to_uyvy_zav_plain(benchmark::State& state) {
    frame f;
    run(state, [&] {
        zav::kernels::bgrx_to_uyvy_bt709_c(f.rgb32.data(), 4 * width, f.uyvy.data(), 2 * width, width, height);
    });
}
BENCHMARK(bgrx_to_uyvy_zav)->Name("bgrx_to_uyvy_1080p/zav")->Unit(benchmark::kMillisecond);
BENCHMARK(bgrx_to_uyvy_zav_plain)->Name("bgrx_to_uyvy_1080p/zav_plain")->Unit(benchmark::kMillisecond);
BENCHMARK(bgrx_to_uyvy_libyuv)->Name("bgrx_to_uyvy_1080p/libyuv")->Unit(benchmark::kMillisecond);
BENCHMARK(memcpy_rgb32)->Name("bgrx_to_uyvy_1080p/memcpy")->Unit(benchmark::kMillisecond);

}  // namespace

/*
 * Times swapping the two bytes of every 16-bit unit across one 1080p UYVY picture, with the vector
 * kernel and its plain C twin, against a memcpy of the same bytes as the lower bound on memory
 * traffic. Items are pixels, 1920 × 1080 = 2,073,600 per iteration.
 */
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "kernels/packed/byte_swap16.h"

namespace {

constexpr size_t width = 1920, height = 1080;
// This is 1920 × 1080 × 2 = 4,147,200 bytes.
constexpr size_t bytes = width * height * 2;  // one 1080p UYVY picture

void uyvy_to_yuy2_1080p_zav(benchmark::State& state) {
    // Every source byte is 0x80; the content does not affect the timing and the output is not
    // checked.
    std::vector<uint8_t> src(bytes, 0x80), dst(bytes);
    for (auto _ : state) {
        // The count is in 16-bit units, so bytes / 2 = 2,073,600 swaps.
        zav::kernels::swap_bytes16(src.data(), dst.data(), bytes / 2);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * width * height));
}
BENCHMARK(uyvy_to_yuy2_1080p_zav)->Name("uyvy_to_yuy2_1080p/zav");

void uyvy_to_yuy2_1080p_plain(benchmark::State& state) {
    std::vector<uint8_t> src(bytes, 0x80), dst(bytes);
    for (auto _ : state) {
        zav::kernels::swap_bytes16_c(src.data(), dst.data(), bytes / 2);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * width * height));
}
BENCHMARK(uyvy_to_yuy2_1080p_plain)->Name("uyvy_to_yuy2_1080p/zav_plain");

void uyvy_to_yuy2_1080p_memcpy(benchmark::State& state) {
    std::vector<uint8_t> src(bytes, 0x80), dst(bytes);
    for (auto _ : state) {
        // The memcpy copies the full byte count, as the swap does, so the two read and write the
        // same amount.
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * width * height));
}
BENCHMARK(uyvy_to_yuy2_1080p_memcpy)->Name("uyvy_to_yuy2_1080p/memcpy");

}  // namespace

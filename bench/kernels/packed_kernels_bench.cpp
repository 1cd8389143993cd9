// Packed pixel kernels on a 1080p picture: each conversion (`zav`), its plain twin (`zav_plain`), a memcpy
// of the larger side's bytes (`memcpy`, the physical limit) and libyuv's function where it produces the
// same bytes or does the same job (`libyuv`). items_per_second counts pixels. On x86 the Advanced SIMD
// code runs through SIMDe, so those figures are only a proxy for the target.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "bench/kernels/packed_conversions.h"

namespace {

using namespace packed_bench;

void run(benchmark::State& state, const conversion& c, const run_fn& f) {
    planes p = make_planes(c);
    for (auto _ : state) {
        f(p);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * int64_t{W} * H);
}

void run_memcpy(benchmark::State& state, const conversion& c) {
    const size_t bytes = std::max(total(c.src), total(c.dst));
    std::vector<uint8_t> from(bytes, 0x5A), to(bytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * int64_t{W} * H);
}

const bool registered = [] {
    static const std::vector<conversion> all = conversions();
    for (const conversion& c : all) {
        const std::string base = c.name + "_1080p/";
        benchmark::RegisterBenchmark((base + "zav").c_str(), [&c](benchmark::State& s) { run(s, c, c.zav); });
        if (c.plain) {
            benchmark::RegisterBenchmark((base + "zav_plain").c_str(),
                                         [&c](benchmark::State& s) { run(s, c, c.plain); });
        }
        if (c.libyuv) {
            benchmark::RegisterBenchmark((base + "libyuv").c_str(), [&c](benchmark::State& s) { run(s, c, c.libyuv); });
        }
        benchmark::RegisterBenchmark((base + "memcpy").c_str(), [&c](benchmark::State& s) { run_memcpy(s, c); });
    }
    return true;
}();

}  // namespace

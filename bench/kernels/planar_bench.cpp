// Planar kernels at 1080p and 2160p against libyuv's conversions of the same pictures and against memcpy of
// the destination's bytes (the cost of writing the output at all). Items are pixels. On x86_64 the zav
// kernels run through SIMDe, so only AArch64 figures say how fast the Advanced SIMD code is; zav_plain is the
// plain twin, for comparison with the SIMDe path.
#include <benchmark/benchmark.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/kernels/kernel_bench_pictures.h"
#include "kernels/planar/nv12_repack.h"
#include "kernels/planar/nv12_to_rgb.h"
#include "kernels/planar/p016_to_rgb.h"
#include "kernels/planar/yuv420p_repack.h"
#include "kernels/planar/yuv420p_to_rgb.h"

namespace {

template <int H>
using pictures = kernel_bench::planar_pictures<H>;

// Reports pixels as items: iterations times width times H. If the width is 1920, one 1080-row
// iteration counts 2,073,600 items. Every row of a group, memcpy included, is therefore in pixels
// per second and can be compared directly.
template <int H>
void finish(benchmark::State& state) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * pictures<H>::w * H);
}

// Copies exactly p.out.size() bytes, the same buffer a kernel of that output size fills. The time
// is the floor for writing that output at all. DoNotOptimize keeps the copy from being removed as
// dead.
template <int H>
void memcpy_of_output(benchmark::State& state, int bytes_per_pixel) {
    pictures<H> p(bytes_per_pixel);
    // The source is filled with a fixed byte so the copy reads initialised memory; for a plain
    // copy the value has no effect on the timing.
    std::vector<uint8_t> from(p.out.size(), 0x5A);
    for (auto _ : state) {
        std::memcpy(p.out.data(), from.data(), p.out.size());
        benchmark::DoNotOptimize(p.out.data());
    }
    finish<H>(state);
}

// Plain chooses the plain twin at compile time. Both functions get identical arguments, so the zav
// and zav_plain rows differ only in the kernel. The luma row and the interleaved UV row are both w
// bytes (w/2 UV pairs), and the BGRA row is 4*w.
template <int H, bool Plain = false>
void nv12_to_bgra_zav(benchmark::State& state) {
    // The 4 is the output's bytes per pixel, as memcpy_of_output names the same argument.
    pictures<H> p(4);
    for (auto _ : state) {
        (Plain ? zav::kernels::nv12_to_bgra_bt709_c : zav::kernels::nv12_to_bgra_bt709)(
            p.y.data(), p.w, p.uv.data(), p.w, p.out.data(), 4 * p.w, p.w, H);
        benchmark::DoNotOptimize(p.out.data());
    }
    finish<H>(state);
}
template <int H>
void nv12_to_bgra_libyuv(benchmark::State& state) {
    pictures<H> p(4);
    for (auto _ : state) {
        // libyuv's ARGB is stored in memory as B, G, R, A, the same byte order as the zav BGRA
        // output. kYuvH709Constants selects the BT.709 matrix, so both sides compute the same
        // conversion.
        libyuv::NV12ToARGBMatrix(p.y.data(), p.w, p.uv.data(), p.w, p.out.data(), 4 * p.w, &libyuv::kYuvH709Constants,
                                 p.w, H);
        benchmark::DoNotOptimize(p.out.data());
    }
    finish<H>(state);
}

// UYVY takes 2 bytes per pixel, so the output stride is 2*w. With no libyuv function, the plain
// twin and memcpy_2 are the comparisons.
template <int H, bool Plain = false>
void nv12_to_uyvy_zav(benchmark::State& state) {
    pictures<H> p(2);
    for (auto _ : state) {
        (Plain ? zav::kernels::nv12_to_uyvy_c : zav::kernels::nv12_to_uyvy)(p.y.data(), p.w, p.uv.data(), p.w,
                                                                            p.out.data(), 2 * p.w, p.w, H);
        benchmark::DoNotOptimize(p.out.data());
    }
    finish<H>(state);
}

// I420 has separate U and V planes, each half the luma width. Their strides are therefore p.w / 2,
// while luma stays p.w.
template <int H, bool Plain = false>
void i420_to_uyvy_zav(benchmark::State& state) {
    pictures<H> p(2);
    for (auto _ : state) {
        (Plain ? zav::kernels::convert_yuv420p_to_uyvy_c : zav::kernels::convert_yuv420p_to_uyvy)(
            p.y.data(), p.w, p.u.data(), p.w / 2, p.v.data(), p.w / 2, p.out.data(), 2 * p.w, p.w, H);
        benchmark::DoNotOptimize(p.out.data());
    }
    finish<H>(state);
}
template <int H>
void i420_to_uyvy_libyuv(benchmark::State& state) {
    pictures<H> p(2);
    for (auto _ : state) {
        libyuv::I420ToUYVY(p.y.data(), p.w, p.u.data(), p.w / 2, p.v.data(), p.w / 2, p.out.data(), 2 * p.w, p.w, H);
        benchmark::DoNotOptimize(p.out.data());
    }
    finish<H>(state);
}

template <int H, bool Plain = false>
void i420_to_bgra_zav(benchmark::State& state) {
    pictures<H> p(4);
    for (auto _ : state) {
        (Plain ? zav::kernels::convert_yuv420p_to_bgra_bt709_c : zav::kernels::convert_yuv420p_to_bgra_bt709)(
            p.y.data(), p.w, p.u.data(), p.w / 2, p.v.data(), p.w / 2, p.out.data(), 4 * p.w, p.w, H);
        benchmark::DoNotOptimize(p.out.data());
    }
    finish<H>(state);
}
template <int H>
void i420_to_bgra_libyuv(benchmark::State& state) {
    pictures<H> p(4);
    for (auto _ : state) {
        libyuv::I420ToARGBMatrix(p.y.data(), p.w, p.u.data(), p.w / 2, p.v.data(), p.w / 2, p.out.data(), 4 * p.w,
                                 &libyuv::kYuvH709Constants, p.w, H);
        benchmark::DoNotOptimize(p.out.data());
    }
    finish<H>(state);
}

// P016 samples are 16 bits, so the luma and interleaved chroma strides are 2*w bytes. For w =
// 1920, that is 3840 bytes per row.
template <int H, bool Plain = false>
void p016_to_bgra_zav(benchmark::State& state) {
    pictures<H> p(4);
    for (auto _ : state) {
        (Plain ? zav::kernels::p016_to_bgra_bt2020_c : zav::kernels::p016_to_bgra_bt2020)(
            p.y16.data(), 2 * p.w, p.uv16.data(), 2 * p.w, p.out.data(), 4 * p.w, p.w, H);
        benchmark::DoNotOptimize(p.out.data());
    }
    finish<H>(state);
}
template <int H>
void p016_to_bgra_libyuv(benchmark::State& state) {
    pictures<H> p(4);
    for (auto _ : state) {
        // P010ToARGBMatrix reads the same two-plane 16-bit layout with the same strides.
        // kYuv2020Constants matches the BT.2020 matrix of the zav kernel.
        libyuv::P010ToARGBMatrix(p.y16.data(), 2 * p.w, p.uv16.data(), 2 * p.w, p.out.data(), 4 * p.w,
                                 &libyuv::kYuv2020Constants, p.w, H);
        benchmark::DoNotOptimize(p.out.data());
    }
    finish<H>(state);
}

// The wrapper fixes the byte count so BENCHMARK can register a function taking only the state. 4
// matches the BGRA outputs and 2 the UYVY outputs.
template <int H>
void memcpy_4(benchmark::State& state) {
    memcpy_of_output<H>(state, 4);
}
template <int H>
void memcpy_2(benchmark::State& state) {
    memcpy_of_output<H>(state, 2);
}

// Each conversion gets rows named zav, zav_plain, libyuv and memcpy under one prefix per size, so
// reports group them together. One memcpy_4 instantiation is registered under several names
// because those outputs have the same size.
BENCHMARK(nv12_to_bgra_zav<1080>)->Name("nv12_to_bgra_bt709_1080p/zav");
BENCHMARK(nv12_to_bgra_zav<1080, true>)->Name("nv12_to_bgra_bt709_1080p/zav_plain");
BENCHMARK(nv12_to_bgra_libyuv<1080>)->Name("nv12_to_bgra_bt709_1080p/libyuv");
BENCHMARK(memcpy_4<1080>)->Name("nv12_to_bgra_bt709_1080p/memcpy");
// 2160-row variants of the same functions; the buffers come from pictures<2160>, so the per-pixel
// cost can be compared across sizes.
BENCHMARK(nv12_to_bgra_zav<2160>)->Name("nv12_to_bgra_bt709_2160p/zav");
BENCHMARK(nv12_to_bgra_zav<2160, true>)->Name("nv12_to_bgra_bt709_2160p/zav_plain");
BENCHMARK(nv12_to_bgra_libyuv<2160>)->Name("nv12_to_bgra_bt709_2160p/libyuv");
BENCHMARK(memcpy_4<2160>)->Name("nv12_to_bgra_bt709_2160p/memcpy");

// libyuv has no NV12-to-UYVY conversion: memcpy is the only reference.
BENCHMARK(nv12_to_uyvy_zav<1080>)->Name("nv12_to_uyvy_1080p/zav");
BENCHMARK(nv12_to_uyvy_zav<1080, true>)->Name("nv12_to_uyvy_1080p/zav_plain");
BENCHMARK(memcpy_2<1080>)->Name("nv12_to_uyvy_1080p/memcpy");
BENCHMARK(nv12_to_uyvy_zav<2160>)->Name("nv12_to_uyvy_2160p/zav");
BENCHMARK(nv12_to_uyvy_zav<2160, true>)->Name("nv12_to_uyvy_2160p/zav_plain");
BENCHMARK(memcpy_2<2160>)->Name("nv12_to_uyvy_2160p/memcpy");

// The row names follow the zav function name rather than the i420 template name.
BENCHMARK(i420_to_uyvy_zav<1080>)->Name("convert_yuv420p_to_uyvy_1080p/zav");
BENCHMARK(i420_to_uyvy_zav<1080, true>)->Name("convert_yuv420p_to_uyvy_1080p/zav_plain");
BENCHMARK(i420_to_uyvy_libyuv<1080>)->Name("convert_yuv420p_to_uyvy_1080p/libyuv");
BENCHMARK(memcpy_2<1080>)->Name("convert_yuv420p_to_uyvy_1080p/memcpy");
BENCHMARK(i420_to_uyvy_zav<2160>)->Name("convert_yuv420p_to_uyvy_2160p/zav");
BENCHMARK(i420_to_uyvy_zav<2160, true>)->Name("convert_yuv420p_to_uyvy_2160p/zav_plain");
BENCHMARK(i420_to_uyvy_libyuv<2160>)->Name("convert_yuv420p_to_uyvy_2160p/libyuv");
BENCHMARK(memcpy_2<2160>)->Name("convert_yuv420p_to_uyvy_2160p/memcpy");

BENCHMARK(i420_to_bgra_zav<1080>)->Name("convert_yuv420p_to_bgra_bt709_1080p/zav");
BENCHMARK(i420_to_bgra_zav<1080, true>)->Name("convert_yuv420p_to_bgra_bt709_1080p/zav_plain");
BENCHMARK(i420_to_bgra_libyuv<1080>)->Name("convert_yuv420p_to_bgra_bt709_1080p/libyuv");
BENCHMARK(memcpy_4<1080>)->Name("convert_yuv420p_to_bgra_bt709_1080p/memcpy");
BENCHMARK(i420_to_bgra_zav<2160>)->Name("convert_yuv420p_to_bgra_bt709_2160p/zav");
BENCHMARK(i420_to_bgra_zav<2160, true>)->Name("convert_yuv420p_to_bgra_bt709_2160p/zav_plain");
BENCHMARK(i420_to_bgra_libyuv<2160>)->Name("convert_yuv420p_to_bgra_bt709_2160p/libyuv");
BENCHMARK(memcpy_4<2160>)->Name("convert_yuv420p_to_bgra_bt709_2160p/memcpy");

// As with the BGRA conversions above, memcpy_4 is the output floor here because the output is BGRA
// at 4 bytes per pixel.
BENCHMARK(p016_to_bgra_zav<1080>)->Name("p016_to_bgra_bt2020_1080p/zav");
BENCHMARK(p016_to_bgra_zav<1080, true>)->Name("p016_to_bgra_bt2020_1080p/zav_plain");
BENCHMARK(p016_to_bgra_libyuv<1080>)->Name("p016_to_bgra_bt2020_1080p/libyuv");
BENCHMARK(memcpy_4<1080>)->Name("p016_to_bgra_bt2020_1080p/memcpy");
BENCHMARK(p016_to_bgra_zav<2160>)->Name("p016_to_bgra_bt2020_2160p/zav");
BENCHMARK(p016_to_bgra_zav<2160, true>)->Name("p016_to_bgra_bt2020_2160p/zav_plain");
BENCHMARK(p016_to_bgra_libyuv<2160>)->Name("p016_to_bgra_bt2020_2160p/libyuv");
BENCHMARK(memcpy_4<2160>)->Name("p016_to_bgra_bt2020_2160p/memcpy");

}  // namespace

// Tervik encoding speed against TurboJPEG on the same 1080p frames.
//
// Content: a natural-looking synthetic picture (smooth gradients, fine texture, hard edges, a little
// noise), packed as UYVY (and UYVA with a soft-edged matte). TurboJPEG compresses the same picture as
// 4:2:2 planar YUV (planes prepared outside the timed loop) at quality 90 with its default DCT.
//
// Counters: items_per_second = pixels per second; bpp = coded bytes per pixel; psnr_y = luma PSNR of the
// decoded picture against the source (Tervik through the tests' floating-point reference reader, JPEG
// through TurboJPEG's own decoder). The "_4threads" runs use the four "tvkc" job threads (real time).
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "bench/tervik/tervik_bench_frame.h"
#include "codec/tervik/tvk_encoder.h"
#include "tests/codec/tervik/tvk_test_decoder.h"

namespace {

using tervik_bench::frame;
using tervik_bench::height;
using tervik_bench::pixels;
using tervik_bench::test_frame;
using tervik_bench::width;

// Reads the coded frame with the tests' reference reader, trying the plain form first and then the
// skip-block form. It returns 0 when neither accepts it. Otherwise it compares the decoded luma,
// reduced to 8 bits, with the source luma.
double tervik_psnr_y(const std::vector<uint8_t>& coded, uint32_t type) {
    tvk_test::decoded_picture d;
    if (!tvk_test::decode_plain(coded.data(), coded.size(), width, height, type, 0, &d) &&
        !tvk_test::decode_skip_block(coded.data(), coded.size(), width, height, type, &d)) {
        return 0;
    }
    std::vector<uint8_t> decoded(pixels);
    for (int64_t i = 0; i < pixels; ++i) decoded[i] = tvk_test::to_8bit(d.y[i]);
    return tvk_test::psnr(test_frame().y.data(), decoded.data(), pixels);
}

// threads is the worker count; 0 encodes on the caller's thread and passes no worker array.
// skip_block selects the field encoder instead of the progressive one. Every iteration codes the
// same picture into the same buffer.
void encode_zav(benchmark::State& state, bool alpha, int quality, int threads, bool skip_block) {
    const frame& f = test_frame();
    std::vector<job_thread*> workers;
    for (int i = 0; i < threads; ++i) workers.push_back(job_thread_create(0, "tvkc"));
    tvk_encoder* e = tvk_encoder_create();
    // The same type value goes to the encoder and, through tervik_psnr_y, to the reader.
    const uint32_t cls = alpha ? tvk_source_uyva : tvk_source_uyvy, type = alpha ? 7 : 2;
    tvk_encoder_init(e, width, height, quality, skip_block, 0, cls, type, tvk_flag_simd, threads,
                     threads ? workers.data() : nullptr);
    tvk_encoder_picture picture{};
    picture.width = width;
    picture.height = height;
    picture.planes[0] = f.uyvy.data();
    picture.strides[0] = width * 2;
    // Plane 1 is the matte, one byte per pixel, and is set for both source classes.
    picture.planes[1] = f.alpha.data();
    picture.strides[1] = width;
    // Eight bytes per pixel is four times the UYVY input, the room given to every coded frame.
    std::vector<uint8_t> out(static_cast<size_t>(pixels) * 8);
    size_t size = 0;
    for (auto _ : state) {
        size = skip_block ? tvk_encoder_encode_field(e, &picture, out.data(), out.size(), 0)
                          : tvk_encoder_encode_progressive(e, &picture, out.data(), out.size());
        benchmark::DoNotOptimize(out.data());
    }
    // Only the last iteration's size is kept. Trimming to it hands the reader exactly the coded
    // bytes, outside the timed loop.
    out.resize(size);
    state.SetItemsProcessed(state.iterations() * pixels);
    state.counters["bpp"] = static_cast<double>(size) / pixels;
    state.counters["psnr_y"] = tervik_psnr_y(out, type);
    state.counters["quality"] = tvk_encoder_quality(e);
    // The encoder is destroyed before the job threads it was given.
    tvk_encoder_destroy(e);
    for (job_thread* t : workers) job_thread_destroy(t);
}

// Compresses the prepared 4:2:2 planes at the given quality on one thread. Afterwards it decodes
// the last result once, untimed, for psnr_y.
void encode_turbojpeg(benchmark::State& state, int quality) {
    const frame& f = test_frame();
    tjhandle compressor = tjInitCompress();
    tjhandle decompressor = tjInitDecompress();
    const unsigned char* planes[3] = {f.y.data(), f.u.data(), f.v.data()};
    const int strides[3] = {width, width / 2, width / 2};
    // tjBufSize gives the worst-case JPEG size, so TJFLAG_NOREALLOC compression has room without
    // reallocating.
    std::vector<unsigned char> out(tjBufSize(width, height, TJSAMP_422));
    unsigned long size = 0;
    for (auto _ : state) {
        // The pointer and size are reset each iteration because tjCompressFromYUVPlanes writes the
        // coded size back through them.
        unsigned char* buffer = out.data();
        size = out.size();
        if (tjCompressFromYUVPlanes(compressor, planes, width, strides, height, TJSAMP_422, &buffer, &size, quality,
                                    TJFLAG_NOREALLOC) != 0) {
            state.SkipWithError(tjGetErrorStr2(compressor));
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    std::vector<uint8_t> y(pixels), u(pixels / 2), v(pixels / 2);
    unsigned char* dst[3] = {y.data(), u.data(), v.data()};
    int dst_strides[3] = {width, width / 2, width / 2};
    double psnr = 0;
    // If decoding fails, psnr_y stays 0.
    if (tjDecompressToYUVPlanes(decompressor, out.data(), size, dst, width, dst_strides, height, 0) == 0) {
        psnr = tvk_test::psnr(f.y.data(), y.data(), pixels);
    }
    state.SetItemsProcessed(state.iterations() * pixels);
    state.counters["bpp"] = static_cast<double>(size) / pixels;
    state.counters["psnr_y"] = psnr;
    tjDestroy(compressor);
    tjDestroy(decompressor);
}

// Arguments are alpha, quality, worker threads and skip_block; 0 threads codes on the benchmark's
// own thread.
BENCHMARK_CAPTURE(encode_zav, uyvy_q90, false, 90, 0, false)
    ->Name("encode_uyvy_1080p_q90/zav")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode_turbojpeg, q90, 90)->Name("encode_uyvy_1080p_q90/turbojpeg")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode_zav, uyvy_q98, false, 98, 0, false)
    ->Name("encode_uyvy_1080p_q98/zav")
    ->Unit(benchmark::kMillisecond);
// Equal quality: 96 is the lowest Tervik quality whose psnr_y on this frame reaches TurboJPEG's at 90.
BENCHMARK_CAPTURE(encode_zav, uyvy_q96, false, 96, 0, false)
    ->Name("encode_uyvy_1080p_equal_psnr/zav")
    ->Unit(benchmark::kMillisecond);
// The same quality-90 TurboJPEG run is registered again under the equal_psnr name, so it appears
// beside Tervik's quality 96.
BENCHMARK_CAPTURE(encode_turbojpeg, q90_equal_psnr, 90)
    ->Name("encode_uyvy_1080p_equal_psnr/turbojpeg")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode_zav, uyva_q90, true, 90, 0, false)
    ->Name("encode_uyva_1080p_q90/zav")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode_zav, uyva_q98, true, 98, 0, false)
    ->Name("encode_uyva_1080p_q98/zav")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode_zav, uyvy_q98_skip, false, 98, 0, true)
    ->Name("encode_uyvy_1080p_q98_skipblock/zav")
    ->Unit(benchmark::kMillisecond);
// Real time is measured because most of the work runs on the "tvkc" workers, not on the benchmark
// thread.
BENCHMARK_CAPTURE(encode_zav, uyvy_q90_mt, false, 90, 4, false)
    ->Name("encode_uyvy_1080p_q90_4threads/zav")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode_zav, uyvy_q98_mt, false, 98, 4, false)
    ->Name("encode_uyvy_1080p_q98_4threads/zav")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode_zav, uyva_q90_mt, true, 90, 4, false)
    ->Name("encode_uyva_1080p_q90_4threads/zav")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode_zav, uyva_q98_mt, true, 98, 4, false)
    ->Name("encode_uyva_1080p_q98_4threads/zav")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode_zav, uyvy_q98_skip_mt, false, 98, 4, true)
    ->Name("encode_uyvy_1080p_q98_skipblock_4threads/zav")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

// Tervik decoding speed against TurboJPEG on the same 1080p frame, and the four-slice encoder against
// the many-slice encoder.
//
// Decoding: the test frame coded by the many-slice encoder at quality 90 (plain form; also quality 96,
// equal in luma PSNR to TurboJPEG's 90, quality 98 and the skip-block form, the sender's settings), decoded to UYVY or to P216 on the caller's thread
// ("/zav", items_per_second = pixels per second) or on the decoder's four "tvkd" workers ("_4threads",
// real time; frames_per_second). TurboJPEG decodes the JPEG it made of the same frame (4:2:2 planes,
// quality 90, default DCT) into 4:2:2 planes, its cheapest output, on one thread. psnr_y and bpp of
// the decoded picture against the source.
//
// Encoding: the four-slice encoder ("/zav_four_slice") and the many-slice encoder ("/zav") code the
// frame as a progressive plain picture on four "tvkc" threads each.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstring>
#include <memory>
#include <vector>

#include "bench/tervik/tervik_bench_frame.h"
#include "codec/tervik/tvk_decoder.h"
#include "codec/tervik/tvk_delta_encoder.h"
#include "codec/tervik/tvk_encoder.h"
#include "tests/codec/tervik/tvk_test_decoder.h"

namespace {

using tervik_bench::height;
using tervik_bench::pixels;
using tervik_bench::test_frame;
using tervik_bench::width;

// The many-slice encoder on four "tvkc" workers, set up for the test frame.
struct frame_encoder {
    std::vector<job_thread*> workers;
    tvk_encoder* encoder = tvk_encoder_create();
    tvk_encoder_picture picture{};

    frame_encoder(int quality, bool skip_block) {
        for (int i = 0; i < 4; ++i) workers.push_back(job_thread_create(0, "tvkc"));
        tvk_encoder_init(encoder, width, height, quality, skip_block, 0, tvk_source_uyvy, 2, tvk_flag_simd, 4,
                         workers.data());
        picture.width = width;
        picture.height = height;
        picture.planes[0] = test_frame().uyvy.data();
        picture.strides[0] = width * 2;
    }
    ~frame_encoder() {
        tvk_encoder_destroy(encoder);
        for (job_thread* t : workers) job_thread_destroy(t);
    }
    size_t encode(std::vector<uint8_t>& out, bool skip_block) {
        return skip_block ? tvk_encoder_encode_field(encoder, &picture, out.data(), out.size(), 0)
                          : tvk_encoder_encode_progressive(encoder, &picture, out.data(), out.size());
    }
};

// The frame coded by the many-slice encoder, followed by the decoder's 8 padding bytes.
std::vector<uint8_t> coded_frame(int quality, bool skip_block) {
    frame_encoder e(quality, skip_block);
    std::vector<uint8_t> out(static_cast<size_t>(pixels) * 8);
    out.resize(e.encode(out, skip_block) + tvk_decoder_input_padding);
    return out;
}

void decode_zav(benchmark::State& state, int output_class, int quality, bool skip_block, int threads) {
    const std::vector<uint8_t> coded = coded_frame(quality, skip_block);
    const size_t size = coded.size() - tvk_decoder_input_padding;
    auto d = std::make_unique<tvk_decoder>();
    tvk_decoder_init(d.get(), 2, width, height, false, true, threads);
    const int32_t stride = width * 2;
    std::vector<uint8_t> plane0(static_cast<size_t>(stride) * height), plane1(output_class == 16 ? plane0.size() : 0);
    bool ok = true;
    for (auto _ : state) {
        ok = ok &&
             tvk_decoder_decode_picture(d.get(), coded.data(), size, plane0.data(), stride,
                                        plane1.empty() ? nullptr : plane1.data(), stride, nullptr, 0, output_class);
        benchmark::DoNotOptimize(plane0.data());
    }
    if (!ok) state.SkipWithError("decode failed");
    std::vector<uint8_t> y(static_cast<size_t>(pixels));
    // Luma at 8 bits: byte 2i + 1 is Y of UYVY, and the high byte of the 16-bit Y word.
    for (int64_t i = 0; i < pixels; ++i) y[i] = plane0[2 * i + 1];
    state.SetItemsProcessed(state.iterations() * pixels);
    state.counters["frames_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["bpp"] = static_cast<double>(size) / pixels;
    state.counters["psnr_y"] = tvk_test::psnr(test_frame().y.data(), y.data(), static_cast<size_t>(pixels));
    tvk_decoder_destroy(d.get());
}

void decode_turbojpeg(benchmark::State& state, int quality) {
    const auto& f = test_frame();
    tjhandle compressor = tjInitCompress();
    tjhandle decompressor = tjInitDecompress();
    const unsigned char* planes[3] = {f.y.data(), f.u.data(), f.v.data()};
    const int strides[3] = {width, width / 2, width / 2};
    std::vector<unsigned char> jpeg(tjBufSize(width, height, TJSAMP_422));
    unsigned char* buffer = jpeg.data();
    unsigned long size = jpeg.size();
    if (tjCompressFromYUVPlanes(compressor, planes, width, strides, height, TJSAMP_422, &buffer, &size, quality,
                                TJFLAG_NOREALLOC) != 0) {
        state.SkipWithError(tjGetErrorStr2(compressor));
    }
    std::vector<uint8_t> y(static_cast<size_t>(pixels)), u(static_cast<size_t>(pixels / 2)), v(u.size());
    unsigned char* dst[3] = {y.data(), u.data(), v.data()};
    int dst_strides[3] = {width, width / 2, width / 2};
    for (auto _ : state) {
        if (tjDecompressToYUVPlanes(decompressor, jpeg.data(), size, dst, width, dst_strides, height, 0) != 0) {
            state.SkipWithError(tjGetErrorStr2(decompressor));
            break;
        }
        benchmark::DoNotOptimize(y.data());
    }
    state.SetItemsProcessed(state.iterations() * pixels);
    state.counters["frames_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["bpp"] = static_cast<double>(size) / pixels;
    state.counters["psnr_y"] = tvk_test::psnr(f.y.data(), y.data(), static_cast<size_t>(pixels));
    tjDestroy(compressor);
    tjDestroy(decompressor);
}

void encode_many_slice(benchmark::State& state, int quality) {
    frame_encoder e(quality, false);
    std::vector<uint8_t> out(static_cast<size_t>(pixels) * 8);
    size_t n = 0;
    for (auto _ : state) {
        n = e.encode(out, false);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * pixels);
    state.counters["bpp"] = static_cast<double>(n) / pixels;
}

void encode_four_slice(benchmark::State& state, int quality) {
    const auto& f = test_frame();
    auto e = std::make_unique<tvk_delta_encoder>();
    std::memset(static_cast<void*>(e.get()), 0, sizeof(*e));
    tvk_delta_encoder_init(e.get(), 2, width, height, quality, false, true, true, false);
    std::vector<uint8_t> out(static_cast<size_t>(pixels) * 8);
    size_t n = 0;
    for (auto _ : state) {
        n = tvk_delta_encoder_encode_frame_as_field(e.get(), out.data(), out.size(), f.uyvy.data(), nullptr, width * 2);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * pixels);
    state.counters["bpp"] = n >= 4 ? static_cast<double>(n - 4) / pixels : 0;
    tvk_delta_encoder_destroy(e.get());
}

BENCHMARK_CAPTURE(decode_zav, uyvy_q90, 0, 90, false, 0)
    ->Name("decode_uyvy_1080p_q90/zav")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode_turbojpeg, uyvy_q90, 90)
    ->Name("decode_uyvy_1080p_q90/turbojpeg")
    ->Unit(benchmark::kMillisecond);
// Equal quality: 96 is the lowest Tervik quality whose psnr_y on this frame reaches TurboJPEG's at 90.
BENCHMARK_CAPTURE(decode_zav, uyvy_q96, 0, 96, false, 0)
    ->Name("decode_uyvy_1080p_equal_psnr/zav")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode_turbojpeg, uyvy_q90_equal_psnr, 90)
    ->Name("decode_uyvy_1080p_equal_psnr/turbojpeg")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode_zav, p216_q90, 16, 90, false, 0)
    ->Name("decode_p216_1080p_q90/zav")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode_turbojpeg, p216_q90, 90)
    ->Name("decode_p216_1080p_q90/turbojpeg")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode_zav, uyvy_q90_mt, 0, 90, false, 4)
    ->Name("decode_uyvy_1080p_q90_4threads/zav")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode_turbojpeg, uyvy_q90_mt, 90)
    ->Name("decode_uyvy_1080p_q90_4threads/turbojpeg")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode_zav, p216_q90_mt, 16, 90, false, 4)
    ->Name("decode_p216_1080p_q90_4threads/zav")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode_zav, uyvy_q98_mt, 0, 98, false, 4)
    ->Name("decode_uyvy_1080p_q98_4threads/zav")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode_zav, uyvy_q98_skip_mt, 0, 98, true, 4)
    ->Name("decode_uyvy_1080p_q98_skipblock_4threads/zav")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode_many_slice, q90, 90)
    ->Name("encode_plain_uyvy_1080p_q90_4threads/zav")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode_four_slice, q90, 90)
    ->Name("encode_plain_uyvy_1080p_q90_4threads/zav_four_slice")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

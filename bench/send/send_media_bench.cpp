// The sender's media work against peers in the same run:
// - proxy_downscale_1080p_to_360p: the proxy scaler on a 1920x1080 UYVY picture to 640x360 (luma
//   bilinear, chroma nearest); the peer scales the same bytes as 4:2:2 planes (Y 1920x1080 -> 640x360,
//   U and V 960x1080 -> 320x360) with libyuv's bilinear ScalePlane. Items: source pixels.
// - pack_fowt_2ch_1024: the native audio packing of two channels of 1024 float samples; the peer copies
//   the same 8 KiB with memcpy. Items: samples.
// - send_video_uyvy_1080p: /encode_only is the full-picture encode alone through video_compressor (set
//   up once, four "tvkc" threads, the sender's rate control at 30 fps); /turbojpeg is TurboJPEG 4:2:2 at
//   quality 90 on the same picture as planes, as in bench_tervik. Items: pixels; counters bpp and psnr_y
//   (our picture through the codec's own decoder, JPEG through TurboJPEG's).
#include <benchmark/benchmark.h>
#include <libyuv/scale.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "bench/tervik/tervik_bench_frame.h"
#include "codec/tervik/tvk_decoder.h"
#include "send/audio_pack.h"
#include "send/proxy_scaler.h"
#include "send/video_compressor.h"

namespace {

using namespace zav::reference::send;
using tervik_bench::height;
using tervik_bench::pixels;
using tervik_bench::test_frame;
using tervik_bench::width;

// The proxy is one third of 1920x1080 in each direction, so each call reads 2,073,600 source
// pixels and writes 230,400.
constexpr int proxy_width = 640, proxy_height = 360;

// Returns PSNR in dB over n samples, reading a every a_step bytes and b every b_step bytes, so an
// interleaved buffer can be compared with a plain plane. For example, a mean squared error of 1
// gives 10*log10(65025), about 48.1 dB.
double psnr_8bit(const uint8_t* a, size_t a_step, const uint8_t* b, size_t b_step, int64_t n) {
    double sum = 0;
    for (int64_t i = 0; i < n; ++i) {
        const double d = double(a[i * a_step]) - double(b[i * b_step]);
        sum += d * d;
    }
    // Identical inputs give a zero sum, so a fixed 99 is returned instead of dividing by zero.
    return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * double(n) / sum);
}

void proxy_zav(benchmark::State& state) {
    const auto& f = test_frame();
    // The output buffer is sized by proxy_buffer_bytes for the 640x360 proxy and is reused by
    // every iteration.
    std::vector<uint8_t> out(static_cast<size_t>(proxy_buffer_bytes(0, proxy_width, proxy_height)));
    for (auto _ : state) {
        // UYVY takes two bytes per pixel, so the source row stride is 3840 bytes and the proxy row
        // stride is 1280 bytes.
        downscale_uyvy(f.uyvy.data(), width * 2, width, height, out.data(), proxy_width * 2, proxy_width, proxy_height);
        benchmark::DoNotOptimize(out.data());
    }
    // Items count source pixels, as the libyuv peer does, so the two rates compare directly.
    state.SetItemsProcessed(state.iterations() * pixels);
}

void proxy_libyuv(benchmark::State& state) {
    const auto& f = test_frame();
    // The Y plane is 640x360 = 230,400 bytes, and U and V are each half of that, 320x360.
    std::vector<uint8_t> y(size_t(proxy_width) * proxy_height), u(y.size() / 2), v(y.size() / 2);
    for (auto _ : state) {
        libyuv::ScalePlane(f.y.data(), width, width, height, y.data(), proxy_width, proxy_width, proxy_height,
                           libyuv::kFilterBilinear);
        // The chroma planes are half width, 960x1080, with strides equal to their widths, and they
        // scale to 320x360.
        libyuv::ScalePlane(f.u.data(), width / 2, width / 2, height, u.data(), proxy_width / 2, proxy_width / 2,
                           proxy_height, libyuv::kFilterBilinear);
        libyuv::ScalePlane(f.v.data(), width / 2, width / 2, height, v.data(), proxy_width / 2, proxy_width / 2,
                           proxy_height, libyuv::kFilterBilinear);
        // Each output goes through DoNotOptimize so that none of the three scalings can be
        // dropped.
        benchmark::DoNotOptimize(y.data());
        benchmark::DoNotOptimize(u.data());
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(state.iterations() * pixels);
}

// Two channels of 1024 floats make 8192 bytes, the same amount the memcpy peer copies.
constexpr int audio_channels = 2, audio_samples = 1024;

// Fills one buffer with a 0.7-amplitude sine over all 2048 samples. Channel 1 starts at index 1024
// and carries on the same sine.
std::vector<float> audio_frame() {
    std::vector<float> samples(size_t(audio_channels) * audio_samples);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.7f * std::sin(float(i) * 0.031f);
    return samples;
}

void fowt_zav(benchmark::State& state) {
    const std::vector<float> samples = audio_frame();
    // The output is sized by fowt_max_payload_bytes for 1024 samples and 2 channels.
    std::vector<uint8_t> out(static_cast<size_t>(fowt_max_payload_bytes(audio_samples, audio_channels)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            pack_fowt(samples.data(), audio_samples * 4, audio_samples, audio_channels, out.data(), out.size()));
        // ClobberMemory stops the writes into out from being optimised away between iterations.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * audio_channels * audio_samples);
}

void fowt_memcpy(benchmark::State& state) {
    const std::vector<float> samples = audio_frame();
    // 2048 floats * 4 bytes = 8192 bytes.
    std::vector<uint8_t> out(samples.size() * sizeof(float));
    for (auto _ : state) {
        std::memcpy(out.data(), samples.data(), out.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * audio_channels * audio_samples);
}

void encode_only(benchmark::State& state) {
    const auto& f = test_frame();
    video_compressor compressor;
    // The buffer is sized by tvk_buffer_size for the full 1920x1080 picture.
    std::vector<uint8_t> out(static_cast<size_t>(tvk_buffer_size(width, height, false)));
    size_t size = 0;
    {
        // setup runs while holding compressor.lock, the same lock the timed loop holds around
        // setup and encode.
        std::lock_guard<std::mutex> hold(compressor.lock);
        // The frame rate is 30000/1001, about 29.97 fps.
        compressor.setup(picture_form_uyvy, false, width, height, 30000, 1001, 0, 2, fourcc_TVK2, nullptr);
    }
    for (auto _ : state) {
        std::lock_guard<std::mutex> hold(compressor.lock);
        // setup is called again on each iteration under the lock, with the same arguments as
        // before the loop.
        compressor.setup(picture_form_uyvy, false, width, height, 30000, 1001, 0, 2, fourcc_TVK2, nullptr);
        // size keeps only the last iteration's encoded length, and both the bpp counter and the
        // decode below use it.
        size = compressor.encode_packed(f.uyvy.data(), width * 2, nullptr, 0, 0, out.data(), out.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * pixels);
    // bpp is the last encoded size divided by 2,073,600 pixels.
    state.counters["bpp"] = static_cast<double>(size) / pixels;
    // Decoded with the codec's own decoder for the quality counter.
    out.resize(size + tvk_decoder_input_padding);
    tvk_decoder decoder{};
    // The decoder writes UYVY, two bytes per pixel.
    std::vector<uint8_t> decoded(static_cast<size_t>(pixels) * 2);
    double psnr = 0;
    // If either init or decode fails, psnr stays 0.
    if (tvk_decoder_init(&decoder, 2, width, height, false, true) &&
        tvk_decoder_decode_picture(&decoder, out.data(), size, decoded.data(), width * 2, nullptr, 0, nullptr, 0, 0)) {
        // In UYVY the luma bytes are at odd offsets, so starting at +1 with step 2 compares only Y
        // against the source's luma plane.
        psnr = psnr_8bit(decoded.data() + 1, 2, f.y.data(), 1, pixels);
    }
    // destroy is called whether or not init succeeded.
    tvk_decoder_destroy(&decoder);
    state.counters["psnr_y"] = psnr;
}

void encode_turbojpeg(benchmark::State& state) {
    const auto& f = test_frame();
    tjhandle compressor = tjInitCompress();
    tjhandle decompressor = tjInitDecompress();
    const unsigned char* planes[3] = {f.y.data(), f.u.data(), f.v.data()};
    const int strides[3] = {width, width / 2, width / 2};
    // tjBufSize gives the largest size for 4:2:2 at this picture size, which lets TJFLAG_NOREALLOC
    // keep compressing into this fixed vector.
    std::vector<unsigned char> out(tjBufSize(width, height, TJSAMP_422));
    unsigned long size = 0;
    for (auto _ : state) {
        unsigned char* buffer = out.data();
        // size is in/out for tjCompressFromYUVPlanes, so it is reset to the capacity before every
        // call.
        size = out.size();
        if (tjCompressFromYUVPlanes(compressor, planes, width, strides, height, TJSAMP_422, &buffer, &size, 90,
                                    TJFLAG_NOREALLOC) != 0) {
            // On a compression error the run is marked failed and the loop stops. PSNR is then
            // computed from whatever the buffer holds.
            state.SkipWithError(tjGetErrorStr2(compressor));
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    // The decode targets are 4:2:2 planes: Y is 1920x1080, and U and V are each 960x1080.
    std::vector<uint8_t> y(pixels), u(pixels / 2), v(pixels / 2);
    unsigned char* dst[3] = {y.data(), u.data(), v.data()};
    int dst_strides[3] = {width, width / 2, width / 2};
    double psnr = 0;
    if (tjDecompressToYUVPlanes(decompressor, out.data(), size, dst, width, dst_strides, height, 0) == 0) {
        // Only luma is compared, matching psnr_y of the encode_only peer.
        psnr = psnr_8bit(f.y.data(), 1, y.data(), 1, pixels);
    }
    state.SetItemsProcessed(state.iterations() * pixels);
    state.counters["bpp"] = static_cast<double>(size) / pixels;
    state.counters["psnr_y"] = psnr;
    tjDestroy(compressor);
    tjDestroy(decompressor);
}

// The proxy scales are reported in microseconds, and the encodes below are reported in
// milliseconds.
BENCHMARK(proxy_zav)->Name("proxy_downscale_1080p_to_360p/zav")->Unit(benchmark::kMicrosecond);
BENCHMARK(proxy_libyuv)->Name("proxy_downscale_1080p_to_360p/libyuv")->Unit(benchmark::kMicrosecond);
BENCHMARK(fowt_zav)->Name("pack_fowt_2ch_1024/zav");
BENCHMARK(fowt_memcpy)->Name("pack_fowt_2ch_1024/memcpy");
// Wall time is used because the compressor's work also runs on its own threads, outside the
// calling thread's CPU time.
BENCHMARK(encode_only)->Name("send_video_uyvy_1080p/encode_only")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(encode_turbojpeg)->Name("send_video_uyvy_1080p/turbojpeg")->Unit(benchmark::kMillisecond);

}  // namespace

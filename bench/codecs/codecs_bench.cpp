// The codec framework against the libraries a user would otherwise call directly.
//
// port_decode_bgra_1080p_q90: the Tervik decompress port (process + get_frame to BGRA, the port's copy
// of the payload included; copy_share is that copy's part of the time) against TurboJPEG decoding the
// same frame, compressed at 4:2:2 quality 90, to BGRA.
// port_encode_bgra_1080p_q90: the compress port coding a BGRA picture at "TVK2" Q 90 on its four "tvkc"
// threads against tjCompress2 from the same BGRA at 4:2:2 quality 90; psnr_y compares the luma of the
// decoded BGRA with the source's, bpp is coded bits per pixel.
// h264_decode_720p_uyvy: a 720p H.264 clip (made at start-up with libavcodec's libx264, no B-frames)
// decoded to UYVY through a holder with flags 4, against libavcodec plus libswscale called directly.
// items_per_second counts pixels (frames for the H.264 pair).
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "bench/tervik/tervik_bench_frame.h"
#include "codec/tervik/tvk_decoder.h"
#include "codec/tervik/tvk_encoder.h"
#include "codecs/compressed_packet_header.h"
#include "codecs/tervik_compress_port.h"
#include "codecs/tervik_decompress_port.h"
#include "codecs/video_codec_holder.h"
#include "kernels/colour_matrix/uyvy_to_rgb32.h"

namespace {

using namespace Processing::ZAV::Codecs;
using tervik_bench::height;
using tervik_bench::pixels;
using tervik_bench::test_frame;
using tervik_bench::width;

// Converts the shared UYVY test frame to BGRA once, on first call, and keeps it in a
// function-local static. It is the reference picture for every psnr_y counter and the input of
// both encode benchmarks.
const std::vector<uint8_t>& source_bgra() {
    static const std::vector<uint8_t> bgra = [] {
        // Uses 4 bytes per pixel for BGRA. The source stride is 2 * width because UYVY packs two
        // pixels into four bytes.
        std::vector<uint8_t> out(static_cast<size_t>(pixels) * 4);
        zav::kernels::uyvy_to_bgra(test_frame().uyvy.data(), 2 * width, out.data(), 4 * width, width, height, 709);
        return out;
    }();
    return bgra;
}

// PSNR of the BT.709 luma of two BGRA pictures.
double psnr_y_bgra(const uint8_t* a, const uint8_t* b) {
    // Sums the squared luma differences over all pixels, then returns 10·log10(255² · pixels /
    // sum). For example, if every pixel's luma differs by exactly 1, then sum = pixels and the
    // result is 10·log10(65025) ≈ 48.1 dB.
    double sum = 0;
    for (int64_t i = 0; i < pixels; ++i) {
        // Because of the BGRA byte order, p[0] is blue, p[1] green and p[2] red; the fourth byte
        // is never read.
        auto y = [](const uint8_t* p) { return 0.0722 * p[0] + 0.7152 * p[1] + 0.2126 * p[2]; };
        const double d = y(a + 4 * i) - y(b + 4 * i);
        sum += d * d;
    }
    // Identical pictures give a sum of 0, which would divide by zero, so 99 is returned in that
    // case.
    return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * static_cast<double>(pixels) / sum);
}

// Encodes the test frame once, outside any timed loop, into the TVK2 payload that the decode
// benchmark feeds the port. The four "tvkc" workers are destroyed only after the encoder, so the
// encoder never outlives them.
std::vector<uint8_t> tervik_frame_q90() {
    std::vector<job_thread*> workers;
    for (int i = 0; i < 4; ++i) workers.push_back(job_thread_create(0, "tvkc"));
    tvk_encoder* e = tvk_encoder_create();
    tvk_encoder_init(e, width, height, 90, 0, 0, tvk_source_uyvy, 2, tvk_flag_simd, 4, workers.data());
    tvk_encoder_picture p{};
    p.width = width;
    p.height = height;
    p.planes[0] = test_frame().uyvy.data();
    p.strides[0] = 2 * width;
    // The buffer starts at 8 bytes per pixel, four times the UYVY input, and is then shrunk to the
    // byte count the encode call returns.
    std::vector<uint8_t> out(static_cast<size_t>(pixels) * 8);
    out.resize(tvk_encoder_encode_progressive(e, &p, out.data(), out.size()));
    tvk_encoder_destroy(e);
    for (job_thread* t : workers) job_thread_destroy(t);
    return out;
}

void port_decode_zav(benchmark::State& state) {
    std::vector<uint8_t> coded = tervik_frame_q90();
    codec_video_format in = default_video_format();
    in.FourCC = fourcc("TVK2");
    in.xres = width;
    in.yres = height;
    codec_video_format request = in;
    request.FourCC = fourcc("BGRA");
    // The port is built from the same payload that every iteration passes to process again, so
    // each iteration decodes the same frame.
    details::video_codec_impl::tervik::decompress_port port(in, coded.data(), static_cast<int64_t>(coded.size()));
    std::vector<uint8_t> bgra(static_cast<size_t>(pixels) * 4);
    bool ok = true;
    // Wall time is taken by hand around the whole loop so that per_frame can be set against the
    // copy timed below. The benchmark is registered with UseRealTime, which matches this clock.
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        codec_video_format out, next;
        // The && short-circuits, so after the first failure the remaining calls are skipped. The
        // error is reported once, after the loop, rather than by breaking out of it.
        ok = ok && port.process(out, in, coded.data(), static_cast<int64_t>(coded.size()));
        ok = ok && port.get_frame(next, request, bgra.data(), 4 * width);
        benchmark::DoNotOptimize(bgra.data());
    }
    const double per_frame =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / state.iterations();
    if (!ok) state.SkipWithError("decode failed");
    // The copy the port makes of each payload, timed alone.
    std::vector<uint8_t> copy(coded.size() + tvk_decoder_input_padding);
    // Averaging over 200 copies spreads the clock's resolution over many memcpy calls.
    const int copies = 200;
    const auto copy_start = std::chrono::steady_clock::now();
    for (int i = 0; i < copies; ++i) {
        std::memcpy(copy.data(), coded.data(), coded.size());
        benchmark::DoNotOptimize(copy.data());
    }
    const double per_copy =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - copy_start).count() / copies;
    state.SetItemsProcessed(state.iterations() * pixels);
    // The share of one decode-to-BGRA taken by one payload copy. For example, 0.05 ms per copy
    // against 5 ms per frame gives 0.01.
    state.counters["copy_share"] = per_copy / per_frame;
    state.counters["bpp"] = 8.0 * static_cast<double>(coded.size()) / pixels;
    // Compares the last decoded picture with the BGRA converted directly from the source UYVY.
    state.counters["psnr_y"] = psnr_y_bgra(source_bgra().data(), bgra.data());
}

// Compresses the test frame's Y, U and V planes directly, with no RGB step, at 4:2:2 quality 90.
// size receives the real JPEG length, while the returned vector keeps its tjBufSize capacity.
std::vector<unsigned char> jpeg_of_frame(unsigned long& size) {
    const auto& f = test_frame();
    tjhandle compressor = tjInitCompress();
    const unsigned char* planes[3] = {f.y.data(), f.u.data(), f.v.data()};
    // Chroma strides of width / 2 match 4:2:2, where chroma rows have half the luma's samples at
    // full height.
    const int strides[3] = {width, width / 2, width / 2};
    std::vector<unsigned char> jpeg(tjBufSize(width, height, TJSAMP_422));
    unsigned char* buffer = jpeg.data();
    // With TJFLAG_NOREALLOC, TurboJPEG writes into this fixed buffer instead of reallocating it,
    // so size must start at the buffer's capacity; the call then overwrites size with the used
    // length.
    size = jpeg.size();
    tjCompressFromYUVPlanes(compressor, planes, width, strides, height, TJSAMP_422, &buffer, &size, 90,
                            TJFLAG_NOREALLOC);
    tjDestroy(compressor);
    return jpeg;
}

// Decodes the same JPEG on every iteration and stops at the first failure, reporting TurboJPEG's
// error text.
void port_decode_turbojpeg(benchmark::State& state) {
    unsigned long size = 0;
    const std::vector<unsigned char> jpeg = jpeg_of_frame(size);
    tjhandle decompressor = tjInitDecompress();
    std::vector<uint8_t> bgra(static_cast<size_t>(pixels) * 4);
    for (auto _ : state) {
        if (tjDecompress2(decompressor, jpeg.data(), size, bgra.data(), width, 4 * width, height, TJPF_BGRA, 0) != 0) {
            state.SkipWithError(tjGetErrorStr2(decompressor));
            break;
        }
        benchmark::DoNotOptimize(bgra.data());
    }
    state.SetItemsProcessed(state.iterations() * pixels);
    state.counters["bpp"] = 8.0 * static_cast<double>(size) / pixels;
    state.counters["psnr_y"] = psnr_y_bgra(source_bgra().data(), bgra.data());
    tjDestroy(decompressor);
}

// Times process (handing over the BGRA picture) plus get_frame (taking the coded payload).
// Afterwards, untimed, the last payload is decoded with a decompress_port to report bpp and luma
// PSNR against the input.
void port_encode_zav(benchmark::State& state) {
    std::vector<uint8_t> bgra = source_bgra();
    codec_video_format in = default_video_format();
    in.FourCC = fourcc("BGRA");
    in.xres = width;
    in.yres = height;
    // The compression settings reach the port as XML metadata: FourCC TVK2 at Q 90.
    in.p_metadata = "<compress><FourCC>TVK2</FourCC><Q>90</Q></compress>";
    details::video_codec_impl::tervik::compress_port port(in, bgra.data(), 4 * width, codec_flag_compress);
    std::vector<uint8_t> coded(static_cast<size_t>(pixels) * 8);
    // process fills out, and get_frame then receives out as the requested format, so within each
    // iteration process must run first.
    codec_video_format out{};
    bool ok = true;
    for (auto _ : state) {
        codec_video_format next;
        ok = ok && port.process(out, in, bgra.data(), 4 * width);
        ok = ok && port.get_frame(next, out, coded.data(), static_cast<int64_t>(coded.size()));
        benchmark::DoNotOptimize(coded.data());
    }
    if (!ok) state.SkipWithError("encode failed");
    // data_size from the last process call gives the payload length to keep.
    coded.resize(out.data_size);
    codec_video_format decode_in = in;
    decode_in.FourCC = fourcc("TVK2");
    // The decode input keeps the size fields but clears the compress metadata.
    decode_in.p_metadata = nullptr;
    details::video_codec_impl::tervik::decompress_port d(decode_in, coded.data(), static_cast<int64_t>(coded.size()));
    std::vector<uint8_t> back(static_cast<size_t>(pixels) * 4);
    codec_video_format o, n, request = decode_in;
    request.FourCC = fourcc("BGRA");
    d.process(o, decode_in, coded.data(), static_cast<int64_t>(coded.size()));
    d.get_frame(n, request, back.data(), 4 * width);
    state.SetItemsProcessed(state.iterations() * pixels);
    state.counters["bpp"] = 8.0 * static_cast<double>(coded.size()) / pixels;
    state.counters["psnr_y"] = psnr_y_bgra(bgra.data(), back.data());
}

// Each iteration resets buffer and size, because tjCompress2 overwrites size with the JPEG length,
// which would otherwise cap the next call's capacity.
void port_encode_turbojpeg(benchmark::State& state) {
    const std::vector<uint8_t>& bgra = source_bgra();
    tjhandle compressor = tjInitCompress();
    std::vector<unsigned char> jpeg(tjBufSize(width, height, TJSAMP_422));
    unsigned long size = 0;
    for (auto _ : state) {
        unsigned char* buffer = jpeg.data();
        size = jpeg.size();
        if (tjCompress2(compressor, bgra.data(), width, 4 * width, height, TJPF_BGRA, &buffer, &size, TJSAMP_422, 90,
                        TJFLAG_NOREALLOC) != 0) {
            state.SkipWithError(tjGetErrorStr2(compressor));
            break;
        }
        benchmark::DoNotOptimize(jpeg.data());
    }
    // Decodes the last JPEG once, outside the timed loop, only for the quality counters.
    tjhandle decompressor = tjInitDecompress();
    std::vector<uint8_t> back(static_cast<size_t>(pixels) * 4);
    tjDecompress2(decompressor, jpeg.data(), size, back.data(), width, 4 * width, height, TJPF_BGRA, 0);
    state.SetItemsProcessed(state.iterations() * pixels);
    state.counters["bpp"] = 8.0 * static_cast<double>(size) / pixels;
    state.counters["psnr_y"] = psnr_y_bgra(bgra.data(), back.data());
    tjDestroy(decompressor);
    tjDestroy(compressor);
}

// A 720p clip of 30 frames without B-frames, one key frame at the start; each frame as its packet.
struct h264_clip {
    int w = 1280, h = 720;
    std::vector<std::vector<uint8_t>> packets;
};

// Encodes the clip once, on first use. If libx264 is not found or fails to open, packets stays
// empty, and both H.264 benchmarks turn that into a skip.
const h264_clip& clip() {
    static const h264_clip c = [] {
        h264_clip c;
        const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
        if (codec == nullptr) return c;
        AVCodecContext* e = avcodec_alloc_context3(codec);
        e->width = c.w;
        e->height = c.h;
        e->time_base = {1, 30};
        e->pix_fmt = AV_PIX_FMT_YUV420P;
        // A GOP of 30 over 30 frames gives a single key frame, at frame 0. With no B-frames,
        // decode order equals display order, so packets can be sent strictly in turn.
        e->gop_size = 30;
        e->max_b_frames = 0;
        e->bit_rate = 6000000;
        av_opt_set(e->priv_data, "preset", "veryfast", 0);
        av_opt_set(e->priv_data, "tune", "zerolatency", 0);
        if (avcodec_open2(e, codec, nullptr) < 0) return c;
        AVFrame* f = av_frame_alloc();
        f->format = AV_PIX_FMT_YUV420P;
        f->width = c.w;
        f->height = c.h;
        // The frame buffer is allocated once. av_frame_make_writable, called before each fill,
        // keeps the encoder's references to earlier contents from being overwritten.
        av_frame_get_buffer(f, 0);
        AVPacket* p = av_packet_alloc();
        // Copies out every packet the encoder has ready; the loop stops when
        // avcodec_receive_packet returns nonzero. Each unref lets p be reused.
        auto drain = [&] {
            while (avcodec_receive_packet(e, p) == 0) {
                c.packets.emplace_back(p->data, p->data + p->size);
                av_packet_unref(p);
            }
        };
        for (int n = 0; n < 30; ++n) {
            av_frame_make_writable(f);
            for (int y = 0; y < c.h; ++y) {
                for (int x = 0; x < c.w; ++x) {
                    // Luma is a diagonal ramp that moves 4 steps per frame, plus 40 on alternate
                    // 64×48 tiles, wrapping through the uint8_t cast. For example, x=64, y=0, n=0
                    // gives 64 + 40 = 104.
                    f->data[0][y * f->linesize[0] + x] =
                        static_cast<uint8_t>(x + 2 * y + 4 * n + ((x / 64 + y / 48) % 2) * 40);
                }
            }
            for (int y = 0; y < c.h / 2; ++y) {
                for (int x = 0; x < c.w / 2; ++x) {
                    // The two chroma planes drift by one step per frame in opposite directions.
                    f->data[1][y * f->linesize[1] + x] = static_cast<uint8_t>(128 + x / 8 - n);
                    f->data[2][y * f->linesize[2] + x] = static_cast<uint8_t>(128 - y / 8 + n);
                }
            }
            f->pts = n;
            avcodec_send_frame(e, f);
            drain();
        }
        // Sending a null frame puts the encoder into draining mode, so the final drain collects
        // every frame it still buffers.
        avcodec_send_frame(e, nullptr);
        drain();
        av_packet_free(&p);
        av_frame_free(&f);
        avcodec_free_context(&e);
        return c;
    }();
    return c;
}

// Wraps each packet in a compressed packet header and feeds one per iteration, cycling through the
// clip. It then pulls every ready picture as UYVY; the item count is pictures, not iterations.
void h264_decode_zav(benchmark::State& state) {
    const h264_clip& c = clip();
    if (c.packets.empty()) {
        state.SkipWithError("libx264 is not available");
        return;
    }
    std::vector<std::vector<uint8_t>> frames;
    for (size_t i = 0; i < c.packets.size(); ++i) {
        compressed_packet_header h;
        h.codec = fourcc("H264");
        // Only the first packet carries the key-frame flag, matching the clip's single key frame.
        h.flags = i == 0 ? compressed_key_frame_flag : 0;
        h.pts = h.dts = static_cast<int64_t>(i);
        h.data_size = static_cast<uint32_t>(c.packets[i].size());
        std::vector<uint8_t> f(compressed_packet_header_size);
        write_compressed_packet_header(h, f.data());
        f.insert(f.end(), c.packets[i].begin(), c.packets[i].end());
        frames.push_back(std::move(f));
    }
    video_codec_holder holder(codec_flag_ffmpeg);
    codec_video_format in = default_video_format();
    in.FourCC = fourcc("H264");
    in.xres = c.w;
    in.yres = c.h;
    std::vector<uint8_t> uyvy(static_cast<size_t>(c.w) * c.h * 2);
    size_t next_frame = 0;
    int64_t pictures = 0;
    for (auto _ : state) {
        codec_video_format out;
        std::vector<uint8_t>& f = frames[next_frame];
        // After the last packet the index wraps to 0, so the decoder meets the key frame again.
        next_frame = (next_frame + 1) % frames.size();
        if (!holder.process(out, in, f.data(), static_cast<int64_t>(f.size()))) {
            state.SkipWithError("decode failed (FFmpeg missing?)");
            break;
        }
        // A FourCC of 0 means no picture is pending. Each get_frame returns the next format, so
        // this loop drains every ready picture.
        while (out.FourCC != 0) {
            codec_video_format request = out, next;
            request.FourCC = fourcc("UYVY");
            if (!holder.get_frame(next, request, uyvy.data(), 2 * c.w)) break;
            ++pictures;
            out = next;
        }
    }
    state.SetItemsProcessed(pictures);
}

void h264_decode_ffmpeg(benchmark::State& state) {
    const h264_clip& c = clip();
    if (c.packets.empty()) {
        state.SkipWithError("libx264 is not available");
        return;
    }
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* d = avcodec_alloc_context3(codec);
    d->flags |= AV_CODEC_FLAG_LOW_DELAY;
    avcodec_open2(d, codec, nullptr);
    AVPacket* p = av_packet_alloc();
    AVFrame* f = av_frame_alloc();
    SwsContext* sws = sws_getContext(c.w, c.h, AV_PIX_FMT_YUV420P, c.w, c.h, AV_PIX_FMT_UYVY422, SWS_POINT, nullptr,
                                     nullptr, nullptr);
    // Each packet is followed by AV_INPUT_BUFFER_PADDING_SIZE zero bytes, which libavcodec
    // requires after input data. Only the unpadded length is passed as p->size.
    std::vector<std::vector<uint8_t>> padded;
    for (const auto& packet : c.packets) {
        padded.push_back(packet);
        padded.back().resize(packet.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    }
    std::vector<uint8_t> uyvy(static_cast<size_t>(c.w) * c.h * 2);
    uint8_t* dst[4] = {uyvy.data(), nullptr, nullptr, nullptr};
    int dst_stride[4] = {2 * c.w, 0, 0, 0};
    size_t next_frame = 0;
    int64_t pictures = 0;
    for (auto _ : state) {
        // p->data points into padded without a buffer reference, so libavcodec does not take
        // ownership of these bytes.
        p->data = padded[next_frame].data();
        p->size = static_cast<int>(c.packets[next_frame].size());
        next_frame = (next_frame + 1) % padded.size();
        avcodec_send_packet(d, p);
        // Converts every frame the decoder returns after this packet to packed UYVY with point
        // sampling.
        while (avcodec_receive_frame(d, f) == 0) {
            sws_scale(sws, f->data, f->linesize, 0, c.h, dst, dst_stride);
            ++pictures;
        }
    }
    state.SetItemsProcessed(pictures);
    sws_freeContext(sws);
    av_frame_free(&f);
    av_packet_free(&p);
    avcodec_free_context(&d);
}

// Uses real time here, matching port_decode_zav's own wall-clock per_frame. The compress port
// works on its tvkc threads, whose work the calling thread's CPU time would not include.
BENCHMARK(port_decode_zav)->Name("port_decode_bgra_1080p_q90/zav")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(port_decode_turbojpeg)->Name("port_decode_bgra_1080p_q90/turbojpeg")->Unit(benchmark::kMillisecond);
BENCHMARK(port_encode_zav)->Name("port_encode_bgra_1080p_q90/zav")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(port_encode_turbojpeg)->Name("port_encode_bgra_1080p_q90/turbojpeg")->Unit(benchmark::kMillisecond);
BENCHMARK(h264_decode_zav)->Name("h264_decode_720p_uyvy/zav")->Unit(benchmark::kMillisecond);
BENCHMARK(h264_decode_ffmpeg)->Name("h264_decode_720p_uyvy/ffmpeg")->Unit(benchmark::kMillisecond);

}  // namespace

// Receiver benchmarks against their natural peers:
//  recv_tvk2_1080p     a TVK2 message pushed through the video decoding state to a captured UYVY frame
//                      (allocation and free included) / the Tervik decoder alone on the same payload /
//                      TurboJPEG on a 4:2:2 JPEG of the same picture at no lower luma PSNR
//  frame_alloc_uyvy_1080p  the default video allocator / an aligned heap allocation of the same size;
//                      counter heap_blocks_per_1000: blocks taken from the heap per 1000 frames
//  stream_sink_1mb     a 1 MiB message written in 64 KiB pieces into a stream input and delivered /
//                      memcpy of the same pieces
// The video state decodes through the codec framework's holder (the Tervik decompress port on the same
// decoder, four "tvkd" workers, as the direct decode), so the first comparison measures what the
// receiver and the holder add to the decoder; its three rows are timed by the wall clock.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "../tervik/tervik_bench_frame.h"
#include "codec/tervik/tvk_decoder.h"
#include "codec/tervik/tvk_encoder.h"
#include "foundation/config.h"
#include "foundation/little_endian.h"
#include "foundation/packet_buffer.h"
#include "foundation/stream_scrambling.h"
#include "recv/fourcc.h"
#include "recv/frame_allocators.h"
#include "recv/receive_video.h"
#include "recv/stream_input.h"

namespace {

using namespace zav::reference::recv;
using tervik_bench::height;
using tervik_bench::pixels;
using tervik_bench::width;

// Luma PSNR of a packed UYVY picture against the source Y plane. Bytes go U Y V Y, so pixel p's
// luma is byte 2p+1. An exact match returns 99 instead of dividing by zero. For a mean squared
// error of 1, the result is 10*log10(65025) ≈ 48.1 dB.
double psnr_y_of_uyvy(const uint8_t* decoded, const std::vector<uint8_t>& source_y) {
    double sum = 0;
    for (int64_t p = 0; p < pixels; ++p) {
        const double d = double(decoded[2 * p + 1]) - source_y[static_cast<size_t>(p)];
        sum += d * d;
    }
    return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * double(pixels) / sum);
}

// The same measure over a plain Y plane, used for the TurboJPEG output.
double psnr_y(const uint8_t* y, const std::vector<uint8_t>& source_y) {
    double sum = 0;
    for (int64_t p = 0; p < pixels; ++p) {
        const double d = double(y[p]) - source_y[static_cast<size_t>(p)];
        sum += d * d;
    }
    return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * double(pixels) / sum);
}

// Encodes the test frame from UYVY once, on first call, with the arguments shown. Every TVK2
// benchmark reads this same payload. If init fails, the payload stays empty.
const std::vector<uint8_t>& tvk2_payload() {
    static const std::vector<uint8_t> payload = [] {
        const auto& f = tervik_bench::test_frame();
        tvk_encoder* e = tvk_encoder_create();
        std::vector<uint8_t> out;
        if (tvk_encoder_init(e, width, height, 90, 0, 0, tvk_source_uyvy, 2, tvk_flag_simd, 0, nullptr)) {
            tvk_encoder_picture p{};
            p.width = width;
            p.height = height;
            p.planes[0] = f.uyvy.data();
            p.strides[0] = width * 2;
            // The buffer starts at 4 bytes per pixel, twice the UYVY input, and is then shrunk to
            // the byte count the encoder returns.
            out.resize(static_cast<size_t>(pixels) * 4);
            out.resize(tvk_encoder_encode_progressive(e, &p, out.data(), out.size()));
        }
        tvk_encoder_destroy(e);
        return out;
    }();
    return payload;
}

// Builds a TVK2 message and returns it to the caller, who must release it. The header holds
// little-endian words: the fourcc at offset 0, width at 4, height at 8, 30000 and 1001 at 12 and
// 16, and 1 at 28. The header is followed by a copy of the payload.
packet_buffer* tvk2_message() {
    const auto& payload = tvk2_payload();
    packet_buffer* m = packet_buffer::create(0, 6, 57, static_cast<uint32_t>(payload.size()), 32);
    uint8_t* h = m->header_data();
    zav_le::store32(h, fourcc_TVK2);
    zav_le::store32(h + 4, width);
    zav_le::store32(h + 8, height);
    zav_le::store32(h + 12, 30000);
    zav_le::store32(h + 16, 1001);
    zav_le::store32(h + 28, 1);
    m->append_payload_copy(payload.data(), static_cast<uint32_t>(payload.size()));
    return m;
}

// Times decode_packet, which turns the message into a captured UYVY frame, plus free_frame. The
// same message is decoded every iteration.
void recv_tvk2_zav(benchmark::State& state) {
    const codec_services services;  // the codec framework's holders
    video_frame_allocator allocator;
    video_output_settings settings;
    int32_t audio_level = 0;
    video_settings_for_colour_format(100, settings, audio_level);
    receive_video_state video(allocator, settings, services, {});
    packet_buffer* m = tvk2_message();
    double quality = 0;
    for (auto _ : state) {
        ZAVlib_video_frame_v2_t frame{};
        if (!video.decode_packet(*m, frame)) {
            state.SkipWithError("no frame");
            break;
        }
        // PSNR is computed once, on the first decoded frame, so its full-picture pass is paid only
        // once. It stays 0 if no iteration decodes.
        if (quality == 0) quality = psnr_y_of_uyvy(frame.data, tervik_bench::test_frame().y);
        video.free_frame(frame, false);
    }
    // The message is released once, after the loop, because every iteration reuses it.
    m->release();
    state.SetItemsProcessed(state.iterations() * pixels);
    state.counters["psnr_y"] = quality;
}

// Calls the decoder directly on the same payload. The input buffer is padded by
// tvk_decoder_input_padding bytes, but only the real size is passed. The output stride is width*2,
// for UYVY.
void recv_tvk2_decoder(benchmark::State& state) {
    const auto& payload = tvk2_payload();
    std::vector<uint8_t> padded = payload;
    // resize zero-fills the padding bytes.
    padded.resize(payload.size() + tvk_decoder_input_padding);
    std::vector<uint8_t> out(static_cast<size_t>(pixels) * 2);
    tvk_decoder d{};
    // The same four "tvkd" workers the holder's decoder uses.
    tvk_decoder_init(&d, 2, width, height, false, true);
    for (auto _ : state) {
        tvk_decoder_decode_picture(&d, padded.data(), payload.size(), out.data(), width * 2, nullptr, 0, nullptr, 0, 0);
        benchmark::DoNotOptimize(out.data());
    }
    tvk_decoder_destroy(&d);
    state.SetItemsProcessed(state.iterations() * pixels);
    // Computed on the last output, after the timed loop.
    state.counters["psnr_y"] = psnr_y_of_uyvy(out.data(), tervik_bench::test_frame().y);
}

void recv_tvk2_turbojpeg(benchmark::State& state) {
    // The Tervik stream's luma PSNR, then the lowest JPEG quality that reaches it.
    std::vector<uint8_t> padded = tvk2_payload();
    // size is kept before padding, because decode must be given the unpadded length.
    const size_t size = padded.size();
    padded.resize(size + tvk_decoder_input_padding);
    std::vector<uint8_t> decoded(static_cast<size_t>(pixels) * 2);
    tvk_decoder d{};
    tvk_decoder_init(&d, 2, width, height, false, true, 0);
    tvk_decoder_decode_picture(&d, padded.data(), size, decoded.data(), width * 2, nullptr, 0, nullptr, 0, 0);
    tvk_decoder_destroy(&d);
    const auto& f = tervik_bench::test_frame();
    // The quality the JPEG has to match.
    const double target = psnr_y_of_uyvy(decoded.data(), f.y);

    tjhandle compressor = tjInitCompress();
    tjhandle decompressor = tjInitDecompress();
    const unsigned char* planes[3] = {f.y.data(), f.u.data(), f.v.data()};
    const int strides[3] = {width, width / 2, width / 2};
    // tjBufSize is the worst case for 4:2:2. With TJFLAG_NOREALLOC, TurboJPEG writes into this
    // buffer and never replaces it.
    std::vector<unsigned char> jpeg(tjBufSize(width, height, TJSAMP_422));
    // 4:2:2 chroma planes are half width and full height, so each holds pixels/2 bytes.
    std::vector<uint8_t> y(static_cast<size_t>(pixels)), u(static_cast<size_t>(pixels / 2)), v(u.size());
    unsigned char* dst[3] = {y.data(), u.data(), v.data()};
    int dst_strides[3] = {width, width / 2, width / 2};
    unsigned long jpeg_size = 0;
    double reached = 0;
    // Raises quality one step from 50 and stops at the first JPEG whose decoded luma PSNR reaches
    // target. If 100 is reached first, that JPEG is used and reached ends below target.
    for (int q = 50; q <= 100; ++q) {
        unsigned char* buffer = jpeg.data();
        // Reset every pass, because compression overwrites it with the compressed length.
        jpeg_size = jpeg.size();
        if (tjCompressFromYUVPlanes(compressor, planes, width, strides, height, TJSAMP_422, &buffer, &jpeg_size, q,
                                    TJFLAG_NOREALLOC) != 0)
            break;
        tjDecompressToYUVPlanes(decompressor, jpeg.data(), jpeg_size, dst, width, dst_strides, height, 0);
        reached = psnr_y(y.data(), f.y);
        if (reached >= target) break;
    }
    // Only decompression is timed, into the same planes used during the search.
    for (auto _ : state) {
        if (tjDecompressToYUVPlanes(decompressor, jpeg.data(), jpeg_size, dst, width, dst_strides, height, 0) != 0) {
            state.SkipWithError(tjGetErrorStr2(decompressor));
            break;
        }
    }
    tjDestroy(compressor);
    tjDestroy(decompressor);
    state.SetItemsProcessed(state.iterations() * pixels);
    // The PSNR of the JPEG actually timed, to set beside the Tervik rows.
    state.counters["psnr_y"] = reached;
}

// Allocates and frees one width by height UYVY frame per iteration from the same allocator. If
// cached_blocks is zero before a call, that block must come from the heap and is counted. If freed
// blocks stay cached, only the first iteration counts.
void frame_alloc_zav(benchmark::State& state) {
    video_frame_allocator allocator;
    int64_t heap = 0;
    for (auto _ : state) {
        ZAVlib_video_frame_v2_t f{};
        f.width = width;
        f.height = height;
        f.fourcc_code = fourcc_UYVY;
        heap += allocator.pool().cached_blocks() == 0 ? 1 : 0;  // nothing cached: this one comes from the heap
        allocator.allocate(&f);
        benchmark::DoNotOptimize(f.data);
        allocator.free(&f);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["heap_blocks_per_1000"] = 1000.0 * double(heap) / double(state.iterations());
}

void frame_alloc_malloc(benchmark::State& state) {
    // 3840 bytes per row, as for UYVY at 1920 pixels, times height rows.
    const size_t bytes = size_t{3840} * height;
    for (auto _ : state) {
        void* p = std::aligned_alloc(32, bytes);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
    state.SetItemsProcessed(state.iterations());
    // Every iteration allocates from the heap, so the rate is 1000 by construction.
    state.counters["heap_blocks_per_1000"] = 1000.0;
}

// Receiver owner that counts delivered packets. Its other callbacks return fixed values or empty
// results.
class counting_owner : public receiver_owner {
public:
    // Counts non-null packets, for the comparison with iterations in stream_sink_zav.
    void on_packet(packet_buffer* p, int) override { delivered += p != nullptr; }
    bool is_routed() override { return false; }
    bool route_metadata(const char*, int64_t, bool) override { return true; }
    void set_route_target(const std::string&, const std::string&, uint32_t, uint16_t) override {}
    void set_failover_target(const std::string&, const std::string&) override {}
    void set_stream_targets(const multicast_target (&)[multicast_stream_count]) override {}
    video_frame_allocator& video_allocator() override { return video; }
    audio_frame_allocator& audio_allocator() override { return audio; }
    std::shared_ptr<Processing::ZAV::Config::logger> get_logger() override { return nullptr; }
    const Processing::ZAV::Config::config& configuration() override {
        return Processing::ZAV::Config::config::global();
    }
    std::string get_source_name() override { return "bench"; }
    std::vector<Processing::ZAV::Plugins::Lib::interface_entry> get_local_interfaces() override { return {}; }
    int64_t delivered = 0;
    video_frame_allocator video;
    audio_frame_allocator audio;
};

// The payload is 2^20 - 12 - 57 = 1,048,507 bytes. The returned bytes are the 12-byte wire header,
// then the header, then payload part 0, copied out so the packet can be released.
std::vector<uint8_t> one_mib_message() {
    constexpr uint32_t payload = (1u << 20) - 12 - 57;
    packet_buffer* m = packet_buffer::create(0, 6, 57, payload, 0);
    uint8_t* p = m->append_payload(payload);
    // The payload bytes count 0 to 255 repeatedly, so the content is not a single value.
    for (uint32_t i = 0; i < payload; ++i) p[i] = static_cast<uint8_t>(i);
    packet_header_prepare(*m, nullptr, {}, {});
    std::vector<uint8_t> bytes(m->wire_header(), m->wire_header() + 12);
    bytes.insert(bytes.end(), m->header_data(), m->header_data() + m->header_size());
    bytes.insert(bytes.end(), m->part_data(0), m->part_data(0) + m->part_size(0));
    m->release();
    return bytes;
}

// Feeds the message in 64 KiB writes (16 for 1 MiB), and commit ends the message. The owner's
// count shows whether each one was delivered.
void stream_sink_zav(benchmark::State& state) {
    counting_owner owner;
    auto stream = tcp_udp_stream::create_detached(transport_multi_tcp, owner, 32);
    const std::vector<uint8_t> wire = one_mib_message();
    for (auto _ : state) {
        // Each delivery unscrambles in place in the stream's own copy: the wire bytes stay as sent.
        stream->begin_message(uint64_t{wire.size()});
        for (size_t at = 0; at < wire.size(); at += 65536) {
            // min caps the last piece at what remains, for any size that is not a multiple of
            // 65536.
            const uint64_t n = std::min<size_t>(65536, wire.size() - at);
            stream->write(wire.data() + at, n);
        }
        stream->commit();
    }
    // Checked after the loop, so lost messages are reported as an error instead of showing as
    // throughput.
    if (owner.delivered != static_cast<int64_t>(state.iterations())) state.SkipWithError("not every message arrived");
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(wire.size()));
}

// Copies the same 64 KiB pieces into one flat buffer: the floor for moving the bytes once.
void stream_sink_memcpy(benchmark::State& state) {
    const std::vector<uint8_t> wire = one_mib_message();
    std::vector<uint8_t> target(wire.size());
    for (auto _ : state) {
        for (size_t at = 0; at < wire.size(); at += 65536)
            std::memcpy(target.data() + at, wire.data() + at, std::min<size_t>(65536, wire.size() - at));
        benchmark::DoNotOptimize(target.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(wire.size()));
}

}  // namespace

// Milliseconds, because each iteration decodes a whole picture.
BENCHMARK(recv_tvk2_zav)->UseRealTime()->Name("recv_tvk2_1080p/zav")->Unit(benchmark::kMillisecond);
BENCHMARK(recv_tvk2_decoder)->UseRealTime()->Name("recv_tvk2_1080p/tvk_decoder")->Unit(benchmark::kMillisecond);
BENCHMARK(recv_tvk2_turbojpeg)->UseRealTime()->Name("recv_tvk2_1080p/turbojpeg")->Unit(benchmark::kMillisecond);
// These rows run on one thread, so the default CPU time is used.
BENCHMARK(frame_alloc_zav)->Name("frame_alloc_uyvy_1080p/zav");
BENCHMARK(frame_alloc_malloc)->Name("frame_alloc_uyvy_1080p/malloc");
BENCHMARK(stream_sink_zav)->Name("stream_sink_1mb/zav");
BENCHMARK(stream_sink_memcpy)->Name("stream_sink_1mb/memcpy");

// Audio decoding and conversion against the plain work a user would otherwise do or call directly.
// items_per_second counts samples x channels.
//
// fowt_decode_2ch_1024: a native "fowt" block (2 channels of 1024 samples) through the native decoder
// (process + get_frame) against memcpy of the same 8 KB of output.
// s16_to_planar_8ch_1024, float_to_planar_8ch_1024: de-interleaving 8 channels of 1024 samples against
// memcpy of the same output bytes.
// opus_decode_48k_2ch_20ms: 50 stereo packets of 20 ms (libopus's encoder, 1 kHz sine) through a holder
// with flags 4 against libopus decoding the same packets directly to interleaved float: the wrapper's cost.
// aac_decode_48k_2ch: 1 s of stereo AAC (libavcodec's "aac" encoder at start-up) through a holder with
// flags 4 against libavcodec decoding the same packets directly.
#include <benchmark/benchmark.h>
#include <opus_multistream.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "codecs/audio_codec_holder.h"
#include "codecs/audio_conversion.h"
#include "codecs/audio_decoders.h"
#include "codecs/compressed_packet_header.h"

namespace {

using namespace Processing::ZAV::Codecs;
using bytes = std::vector<uint8_t>;

// Samples per channel in each test block; the AAC holder benchmark also steps its packet
// timestamps by this amount.
constexpr int block = 1024;

// A sine of amplitude 0.125 sampled at 48 kHz from sample index t, its frequency rising 100 Hz per
// channel: channel 0 at 1 kHz and channel 1 at 1.1 kHz.
float sine(int64_t t, int channel) {
    return 0.125f * static_cast<float>(std::sin(2 * M_PI * (1000.0 + 100 * channel) * double(t) / 48000.0));
}

// Starts from the library's default format and overrides only the codec, the samples per channel
// and the channel count.
codec_audio_format format(uint32_t fourcc, int samples, int channels) {
    codec_audio_format f = default_audio_format();
    f.FourCC = fourcc;
    f.no_samples = samples;
    f.no_channels = channels;
    return f;
}

// ---- "fowt" ----------------------------------------------------------------------------------------

bytes fowt_block(int channels) {
    // A 4-byte float per channel, then interleaved 16-bit samples: for 2 channels that is 8 + 4096
    // = 4104 bytes.
    bytes out(4 * size_t(channels) + 2 * size_t(channels) * block);
    for (int c = 0; c < channels; ++c) {
        // Each channel's stored peak is 0.125, the sine's amplitude.
        const float peak = 0.125f;
        std::memcpy(&out[4 * size_t(c)], &peak, 4);
    }
    for (int i = 0; i < block; ++i) {
        for (int c = 0; c < channels; ++c) {
            // Scales by 32767 / 0.125, so the 0.125 peak maps to the full 16-bit range; sample i
            // of channel c lands after the peaks at 2 * (i * channels + c).
            const auto v = static_cast<int16_t>(sine(i, c) * (32767.0f / 0.125f));
            std::memcpy(&out[4 * size_t(channels) + 2 * (size_t(i) * channels + c)], &v, 2);
        }
    }
    return out;
}

void fowt_decode_zav(benchmark::State& state) {
    bytes payload = fowt_block(2);
    const codec_audio_format in = format(fourcc("fowt"), block, 2);
    details::audio_codec_impl::zav_audio d(in, payload.data(), int64_t(payload.size()));
    std::vector<float> dst(2 * block);
    for (auto _ : state) {
        codec_audio_format out, next;
        // Each iteration decodes the same block again: process takes the payload, then get_frame
        // fills dst and is told 4 * block = 4096, the byte size of one channel's floats.
        d.process(out, in, payload.data(), int64_t(payload.size()));
        d.get_frame(next, out, reinterpret_cast<uint8_t*>(dst.data()), 4 * block);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetItemsProcessed(state.iterations() * 2 * block);
}

// The bound for the decode and de-interleaving benchmarks copies channels x 1024 floats: 8 KB for
// 2 channels, 32 KB for 8. ClobberMemory keeps the compiler from treating the copy as dead.
void memcpy_output(benchmark::State& state, int channels) {
    std::vector<float> src(size_t(channels) * block, 0.5f), dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), 4 * src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * channels * block);
}

void fowt_decode_memcpy(benchmark::State& state) { memcpy_output(state, 2); }
void to_planar_8ch_memcpy(benchmark::State& state) { memcpy_output(state, 8); }

// ---- de-interleaving -------------------------------------------------------------------------------

void s16_to_planar_zav(benchmark::State& state) {
    std::vector<int16_t> src(8 * block);
    // Interleaved source: element i is sample i / 8 of channel i % 8, scaled to 16 bits.
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<int16_t>(sine(int64_t(i / 8), int(i % 8)) * 32767);
    std::vector<float> dst(8 * block);
    for (auto _ : state) {
        // Passes 4 * block = 4096, the byte size of one planar channel of 1024 floats, with 1024
        // samples, 8 channels and a final factor of 1.0f.
        audio_interleaved_s16_to_planar(src.data(), dst.data(), 4 * block, block, 8, 1.0f);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetItemsProcessed(state.iterations() * 8 * block);
}

void float_to_planar_zav(benchmark::State& state) {
    std::vector<float> src(8 * block);
    for (size_t i = 0; i < src.size(); ++i) src[i] = sine(int64_t(i / 8), int(i % 8));
    std::vector<float> dst(8 * block);
    for (auto _ : state) {
        audio_interleaved_float_to_planar(src.data(), dst.data(), 4 * block, block, 8, 1.0f);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetItemsProcessed(state.iterations() * 8 * block);
}

// ---- Opus ------------------------------------------------------------------------------------------

constexpr int opus_packets_count = 50;

// Encoded on first use and cached in a function-local static, so encoding stays out of every timed
// loop. Each packet holds 960 samples per channel, 20 ms at 48 kHz.
const std::vector<bytes>& opus_packets() {
    static const std::vector<bytes> packets = [] {
        const unsigned char mapping[2] = {0, 1};
        int error = 0;
        // One stream carrying one coupled stereo pair, with channels 0 and 1 mapped onto it.
        OpusMSEncoder* e = opus_multistream_encoder_create(48000, 2, 1, 1, mapping, OPUS_APPLICATION_AUDIO, &error);
        std::vector<bytes> out;
        std::vector<float> pcm(2 * 960);
        for (int f = 0; f < opus_packets_count; ++f) {
            for (int i = 0; i < 960; ++i) {
                // Frame f continues the sine from sample f * 960, so consecutive packets form one
                // unbroken signal.
                for (int c = 0; c < 2; ++c) pcm[size_t(2 * i + c)] = sine(int64_t(f) * 960 + i, c);
            }
            bytes p(4000);
            const int n = opus_multistream_encode_float(e, pcm.data(), 960, p.data(), 4000);
            // A negative return is an encoder error; the packet is then left empty instead of
            // being resized from the error code.
            p.resize(size_t(n > 0 ? n : 0));
            out.push_back(std::move(p));
        }
        opus_multistream_encoder_destroy(e);
        return out;
    }();
    return packets;
}

void opus_decode_zav(benchmark::State& state) {
    // Takes a mutable copy of the cached packets, since the loop hands the holder non-const
    // pointers into it.
    std::vector<bytes> packets = opus_packets();
    audio_codec_holder holder(4);
    std::vector<float> dst(2 * 960);
    const codec_audio_format in = format(fourcc("Opus"), 960, 2);
    size_t k = 0;
    for (auto _ : state) {
        // Cycles through the 50 packets in order, so the decoder sees one continuous stream:
        // iteration 53 decodes packet 3.
        bytes& p = packets[k++ % packets.size()];
        codec_audio_format out, next;
        holder.process(out, in, p.data(), int64_t(p.size()));
        holder.get_planar_float(next, out, reinterpret_cast<uint8_t*>(dst.data()), 4 * 960);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetItemsProcessed(state.iterations() * 2 * 960);
}

void opus_decode_libopus(benchmark::State& state) {
    const std::vector<bytes>& packets = opus_packets();
    const unsigned char mapping[2] = {0, 1};
    int error = 0;
    OpusMSDecoder* d = opus_multistream_decoder_create(48000, 2, 1, 1, mapping, &error);
    // Room for 5760 samples per channel, 120 ms at 48 kHz, the longest Opus frame, so any packet
    // fits.
    std::vector<float> pcm(2 * 5760);
    size_t k = 0;
    for (auto _ : state) {
        const bytes& p = packets[k++ % packets.size()];
        // Decodes straight to interleaved float without FEC; the returned sample count is kept
        // from being optimized away.
        benchmark::DoNotOptimize(opus_multistream_decode_float(d, p.data(), opus_int32(p.size()), pcm.data(), 5760, 0));
        benchmark::DoNotOptimize(pcm.data());
    }
    opus_multistream_decoder_destroy(d);
    state.SetItemsProcessed(state.iterations() * 2 * 960);
}

// ---- AAC -------------------------------------------------------------------------------------------

struct aac_stream {
    std::vector<bytes> packets;  // raw frames
    bytes config;                // AudioSpecificConfig
};

// Encoded once and cached like the Opus packets. If the encoder fails to open, the stream stays
// empty, which both AAC benchmarks report as a skip.
const aac_stream& aac() {
    static const aac_stream stream = [] {
        aac_stream s;
        const AVCodec* codec = avcodec_find_encoder_by_name("aac");
        AVCodecContext* e = avcodec_alloc_context3(codec);
        e->sample_rate = 48000;
        e->sample_fmt = AV_SAMPLE_FMT_FLTP;
        av_channel_layout_default(&e->ch_layout, 2);
        e->bit_rate = 128000;
        // The global header flag makes the encoder put its AudioSpecificConfig in extradata,
        // copied into config below.
        e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (avcodec_open2(e, codec, nullptr) < 0) return s;
        s.config.assign(e->extradata, e->extradata + e->extradata_size);
        AVFrame* f = av_frame_alloc();
        f->format = AV_SAMPLE_FMT_FLTP;
        f->nb_samples = e->frame_size;
        av_channel_layout_copy(&f->ch_layout, &e->ch_layout);
        av_frame_get_buffer(f, 0);
        AVPacket* p = av_packet_alloc();
        // Moves every packet the encoder has ready into the stream. It runs after each frame and
        // again after the flush, since the encoder can hold packets back.
        auto drain = [&] {
            while (avcodec_receive_packet(e, p) == 0) {
                s.packets.emplace_back(p->data, p->data + p->size);
                av_packet_unref(p);
            }
        };
        // 48000 / frame_size whole frames: a frame size of 1024 gives 46 frames, just under one
        // second.
        for (int n = 0; n < 48000 / e->frame_size; ++n) {
            // Makes the frame's buffer writable again, since the encoder may still hold a
            // reference from the previous send.
            av_frame_make_writable(f);
            for (int c = 0; c < 2; ++c) {
                auto* row = reinterpret_cast<float*>(f->data[c]);
                for (int i = 0; i < e->frame_size; ++i) row[i] = sine(int64_t(n) * e->frame_size + i, c);
            }
            f->pts = int64_t(n) * e->frame_size;
            avcodec_send_frame(e, f);
            drain();
        }
        // Sending null flushes the encoder, so its delayed packets are drained too.
        avcodec_send_frame(e, nullptr);
        drain();
        av_packet_free(&p);
        av_frame_free(&f);
        avcodec_free_context(&e);
        return s;
    }();
    return stream;
}

void aac_decode_zav(benchmark::State& state) {
    const aac_stream& s = aac();
    std::vector<bytes> frames;
    // Wraps each raw AAC frame as the holder expects: the packet header, then the frame, then the
    // AudioSpecificConfig, with data_size and extra_size giving the two lengths.
    for (size_t k = 0; k < s.packets.size(); ++k) {
        compressed_packet_header h;
        h.codec = aac_fourcc;
        h.flags = compressed_key_frame_flag;
        h.pts = h.dts = int64_t(k) * block;
        h.data_size = uint32_t(s.packets[k].size());
        h.extra_size = uint32_t(s.config.size());
        bytes f(compressed_packet_header_size);
        write_compressed_packet_header(h, f.data());
        f.insert(f.end(), s.packets[k].begin(), s.packets[k].end());
        f.insert(f.end(), s.config.begin(), s.config.end());
        frames.push_back(std::move(f));
    }
    audio_codec_holder holder(4);
    const codec_audio_format in = format(aac_fourcc, block, 2);
    std::vector<float> dst(2 * 2048);
    int64_t samples = 0;
    size_t k = 0;
    for (auto _ : state) {
        bytes& f = frames[k++ % frames.size()];
        codec_audio_format out;
        // A packet the holder rejects yields no samples, and the iteration moves on.
        if (!holder.process(out, in, f.data(), int64_t(f.size()))) continue;
        // Drains output while the holder reports a stereo frame of 1 to 2048 samples per channel,
        // the most dst holds; each get_planar_float reports the following frame in next.
        while (out.no_samples > 0 && out.no_samples <= 2048 && out.no_channels == 2) {
            codec_audio_format next;
            if (!holder.get_planar_float(next, out, reinterpret_cast<uint8_t*>(dst.data()), 4 * 2048)) break;
            // Only samples actually returned are counted, so items reflect decoded output rather
            // than iterations.
            samples += out.no_samples;
            out = next;
        }
        benchmark::DoNotOptimize(dst.data());
    }
    if (frames.empty()) state.SkipWithError("no AAC encoder");
    state.SetItemsProcessed(samples * 2);
}

void aac_decode_ffmpeg(benchmark::State& state) {
    const aac_stream& s = aac();
    const AVCodec* codec = avcodec_find_decoder_by_name("aac");
    AVCodecContext* d = avcodec_alloc_context3(codec);
    // libavcodec expects extradata from its own allocator with zeroed padding;
    // avcodec_free_context releases it.
    d->extradata = static_cast<uint8_t*>(av_mallocz(s.config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(d->extradata, s.config.data(), s.config.size());
    d->extradata_size = int(s.config.size());
    avcodec_open2(d, codec, nullptr);
    std::vector<bytes> padded;
    for (const bytes& p : s.packets) {
        // Each packet is padded with AV_INPUT_BUFFER_PADDING_SIZE zero bytes, as libavcodec
        // requires of input, while the size sent stays the unpadded length.
        padded.push_back(p);
        padded.back().resize(p.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    }
    AVPacket* p = av_packet_alloc();
    AVFrame* f = av_frame_alloc();
    int64_t samples = 0;
    size_t k = 0;
    for (auto _ : state) {
        const size_t at = k++ % padded.size();
        p->data = padded[at].data();
        p->size = int(s.packets[at].size());
        // One packet per iteration, then every frame it produces is drained and its samples per
        // channel counted.
        avcodec_send_packet(d, p);
        while (avcodec_receive_frame(d, f) == 0) samples += f->nb_samples;
    }
    if (padded.empty()) state.SkipWithError("no AAC encoder");
    state.SetItemsProcessed(samples * 2);
    av_frame_free(&f);
    av_packet_free(&p);
    avcodec_free_context(&d);
}

}  // namespace

BENCHMARK(fowt_decode_zav)->Name("fowt_decode_2ch_1024/zav");
BENCHMARK(fowt_decode_memcpy)->Name("fowt_decode_2ch_1024/memcpy");
BENCHMARK(s16_to_planar_zav)->Name("s16_to_planar_8ch_1024/zav");
// The same copy serves as the bound for both the s16 and the float de-interleaving.
BENCHMARK(to_planar_8ch_memcpy)->Name("s16_to_planar_8ch_1024/memcpy");
BENCHMARK(float_to_planar_zav)->Name("float_to_planar_8ch_1024/zav");
BENCHMARK(to_planar_8ch_memcpy)->Name("float_to_planar_8ch_1024/memcpy");
BENCHMARK(opus_decode_zav)->Name("opus_decode_48k_2ch_20ms/zav");
BENCHMARK(opus_decode_libopus)->Name("opus_decode_48k_2ch_20ms/libopus");
BENCHMARK(aac_decode_zav)->Name("aac_decode_48k_2ch/zav");
BENCHMARK(aac_decode_ffmpeg)->Name("aac_decode_48k_2ch/ffmpeg");

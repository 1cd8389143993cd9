/*
 * Exercises three audio decoders through the same two calls: process, which takes one coded
 * payload and announces the pending block's format, and get_frame, which copies that block into
 * caller rows as planar float ("FLTp"). The native "fowt" decoder is checked against the sender's
 * packing rule, where each channel has a float scale and only non-silent channels carry 16-bit
 * samples. The Opus decoder is checked against libopus called directly. The AAC decoder is checked
 * against FFmpeg's own decode. The fetch and decode_aac helpers loop over announced formats, where
 * each fetch returns the next announcement. AAC fault cases arm the ffmpeg_receive_failure flags
 * before chosen calls, then read its counters and the "zav_codec" log.
 */
#include "codecs/audio_decoders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "codecs/audio_codec_holder.h"
#include "codecs/compressed_packet_header.h"
#include "codecs/ffmpeg_decoder_log.h"
#include "codecs/ffmpeg_functions.h"
#include "codecs/ffmpeg_loader.h"
#include "tests/codecs/audio_test_support.h"
#include "tests/codecs/ffmpeg_receive_failure.h"
#include "tests/support/child_process.h"
#include "tests/support/emulation.h"
#include "tests/support/file_logger.h"
#include "tests/support/guarded_picture.h"

namespace zav::testing {
namespace {

using namespace Processing::ZAV::Codecs;
using details::audio_codec_impl::ffmpeg;
using details::audio_codec_impl::opus;
using details::audio_codec_impl::zav_audio;

using planar = std::vector<std::vector<float>>;

// Fetches the announced block into rows `samples` floats long.
planar fetch(codec_interface::audio& codec, const codec_audio_format& announced, codec_audio_format* next = nullptr) {
    // One row per announced channel, each no_samples long. Rows stay empty if the fetch fails, so
    // callers' rows.size() checks catch a refusal.
    planar rows(static_cast<size_t>(announced.no_channels), std::vector<float>(size_t(announced.no_samples)));
    std::vector<float> block(rows.size() * size_t(announced.no_samples));
    codec_audio_format after;
    // The row stride is 4 * no_samples bytes, so channel c starts at float c * no_samples. For
    // example, 2 channels of 480 samples fill a 960-float block, with channel 1 starting at float
    // 480.
    if (!codec.get_frame(after, announced, reinterpret_cast<uint8_t*>(block.data()),
                         4 * int64_t{announced.no_samples})) {
        // A refused fetch returns no rows rather than partly filled ones.
        return {};
    }
    // Splits the contiguous block back into separate per-channel vectors.
    for (size_t c = 0; c < rows.size(); ++c) {
        std::memcpy(rows[c].data(), &block[c * size_t(announced.no_samples)], 4 * size_t(announced.no_samples));
    }
    // The following announcement is handed back only on success, so `next` is untouched when the
    // fetch fails.
    if (next != nullptr) *next = after;
    return rows;
}

// ---- native "fowt" ---------------------------------------------------------------------------------

TEST(ZavAudioDecoder, KnownValuesAndSilentChannels) {
    planar in(2, std::vector<float>(480, 0.0f));
    for (size_t i = 0; i < 480; ++i) in[0][i] = 0.25f * static_cast<float>(std::sin(0.05 * double(i)));
    // Payload layout: a 4-byte float scale per channel, then 16-bit samples interleaved over the
    // non-silent channels only.
    bytes payload = pack_fowt(in);
    // 8 bytes are two scales, and 960 bytes are 480 two-byte samples for channel 0 alone. The
    // silent channel carries no samples.
    EXPECT_EQ(8u + 960u, payload.size());
    const codec_audio_format f = audio_format(fourcc("fowt"), 480, 2);
    zav_audio d(f, payload.data(), int64_t(payload.size()));
    ASSERT_FALSE(d.refused());
    codec_audio_format out;
    ASSERT_TRUE(d.process(out, f, payload.data(), int64_t(payload.size())));
    EXPECT_EQ(fourcc("FLTp"), out.FourCC);
    EXPECT_EQ(480, out.no_samples);
    const planar rows = fetch(d, out);
    ASSERT_EQ(2u, rows.size());
    // A channel with scale 0 decodes to exact zeros.
    EXPECT_EQ(std::vector<float>(480, 0.0f), rows[1]);

    // 32767 and -32768 at scale 0.5.
    bytes pair(4 + 4);
    // One channel with scale 0.5, followed by two raw samples.
    const float half = 0.5f;
    std::memcpy(pair.data(), &half, 4);
    zav_le::store16(&pair[4], 32767);
    zav_le::store16(&pair[6], static_cast<uint16_t>(-32768));
    const codec_audio_format one = audio_format(fourcc("fowt"), 2, 1);
    // The same decoder accepts a block with different counts on a later process.
    ASSERT_TRUE(d.process(out, one, pair.data(), int64_t(pair.size())));
    const planar values = fetch(d, out);
    ASSERT_EQ(1u, values.size());
    // A sample decodes as value * (scale / 32767), so 32767 * (0.5f / 32767) gives exactly 0.5.
    EXPECT_EQ(0.5f, values[0][0]);
    // -32768 lands just past -0.5, and the expected value is computed with the same float factor
    // so equality holds.
    EXPECT_EQ(-32768.0f * (0.5f / 32767.0f), values[0][1]);
}

// Blocks packed by the sender's rule come back within 1.5 steps of the channel's peak / 32767, for
// channel counts that take every de-interleaving path, with silent channels in between.
TEST(ZavAudioDecoder, SenderPackingRoundTrip) {
    std::mt19937 random(5);
    std::uniform_real_distribution<float> real(-1.0f, 1.0f);
    for (int channels : {1, 2, 3, 4, 6, 8}) {
        for (int samples : {1, 7, 480, 1027}) {
            planar in(size_t(channels), std::vector<float>(static_cast<size_t>(samples)));
            for (int c = 0; c < channels; ++c) {
                // With more than two channels, every third channel from index 1 is silent. For 6
                // channels, that is channels 1 and 4.
                const bool silent = channels > 2 && c % 3 == 1;
                // Amplitude grows with the channel index, so each channel gets its own peak and
                // scale.
                for (float& x : in[size_t(c)]) x = silent ? 0.0f : real(random) * 0.3f * float(c + 1);
            }
            bytes payload = pack_fowt(in);
            const codec_audio_format f = audio_format(fourcc("fowt"), samples, channels);
            zav_audio d(f, payload.data(), int64_t(payload.size()));
            codec_audio_format out;
            ASSERT_TRUE(d.process(out, f, payload.data(), int64_t(payload.size())));
            // Rows wider than the block, to show the channel stride is honoured.
            const int64_t stride = 4 * int64_t{samples} + 20;
            guarded_plane rows(4 * samples, channels, int(stride));
            codec_audio_format request = f;
            // The request asks for planar float, which is the output format process announces.
            request.FourCC = fourcc("FLTp");
            ASSERT_TRUE(d.get_frame(out, request, rows.data(), stride));
            EXPECT_TRUE(rows.outside_unchanged()) << rows.outside_changes();
            // Counts the channels that will carry samples, which is the interleaving width in the
            // payload.
            int sounding_total = 0;
            for (int c = 0; c < channels; ++c)
                sounding_total += in[size_t(c)] != std::vector<float>(size_t(samples), 0.0f);
            int sounding = 0;
            for (int c = 0; c < channels; ++c) {
                float peak = 0;
                for (float x : in[size_t(c)]) peak = std::max(peak, std::fabs(x));
                for (int i = 0; i < samples; ++i) {
                    float got;
                    std::memcpy(&got, rows.row(c) + 4 * i, 4);
                    const float x = in[size_t(c)][size_t(i)];
                    // 1.5 steps, and a thousandth of a step for the single-precision factors.
                    ASSERT_LE(std::fabs(double(got) - x), 1.501 * peak / 32767.0) << channels << " " << c << " " << i;
                    // And exactly the one-value-at-a-time definition.
                    float expected = 0.0f;
                    if (peak != 0.0f) {
                        // The sample sits after the scales, at position i * sounding_total +
                        // sounding among 2-byte samples. For 6 channels (4 sounding: 0, 2, 3, 5),
                        // channel 3 is sounding index 2, so sample 1 is at 24 + 2 * (4 + 2) = 36.
                        const size_t at =
                            4 * size_t(channels) + 2 * (size_t(i) * size_t(sounding_total) + size_t(sounding));
                        expected = float(int16_t(zav_le::load16(&payload[at]))) * (peak / 32767.0f);
                    }
                    ASSERT_EQ(expected, got) << channels << " " << c << " " << i;
                }
                // The sounding index advances only past non-silent channels, which mirrors the
                // packing order.
                sounding += peak != 0.0f ? 1 : 0;
            }
        }
    }
}

TEST(ZavAudioDecoder, RequestsAndPayloadSizes) {
    planar in(2, std::vector<float>(16, 0.5f));
    bytes payload = pack_fowt(in);
    const codec_audio_format f = audio_format(fourcc("fowt"), 16, 2);
    zav_audio d(f, payload.data(), int64_t(payload.size()));
    codec_audio_format out;
    ASSERT_TRUE(d.process(out, f, payload.data(), int64_t(payload.size())));
    // A request with the wrong sample count, a null destination or overlapping rows keeps the frame.
    std::vector<float> dst(32);
    codec_audio_format wrong = out;
    wrong.no_samples = 15;
    // 15 samples against an announced 16 is refused, and the pending block is kept for the later
    // fetch.
    EXPECT_FALSE(d.get_frame(out, wrong, reinterpret_cast<uint8_t*>(dst.data()), 64));
    EXPECT_FALSE(d.get_frame(out, wrong, nullptr, 64));
    codec_audio_format right = audio_format(fourcc("FLTp"), 16, 2);
    // A 60-byte stride is shorter than the 64 bytes a 16-sample row needs, so rows would overlap
    // and the fetch is refused.
    EXPECT_FALSE(d.get_frame(out, right, reinterpret_cast<uint8_t*>(dst.data()), 60));
    // A 64-byte stride fits exactly, so the fetch succeeds.
    EXPECT_TRUE(d.get_frame(out, right, reinterpret_cast<uint8_t*>(dst.data()), 64));
    // After a successful fetch, the following announcement has size 0, meaning no further block.
    EXPECT_EQ(0u, out.size);
    // dst[31] is the last sample of channel 1, so both rows were written.
    EXPECT_EQ(0.5f, dst[31]);
    // Nothing pending now: true, nothing written.
    dst.assign(32, 7.0f);
    // Fetching with nothing pending returns true but leaves the destination untouched.
    EXPECT_TRUE(d.get_frame(out, right, reinterpret_cast<uint8_t*>(dst.data()), 64));
    EXPECT_EQ(7.0f, dst[0]);

    // Payloads ending at a protected page: one byte short of the scales or the samples is refused.
    struct size_case {
        int32_t samples, channels;
        std::vector<float> scales;
        int64_t extra;  // bytes beyond what the counts need (negative: short)
        bool accepted;
    };
    // Worked sizes: 3 samples x 2 channels with scales {1, 0} need 8 + 2 * 3 * 1 = 14 bytes, and
    // {5, 3} with three scales need 12 + 30 = 42. Zero or negative counts are refused, and so are
    // sample counts above 1 << 23, even when every channel is silent.
    const size_case cases[] = {
        {3, 2, {1.0f, 0.0f}, 0, true},
        {3, 2, {1.0f, 0.0f}, -1, false},
        {3, 2, {1.0f, 0.0f}, 5, true},
        {3, 2, {0.0f, 0.0f}, 0, true},
        {3, 2, {0.0f, 0.0f}, -1, false},
        {5, 3, {1, 2, 3}, 0, true},
        {5, 3, {1, 2, 3}, -1, false},
        {5, 3, {1, 2, 3}, -30, false},
        {1, 1, {-0.0f}, 0, true},
        {0, 2, {1, 1}, 0, false},
        {2, 0, {}, 4, false},
        {-1, 2, {1, 1}, 0, false},
        {1 << 23, 2, {0, 0}, 0, true},
        {(1 << 23) + 1, 2, {0, 0}, 0, false},
        {1 << 24, 2, {0, 0}, 0, false},
        {INT32_MAX, INT32_MAX, {0}, 0, false},
    };
    for (const size_case& c : cases) {
        int64_t sounding = 0;
        for (float s : c.scales) sounding += s != 0.0f ? 1 : 0;
        // Negative sample counts contribute no sample bytes, so `needed` is just the scales.
        const int64_t needed = 4 * int64_t(c.scales.size()) + 2 * int64_t{c.samples > 0 ? c.samples : 0} * sounding;
        const int64_t size = needed + c.extra;
        // The payload is built to end at the protected page, so any read past `size` faults
        // instead of passing silently.
        guarded_plane p(size, 1, int(size), 0, true);
        // In short payloads, only the scales that fit are written.
        for (size_t k = 0; k < c.scales.size() && int64_t(4 * k + 4) <= size; ++k)
            std::memcpy(p.data() + 4 * k, &c.scales[k], 4);
        const codec_audio_format g = audio_format(fourcc("fowt"), c.samples, c.channels);
        zav_audio z(g, p.data(), size);
        const bool ok = z.process(out, g, p.data(), size);
        EXPECT_EQ(c.accepted, ok) << c.samples << " x " << c.channels << " extra " << c.extra;
        if (!ok) {
            // A refused process announces size 0, so nothing is pending.
            EXPECT_EQ(0u, out.size);
            continue;
        }
        // Blocks above 4096 values are not fetched, so the 1 << 23 case checks only process.
        if (int64_t{c.samples} * c.channels > 4096) continue;
        std::vector<float> rows(size_t(c.samples) * size_t(c.channels));
        EXPECT_TRUE(z.get_frame(out, audio_format(fourcc("FLTp"), c.samples, c.channels),
                                reinterpret_cast<uint8_t*>(rows.data()), 4 * int64_t{c.samples}));
    }
    // A refused frame leaves nothing pending.
    ASSERT_TRUE(d.process(out, f, payload.data(), int64_t(payload.size())));
    EXPECT_FALSE(d.process(out, f, payload.data(), 3));
    dst.assign(32, 7.0f);
    // The fetch returns true with nothing written, so the earlier pending block is gone.
    EXPECT_TRUE(d.get_frame(out, right, reinterpret_cast<uint8_t*>(dst.data()), 64));
    EXPECT_EQ(7.0f, dst[0]);
}

// ---- Opus ------------------------------------------------------------------------------------------

// Decodes every packet with libopus directly (same layout) to interleaved float.
std::vector<std::vector<float>> reference_opus(int channels, const std::vector<bytes>& packets) {
    // Identity channel mapping, the same layout the decoder under test is expected to use.
    std::vector<unsigned char> mapping(static_cast<size_t>(channels));
    for (int c = 0; c < channels; ++c) mapping[size_t(c)] = static_cast<unsigned char>(c);
    int error = 0;
    // Stream counts follow the layout: 1 channel gives 1 stream with none coupled, 2 gives 1
    // coupled stream, and 6 gives 3 coupled streams.
    OpusMSDecoder* d =
        opus_multistream_decoder_create(48000, channels, (channels + 1) / 2, channels / 2, mapping.data(), &error);
    std::vector<std::vector<float>> out;
    // 5760 samples per channel is the largest Opus frame at 48 kHz.
    std::vector<float> pcm(size_t(channels) * 5760);
    for (const bytes& p : packets) {
        const int n = opus_multistream_decode_float(d, p.data(), opus_int32(p.size()), pcm.data(), 5760, 0);
        // A negative decode result yields an empty entry, so out[k] still lines up with
        // packets[k].
        out.emplace_back(pcm.begin(), pcm.begin() + std::max(n, 0) * channels);
    }
    opus_multistream_decoder_destroy(d);
    return out;
}

TEST(OpusDecoder, MatchesLibopusForEveryLayout) {
    for (int channels : {1, 2, 6}) {
        const std::vector<bytes> packets = opus_packets(channels, 10);
        ASSERT_EQ(10u, packets.size());
        const auto reference = reference_opus(channels, packets);
        // 960 samples per channel per packet.
        const codec_audio_format f = audio_format(fourcc("Opus"), 960, channels);
        opus d(f, packets[0].data(), int64_t(packets[0].size()));
        ASSERT_FALSE(d.refused()) << channels;
        std::vector<float> mono;
        for (size_t k = 0; k < packets.size(); ++k) {
            bytes p = packets[k];
            codec_audio_format out;
            ASSERT_TRUE(d.process(out, f, p.data(), int64_t(p.size())));
            EXPECT_EQ(960, out.no_samples);
            // data_size counts every channel's floats: for example, 2 * 4 * 960 = 7680 bytes.
            EXPECT_EQ(uint32_t(channels * 4 * 960), out.data_size);
            const planar rows = fetch(d, out);
            ASSERT_EQ(size_t(channels), rows.size());
            for (int c = 0; c < channels; ++c) {
                for (int i = 0; i < 960; ++i) {
                    // libopus output is interleaved, so sample i of channel c is at index i *
                    // channels + c.
                    ASSERT_EQ(reference[k][size_t(i * channels + c)], rows[size_t(c)][size_t(i)]) << channels;
                }
            }
            // The RMS is taken over channel 0 from the third packet onward.
            if (k >= 2) mono.insert(mono.end(), rows[0].begin(), rows[0].end());
        }
        EXPECT_NEAR(0.0884, rms(mono), 0.01) << channels;
    }
}

TEST(OpusDecoder, StereoFramesCorruptPacketsAndUnfetchedFrames) {
    const std::vector<bytes> packets = opus_packets(2, 4);
    const auto reference = reference_opus(2, packets);
    codec_audio_format f = audio_format(fourcc("Opus"), 960, 2);
    f.timecode = 77;
    f.timestamp = 99;
    // The Opus decoder is built without an initial payload.
    opus d(f, nullptr, 0);
    ASSERT_FALSE(d.refused());
    codec_audio_format out;
    bytes p0 = packets[0];
    ASSERT_TRUE(d.process(out, f, p0.data(), int64_t(p0.size())));
    EXPECT_EQ(960, out.no_samples);
    EXPECT_EQ(7680u, out.data_size);
    EXPECT_EQ(48u, out.size);
    EXPECT_EQ(fourcc("FLTp"), out.FourCC);
    // The input format's timecode and timestamp carry through to the announcement.
    EXPECT_EQ(77, out.timecode);
    EXPECT_EQ(99, out.timestamp);
    // Not fetched: the next packet replaces it.
    bytes p1 = packets[1];
    // A second process before any fetch replaces the unfetched block, and the fetched block
    // matches packet 1.
    ASSERT_TRUE(d.process(out, f, p1.data(), int64_t(p1.size())));
    planar rows = fetch(d, out);
    ASSERT_EQ(2u, rows.size());
    // Interleaved index 2 * 500 + 1 is sample 500 of channel 1.
    EXPECT_EQ(reference[1][2 * 500 + 1], rows[1][500]);
    // A fetch with nothing pending, or with another rate, is refused.
    codec_audio_format again = out;
    std::vector<float> dst(1920);
    // The previous fetch left nothing pending, so reusing its announcement is refused.
    EXPECT_FALSE(d.get_frame(out, again, reinterpret_cast<uint8_t*>(dst.data()), 3840));
    // A corrupt packet gives false, and the next one decodes.
    bytes corrupt = {0x03, 0x00};
    EXPECT_FALSE(d.process(out, f, corrupt.data(), int64_t(corrupt.size())));
    // A failed process announces size 0.
    EXPECT_EQ(0u, out.size);
    bytes empty;
    EXPECT_FALSE(d.process(out, f, empty.data(), 0));
    codec_audio_format other_rate = f;
    other_rate.sample_rate = 24000;
    bytes p2 = packets[2];
    // A sample rate other than the decoder's is refused. The same packet at the right rate then
    // decodes.
    EXPECT_FALSE(d.process(out, other_rate, p2.data(), int64_t(p2.size())));
    ASSERT_TRUE(d.process(out, f, p2.data(), int64_t(p2.size())));
    rows = fetch(d, out);
    ASSERT_EQ(2u, rows.size());
    // Interleaved index 2 * 10 is sample 10 of channel 0.
    EXPECT_EQ(reference[2][2 * 10], rows[0][10]);
}

TEST(OpusDecoder, RefusedLayouts) {
    for (const codec_audio_format& f :
         {audio_format(fourcc("Opus"), 960, 0), audio_format(fourcc("Opus"), 960, -1),
          audio_format(fourcc("Opus"), 960, 256), audio_format(fourcc("Opus"), 960, 2, 44100)}) {
        // Channel counts 0, -1 and 256, or a 44100 rate, are refused both by the class and by the
        // factory with flags 4.
        EXPECT_TRUE(opus(f, nullptr, 0).refused()) << f.no_channels << " " << f.sample_rate;
        EXPECT_EQ(nullptr, make_audio_codec(f, nullptr, 0, 4).get());
    }
    EXPECT_TRUE(opus(audio_format(fourcc("fowt"), 960, 2), nullptr, 0).refused());
    // 255 channels is accepted, so refusal starts at 256.
    EXPECT_FALSE(opus(audio_format(fourcc("Opus"), 960, 255), nullptr, 0).refused());
}

// ---- AAC through FFmpeg ----------------------------------------------------------------------------

#if defined(ZAV_HAVE_FFMPEG)

// The clip's frames behind a 44-byte header with the key flag; the config on every frame or only on the first.
std::vector<bytes> aac_frames(const aac_clip& clip, bool config_every_frame) {
    std::vector<bytes> out;
    for (size_t i = 0; i < clip.frames.size(); ++i) {
        // The AudioSpecificConfig goes on the first frame always, and on the rest only when
        // config_every_frame is set.
        const bool with_config = config_every_frame || i == 0;
        // Every frame is marked key, numbered by its index, and timed at i * 1024 for both time
        // fields.
        out.push_back(compressed_frame(aac_fourcc, true, uint16_t(i), clip.frames[i],
                                       with_config ? clip.config : bytes{}, int64_t(i) * 1024, int64_t(i) * 1024));
    }
    return out;
}

// FFmpeg's own decode of the raw frames, configured by the AudioSpecificConfig: planar blocks.
std::vector<planar> reference_aac(const aac_clip& clip) {
    const details::ffmpeg_functions& api = details::ffmpeg_api();
    const AVCodec* codec = api.avcodec_find_decoder_by_name("aac");
    AVCodecContext* c = api.avcodec_alloc_context3(codec);
    // FFmpeg expects extradata followed by zeroed padding, hence the av_mallocz of config size
    // plus padding.
    c->extradata = static_cast<uint8_t*>(api.av_mallocz(clip.config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(c->extradata, clip.config.data(), clip.config.size());
    c->extradata_size = int(clip.config.size());
    std::vector<planar> out;
    // If the decoder fails to open, an empty result is returned, and the callers' size checks then
    // fail.
    if (api.avcodec_open2(c, codec, nullptr) < 0) return out;
    AVPacket* p = api.av_packet_alloc();
    AVFrame* f = api.av_frame_alloc();
    for (const bytes& frame : clip.frames) {
        bytes data = frame;
        // Zero padding follows the packet bytes, while the packet size stays the frame's own
        // length.
        data.resize(data.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        p->data = data.data();
        p->size = int(frame.size());
        api.avcodec_send_packet(c, p);
        // The packet points into a local vector and holds no reference-counted buffer, so unref
        // only resets its fields.
        api.av_packet_unref(p);
        // Drains every frame the packet produced before sending the next one.
        while (api.avcodec_receive_frame(c, f) == 0) {
            planar block(size_t(f->ch_layout.nb_channels), std::vector<float>(size_t(f->nb_samples)));
            for (size_t ch = 0; ch < block.size(); ++ch) {
                std::memcpy(block[ch].data(), f->extended_data[ch], 4 * size_t(f->nb_samples));
            }
            EXPECT_EQ(AV_SAMPLE_FMT_FLTP, f->format);
            out.push_back(std::move(block));
        }
    }
    api.av_frame_free(&f);
    api.av_packet_free(&p);
    api.avcodec_free_context(&c);
    return out;
}

struct aac_block {
    codec_audio_format format;
    planar rows;
};

// Every frame through a holder and every announced block fetched. `before` (when set) runs before each
// process (fetching false) and each fetch (true) of frame i; `results` takes each process's result.
std::vector<aac_block> decode_aac(const std::vector<bytes>& frames, const aac_clip& clip,
                                  const std::function<void(size_t i, bool fetching)>& before = {},
                                  std::vector<bool>* results = nullptr) {
    // The holder is created with flags 4.
    audio_codec_holder holder(4);
    std::vector<aac_block> out;
    for (size_t i = 0; i < frames.size(); ++i) {
        codec_audio_format in = audio_format(aac_fourcc, 1024, clip.channels, clip.sample_rate);
        // Each frame gets distinct times, so tests can check which frame's times a block carries.
        in.timecode = 1000 + int64_t(i);
        in.timestamp = 5000 + int64_t(i);
        bytes payload = frames[i];
        codec_audio_format announced;
        // The hook runs with fetching false before process, and with true before each fetch.
        if (before) before(i, false);
        const bool ok = holder.process(announced, in, payload.data(), int64_t(payload.size()));
        if (results != nullptr) results->push_back(ok);
        if (!ok) continue;
        // A process may announce several blocks. Each fetch's `next` becomes the new announcement
        // until it is empty.
        while (announced.no_samples > 0 && announced.no_channels > 0) {
            if (before) before(i, true);
            aac_block b;
            b.format = announced;
            b.rows.assign(size_t(announced.no_channels), std::vector<float>(size_t(announced.no_samples)));
            // Rows wider than a block.
            const size_t row = size_t(announced.no_samples) + 16;
            std::vector<float> buffer(size_t(announced.no_channels) * row);
            codec_audio_format next;
            if (!holder.get_planar_float(next, announced, reinterpret_cast<uint8_t*>(buffer.data()),
                                         int64_t(4 * row))) {
                // A refused fetch abandons this frame's remaining blocks.
                break;
            }
            for (size_t c = 0; c < b.rows.size(); ++c) {
                std::memcpy(b.rows[c].data(), &buffer[c * row], 4 * size_t(announced.no_samples));
            }
            out.push_back(std::move(b));
            announced = next;
        }
    }
    return out;
}

TEST(AacDecoder, MatchesFfmpegAndPairsTimes) {
    if (!ffmpeg_loaded()) GTEST_SKIP() << "FFmpeg is not available here";
    const aac_clip clip = read_aac_clip();
    ASSERT_GE(clip.frames.size(), 4u);
    ASSERT_EQ(48000, clip.sample_rate);
    ASSERT_EQ(2, clip.channels);
    const std::vector<planar> reference = reference_aac(clip);
    ASSERT_EQ(clip.frames.size(), reference.size());
    // Decoding must match whether the config repeats on every frame or appears only once.
    for (bool every : {true, false}) {
        const std::vector<aac_block> blocks = decode_aac(aac_frames(clip, every), clip);
        ASSERT_EQ(reference.size(), blocks.size()) << every;
        std::vector<float> left;
        for (size_t k = 0; k < blocks.size(); ++k) {
            EXPECT_EQ(1024, blocks[k].format.no_samples);
            EXPECT_EQ(2, blocks[k].format.no_channels);
            EXPECT_EQ(48000, blocks[k].format.sample_rate);
            EXPECT_EQ(fourcc("FLTp"), blocks[k].format.FourCC);
            // Block k carries frame k's times, so decoded blocks stay paired with their frames.
            EXPECT_EQ(1000 + int64_t(k), blocks[k].format.timecode);
            EXPECT_EQ(5000 + int64_t(k), blocks[k].format.timestamp);
            ASSERT_EQ(reference[k], blocks[k].rows) << "block " << k << (every ? " config on every frame" : "");
            // The RMS skips the first two blocks and the last one.
            if (k >= 2 && k + 1 < blocks.size())
                left.insert(left.end(), blocks[k].rows[0].begin(), blocks[k].rows[0].end());
        }
        EXPECT_NEAR(0.0884, rms(left), 0.01);
    }
}

// A decoder error met while receiving stays with the call that met it: a block already written is
// delivered, and every frame's packet still reaches FFmpeg, so the blocks after it decode as FFmpeg
// itself decodes them (each block overlaps the one before). A failed process reports the error by its
// result; get_frame, which succeeds, logs it on "zav_codec", at most one line per interval and decoder.
TEST(AacDecoder, FailedReceiveLosesNoPacket) {
    if (!ffmpeg_loaded()) GTEST_SKIP() << "FFmpeg is not available here";
    const aac_clip clip = read_aac_clip();
    const std::vector<planar> reference = reference_aac(clip);
    const std::vector<bytes> frames = aac_frames(clip, false);
    ASSERT_EQ(frames.size(), reference.size());
    ASSERT_GE(frames.size(), 4u);
    // One hour in nanoseconds, an interval long enough that a second failure in the same run is
    // not logged.
    constexpr int64_t hour = int64_t{3600} * 1000000000;
    const struct failure_case {
        const char* where;
        // The failure is placed either in the receive following a written block during a fetch, or
        // in the receive inside process.
        bool in_fetch;  // the receive after a written block, else the receive inside process
        std::vector<size_t> failing;
        int64_t log_interval_ns;
        size_t log_lines;  // failures after a written block, one per interval
    } cases[] = {
        {"receive after the written block", true, {2}, hour, 1},
        {"receives after two written blocks, within the interval", true, {1, 3}, hour, 1},
        {"receives after two written blocks, unpaced", true, {1, 3}, 0, 2},
        {"receive inside process", false, {2}, hour, 0},
    };
    constexpr const char* failed_line = "FFmpeg \"aac\" decoder: the block after a written one failed: ";
    for (const failure_case& c : cases) {
        file_logger log("aac failure");
        ASSERT_NE(log.logger(), nullptr);
        details::testing::set_ffmpeg_decoder_log(log.logger(), c.log_interval_ns);
        ffmpeg_receive_failure failure;
        const auto fails = [&](size_t i) {
            return std::find(c.failing.begin(), c.failing.end(), i) != c.failing.end();
        };
        std::vector<bool> results;
        const auto blocks = decode_aac(
            frames, clip,
            [&](size_t i, bool fetching) { ffmpeg_receive_failure::armed = fails(i) && fetching == c.in_fetch; },
            &results);
        // Clears the decoder log so the next case starts fresh.
        details::testing::set_ffmpeg_decoder_log(nullptr, 0);
        EXPECT_EQ(static_cast<int>(c.failing.size()), ffmpeg_receive_failure::failures) << c.where;
        std::vector<bool> expected(frames.size(), true);
        // A failure during a fetch leaves process true. A failure inside process makes that
        // process return false.
        for (const size_t i : c.failing) expected[i] = c.in_fetch;
        EXPECT_EQ(expected, results) << c.where;
        // Every frame's packet reaches FFmpeg, even around failures.
        EXPECT_EQ(static_cast<int>(frames.size()), ffmpeg_receive_failure::packets_sent) << c.where;
        // No block is lost: the count and contents still equal FFmpeg's own decode.
        ASSERT_EQ(reference.size(), blocks.size()) << c.where;
        for (size_t k = 0; k < blocks.size(); ++k) {
            EXPECT_EQ(1000 + int64_t(k), blocks[k].format.timecode) << c.where << " block " << k;
            EXPECT_EQ(reference[k], blocks[k].rows) << c.where << " block " << k;
        }
        expect_failed_receive_lines(log, failed_line, c.log_lines, c.where);
    }
}

// A block FFmpeg refuses fails its process and the blocks after it still reach FFmpeg; the refusal,
// which the receiver would drop without a word, is logged on "zav_codec", at most one line per
// interval and decoder.
TEST(AacDecoder, RefusedBlockIsLogged) {
    if (!ffmpeg_loaded()) GTEST_SKIP() << "FFmpeg is not available here";
    const aac_clip clip = read_aac_clip();
    const std::vector<bytes> frames = aac_frames(clip, false);
    ASSERT_GE(frames.size(), 4u);
    constexpr int64_t hour = int64_t{3600} * 1000000000;
    const struct refusal_case {
        const char* where;
        std::vector<size_t> refused;
        int64_t log_interval_ns;
        size_t log_lines;
    } cases[] = {
        {"one refused block", {2}, hour, 1},
        {"two refused blocks, within the interval", {1, 3}, hour, 1},
        {"two refused blocks, unpaced", {1, 3}, 0, 2},
    };
    constexpr const char* refused_line = "FFmpeg \"aac\" decoder refused a block: ";
    for (const refusal_case& c : cases) {
        file_logger log("aac refusal");
        ASSERT_NE(log.logger(), nullptr);
        details::testing::set_ffmpeg_decoder_log(log.logger(), c.log_interval_ns);
        ffmpeg_receive_failure failure;
        const auto refused = [&](size_t i) {
            return std::find(c.refused.begin(), c.refused.end(), i) != c.refused.end();
        };
        std::vector<bool> results;
        decode_aac(
            frames, clip,
            [&](size_t i, bool fetching) { ffmpeg_receive_failure::send_armed = !fetching && refused(i); }, &results);
        details::testing::set_ffmpeg_decoder_log(nullptr, 0);
        EXPECT_EQ(static_cast<int>(c.refused.size()), ffmpeg_receive_failure::refusals) << c.where;
        std::vector<bool> expected(frames.size(), true);
        for (const size_t i : c.refused) expected[i] = false;
        EXPECT_EQ(expected, results) << c.where;
        // Refused packets are not counted as sent, while every other frame's packet is.
        EXPECT_EQ(static_cast<int>(frames.size() - c.refused.size()), ffmpeg_receive_failure::packets_sent) << c.where;
        expect_failed_receive_lines(log, refused_line, c.log_lines, c.where);
        // A refusal must not be reported as a receive failure.
        EXPECT_EQ(std::string::npos, log.text().find("after a written one failed")) << c.where;
    }
}

TEST(AacDecoder, RefusesBadFramesAndKeepsDecoding) {
    if (!ffmpeg_loaded()) GTEST_SKIP() << "FFmpeg is not available here";
    const aac_clip clip = read_aac_clip();
    const std::vector<bytes> frames = aac_frames(clip, true);
    const codec_audio_format in = audio_format(aac_fourcc, 1024, 2, 48000);
    // Refused cases: 0 channels, 256 channels, sample rate 0, and an Opus FourCC.
    for (const codec_audio_format& f : {audio_format(aac_fourcc, 1024, 0), audio_format(aac_fourcc, 1024, 256),
                                        audio_format(aac_fourcc, 1024, 2, 0), audio_format(fourcc("Opus"), 1024, 2)}) {
        EXPECT_TRUE(ffmpeg(f, frames[0].data(), int64_t(frames[0].size())).refused());
    }
    ffmpeg d(in, frames[0].data(), int64_t(frames[0].size()));
    ASSERT_FALSE(d.refused());
    codec_audio_format out;
    // A header promising more than the payload, empty coded data, a short payload.
    bytes truncated = frames[0];
    // Dropping the last byte leaves the header claiming more coded data than remains.
    truncated.resize(truncated.size() - 1);
    EXPECT_FALSE(d.process(out, in, truncated.data(), int64_t(truncated.size())));
    // A frame whose coded data is empty.
    bytes empty = compressed_frame(aac_fourcc, true, 0, {}, clip.config);
    EXPECT_FALSE(d.process(out, in, empty.data(), int64_t(empty.size())));
    // 10 bytes is shorter than the 44-byte header.
    bytes tiny(10, 0);
    EXPECT_FALSE(d.process(out, in, tiny.data(), int64_t(tiny.size())));
    bytes first = frames[0];
    ASSERT_TRUE(d.process(out, in, first.data(), int64_t(first.size())));
    ASSERT_EQ(1024, out.no_samples);
    std::vector<float> dst(2048);
    codec_audio_format next;
    // A null destination is refused.
    EXPECT_FALSE(d.get_frame(next, out, nullptr, 4096));
    // A 4092-byte stride is one float short of a 1024-sample row.
    EXPECT_FALSE(d.get_frame(next, out, reinterpret_cast<uint8_t*>(dst.data()), 4092));
    EXPECT_TRUE(d.get_frame(next, out, reinterpret_cast<uint8_t*>(dst.data()), 4096));
}

TEST(AacDecoder, WithoutFfmpegNoDecoderAndOneRetry) {
    // Runs in a child process, so the failed library lookups leave the test process's FFmpeg state
    // untouched.
    const child_result r = run_in_child([]() -> std::string {
        // If FFmpeg was already loaded, the child cannot test the absent case.
        if (details::testing::ffmpeg_load_count() != 0) return "inherited";
        // Only absent library names remain as candidates, so loading FFmpeg fails.
        details::testing::set_ffmpeg_candidates({"libavcodec-absent.so.0"}, {"libavutil-absent.so.0"},
                                                {"libswscale-absent.so.0"});
        const aac_clip clip = read_aac_clip();
        bytes frame = compressed_frame(aac_fourcc, true, 0, clip.frames.at(0), clip.config);
        const codec_audio_format in = audio_format(aac_fourcc, 1024, 2);
        std::string report;
        // Counts decoder-candidate constructions made by the factory with flags 4 and with flags
        // 5.
        for (uint64_t flags : {4, 5}) {
            const int before = Processing::ZAV::Codecs::testing::audio_candidate_constructions();
            report += make_audio_codec(in, frame.data(), int64_t(frame.size()), flags) ? "codec " : "none ";
            report += std::to_string(Processing::ZAV::Codecs::testing::audio_candidate_constructions() - before) + " ";
        }
        // Counts are taken relative to `before`, so the second holder report is cumulative. It
        // shows whether the repeated process constructed anything new.
        const int before = Processing::ZAV::Codecs::testing::audio_candidate_constructions();
        audio_codec_holder holder(4);
        codec_audio_format out;
        report += holder.process(out, in, frame.data(), int64_t(frame.size())) ? "decoded " : "refused ";
        report += std::to_string(Processing::ZAV::Codecs::testing::audio_candidate_constructions() - before);
        report += holder.process(out, in, frame.data(), int64_t(frame.size())) ? " decoded " : " refused ";
        report += std::to_string(Processing::ZAV::Codecs::testing::audio_candidate_constructions() - before);
        return report;
    });
    ASSERT_TRUE(r.exited && r.exit_code == 0) << r.output;
    // Skips rather than fails when the child inherited a loaded FFmpeg.
    if (r.output == "inherited") GTEST_SKIP() << "FFmpeg was loaded before the child started";
    // Flags 4: one candidate; flags 5: again with flags 4. The holder tries flags 4, then 0, then remembers.
    EXPECT_EQ("none 1 none 2 refused 2 refused 2", r.output);
}

#endif

}  // namespace
}  // namespace zav::testing

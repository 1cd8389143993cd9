// The three audio decoders behind the audio codec holder: the native "fowt" payload, Opus through the
// libopus multistream decoder, and AAC through the FFmpeg libraries loaded at run time. Each decodes to
// planar float ("FLTp"): `process` takes one frame and announces the block, `get_frame` writes it one
// channel row after another at the caller's channel stride.
//
// "fowt" payload, little-endian, for N samples of K channels: K float32 scales, then the int16 samples of
// the K' channels whose scale is not 0, interleaved over those channels only. A value decodes to
// value x (scale / 32767), the quotient in single precision; channels with scale 0 decode to zeros.
//
// Everything a peer announces is checked before anything is sized from it: "fowt" needs N >= 1, K >= 1,
// N x K <= max_audio_values and a payload holding its scales and samples; Opus needs 1..255 channels and
// a rate libopus takes; AAC needs 1..255 channels, a positive rate and a usable compressed packet header
// with coded data. Every get_frame refuses a null destination and a channel stride below N x 4 (rows
// would overlap). A refusal is a false result with the result record zeroed; nothing is logged or thrown.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "codecs/codec_interface.h"
#include "codecs/ffmpeg_loader.h"

struct OpusMSDecoder;

namespace Processing::ZAV::Codecs {

// The most values (samples x channels) one decoded block may hold: 16 M floats, 64 MB.
inline constexpr int64_t max_audio_values = int64_t{1} << 24;

namespace details::audio_codec_impl {

// A destination get_frame may write: present, and rows of `samples` floats that do not overlap.
inline bool destination_fits(const uint8_t* dst, int64_t dst_count, int64_t samples) {
    return dst != nullptr && dst_count >= 4 * samples;
}

// The native audio form. `process` checks the payload and keeps a pointer to it: the caller keeps it
// alive and unchanged until get_frame, which decodes. A frame that was never fetched is dropped by the
// next process.
class zav_audio final : public codec_interface::audio {
public:
    zav_audio(const codec_audio_format& in, const uint8_t* payload, int64_t count);
    bool refused() const { return refused_; }

    bool process(codec_audio_format& out, const codec_audio_format& in, uint8_t* payload, int64_t count) override;
    // Nothing pending: true, nothing written. Else the request must name "FLTp" and the pending counts;
    // a refused request keeps the frame pending.
    bool get_frame(codec_audio_format& out, const codec_audio_format& request, uint8_t* dst,
                   int64_t dst_count) override;

    // Bytes a "fowt" payload of these counts needs, or -1 when the counts or the payload are unusable.
    static int64_t payload_bytes(const uint8_t* payload, int64_t count, int32_t samples, int32_t channels);

private:
    bool refused_ = true;
    const uint8_t* pending_ = nullptr;
    int64_t pending_size_ = 0;
    codec_audio_format pending_format_ = default_audio_format();
};

// Opus with this system's layout: (K + 1) / 2 streams, K / 2 of them coupled, channel c mapped to c.
// Every process decodes (keeping libopus's state continuous); a block that was not fetched is replaced.
class opus final : public codec_interface::audio {
public:
    opus(const codec_audio_format& in, const uint8_t* payload, int64_t count);
    ~opus() override;
    opus(const opus&) = delete;
    opus& operator=(const opus&) = delete;
    bool refused() const { return decoder_ == nullptr; }

    bool process(codec_audio_format& out, const codec_audio_format& in, uint8_t* payload, int64_t count) override;
    bool get_frame(codec_audio_format& out, const codec_audio_format& request, uint8_t* dst,
                   int64_t dst_count) override;

private:
    OpusMSDecoder* decoder_ = nullptr;
    int32_t sample_rate_ = 0;
    int32_t channels_ = 0;
    std::vector<float> samples_;   // interleaved, room for the longest frame
    int64_t pending_samples_ = 0;  // per channel; 0 when nothing is pending
};

// AAC (FourCC 255) through FFmpeg's "aac" decoder. Each frame is a compressed packet header, the coded
// data and the AudioSpecificConfig as extra data, handed to FFmpeg as ffmpeg_decoder_context.h says (the
// first frame's extra data configures the decoder when it is a key frame). FFmpeg may hold blocks back:
// `process` may announce none (FourCC 0, true), and get_frame announces the next block already decoded.
// Timing: up to 32 (decoding time stamp, timecode, time stamp) entries pair blocks with their frames.
class ffmpeg final : public codec_interface::audio, private ffmpeg_dynamic_loading {
public:
    ffmpeg(const codec_audio_format& in, const uint8_t* payload, int64_t count);
    ~ffmpeg() override;
    ffmpeg(const ffmpeg&) = delete;
    ffmpeg& operator=(const ffmpeg&) = delete;
    bool refused() const;

    bool process(codec_audio_format& out, const codec_audio_format& in, uint8_t* payload, int64_t count) override;
    // True once the block is written; `out` then describes the next block or is zeroed: none is ready
    // yet, or fetching it met a decoder error, which stays with this call and is logged
    // (ffmpeg_decoder_log.h). Only interleaved and planar float and interleaved int16 blocks are
    // converted; others give false.
    bool get_frame(codec_audio_format& out, const codec_audio_format& request, uint8_t* dst,
                   int64_t dst_count) override;

    struct state;

private:
    std::unique_ptr<state> s_;
};

}  // namespace details::audio_codec_impl

}  // namespace Processing::ZAV::Codecs

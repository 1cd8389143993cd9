/*
 * Decodes AAC through FFmpeg's "aac" decoder into planar float blocks. The constructor configures
 * and opens the codec context, and clears `refused` only when opening succeeds. Each process sends
 * one packet, records its decoding time stamp with the frame's timecode and time stamp, and tries
 * to receive a block. state::receive checks the block's counts, announces it and pairs it with its
 * recorded times. get_frame converts the held block into the caller's rows, then receives again so
 * that `out` announces the next block FFmpeg has already decoded. Built without ZAV_HAVE_FFMPEG,
 * every call refuses.
 */
#include <deque>

#include "codecs/audio_conversion.h"
#include "codecs/audio_decoders.h"
#include "codecs/compressed_packet_header.h"
#include "codecs/ffmpeg_decoder_context.h"
#include "codecs/ffmpeg_decoder_log.h"

namespace Processing::ZAV::Codecs::details::audio_codec_impl {

#if defined(ZAV_HAVE_FFMPEG)

namespace {

// Cap on queued time entries. process drops the oldest beyond it, so a block whose packet is more
// than 32 packets old keeps the timing of the record it is received against.
constexpr size_t max_time_entries = 32;
constexpr int32_t max_aac_channels = 255;

// Pairs one sent packet's decoding time stamp with the timecode and time stamp of the frame that
// carried it.
struct time_entry {
    int64_t dts = 0;
    int64_t timecode = 0;
    int64_t timestamp = 0;
};

}  // namespace

struct ffmpeg::state {
    ffmpeg_decoder_context context;
    // True only while context.frame() holds a block that passed receive's checks; get_frame reads
    // the frame only when this is set.
    bool have_block = false;
    // Stays true unless the constructor's open succeeds, so a failed construction refuses every
    // later call.
    bool refused = true;
    bool receive_failed = false;  // the last receive met a decoder error
    std::deque<time_entry> times;
    ffmpeg_decoder_log error_log;

    bool receive(codec_audio_format& out, const codec_audio_format& reference);
};

// Gives true with `out` zeroed when FFmpeg has no block yet. Gives false on a decoder error, or on
// a block with 0 or too many channels or samples, and have_block then stays false. Otherwise gives
// true with `out` built from `reference`.
bool ffmpeg::state::receive(codec_audio_format& out, const codec_audio_format& reference) {
    const ffmpeg_decoder_context::received r = context.receive();
    have_block = false;
    receive_failed = r == ffmpeg_decoder_context::received::error;
    out = {};
    if (r != ffmpeg_decoder_context::received::frame) return r == ffmpeg_decoder_context::received::not_yet;
    const AVFrame* block = context.frame();
    const int channels = block->ch_layout.nb_channels;
    if (channels < 1 || channels > max_aac_channels || block->nb_samples < 1 ||
        int64_t{block->nb_samples} * channels > max_audio_values) {
        return false;
    }
    have_block = true;
    out = reference;
    out.FourCC = fourcc("FLTp");
    out.no_samples = block->nb_samples;
    out.no_channels = channels;
    // The block's own rate: an implicitly signalled extension can double the configured one.
    if (block->sample_rate > 0) out.sample_rate = block->sample_rate;
    // Blocks come out in packet order: entries older than this block's packet belong to packets that
    // gave no block.
    const int64_t dts = block->pkt_dts;
    while (!times.empty() && times.front().dts < dts) times.pop_front();
    // With no entry of exactly this decoding time stamp, the timecode and time stamp copied from
    // `reference` stay.
    if (!times.empty() && times.front().dts == dts) {
        out.timecode = times.front().timecode;
        out.timestamp = times.front().timestamp;
    }
    return true;
}

ffmpeg::ffmpeg(const codec_audio_format& in, const uint8_t* payload, int64_t count) : s_(std::make_unique<state>()) {
    if (!ffmpeg_available() || in.FourCC != aac_fourcc || in.no_channels < 1 || in.no_channels > max_aac_channels ||
        in.sample_rate <= 0 || !payload_acceptable(payload, count)) {
        return;
    }
    ffmpeg_decoder_context& ctx = s_->context;
    const ffmpeg_functions& api = ffmpeg_api();
    if (!ctx.allocate(api.avcodec_find_decoder_by_name("aac"))) return;
    AVCodecContext* c = ctx.context();
    c->sample_rate = in.sample_rate;
    // The layout comes from the channel count alone, in FFmpeg's default order for that count.
    api.av_channel_layout_default(&c->ch_layout, in.no_channels);
    c->codec_tag = aac_fourcc;
    c->frame_size = 1024;
    // Extra data is set only from a readable key-frame header. A header that cannot be read, or is
    // not a key frame, leaves the extra data unset, and the decoder is still opened.
    compressed_packet_header header;
    if (read_compressed_packet_header(payload, count, header) && (header.flags & compressed_key_frame_flag) != 0 &&
        !ctx.set_extra_data(compressed_audio_extra_data(in, payload, count))) {
        return;
    }
    if (ctx.open()) s_->refused = false;
}

ffmpeg::~ffmpeg() = default;

bool ffmpeg::refused() const { return s_->refused; }

bool ffmpeg::process(codec_audio_format& out, const codec_audio_format& in, uint8_t* payload, int64_t count) {
    out = {};
    s_->have_block = false;
    compressed_packet_header header;
    if (s_->refused || in.FourCC != aac_fourcc || !payload_acceptable(payload, count) ||
        !read_compressed_packet_header(payload, count, header)) {
        return false;
    }
    if (!s_->context.send(header, compressed_audio_payload(in, payload, count),
                          compressed_audio_extra_data(in, payload, count))) {
        // The receiver drops the block on the failed process without a word: a stream FFmpeg will not
        // take shows here, one line per interval.
        if (s_->context.last_error() != 0)
            s_->error_log.refused("aac", "block", s_->context.last_error_text(), s_->context.last_error());
        return false;
    }
    // Recorded only after a successful send, so each entry belongs to a packet FFmpeg took.
    s_->times.push_back({header.dts, in.timecode, in.timestamp});
    if (s_->times.size() > max_time_entries) s_->times.pop_front();
    return s_->receive(out, in);
}

// The short-circuit order reads the frame only after have_block is checked. dst_count is the byte
// distance between channel rows.
bool ffmpeg::get_frame(codec_audio_format& out, const codec_audio_format& request, uint8_t* dst, int64_t dst_count) {
    const AVFrame* b = s_->context.frame();
    if (s_->refused || !s_->have_block || request.FourCC != fourcc("FLTp") || request.no_samples != b->nb_samples ||
        request.no_channels != b->ch_layout.nb_channels || !destination_fits(dst, dst_count, b->nb_samples)) {
        out = {};
        return false;
    }
    const int32_t samples = b->nb_samples, channels = b->ch_layout.nb_channels;
    auto* rows = reinterpret_cast<float*>(dst);
    switch (b->format) {
        case AV_SAMPLE_FMT_FLT:
            audio_interleaved_float_to_planar(reinterpret_cast<const float*>(b->data[0]), rows, dst_count, samples,
                                              channels, 1.0f);
            break;
        case AV_SAMPLE_FMT_FLTP:
            // extended_data: data[] holds only the first eight channels.
            for (int32_t c = 0; c < channels; ++c) {
                // Each channel is its own one-row copy, so the zero strides are never stepped.
                audio_planar_float_scale(reinterpret_cast<const float*>(b->extended_data[c]), 0,
                                         reinterpret_cast<float*>(dst + int64_t{c} * dst_count), 0, samples, 1, 1.0f);
            }
            break;
        case AV_SAMPLE_FMT_S16:
            // With gain 1, each int16 is scaled by 1/32767.
            audio_interleaved_s16_to_planar(reinterpret_cast<const int16_t*>(b->data[0]), rows, dst_count, samples,
                                            channels, 1.0f);
            break;
        // An unhandled sample format keeps the block held and announces nothing.
        default: out = {}; return false;
    }
    // The block is written whatever comes next: a decoder error fetching the next one leaves nothing
    // announced and is not carried over, so the next packet always reaches FFmpeg. The caller sees a
    // success, so the error is logged.
    s_->receive(out, request);
    if (s_->receive_failed)
        s_->error_log.failed_after_written("aac", "block", s_->context.last_error_text(), s_->context.last_error());
    return true;
}

#else  // built without the FFmpeg headers: always refused

struct ffmpeg::state {};

ffmpeg::ffmpeg(const codec_audio_format&, const uint8_t*, int64_t) : s_(std::make_unique<state>()) {}
ffmpeg::~ffmpeg() = default;
bool ffmpeg::refused() const { return true; }
bool ffmpeg::process(codec_audio_format& out, const codec_audio_format&, uint8_t*, int64_t) {
    out = {};
    return false;
}
bool ffmpeg::get_frame(codec_audio_format& out, const codec_audio_format&, uint8_t*, int64_t) {
    out = {};
    return false;
}

#endif

}  // namespace Processing::ZAV::Codecs::details::audio_codec_impl

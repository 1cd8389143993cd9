#include <climits>
#include <cstring>
#include <deque>
#include <vector>

#include "codecs/audio_conversion.h"
#include "codecs/audio_decoders.h"
#include "codecs/compressed_packet_header.h"
#include "codecs/ffmpeg_functions.h"

namespace Processing::ZAV::Codecs::details::audio_codec_impl {

#if defined(ZAV_HAVE_FFMPEG)

namespace {

constexpr size_t max_time_entries = 32;
constexpr int32_t max_aac_channels = 255;

struct time_entry {
    int64_t dts = 0;
    int64_t timecode = 0;
    int64_t timestamp = 0;
};

}  // namespace

struct ffmpeg::state {
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* block = nullptr;
    bool have_block = false;
    bool refused = true;
    std::deque<time_entry> times;
    std::vector<uint8_t> data;
    std::vector<uint8_t> last_extra;

    bool receive(codec_audio_format& out, const codec_audio_format& reference);
};

bool ffmpeg::state::receive(codec_audio_format& out, const codec_audio_format& reference) {
    const int r = ffmpeg_api().avcodec_receive_frame(context, block);
    if (r != 0) {
        have_block = false;
        out = {};
        return r == AVERROR(EAGAIN);
    }
    const int channels = block->ch_layout.nb_channels;
    if (channels < 1 || channels > max_aac_channels || block->nb_samples < 1 ||
        int64_t{block->nb_samples} * channels > max_audio_values) {
        have_block = false;
        out = {};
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
    const ffmpeg_functions& api = ffmpeg_api();
    const AVCodec* decoder = api.avcodec_find_decoder_by_name("aac");
    if (decoder == nullptr) return;
    s_->context = api.avcodec_alloc_context3(decoder);
    if (s_->context == nullptr) return;
    AVCodecContext* c = s_->context;
    c->sample_rate = in.sample_rate;
    api.av_channel_layout_default(&c->ch_layout, in.no_channels);
    c->codec_tag = aac_fourcc;
    c->frame_size = 1024;
    compressed_packet_header header;
    if (read_compressed_packet_header(payload, count, header) && (header.flags & compressed_key_frame_flag) != 0) {
        const located_bytes extra = compressed_audio_extra_data(in, payload, count);
        if (extra.data != nullptr && extra.size > 0 && extra.size < INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE) {
            // FFmpeg's own allocator, zero padding behind; only avcodec_free_context frees it.
            auto* copy = static_cast<uint8_t*>(api.av_mallocz(extra.size + AV_INPUT_BUFFER_PADDING_SIZE));
            if (copy == nullptr) return;
            std::memcpy(copy, extra.data, extra.size);
            c->extradata = copy;
            c->extradata_size = static_cast<int>(extra.size);
            s_->last_extra.assign(extra.data, extra.data + extra.size);
        }
    }
    c->flags |= AV_CODEC_FLAG_LOW_DELAY;
    s_->packet = api.av_packet_alloc();
    s_->block = api.av_frame_alloc();
    if (s_->packet == nullptr || s_->block == nullptr) return;
    if (api.avcodec_open2(c, decoder, nullptr) < 0) return;
    s_->refused = false;
}

ffmpeg::~ffmpeg() {
    if (!ffmpeg_available()) return;
    const ffmpeg_functions& api = ffmpeg_api();
    if (s_->context != nullptr) api.avcodec_free_context(&s_->context);
    if (s_->packet != nullptr) api.av_packet_free(&s_->packet);
    if (s_->block != nullptr) api.av_frame_free(&s_->block);
}

bool ffmpeg::refused() const { return s_->refused; }

bool ffmpeg::process(codec_audio_format& out, const codec_audio_format& in, uint8_t* payload, int64_t count) {
    out = {};
    s_->have_block = false;
    compressed_packet_header header;
    if (s_->refused || in.FourCC != aac_fourcc || !payload_acceptable(payload, count) ||
        !read_compressed_packet_header(payload, count, header)) {
        return false;
    }
    const located_bytes coded = compressed_audio_payload(in, payload, count);
    if (coded.data == nullptr || coded.size == 0 || coded.size > INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE) return false;
    const ffmpeg_functions& api = ffmpeg_api();
    AVPacket* p = s_->packet;
    const bool key = (header.flags & compressed_key_frame_flag) != 0;
    if (key) {
        const located_bytes extra = compressed_audio_extra_data(in, payload, count);
        if (extra.data != nullptr && extra.size > 0 && extra.size < INT_MAX &&
            (extra.size != s_->last_extra.size() || std::memcmp(extra.data, s_->last_extra.data(), extra.size) != 0)) {
            uint8_t* side = api.av_packet_new_side_data(p, AV_PKT_DATA_NEW_EXTRADATA, extra.size);
            if (side == nullptr) return false;
            std::memcpy(side, extra.data, extra.size);
            s_->last_extra.assign(extra.data, extra.data + extra.size);
        }
    }
    s_->data.resize(coded.size + AV_INPUT_BUFFER_PADDING_SIZE);
    std::memcpy(s_->data.data(), coded.data, coded.size);
    std::memset(s_->data.data() + coded.size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    p->data = s_->data.data();
    p->size = static_cast<int>(coded.size);
    p->flags = key ? AV_PKT_FLAG_KEY : 0;
    p->pts = header.pts;
    p->dts = header.dts;
    const int sent = api.avcodec_send_packet(s_->context, p);
    api.av_packet_unref(p);  // side data never rides on the next packet
    if (sent < 0) return false;
    s_->times.push_back({header.dts, in.timecode, in.timestamp});
    if (s_->times.size() > max_time_entries) s_->times.pop_front();
    return s_->receive(out, in);
}

bool ffmpeg::get_frame(codec_audio_format& out, const codec_audio_format& request, uint8_t* dst, int64_t dst_count) {
    const AVFrame* b = s_->block;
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
                audio_planar_float_scale(reinterpret_cast<const float*>(b->extended_data[c]), 0,
                                         reinterpret_cast<float*>(dst + int64_t{c} * dst_count), 0, samples, 1, 1.0f);
            }
            break;
        case AV_SAMPLE_FMT_S16:
            audio_interleaved_s16_to_planar(reinterpret_cast<const int16_t*>(b->data[0]), rows, dst_count, samples,
                                            channels, 1.0f);
            break;
        default: out = {}; return false;
    }
    // The block is written whatever comes next; a decoder error fetching the next one only leaves
    // nothing announced.
    s_->receive(out, request);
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

#include "codecs/ffmpeg_video_decoder.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "codecs/color_conversion.h"
#include "codecs/compressed_packet_header.h"
#include "codecs/ffmpeg_functions.h"

namespace Processing::ZAV::Codecs::details::video_codec_impl {

namespace {
std::atomic<int> constructions{0};
}

namespace testing {
int ffmpeg_decoder_constructions() { return constructions.load(); }
}  // namespace testing

bool ffmpeg::handles(uint32_t f) { return f == fourcc("H264") || f == fourcc("HEVC") || f == fourcc("VP90"); }

#if defined(ZAV_HAVE_FFMPEG)

namespace {

constexpr size_t max_pending_entries = 32;

struct frame_info {
    int64_t pts = 0;
    int64_t timecode = 0;
    int64_t timestamp = 0;
    std::string metadata;
};

}  // namespace

struct ffmpeg::state {
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* picture = nullptr;
    bool have_picture = false;
    bool not_ready = true;
    std::deque<frame_info> pending;
    frame_info current;  // the entry of the last announced picture; its metadata backs p_metadata
    std::vector<uint8_t> data;
    std::vector<uint8_t> last_extra;
    std::shared_ptr<color_conversion> converter;

    bool receive(codec_video_format& out, const codec_video_format& base);
};

namespace {

uint32_t announced_fourcc(int format) {
    switch (format) {
        case AV_PIX_FMT_YUVA422P: return fourcc("UYVA");
        case AV_PIX_FMT_YUV420P10LE:
        case AV_PIX_FMT_P010LE: return fourcc("P216");
        default: return fourcc("UYVY");
    }
}

}  // namespace

bool ffmpeg::state::receive(codec_video_format& out, const codec_video_format& base) {
    const ffmpeg_functions& api = ffmpeg_api();
    const int r = api.avcodec_receive_frame(context, picture);
    if (r != 0) {
        have_picture = false;
        out = {};
        return r == AVERROR(EAGAIN);
    }
    have_picture = true;
    out = base;
    out.xres = picture->width;
    out.yres = picture->height;
    out.has_alpha = picture->format == AV_PIX_FMT_YUVA422P ? 1 : 0;
    out.FourCC = announced_fourcc(picture->format);
    const int64_t pts = picture->pts;
    if (pts != AV_NOPTS_VALUE) {
        while (!pending.empty() && pending.front().pts < pts) pending.pop_front();
        for (auto it = pending.begin(); it != pending.end(); ++it) {
            if (it->pts == pts) {
                current = std::move(*it);
                pending.erase(it);
                out.timecode = current.timecode;
                out.timestamp = current.timestamp;
                out.p_metadata = current.metadata.empty() ? nullptr : current.metadata.c_str();
                break;
            }
        }
        // Entries behind a later one with a lower time stamp belong to pictures that never came.
        for (auto it = pending.begin(); it != pending.end();) {
            it = it->pts < pts ? pending.erase(it) : it + 1;
        }
    }
    return true;
}

ffmpeg::ffmpeg(const codec_video_format& in, const uint8_t* payload, int64_t count, uint64_t flags)
    : s_(std::make_unique<state>()) {
    ++constructions;
    if (!ffmpeg_available() || (flags & 4) == 0 || !payload_acceptable(payload, count) || !video_size_acceptable(in)) {
        return;
    }
    AVCodecID id = AV_CODEC_ID_NONE;
    if (in.FourCC == fourcc("H264")) id = AV_CODEC_ID_H264;
    if (in.FourCC == fourcc("HEVC")) id = AV_CODEC_ID_HEVC;
    if (in.FourCC == fourcc("VP90")) id = AV_CODEC_ID_VP9;
    if (id == AV_CODEC_ID_NONE) return;
    const ffmpeg_functions& api = ffmpeg_api();
    const AVCodec* decoder = api.avcodec_find_decoder(id);
    if (decoder == nullptr) return;
    s_->context = api.avcodec_alloc_context3(decoder);
    if (s_->context == nullptr) return;
    AVCodecContext* c = s_->context;
    c->codec_tag = in.FourCC;
    c->width = in.xres;
    c->height = in.yres;
    c->max_pixels = max_video_pixels;
    if (is_key_frame(in, payload, count)) {
        const located_bytes extra = compressed_video_extra_data(in, payload, count);
        if (extra.size > 0) {
            // FFmpeg's own allocator, zero padding behind; avcodec_free_context frees it.
            auto* copy = static_cast<uint8_t*>(api.av_mallocz(extra.size + AV_INPUT_BUFFER_PADDING_SIZE));
            if (copy == nullptr) return;
            std::memcpy(copy, extra.data, extra.size);
            c->extradata = copy;
            c->extradata_size = static_cast<int>(extra.size);
            s_->last_extra.assign(extra.data, extra.data + extra.size);
        }
    }
    c->flags |= AV_CODEC_FLAG_LOW_DELAY;
    c->flags2 |= AV_CODEC_FLAG2_CHUNKS;
    s_->packet = api.av_packet_alloc();
    s_->picture = api.av_frame_alloc();
    if (s_->packet == nullptr || s_->picture == nullptr) return;
    if (api.avcodec_open2(c, decoder, nullptr) < 0) return;
    s_->converter = make_color_conversion();
    if (s_->converter) s_->not_ready = false;
}

ffmpeg::~ffmpeg() {
    if (!ffmpeg_available()) return;
    const ffmpeg_functions& api = ffmpeg_api();
    if (s_->context != nullptr) api.avcodec_free_context(&s_->context);
    if (s_->packet != nullptr) api.av_packet_free(&s_->packet);
    if (s_->picture != nullptr) api.av_frame_free(&s_->picture);
}

bool ffmpeg::not_ready() const { return s_->not_ready; }

bool ffmpeg::process(codec_video_format& out, const codec_video_format& in, uint8_t* payload, int64_t count) {
    out = {};
    if (s_->not_ready) return false;
    compressed_packet_header header;
    if (!payload_acceptable(payload, count) || !read_compressed_packet_header(payload, count, header)) return false;
    const located_bytes coded = compressed_video_payload(in, payload, count);
    if (coded.data == nullptr || coded.size == 0 || coded.size > INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE) {
        return false;
    }
    const ffmpeg_functions& api = ffmpeg_api();
    AVPacket* p = s_->packet;
    const bool key = (header.flags & compressed_key_frame_flag) != 0;
    if (key) {
        const located_bytes extra = compressed_video_extra_data(in, payload, count);
        if (extra.size > 0 && extra.size < INT32_MAX &&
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
    frame_info info;
    info.pts = header.pts;
    info.timecode = in.timecode;
    info.timestamp = in.timestamp;
    if (in.p_metadata != nullptr) info.metadata = in.p_metadata;
    s_->pending.push_back(std::move(info));
    if (s_->pending.size() > max_pending_entries) s_->pending.pop_front();
    return s_->receive(out, in);
}

bool ffmpeg::get_frame(codec_video_format& out, const codec_video_format& request, uint8_t* dst, int64_t dst_stride) {
    const AVFrame* f = s_->picture;
    if (s_->not_ready || !s_->have_picture || f->width != request.xres || f->height != request.yres) {
        out = {};
        return false;
    }
    decoded_planes planes;
    for (int i = 0; i < 4; ++i) {
        planes.data[i] = f->data[i];
        planes.linesize[i] = f->linesize[i];
    }
    color_conversion& c = *s_->converter;
    bool converted = false;
    switch (f->format) {
        case AV_PIX_FMT_YUV420P:
        case AV_PIX_FMT_YUVJ420P: converted = c.from_yuv420p(planes, request, dst, dst_stride); break;
        case AV_PIX_FMT_YUV422P: converted = c.from_yuv422p(planes, request, dst, dst_stride); break;
        case AV_PIX_FMT_YUVA422P: converted = c.from_yuva422p(planes, request, dst, dst_stride); break;
        case AV_PIX_FMT_NV12: converted = c.from_nv12(planes, request, dst, dst_stride); break;
        case AV_PIX_FMT_YUV420P10LE: converted = c.from_yuv420p10(planes, request, dst, dst_stride); break;
        case AV_PIX_FMT_P010LE: converted = c.from_p016(planes, request, dst, dst_stride); break;
        default: break;
    }
    if (!converted) {
        out = {};
        return false;
    }
    // The picture is written whatever comes next: a decoder error fetching the next one leaves nothing
    // announced and is not carried over, so the next packet always reaches FFmpeg.
    s_->receive(out, request);
    return true;
}

#else  // built without the FFmpeg headers: never ready

struct ffmpeg::state {};

ffmpeg::ffmpeg(const codec_video_format&, const uint8_t*, int64_t, uint64_t) : s_(std::make_unique<state>()) {
    ++constructions;
}
ffmpeg::~ffmpeg() = default;
bool ffmpeg::not_ready() const { return true; }
bool ffmpeg::process(codec_video_format& out, const codec_video_format&, uint8_t*, int64_t) {
    out = {};
    return false;
}
bool ffmpeg::get_frame(codec_video_format& out, const codec_video_format&, uint8_t*, int64_t) {
    out = {};
    return false;
}

#endif

}  // namespace Processing::ZAV::Codecs::details::video_codec_impl

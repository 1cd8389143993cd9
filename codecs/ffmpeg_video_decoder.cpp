/*
 * Decodes H.264, HEVC and VP9 through one ffmpeg_decoder_context. The constructor allocates,
 * configures and opens the context and leaves not_ready true on any failure. process sends one
 * packet, queues that frame's timing entry and tries to receive a picture; get_frame converts the
 * held picture into the caller's buffer and only then receives the next, so `out` always describes
 * the picture the following get_frame writes. Pictures are matched to queued entries by
 * presentation time stamp. Without the FFmpeg headers every decoder is not ready.
 */
#include "codecs/ffmpeg_video_decoder.h"

#include <atomic>
#include <deque>
#include <string>
#include <utility>

#include "codecs/color_conversion.h"
#include "codecs/compressed_packet_header.h"
#include "codecs/ffmpeg_decoder_context.h"
#include "codecs/ffmpeg_decoder_log.h"

namespace Processing::ZAV::Codecs::details::video_codec_impl {

namespace {
// Atomic so constructions on several threads are all counted, in both build variants.
std::atomic<int> constructions{0};
}  // namespace

namespace testing {
int ffmpeg_decoder_constructions() { return constructions.load(); }
}  // namespace testing

bool ffmpeg::handles(uint32_t f) { return f == fourcc("H264") || f == fourcc("HEVC") || f == fourcc("VP90"); }

#if defined(ZAV_HAVE_FFMPEG)

namespace {

// Bounds the queue when pictures never come for some entries: the 33rd push drops the oldest.
constexpr size_t max_pending_entries = 32;

struct frame_info {
    int64_t pts = 0;
    int64_t timecode = 0;
    int64_t timestamp = 0;
    std::string metadata;
};

}  // namespace

// have_picture means frame() holds a picture not yet written; codec is the input FourCC, used only
// to name the decoder in log lines.
struct ffmpeg::state {
    ffmpeg_decoder_context context;
    bool have_picture = false;
    bool not_ready = true;
    std::deque<frame_info> pending;
    frame_info current;  // the entry of the last announced picture; its metadata backs p_metadata
    std::shared_ptr<color_conversion> converter;
    uint32_t codec = 0;
    ffmpeg_decoder_log error_log;

    bool receive(codec_video_format& out, const codec_video_format& base);
    void log_error_after_picture();
};

namespace {

// 4:2:2 with alpha announces "UYVA", both 10-bit 4:2:0 layouts "P216", every other format "UYVY".
uint32_t announced_fourcc(int format) {
    switch (format) {
        case AV_PIX_FMT_YUVA422P: return fourcc("UYVA");
        case AV_PIX_FMT_YUV420P10LE:
        case AV_PIX_FMT_P010LE: return fourcc("P216");
        default: return fourcc("UYVY");
    }
}

}  // namespace

// Returns false only on a decoder error; not_yet gives true with `out` zeroed. have_picture is set
// first, so without a picture get_frame refuses. With pending pts [10, 20, 30] and a picture at
// 20, 10 is popped, 20 moves into current and [30] stays. Without a time stamp or a matching
// entry, `out` keeps base's timecode, timestamp and metadata pointer.
bool ffmpeg::state::receive(codec_video_format& out, const codec_video_format& base) {
    const ffmpeg_decoder_context::received r = context.receive();
    have_picture = r == ffmpeg_decoder_context::received::frame;
    if (!have_picture) {
        out = {};
        return r == ffmpeg_decoder_context::received::not_yet;
    }
    const AVFrame* picture = context.frame();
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
                // Moving the entry into current keeps its metadata string alive for out.p_metadata
                // until the next match replaces it.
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
            // With pending [40, 30] and a picture at 40, 40 matches and 30 is dropped here, since
            // the front loop stops at 40.
            it = it->pts < pts ? pending.erase(it) : it + 1;
        }
    }
    return true;
}

// get_frame has written its picture and reports success, so the error would go unseen; a stream that
// turns bad shows here, one line per interval.
void ffmpeg::state::log_error_after_picture() {
    // The four bytes of the FourCC from the lowest up, plus a terminating zero.
    const char name[5] = {static_cast<char>(codec), static_cast<char>(codec >> 8), static_cast<char>(codec >> 16),
                          static_cast<char>(codec >> 24), 0};
    error_log.failed_after_written(name, "picture", context.last_error_text(), context.last_error());
}

ffmpeg::ffmpeg(const codec_video_format& in, const uint8_t* payload, int64_t count, uint64_t flags)
    : s_(std::make_unique<state>()) {
    ++constructions;
    s_->codec = in.FourCC;
    // Flag value 4 is bit 2; any early return leaves not_ready true, so the factory drops the
    // decoder.
    if (!ffmpeg_available() || (flags & 4) == 0 || !payload_acceptable(payload, count) || !video_size_acceptable(in)) {
        return;
    }
    AVCodecID id = AV_CODEC_ID_NONE;
    if (in.FourCC == fourcc("H264")) id = AV_CODEC_ID_H264;
    if (in.FourCC == fourcc("HEVC")) id = AV_CODEC_ID_HEVC;
    if (in.FourCC == fourcc("VP90")) id = AV_CODEC_ID_VP9;
    if (id == AV_CODEC_ID_NONE) return;
    ffmpeg_decoder_context& ctx = s_->context;
    if (!ctx.allocate(ffmpeg_api().avcodec_find_decoder(id))) return;
    AVCodecContext* c = ctx.context();
    c->codec_tag = in.FourCC;
    c->width = in.xres;
    c->height = in.yres;
    c->max_pixels = max_video_pixels;
    // Lets FFmpeg take packets that are not cut at frame boundaries.
    c->flags2 |= AV_CODEC_FLAG2_CHUNKS;
    // Extra data is set up only from a key first frame; otherwise a later key frame brings it as
    // side data in send.
    if (is_key_frame(in, payload, count) && !ctx.set_extra_data(compressed_video_extra_data(in, payload, count)))
        return;
    if (!ctx.open()) return;
    s_->converter = make_color_conversion();
    if (s_->converter) s_->not_ready = false;
}

ffmpeg::~ffmpeg() = default;

bool ffmpeg::not_ready() const { return s_->not_ready; }

bool ffmpeg::process(codec_video_format& out, const codec_video_format& in, uint8_t* payload, int64_t count) {
    out = {};
    compressed_packet_header header;
    // A failure here queues no entry, so pending holds only packets FFmpeg took.
    if (s_->not_ready || !payload_acceptable(payload, count) ||
        !read_compressed_packet_header(payload, count, header) ||
        !s_->context.send(header, compressed_video_payload(in, payload, count),
                          compressed_video_extra_data(in, payload, count))) {
        return false;
    }
    // Queued before receive so that a picture decoded from this very packet finds its own entry.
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
    const AVFrame* f = s_->context.frame();
    // A size that differs from the announced picture fails and leaves the picture held.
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
        // Full-range 4:2:0 goes through the same conversion as limited-range 4:2:0.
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
    // announced and is not carried over, so the next packet always reaches FFmpeg; it is logged.
    if (!s_->receive(out, request)) s_->log_error_after_picture();
    return true;
}

#else  // built without the FFmpeg headers: never ready

struct ffmpeg::state {};

// Counts the construction even though the decoder is never ready.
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

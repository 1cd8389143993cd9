// FFmpeg's own decode of a clip, called directly through the loaded entry points, every picture converted
// with the same colour kernels the decoder uses: the reference the codec framework's decoding must match.
// Only for builds with the FFmpeg headers; callers skip when FFmpeg is not available.
#pragma once

#include <map>
#include <vector>

#include "codecs/color_conversion.h"
#include "codecs/ffmpeg_functions.h"
#include "codecs/ffmpeg_loader.h"
#include "tests/codecs/codec_test_support.h"

namespace zav::testing {

#if defined(ZAV_HAVE_FFMPEG)

struct reference_picture {
    int64_t pts = 0;
    int width = 0, height = 0;
    int format = 0;
    bytes converted;  // in the FourCC asked for, stride 2 x width (NV12: width)
};

// Decodes every unit (pts = its index), drains, and converts each picture to `fourcc`.
inline std::vector<reference_picture> reference_decode(AVCodecID id, const std::vector<bytes>& units, uint32_t fourcc) {
    using namespace Processing::ZAV::Codecs::details;
    const ffmpeg_functions& api = ffmpeg_api();
    std::vector<reference_picture> out;
    const AVCodec* codec = api.avcodec_find_decoder(id);
    AVCodecContext* c = api.avcodec_alloc_context3(codec);
    if (api.avcodec_open2(c, codec, nullptr) < 0) return out;
    AVPacket* p = api.av_packet_alloc();
    AVFrame* f = api.av_frame_alloc();
    auto converter = make_color_conversion();
    auto drain = [&]() {
        while (api.avcodec_receive_frame(c, f) == 0) {
            reference_picture r;
            r.pts = f->pts;
            r.width = f->width;
            r.height = f->height;
            r.format = f->format;
            const int stride = fourcc == Processing::ZAV::Codecs::fourcc("NV12") ? f->width : 2 * f->width;
            r.converted.assign(static_cast<size_t>(stride) * f->height * 2, 0);
            decoded_planes planes;
            for (int i = 0; i < 4; ++i) {
                planes.data[i] = f->data[i];
                planes.linesize[i] = f->linesize[i];
            }
            auto format = Processing::ZAV::Codecs::default_video_format();
            format.FourCC = fourcc;
            format.xres = f->width;
            format.yres = f->height;
            switch (f->format) {
                case AV_PIX_FMT_YUV420P: converter->from_yuv420p(planes, format, r.converted.data(), stride); break;
                case AV_PIX_FMT_YUV422P: converter->from_yuv422p(planes, format, r.converted.data(), stride); break;
                case AV_PIX_FMT_YUV420P10LE:
                    converter->from_yuv420p10(planes, format, r.converted.data(), stride);
                    break;
                default: break;
            }
            out.push_back(std::move(r));
        }
    };
    for (size_t i = 0; i < units.size(); ++i) {
        bytes data = units[i];
        data.resize(data.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        p->data = data.data();
        p->size = static_cast<int>(units[i].size());
        p->pts = static_cast<int64_t>(i);
        p->dts = static_cast<int64_t>(i);
        api.avcodec_send_packet(c, p);
        api.av_packet_unref(p);
        drain();
    }
    api.avcodec_send_packet(c, nullptr);
    drain();
    api.av_frame_free(&f);
    api.av_packet_free(&p);
    api.avcodec_free_context(&c);
    return out;
}

// Presentation time of each unit: its rank in the order FFmpeg outputs the pictures.
inline std::vector<int64_t> presentation_times(const std::vector<reference_picture>& pictures, size_t units) {
    std::vector<int64_t> pts(units, -1);
    for (size_t rank = 0; rank < pictures.size(); ++rank) {
        pts[static_cast<size_t>(pictures[rank].pts)] = static_cast<int64_t>(rank);
    }
    return pts;
}

#endif

}  // namespace zav::testing

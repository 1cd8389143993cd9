// H.264, HEVC and VP9 decoding through the FFmpeg libraries loaded at run time (ffmpeg_loader.h). Each
// frame (a compressed packet header, coded data, extra data) is sent as one packet; pictures come back
// in FFmpeg's layouts and are converted to the requested FourCC by the colour converter. Created only
// when the holder's flags allow it (bit 2) and FFmpeg is available.
//
// Announced FourCCs: 8-bit 4:2:0 and 4:2:2 and NV12 as "UYVY", 4:2:2 with alpha as "UYVA", 10-bit 4:2:0
// (planar or P010) as "P216"; other layouts are announced as "UYVY" and cannot be fetched.
//
// Timing: FFmpeg may return a picture several packets late (B-frames). Each packet sent leaves an entry
// (time stamp, timecode, time stamp of the frame, metadata) keyed by the header's presentation time
// stamp; a picture takes the oldest entry with its presentation time stamp and drops the entries with
// lower ones (pictures that never came). At most 32 entries are kept, the oldest dropped. The metadata
// pointer of a result stays valid until the next call.
//
// Outside input: the header is checked (compressed_packet_header.h), packets and extra data are handed
// to FFmpeg as ffmpeg_decoder_context.h says, pictures above max_video_pixels are refused by FFmpeg
// itself.
#pragma once

#include <cstdint>
#include <memory>

#include "codecs/codec_interface.h"
#include "codecs/ffmpeg_loader.h"

namespace Processing::ZAV::Codecs::details::video_codec_impl {

class ffmpeg final : public codec_interface::video, private ffmpeg_dynamic_loading {
public:
    ffmpeg(const codec_video_format& in, const uint8_t* payload, int64_t count, uint64_t flags);
    ~ffmpeg() override;
    ffmpeg(const ffmpeg&) = delete;
    ffmpeg& operator=(const ffmpeg&) = delete;

    // True when the set-up failed; the factory then drops the decoder.
    bool not_ready() const;

    // True when the FourCC names a codec this decoder handles ("H264", "HEVC", "VP90").
    static bool handles(uint32_t fourcc);

    bool process(codec_video_format& out, const codec_video_format& in, uint8_t* payload, int64_t count) override;
    // True once the picture is written. `out` then describes the next picture FFmpeg already holds, or is
    // zeroed: none is ready yet, or fetching it met a decoder error, which stays with this call and is
    // logged (ffmpeg_decoder_log.h: a warning on "zav_codec", at most one line every 10 s per decoder).
    bool get_frame(codec_video_format& out, const codec_video_format& request, uint8_t* dst,
                   int64_t dst_stride) override;

    struct state;

private:
    std::unique_ptr<state> s_;
};

namespace testing {
// Decoders constructed in this process (construction counted even when the set-up fails).
int ffmpeg_decoder_constructions();
}  // namespace testing

}  // namespace Processing::ZAV::Codecs::details::video_codec_impl

// The two records that describe every picture and audio block handed to a codec, and the two small
// interfaces every codec implements: `process` takes one frame and announces what will come out,
// `get_frame` writes that result in the layout the caller asks for.
//
// The records are in-memory only (not a wire format); their sizes and field offsets are pinned because
// the receiver and plug-ins exchange them by value. A codec reports every failure by a false result with
// its result record zeroed; it logs nothing and throws nothing of its own.
//
// Payloads, pictures and sizes come from the network: every video codec refuses a picture wider or
// taller than max_video_dimension, larger than max_video_pixels, a negative count, a null payload with a
// non-zero count, a null destination and a stride shorter than one row of what it writes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Processing::ZAV::Codecs {

// Four characters, the first in the lowest byte.
constexpr uint32_t fourcc(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

// Frame formats: the numbering of the video message's first part.
enum frame_format_type : int32_t {
    frame_progressive = 0,
    frame_field_0 = 1,
    frame_field_1 = 2,
    frame_interleaved = 3,
};

struct codec_video_format {
    uint32_t size;
    uint32_t data_size;
    uint32_t FourCC;
    int32_t xres;
    int32_t yres;  // one field's height for frame formats 1 and 2
    uint8_t has_alpha;
    int32_t frame_rate_N;
    int32_t frame_rate_D;
    float picture_aspect_ratio;
    int32_t frame_format;
    int64_t timecode;
    int64_t timestamp;
    uint32_t full_quality;
    int64_t reserved;
    const char* p_metadata;
};
static_assert(sizeof(codec_video_format) == 80);
static_assert(offsetof(codec_video_format, has_alpha) == 20);
static_assert(offsetof(codec_video_format, frame_rate_N) == 24);
static_assert(offsetof(codec_video_format, picture_aspect_ratio) == 32);
static_assert(offsetof(codec_video_format, frame_format) == 36);
static_assert(offsetof(codec_video_format, timecode) == 40);
static_assert(offsetof(codec_video_format, timestamp) == 48);
static_assert(offsetof(codec_video_format, full_quality) == 56);
static_assert(offsetof(codec_video_format, reserved) == 64);
static_assert(offsetof(codec_video_format, p_metadata) == 72);

struct codec_audio_format {
    uint32_t size;
    uint32_t data_size;
    uint32_t FourCC;  // "FLTp", "fowt", "sowt", "twos", "PCMp", "Opus", or 255 for AAC
    int32_t no_samples;
    int32_t no_channels;
    int32_t sample_rate;
    int64_t timecode;
    int64_t timestamp;
    const char* p_metadata;
};
static_assert(sizeof(codec_audio_format) == 48);
static_assert(offsetof(codec_audio_format, timecode) == 24);
static_assert(offsetof(codec_audio_format, timestamp) == 32);
static_assert(offsetof(codec_audio_format, p_metadata) == 40);

constexpr uint32_t aac_fourcc = 255;

// 80 bytes, "UYVY", 30000/1001, full quality, everything else 0.
constexpr codec_video_format default_video_format() {
    codec_video_format f{};
    f.size = sizeof(codec_video_format);
    f.FourCC = fourcc("UYVY");
    f.frame_rate_N = 30000;
    f.frame_rate_D = 1001;
    f.full_quality = 1;
    return f;
}

// 48 bytes, "FLTp", 2 channels at 48 kHz, everything else 0.
constexpr codec_audio_format default_audio_format() {
    codec_audio_format f{};
    f.size = sizeof(codec_audio_format);
    f.FourCC = fourcc("FLTp");
    f.no_channels = 2;
    f.sample_rate = 48000;
    return f;
}

// Limits on the sizes a peer may announce: every buffer a codec allocates is sized from them.
inline constexpr int32_t max_video_dimension = 16384;
inline constexpr int64_t max_video_pixels = int64_t{1} << 26;

// The height of the whole frame: twice yres for a single field.
constexpr int64_t frame_height(const codec_video_format& f) {
    return (f.frame_format == frame_field_0 || f.frame_format == frame_field_1) ? int64_t{f.yres} * 2 : f.yres;
}

// Width and frame height within 1..max_video_dimension and their product within max_video_pixels.
constexpr bool video_size_acceptable(const codec_video_format& f) {
    const int64_t h = frame_height(f);
    return f.xres >= 1 && f.xres <= max_video_dimension && h >= 1 && h <= max_video_dimension &&
           int64_t{f.xres} * h <= max_video_pixels;
}

// A count and payload pair a codec may read: count not negative, and a payload present when count > 0.
constexpr bool payload_acceptable(const void* payload, int64_t count) {
    return count >= 0 && (count == 0 || payload != nullptr);
}

namespace codec_interface {

class video {
public:
    virtual ~video() = default;
    // Takes one frame; `out` describes what get_frame will deliver (FourCC 0: nothing yet), or is zeroed
    // when the frame is refused. `count` is the payload size, or the source stride for an encoder.
    virtual bool process(codec_video_format& out, const codec_video_format& in, uint8_t* payload, int64_t count) = 0;
    // Writes the result as `request` asks (FourCC, size, frame format) into dst; dst_count is the first
    // plane's stride, or the capacity for compressed output. `out` describes a further picture or is zeroed.
    virtual bool get_frame(codec_video_format& out, const codec_video_format& request, uint8_t* dst,
                           int64_t dst_count) = 0;
};

class audio {
public:
    virtual ~audio() = default;
    virtual bool process(codec_audio_format& out, const codec_audio_format& in, uint8_t* payload, int64_t count) = 0;
    virtual bool get_frame(codec_audio_format& out, const codec_audio_format& request, uint8_t* dst,
                           int64_t dst_count) = 0;
};

}  // namespace codec_interface

}  // namespace Processing::ZAV::Codecs

// The seam between the receiver's decoding states and the codec framework: the format records the
// codecs read and fill, the video and audio holders (pick and re-create a codec by FourCC and
// format), the compressed-frame gate, and the services that make them.
//
// The receiver is written against these interfaces only. A default `codec_services` makes the codec
// framework's holders and gate (adapted in recv/codec_framework.h); tests replace single members with
// doubles to drive the receiver's own logic deterministically. Nothing here decodes anything.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace zav::reference::recv {

// Picture structures of a video frame header.
inline constexpr int32_t picture_progressive = 0;
inline constexpr int32_t picture_field_0 = 1;
inline constexpr int32_t picture_field_1 = 2;
inline constexpr int32_t picture_interleaved = 3;

struct codec_video_format {
    int32_t size = 80;
    uint32_t payload_size = 0;
    uint32_t fourcc = 0x59565955;  // "UYVY"
    int32_t width = 0;
    int32_t height = 0;
    uint8_t alpha = 0;
    int32_t rate_num = 30000;
    int32_t rate_den = 1001;
    float aspect = 0.0f;
    int32_t picture_structure = picture_progressive;
    int64_t timecode = 0;
    int64_t timestamp = 0;
    int32_t stream = 1;  // 1 full quality, 0 proxy
    uint64_t reserved = 0;
    const char* metadata = nullptr;
};

struct codec_audio_format {
    int32_t size = 48;
    uint32_t payload_size = 0;
    uint32_t fourcc = 0x704c5446;  // "FLTp"
    int32_t samples = 0;
    int32_t channels = 2;
    int32_t sample_rate = 48000;
    int64_t timecode = 0;
    int64_t timestamp = 0;
    const char* metadata = nullptr;
};

// Chooses and re-creates the video codec by FourCC and size.
class video_holder {
public:
    virtual ~video_holder() = default;
    // Decodes one payload; false when no codec accepts the input or decoding fails.
    virtual bool process(codec_video_format& output, const codec_video_format& input, const uint8_t* payload,
                         uint32_t size) = 0;
    // Writes the decoded picture in `wanted.fourcc` into buffer with the line stride and rewrites
    // `pending` to describe a further picture, or clears its size when none remains.
    virtual bool get_frame(codec_video_format& pending, const codec_video_format& wanted, uint8_t* buffer,
                           int32_t stride) = 0;
    // Whether a codec currently accepts the stream.
    virtual bool has_codec() const = 0;
    virtual void reset() = 0;
};

// Chooses and re-creates the audio codec by FourCC, channel count and sample rate.
class audio_holder {
public:
    virtual ~audio_holder() = default;
    virtual bool process(codec_audio_format& output, const codec_audio_format& input, const uint8_t* payload,
                         uint32_t size) = 0;
    // Writes the pending samples as planar float with the channel stride and rewrites `pending` to
    // describe further samples, or clears it when none remain.
    virtual bool get_planar_float(codec_audio_format& pending, uint8_t* buffer, int32_t channel_stride) = 0;
};

// Keeps compressed video out after a gap until a key frame arrives.
class frame_gate {
public:
    virtual ~frame_gate() = default;
    virtual bool accept(const codec_video_format& format, const uint8_t* payload, uint32_t size) = 0;
};

// The codec framework's video and audio codec holders (given creation flags) and compressed-frame
// gate behind these interfaces (recv/codec_framework.cpp).
std::unique_ptr<video_holder> make_framework_video_holder(uint64_t flags);
std::unique_ptr<audio_holder> make_framework_audio_holder(uint64_t flags);
std::unique_ptr<frame_gate> make_framework_frame_gate();

// What the receiver's decoding states are made with: by default the codec framework's. Each member
// makes a fresh object; flags are the decoder-creation flags (4 lets external decoders be chosen).
struct codec_services {
    std::function<std::unique_ptr<video_holder>(uint64_t flags)> make_video_holder = make_framework_video_holder;
    std::function<std::unique_ptr<audio_holder>(uint64_t flags)> make_audio_holder = make_framework_audio_holder;
    std::function<std::unique_ptr<frame_gate>()> make_frame_gate = make_framework_frame_gate;
};

// One process-wide default `codec_services`, alive until the process ends: the decoding states keep a
// reference to their services, so a receiver that has no others passes this one.
const codec_services& framework_codec_services();

}  // namespace zav::reference::recv

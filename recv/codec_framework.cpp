/*
 * Adapts the codec framework to the receiver's seam. Each adapter holds one framework object,
 * converts the seam's format records to the framework's before a call, and converts them back
 * after it. The conversions copy field by field, changing only signedness for size, stream and
 * reserved. Factories hand out fresh adapters, and framework_codec_services supplies one shared
 * default set of factories for the process.
 */
#include "recv/codec_framework.h"

#include <climits>

#include "codecs/audio_codec_holder.h"
#include "codecs/compressed_packet_header.h"
#include "codecs/video_codec_holder.h"
#include "recv/fourcc.h"

namespace zav::reference::recv {

namespace codecs = Processing::ZAV::Codecs;

codecs::codec_video_format to_codec_format(const codec_video_format& f) {
    // Value-initialised, so any framework field not copied here starts at zero.
    codecs::codec_video_format c{};
    c.size = static_cast<uint32_t>(f.size);
    c.data_size = f.payload_size;
    c.FourCC = f.fourcc;
    c.xres = f.width;
    c.yres = f.height;
    c.has_alpha = f.alpha;
    c.frame_rate_N = f.rate_num;
    c.frame_rate_D = f.rate_den;
    c.picture_aspect_ratio = f.aspect;
    c.frame_format = f.picture_structure;
    c.timecode = f.timecode;
    c.timestamp = f.timestamp;
    // stream 1 (full quality) becomes full_quality 1 and 0 (proxy) becomes 0; the cast changes
    // only signedness.
    c.full_quality = static_cast<uint32_t>(f.stream);
    c.reserved = static_cast<int64_t>(f.reserved);
    c.p_metadata = f.metadata;
    return c;
}

codec_video_format from_codec_format(const codecs::codec_video_format& c) {
    codec_video_format f;
    f.size = static_cast<int32_t>(c.size);
    f.payload_size = c.data_size;
    f.fourcc = c.FourCC;
    f.width = c.xres;
    f.height = c.yres;
    f.alpha = c.has_alpha;
    f.rate_num = c.frame_rate_N;
    f.rate_den = c.frame_rate_D;
    f.aspect = c.picture_aspect_ratio;
    f.picture_structure = c.frame_format;
    f.timecode = c.timecode;
    f.timestamp = c.timestamp;
    f.stream = static_cast<int32_t>(c.full_quality);
    f.reserved = static_cast<uint64_t>(c.reserved);
    f.metadata = c.p_metadata;
    return f;
}

codecs::codec_audio_format to_codec_format(const codec_audio_format& f) {
    codecs::codec_audio_format c{};
    c.size = static_cast<uint32_t>(f.size);
    c.data_size = f.payload_size;
    c.FourCC = f.fourcc;
    c.no_samples = f.samples;
    c.no_channels = f.channels;
    c.sample_rate = f.sample_rate;
    c.timecode = f.timecode;
    c.timestamp = f.timestamp;
    c.p_metadata = f.metadata;
    return c;
}

codec_audio_format from_codec_format(const codecs::codec_audio_format& c) {
    codec_audio_format f;
    f.size = static_cast<int32_t>(c.size);
    f.payload_size = c.data_size;
    f.fourcc = c.FourCC;
    f.samples = c.no_samples;
    f.channels = c.no_channels;
    f.sample_rate = c.sample_rate;
    f.timecode = c.timecode;
    f.timestamp = c.timestamp;
    f.metadata = c.p_metadata;
    return f;
}

namespace {

// The codecs take the payload writable: the Tervik port may mark a lone second field in place. The
// receiver's message is its own and is not read again once decoded.
uint8_t* writable(const uint8_t* payload) { return const_cast<uint8_t*>(payload); }

class framework_video_holder final : public video_holder {
public:
    explicit framework_video_holder(uint64_t flags) : holder_(flags) {}
    bool process(codec_video_format& output, const codec_video_format& input, const uint8_t* payload,
                 uint32_t size) override {
        codecs::codec_video_format out = to_codec_format(output);
        // The output record is converted in and copied back even when process fails, so the caller
        // sees whatever the framework left in it.
        const bool ok = holder_.process(out, to_codec_format(input), writable(payload), size);
        output = from_codec_format(out);
        return ok;
    }
    bool get_frame(codec_video_format& pending, const codec_video_format& wanted, uint8_t* buffer,
                   int32_t stride) override {
        codecs::codec_video_format out = to_codec_format(pending);
        // Unlike process, this leaves `pending` untouched on failure.
        if (!holder_.get_frame(out, to_codec_format(wanted), buffer, stride)) return false;
        pending = from_codec_format(out);
        return true;
    }
    bool has_codec() const override { return holder_.has_codec(); }
    void reset() override { holder_.reset(); }

private:
    codecs::video_codec_holder holder_;
};

class framework_audio_holder final : public audio_holder {
public:
    explicit framework_audio_holder(uint64_t flags) : holder_(flags) {}
    bool process(codec_audio_format& output, const codec_audio_format& input, const uint8_t* payload,
                 uint32_t size) override {
        codecs::codec_audio_format out = to_codec_format(output);
        const bool ok = holder_.process(out, to_codec_format(input), writable(payload), size);
        output = from_codec_format(out);
        return ok;
    }
    bool get_planar_float(codec_audio_format& pending, uint8_t* buffer, int32_t channel_stride) override {
        codecs::codec_audio_format request = to_codec_format(pending);
        // The request always asks for planar float, whatever FourCC `pending` carried. `out`
        // starts as a copy of that request.
        request.FourCC = fourcc_FLTp;
        codecs::codec_audio_format out = request;
        if (!holder_.get_planar_float(out, request, buffer, channel_stride)) return false;
        pending = from_codec_format(out);
        return true;
    }

private:
    codecs::audio_codec_holder holder_;
};

class framework_frame_gate final : public frame_gate {
public:
    bool accept(const codec_video_format& format, const uint8_t* payload, uint32_t size) override {
        // Only the format is converted; the payload and size pass through unchanged.
        return gate_.accept(to_codec_format(format), payload, size);
    }

private:
    codecs::compressed_frame_gate gate_;
};

}  // namespace

std::unique_ptr<video_holder> make_framework_video_holder(uint64_t flags) {
    return std::make_unique<framework_video_holder>(flags);
}

std::unique_ptr<audio_holder> make_framework_audio_holder(uint64_t flags) {
    return std::make_unique<framework_audio_holder>(flags);
}

std::unique_ptr<frame_gate> make_framework_frame_gate() { return std::make_unique<framework_frame_gate>(); }

const codec_services& framework_codec_services() {
    // Heap-allocated and never deleted, so the reference stays valid during static destruction.
    // Initialisation of a local static is thread-safe, so concurrent first calls share one object.
    static const codec_services* const services = new codec_services;  // never destroyed: frees may come late
    return *services;
}

bool compressed_payload_is_key(const uint8_t* payload, uint64_t size) {
    // Sizes above INT64_MAX are refused before the narrowing cast, which would otherwise make them
    // negative.
    if (size > static_cast<uint64_t>(INT64_MAX)) return false;
    codecs::compressed_packet_header header;
    if (!codecs::read_compressed_packet_header(payload, static_cast<int64_t>(size), header)) return false;
    // The header read rejects the unusable cases named at the declaration; only after it succeeds
    // is the key flag tested.
    return (header.flags & codecs::compressed_key_frame_flag) != 0;
}

}  // namespace zav::reference::recv

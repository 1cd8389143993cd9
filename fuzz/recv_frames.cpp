// The receiver's video and audio decoding states on arbitrary messages: any kind, version, first part
// and payload, under any colour setting, behind the codec framework's compressed-frame gate and through
// codec doubles that accept some FourCCs and fail on some payloads (the real codecs have fuzz targets of
// their own: video_holder, audio_holder, tervik_decoder). Nothing may crash, read outside the message or
// leak a frame or a buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "foundation/packet_buffer.h"
#include "recv/codec_seam.h"
#include "recv/fourcc.h"
#include "recv/frame_allocators.h"
#include "recv/receive_audio.h"
#include "recv/receive_video.h"

using namespace zav::reference::recv;

namespace {

// Decodes to a picture of the input's size (capped) and fills what it is given.
class filler_video : public video_holder {
public:
    bool process(codec_video_format& out, const codec_video_format& in, const uint8_t* p, uint32_t n) override {
        codec_ = in.fourcc != fourcc_HEVC;
        if (!codec_ || n == 0 || p[0] == 0xEE) return false;
        out = in;
        out.fourcc = (n > 1 && (p[1] & 1)) ? fourcc_P216 : fourcc_UYVY;
        if (out.width > 64) out.width = 64;
        if (out.height > 64) out.height = 64;
        pictures_ = (n > 2) ? p[2] % 3 + 1 : 1;
        return true;
    }
    bool get_frame(codec_video_format& pending, const codec_video_format& wanted, uint8_t* buffer,
                   int32_t stride) override {
        // Only the first plane's lines; they fit any layout the state sizes.
        for (int32_t y = 0; y < pending.height; ++y)
            std::memset(buffer + int64_t{y} * stride, y, static_cast<size_t>(pending.width) * 2);
        if (--pictures_ <= 0) pending.width = pending.height = 0;
        return true;
    }
    bool has_codec() const override { return codec_; }
    void reset() override {}

private:
    bool codec_ = false;
    int pictures_ = 0;
};

class filler_audio : public audio_holder {
public:
    bool process(codec_audio_format& out, const codec_audio_format& in, const uint8_t*, uint32_t) override {
        out = in;
        out.fourcc = fourcc_FLTp;
        if (out.samples > 4096) out.samples = 4096;
        if (out.channels > 16) out.channels = 16;
        return true;
    }
    bool get_planar_float(codec_audio_format& pending, uint8_t* buffer, int32_t stride) override {
        for (int32_t c = 0; c < pending.channels; ++c)
            std::memset(buffer + int64_t{c} * stride, 0, static_cast<size_t>(pending.samples) * 4);
        pending.samples = 0;
        return true;
    }
};

const int32_t colours[] = {0, 1, 2, 3, 100, 101, 300, 301, 302, 303, 304, 305, 307, 308, 309, 310, 311, 312};
const uint8_t placeholder[] = {1, 2, 3};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    static codec_services services = [] {
        codec_services s;
        s.make_video_holder = [](uint64_t) { return std::make_unique<filler_video>(); };
        s.make_audio_holder = [](uint64_t) { return std::make_unique<filler_audio>(); };
        return s;
    }();
    video_output_settings settings;
    int32_t audio_level = 0;
    video_settings_for_colour_format(colours[data[0] % (sizeof colours / sizeof colours[0])], settings, audio_level);
    if (data[0] & 0x80) settings.keep_fields = !settings.keep_fields;
    const uint16_t version = data[1] & 7;
    const uint32_t first = data[2] % 96;
    size_t at = 3;
    if (size - at < first) return 0;

    video_frame_allocator video_allocator;
    audio_frame_allocator audio_allocator;
    {
        receive_video_state video(video_allocator, settings, services, placeholder);
        receive_audio_state audio(audio_allocator, audio_level, services);
        // The rest is split into messages: first part, then payload of a length byte.
        while (size - at >= first + 1) {
            const uint16_t kind = data[at] & 1;
            const uint32_t payload = data[at] >> 1;
            ++at;
            if (size - at < first) break;
            packet_buffer* m = packet_buffer::create(kind, version == 0 ? 1 : version, first, payload, 0);
            if (m == nullptr) break;
            if (m->header_size() != first) {
                m->release();
                break;
            }
            std::memcpy(m->header_data(), data + at, first);
            at += first;
            const uint32_t n = static_cast<uint32_t>(size - at < payload ? size - at : payload);
            if (n > 0) m->append_payload_copy(data + at, n);
            at += n;
            if (kind == 0) {
                ZAVlib_video_frame_v2_t f{};
                uint32_t code = 0;
                if (first >= 4) std::memcpy(&code, m->header_data(), 4);
                if (video.decode_packet(*m, f)) {
                    do {
                        video.stamp_timestamp(f);
                        if (f.field_mode == ZAVlib_frame_format_type_interleaved &&
                            !video_fourcc_is_compressed(f.fourcc_code))
                            smooth_interleaved_frame(f);
                        video_frame_is_key(f);
                        video.free_frame(f, false);
                        f = {};
                    } while (video.next_picture(code, f));
                }
            } else {
                ZAVlib_audio_frame_v3_t f{};
                if (audio.decode_packet(*m, f)) {
                    do {
                        audio.stamp_timestamp(f);
                        audio.free_frame(f, false);
                        f = {};
                    } while (audio.next_frame(f));
                }
            }
            m->release();
        }
    }
    if (video_allocator.outstanding() != 0 || audio_allocator.outstanding() != 0) std::abort();
    return 0;
}

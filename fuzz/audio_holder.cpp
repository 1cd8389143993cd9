// Audio frames of any record and payload through an audio codec holder and every block it announces:
// "fowt" payloads, Opus packets and AAC frames behind their compressed packet header (through FFmpeg when
// it is installed) must give a clear refusal or samples, never a crash or a write outside the buffer.
//
// Input: up to 16 frames, each
//   byte 0: FourCC: 0 "fowt", 1 "Opus", 2 the value 255 (AAC), 3 the four bytes that follow;
//   bytes 1-4: that FourCC; bytes 5-8, 9-12, 13-16: sample count, channel count and rate (little-endian
//   int32, any value); byte 17: bit 0 holder flags 4 (first frame only), bit 1 reset before this frame;
//   bytes 18-19: payload length, then the payload.
// One holder serves all frames of an input, so decoders see streams. Every announced block is fetched
// into a buffer sized from the announcement (blocks above 1 MB are not fetched); inputs above 1 MB are
// skipped.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codecs/audio_codec_holder.h"
#include "foundation/little_endian.h"

using namespace Processing::ZAV::Codecs;

namespace {
constexpr size_t frame_header = 20;
constexpr int64_t max_fetch_bytes = 1 << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    audio_codec_holder holder;
    bool holder_made = false;
    std::vector<uint8_t> samples;
    for (int frame = 0; frame < 16 && size >= frame_header; ++frame) {
        codec_audio_format in = default_audio_format();
        switch (data[0] % 4) {
            case 0: in.FourCC = fourcc("fowt"); break;
            case 1: in.FourCC = fourcc("Opus"); break;
            case 2: in.FourCC = aac_fourcc; break;
            default: in.FourCC = zav_le::load32(data + 1); break;
        }
        in.no_samples = static_cast<int32_t>(zav_le::load32(data + 5));
        in.no_channels = static_cast<int32_t>(zav_le::load32(data + 9));
        in.sample_rate = static_cast<int32_t>(zav_le::load32(data + 13));
        if (!holder_made) {
            holder = audio_codec_holder((data[17] & 1) != 0 ? 4 : 0);
            holder_made = true;
        }
        if ((data[17] & 2) != 0) holder.reset();
        size_t length = zav_le::load16(data + 18);
        data += frame_header;
        size -= frame_header;
        if (length > size) length = size;
        // A copy of its own, so that reads past the payload are caught.
        std::vector<uint8_t> payload(data, data + length);
        data += length;
        size -= length;

        in.data_size = static_cast<uint32_t>(payload.size());
        codec_audio_format announced;
        if (!holder.process(announced, in, payload.data(), static_cast<int64_t>(payload.size()))) continue;
        for (int fetch = 0; fetch < 4 && announced.no_samples > 0 && announced.no_channels > 0; ++fetch) {
            const int64_t row = int64_t{announced.no_samples} * 4;
            const int64_t bytes = row * announced.no_channels;
            if (bytes > max_fetch_bytes) break;
            samples.assign(static_cast<size_t>(bytes), 0);
            codec_audio_format next{};
            if (!holder.get_planar_float(next, announced, samples.data(), row)) break;
            announced = next;
        }
    }
    return 0;
}

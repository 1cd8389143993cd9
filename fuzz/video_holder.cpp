// Frames of any record and payload through the frame gate, a video codec holder and every get_frame it
// announces: headers from a peer, Tervik pictures and H.264/HEVC/VP9 bitstreams (through FFmpeg when it
// is installed) must give a clear refusal or a picture, never a crash or a write outside the buffers.
//
// Input: up to 16 frames, each
//   byte 0: FourCC (index into `fourccs`), byte 1: bit 0 flags 4 (else 0), bits 1-3 frame format (0..4),
//   bytes 2-3: width, bytes 4-5: height (little-endian, taken modulo 2048), byte 6: requested output
//   (index into `outputs`), bytes 7-8: payload length, then the payload.
// One holder serves all frames of an input, so decoders see streams; inputs above 1 MB are skipped.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codecs/compressed_packet_header.h"
#include "codecs/video_codec_holder.h"

using namespace Processing::ZAV::Codecs;

namespace {

const uint32_t fourccs[] = {fourcc("H264"), fourcc("HEVC"), fourcc("A264"), fourcc("AEVC"), fourcc("VP90"),
                            fourcc("TVK0"), fourcc("TVK1"), fourcc("TVK2"), fourcc("TVK3"), fourcc("TVK4"),
                            fourcc("TVK5"), fourcc("TVK6"), fourcc("TVK7"), fourcc("TVK8"), fourcc("TVK9"),
                            fourcc("UYVY"), fourcc("BGRA"), fourcc("NV12"), fourcc("M2V1")};
const uint32_t outputs[] = {fourcc("UYVY"), fourcc("UYVA"), fourcc("P216"), fourcc("PA16"),
                            fourcc("BGRA"), fourcc("RGBX"), fourcc("RGB "), fourcc("NV12")};

int64_t bytes_per_row(uint32_t f, int64_t width) {
    if (f == fourcc("NV12")) return width;
    if (f == fourcc("RGB ")) return 3 * width;
    if (f == fourcc("BGRA") || f == fourcc("RGBX")) return 4 * width;
    return 2 * width;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    compressed_frame_gate gate;
    video_codec_holder holder;
    bool holder_made = false;
    std::vector<uint8_t> picture;
    for (int frame = 0; frame < 16 && size >= 9; ++frame) {
        codec_video_format in = default_video_format();
        in.FourCC = fourccs[data[0] % (sizeof fourccs / sizeof fourccs[0])];
        if (!holder_made) {
            holder = video_codec_holder((data[1] & 1) != 0 ? 4 : 0);
            holder_made = true;
        }
        in.frame_format = (data[1] >> 1) % 5;
        in.xres = (data[2] | data[3] << 8) % 2048;
        in.yres = (data[4] | data[5] << 8) % 2048;
        const uint32_t wanted = outputs[data[6] % (sizeof outputs / sizeof outputs[0])];
        size_t length = data[7] | data[8] << 8;
        data += 9;
        size -= 9;
        if (length > size) length = size;
        std::vector<uint8_t> payload(data, data + length);
        data += length;
        size -= length;

        gate.accept(in, payload.data(), static_cast<int64_t>(payload.size()));
        codec_video_format announced;
        if (!holder.process(announced, in, payload.data(), static_cast<int64_t>(payload.size()))) continue;
        for (int fetch = 0; fetch < 4 && announced.FourCC != 0; ++fetch) {
            codec_video_format request = announced;
            request.FourCC = wanted;
            const int64_t pixels = int64_t{request.xres} * request.yres;
            if (request.xres <= 0 || request.yres <= 0 || pixels > (1 << 22)) break;
            const int64_t stride = bytes_per_row(wanted, request.xres);
            // Room for three planes at the stride (the most any layout uses).
            picture.assign(static_cast<size_t>(stride * request.yres * 3), 0);
            codec_video_format next;
            if (!holder.get_frame(next, request, picture.data(), stride)) break;
            announced = next;
        }
    }
    return 0;
}

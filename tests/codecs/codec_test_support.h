// Helpers of the codec framework's tests: format records, compressed frames behind a header built here,
// the committed fixture clips cut into frames (Annex B at its access-unit delimiters, IVF by its frame
// headers), Tervik pictures from the real encoder, and FFmpeg loaded for the tests that need it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "codec/tervik/tvk_encoder.h"
#include "codecs/codec_interface.h"
#include "codecs/compressed_packet_header.h"
#include "codecs/ffmpeg_loader.h"
#include "foundation/job_thread.h"

namespace zav::testing {

using bytes = std::vector<uint8_t>;
namespace codecs = Processing::ZAV::Codecs;

// Loads FFmpeg (the first call does) and tells whether every entry point was bound: tests of the FFmpeg
// paths skip when it is not.
inline bool ffmpeg_loaded() {
    codecs::details::ffmpeg_dynamic_loading load;
    return codecs::details::ffmpeg_available();
}

inline codecs::codec_video_format video_format(uint32_t fourcc, int width, int height, int frame_format = 0) {
    codecs::codec_video_format f = codecs::default_video_format();
    f.FourCC = fourcc;
    f.xres = width;
    f.yres = height;
    f.frame_format = frame_format;
    return f;
}

inline bytes compressed_frame(uint32_t codec, bool key, uint16_t sequence, const bytes& data, const bytes& extra = {},
                              int64_t pts = 0, int64_t dts = 0) {
    codecs::compressed_packet_header h;
    h.codec = codec;
    h.flags = key ? codecs::compressed_key_frame_flag : 0;
    h.sequence = sequence;
    h.pts = pts;
    h.dts = dts;
    h.data_size = static_cast<uint32_t>(data.size());
    h.extra_size = static_cast<uint32_t>(extra.size());
    bytes out(codecs::compressed_packet_header_size);
    codecs::write_compressed_packet_header(h, out.data());
    out.insert(out.end(), data.begin(), data.end());
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

inline bytes read_fixture(const std::string& name) {
    const std::string path = std::string(ZAV_CODEC_FIXTURES) + "/" + name;
    bytes out;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        uint8_t buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.insert(out.end(), buffer, buffer + n);
        std::fclose(f);
    }
    return out;
}

// Offsets of the 4-byte start codes 00 00 00 01 followed by an access-unit delimiter.
inline std::vector<bytes> annexb_access_units(const bytes& stream, bool hevc) {
    std::vector<size_t> starts;
    for (size_t i = 0; i + 5 < stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 0 && stream[i + 3] == 1) {
            const uint8_t header = stream[i + 4];
            const bool aud = hevc ? ((header >> 1) & 0x3F) == 35 : (header & 0x1F) == 9;
            if (aud) starts.push_back(i);
        }
    }
    std::vector<bytes> units;
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t end = k + 1 < starts.size() ? starts[k + 1] : stream.size();
        units.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(starts[k]),
                           stream.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return units;
}

// Moves the parameter-set NAL units (H.264 SPS/PPS, HEVC VPS/SPS/PPS) of an access unit into `extra`.
inline void move_parameter_sets(bytes& unit, bytes& extra, bool hevc) {
    std::vector<size_t> starts;
    for (size_t i = 0; i + 4 < unit.size(); ++i) {
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1)
            starts.push_back(i > 0 && unit[i - 1] == 0 ? i - 1 : i);
    }
    bytes kept;
    extra.clear();
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t begin = starts[k];
        const size_t end = k + 1 < starts.size() ? starts[k + 1] : unit.size();
        const size_t header_at =
            unit[begin] == 0 && unit[begin + 1] == 0 && unit[begin + 2] == 0 ? begin + 4 : begin + 3;
        const uint8_t h = unit[header_at];
        const int type = hevc ? (h >> 1) & 0x3F : h & 0x1F;
        const bool parameter_set = hevc ? (type >= 32 && type <= 34) : (type == 7 || type == 8);
        bytes& to = parameter_set ? extra : kept;
        to.insert(to.end(), unit.begin() + static_cast<std::ptrdiff_t>(begin),
                  unit.begin() + static_cast<std::ptrdiff_t>(end));
    }
    unit = kept;
}

inline std::vector<bytes> ivf_frames(const bytes& file) {
    std::vector<bytes> frames;
    if (file.size() < 32) return frames;
    const size_t header = file[6] | file[7] << 8;
    for (size_t at = header; at + 12 <= file.size();) {
        const size_t size = file[at] | file[at + 1] << 8 | file[at + 2] << 16 | size_t(file[at + 3]) << 24;
        at += 12;
        if (at + size > file.size()) break;
        frames.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(at),
                            file.begin() + static_cast<std::ptrdiff_t>(at + size));
        at += size;
    }
    return frames;
}

// A Tervik encoder with four "tvkc" threads.
class test_encoder {
public:
    test_encoder() {
        for (auto& t : threads_) t = job_thread_create(0, "tvkc");
        encoder_ = tvk_encoder_create();
    }
    ~test_encoder() {
        tvk_encoder_destroy(encoder_);
        for (auto* t : threads_) job_thread_destroy(t);
    }
    test_encoder(const test_encoder&) = delete;
    test_encoder& operator=(const test_encoder&) = delete;
    bool init(int width, int height, int quality, int skip_block, uint32_t source_class, uint32_t type) {
        return tvk_encoder_init(encoder_, width, height, quality, skip_block, 0, source_class, type, tvk_flag_simd, 4,
                                threads_);
    }
    tvk_encoder* get() const { return encoder_; }

private:
    tvk_encoder* encoder_ = nullptr;
    job_thread* threads_[4] = {};
};

}  // namespace zav::testing

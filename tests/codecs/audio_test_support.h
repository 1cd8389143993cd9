// Helpers of the audio decoder tests: format records, "fowt" payloads packed the way the sender packs
// them, Opus packets from libopus's own multistream encoder in this system's layout, and the AAC fixture
// cut into raw frames with the AudioSpecificConfig built from its ADTS headers.
#pragma once

#include <opus_multistream.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "codecs/codec_interface.h"
#include "foundation/little_endian.h"
#include "tests/codecs/codec_test_support.h"

namespace zav::testing {

inline codecs::codec_audio_format audio_format(uint32_t fourcc, int32_t samples, int32_t channels,
                                               int32_t rate = 48000) {
    codecs::codec_audio_format f = codecs::default_audio_format();
    f.FourCC = fourcc;
    f.no_samples = samples;
    f.no_channels = channels;
    f.sample_rate = rate;
    return f;
}

// planar[c][i]: the sender's packing: each channel's peak as its scale, then x x (32767 / peak) + 0.5
// (one fused multiply-add) truncated toward zero, interleaved over the channels whose peak is not 0.
inline bytes pack_fowt(const std::vector<std::vector<float>>& planar) {
    const size_t channels = planar.size(), samples = channels ? planar[0].size() : 0;
    std::vector<float> peaks(channels, 0.0f);
    std::vector<size_t> sounding;
    for (size_t c = 0; c < channels; ++c) {
        for (float x : planar[c]) peaks[c] = std::max(peaks[c], std::fabs(x));
        if (peaks[c] != 0.0f) sounding.push_back(c);
    }
    bytes out(4 * channels + 2 * samples * sounding.size());
    for (size_t c = 0; c < channels; ++c) {
        uint32_t bits;
        std::memcpy(&bits, &peaks[c], 4);
        zav_le::store32(&out[4 * c], bits);
    }
    for (size_t j = 0; j < sounding.size(); ++j) {
        const size_t c = sounding[j];
        const float scale = 32767.0f / peaks[c];
        for (size_t i = 0; i < samples; ++i) {
            const auto v = static_cast<int32_t>(std::fma(planar[c][i], scale, 0.5f));
            zav_le::store16(&out[4 * channels + 2 * (i * sounding.size() + j)], static_cast<uint16_t>(v));
        }
    }
    return out;
}

// A 1 kHz sine of amplitude 1/8 in every channel, `frames` Opus packets of `frame_samples` at 48 kHz.
inline std::vector<bytes> opus_packets(int channels, int frames, int frame_samples = 960) {
    std::vector<unsigned char> mapping(static_cast<size_t>(channels));
    for (int c = 0; c < channels; ++c) mapping[static_cast<size_t>(c)] = static_cast<unsigned char>(c);
    int error = 0;
    OpusMSEncoder* e = opus_multistream_encoder_create(48000, channels, (channels + 1) / 2, channels / 2,
                                                       mapping.data(), OPUS_APPLICATION_AUDIO, &error);
    std::vector<bytes> out;
    if (e == nullptr) return out;
    std::vector<float> pcm(static_cast<size_t>(channels * frame_samples));
    int64_t t = 0;
    for (int f = 0; f < frames; ++f) {
        for (int i = 0; i < frame_samples; ++i, ++t) {
            const float v = 0.125f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * static_cast<double>(t) / 48000.0));
            for (int c = 0; c < channels; ++c) pcm[static_cast<size_t>(i * channels + c)] = v;
        }
        bytes packet(4000);
        const int n = opus_multistream_encode_float(e, pcm.data(), frame_samples, packet.data(), 4000);
        if (n <= 0) break;
        packet.resize(static_cast<size_t>(n));
        out.push_back(std::move(packet));
    }
    opus_multistream_encoder_destroy(e);
    return out;
}

// The AAC fixture: raw frames (ADTS headers stripped) and the two-byte AudioSpecificConfig of the stream.
struct aac_clip {
    std::vector<bytes> frames;
    bytes config;
    int sample_rate = 0;
    int channels = 0;
};

inline aac_clip read_aac_clip(const char* name = "aac_stereo.adts") {
    static const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                22050, 16000, 12000, 11025, 8000,  7350};
    const bytes file = read_fixture(name);
    aac_clip clip;
    for (size_t at = 0; at + 7 <= file.size();) {
        const uint8_t* h = &file[at];
        if (h[0] != 0xFF || (h[1] & 0xF0) != 0xF0) break;
        const bool crc = (h[1] & 1) == 0;
        const int profile = h[2] >> 6;
        const int rate_index = (h[2] >> 2) & 15;
        const int channel_config = ((h[2] & 1) << 2) | (h[3] >> 6);
        const size_t length = (size_t(h[3] & 3) << 11) | (size_t(h[4]) << 3) | (h[5] >> 5);
        const size_t header = crc ? 9 : 7;
        if (length < header || at + length > file.size()) break;
        clip.frames.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(at + header),
                                 file.begin() + static_cast<std::ptrdiff_t>(at + length));
        if (clip.config.empty()) {
            const int v = ((profile + 1) << 11) | (rate_index << 7) | (channel_config << 3);
            clip.config = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
            clip.sample_rate = rate_index < 13 ? rates[rate_index] : 0;
            clip.channels = channel_config;
        }
        at += length;
    }
    return clip;
}

inline double rms(const std::vector<float>& v, size_t from = 0) {
    double sum = 0;
    for (size_t i = from; i < v.size(); ++i) sum += double(v[i]) * v[i];
    return v.size() > from ? std::sqrt(sum / double(v.size() - from)) : 0.0;
}

}  // namespace zav::testing

// What sender tests do with the frames a test receiver got: find them by kind, read their first parts,
// decode Tervik pictures and compare them with what was sent.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codec/tervik/tvk_decoder.h"
#include "foundation/stream_first_part.h"
#include "tests/send/test_receiver.h"
#include "tests/support/emulation.h"

namespace zav::testing {

// The index of the first message of a kind at or after from, waiting up to limit; -1 when none came.
inline int wait_for_kind(test_receiver& rx, uint16_t kind, size_t from, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto all = rx.messages();
        for (size_t i = from; i < all.size(); ++i) {
            if (all[i].header.kind == kind) return static_cast<int>(i);
        }
        if (std::chrono::steady_clock::now() > deadline) return -1;
        rx.wait_for_messages(all.size() + 1, std::chrono::milliseconds(20));
    }
}

inline video_first_part video_fields(const received_message& m) {
    video_first_part f;
    read_video_first_part(m.first_part.data(), m.first_part.size(), packet_header_version(m.header), f);
    return f;
}

inline audio_first_part audio_fields(const received_message& m) {
    audio_first_part f;
    read_audio_first_part(m.first_part.data(), m.first_part.size(), packet_header_version(m.header), f);
    return f;
}

// A decoded Tervik picture: output class 0 (UYVY, 8-bit alpha) or 16 (16-bit Y, UV, alpha), rows packed.
struct decoded_picture {
    bool ok = false;
    int width = 0;
    int height = 0;
    std::vector<uint8_t> plane0, plane1, plane2;
};

inline decoded_picture decode_tervik(const received_message& m, int output_class, bool alpha) {
    decoded_picture d;
    const video_first_part f = video_fields(m);
    const int type = static_cast<int>((f.fourcc >> 24) & 0xFF) - '0';
    d.width = f.width;
    d.height = f.height;
    auto decoder = std::make_unique<tvk_decoder>();
    if (!tvk_decoder_init(decoder.get(), static_cast<uint32_t>(type), f.width, f.height, false, true, 0)) return d;
    const size_t w = static_cast<size_t>(f.width);
    const size_t h = static_cast<size_t>(f.height);
    const size_t row0 = output_class == 16 ? 2 * w : 2 * w;
    d.plane0.assign(row0 * h, 0);
    if (output_class == 16) d.plane1.assign(2 * w * h, 0);
    const size_t alpha_row = output_class == 16 ? 2 * w : w;
    if (alpha) d.plane2.assign(alpha_row * h, 0);
    std::vector<uint8_t> input(m.payload);
    input.resize(m.payload.size() + tvk_decoder_input_padding, 0);
    d.ok = tvk_decoder_decode_picture(decoder.get(), input.data(), m.payload.size(), d.plane0.data(),
                                      static_cast<int32_t>(row0), d.plane1.empty() ? nullptr : d.plane1.data(),
                                      static_cast<int32_t>(2 * w), alpha ? d.plane2.data() : nullptr,
                                      static_cast<int32_t>(alpha_row), output_class);
    tvk_decoder_destroy(decoder.get());
    return d;
}

// PSNR in dB of two byte runs (8-bit samples); 99 when equal.
inline double psnr8(const uint8_t* a, const uint8_t* b, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
    }
    if (sum == 0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(n) / sum);
}

// PSNR of two runs of 16-bit samples, on the full 16-bit scale.
inline double psnr16(const uint8_t* a, const uint8_t* b, size_t samples) {
    double sum = 0;
    for (size_t i = 0; i < samples; ++i) {
        uint16_t x, y;
        std::memcpy(&x, a + 2 * i, 2);
        std::memcpy(&y, b + 2 * i, 2);
        const double d = static_cast<double>(x) - y;
        sum += d * d;
    }
    if (sum == 0) return 99.0;
    return 10.0 * std::log10(65535.0 * 65535.0 * static_cast<double>(samples) / sum);
}

// A smooth UYVY picture (packed rows).
inline std::vector<uint8_t> smooth_uyvy(int width, int height, int phase = 0) {
    std::vector<uint8_t> p(static_cast<size_t>(2 * width) * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; x += 2) {
            uint8_t* q = &p[static_cast<size_t>(y) * 2 * width + 2 * x];
            q[0] = static_cast<uint8_t>(96 + (x * 64) / width);
            q[1] = static_cast<uint8_t>(32 + ((x + phase) * 150) / (width + phase) + (y * 40) / height);
            q[2] = static_cast<uint8_t>(160 - (y * 64) / height);
            q[3] = static_cast<uint8_t>(32 + ((x + 1 + phase) * 150) / (width + phase) + (y * 40) / height);
        }
    }
    return p;
}

}  // namespace zav::testing

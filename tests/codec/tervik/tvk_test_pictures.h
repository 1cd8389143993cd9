// Source pictures for the encoder's tests: every plane in its own exactly sized allocation (so that
// AddressSanitizer catches any read outside the picture), filled with seeded random or smooth content.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "codec/tervik/tvk_fetch.h"

namespace tvk_test {

struct source_picture {
    std::vector<std::vector<uint8_t>> planes;
    tvk_encoder_picture picture{};
};

// Bytes per line of each plane for a class (alpha: whether the class carries its alpha plane).
inline std::vector<std::pair<size_t, size_t>> plane_shapes(uint32_t source_class, int width, int height, bool alpha) {
    const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
    switch (source_class) {
        case tvk_source_uyvy:
        case tvk_source_yuy2: return {{2 * w, h}};
        case tvk_source_uyva:
            return alpha ? std::vector<std::pair<size_t, size_t>>{{2 * w, h}, {w, h}}
                         : std::vector<std::pair<size_t, size_t>>{{2 * w, h}};
        case tvk_source_p216:
            return alpha ? std::vector<std::pair<size_t, size_t>>{{2 * w, h}, {2 * w, h}, {2 * w, h}}
                         : std::vector<std::pair<size_t, size_t>>{{2 * w, h}, {2 * w, h}};
        case tvk_source_nv12_packed: return {{w, h + h / 2}};
        case tvk_source_nv12: return {{w, h}, {w, h / 2}};
        case tvk_source_yuv422p: return {{w, h}, {w / 2, h}, {w / 2, h}};
        default: return {};
    }
}

// content: 0 random bytes, 1 smooth gradients with texture and edges (natural-looking).
inline source_picture make_picture(uint32_t source_class, int width, int height, bool alpha, uint32_t seed,
                                   int content = 0) {
    source_picture s;
    std::mt19937 rng(seed);
    for (auto [line_bytes, lines] : plane_shapes(source_class, width, height, alpha)) {
        std::vector<uint8_t> plane(line_bytes * lines);
        for (size_t y = 0; y < lines; ++y) {
            for (size_t x = 0; x < line_bytes; ++x) {
                uint8_t v = static_cast<uint8_t>(rng());
                if (content == 1) {
                    const int base = static_cast<int>((x * 255) / line_bytes / 2 + (y * 255) / lines / 3);
                    const int edge = ((x / 37 + y / 29) % 5 == 0) ? 60 : 0;
                    v = static_cast<uint8_t>(std::clamp<int>(base + edge + static_cast<int>(rng() % 9) - 4, 16, 235));
                }
                plane[y * line_bytes + x] = v;
            }
        }
        s.planes.push_back(std::move(plane));
    }
    s.picture.width = width;
    s.picture.height = height;
    const auto shapes = plane_shapes(source_class, width, height, alpha);
    for (size_t i = 0; i < s.planes.size(); ++i) {
        s.picture.planes[i] = s.planes[i].data();
        s.picture.strides[i] = static_cast<uint32_t>(shapes[i].first);
    }
    return s;
}

}  // namespace tvk_test

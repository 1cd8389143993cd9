// The 1080p test frame of the Tervik benchmarks: natural-looking synthetic content (smooth gradients,
// fine texture, hard edges, a little noise) as UYVY with a soft-edged alpha matte, and the same picture
// as 4:2:2 planes for TurboJPEG.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace tervik_bench {

// Width must stay even: the 4:2:2 chroma planes and the UYVY packing below take pixels in
// horizontal pairs, and a row of 1920 never splits a pair.
constexpr int width = 1920, height = 1080;
constexpr int64_t pixels = int64_t{width} * height;

// uyvy holds 2 bytes per pixel, alpha and y 1 byte per pixel, and u and v 1 byte per horizontal
// pixel pair, so they are half width at full height.
struct frame {
    std::vector<uint8_t> uyvy, alpha, y, u, v;
};

inline const frame& test_frame() {
    // The frame is built once, on first use, as a function-local static, and every caller shares
    // it. The fixed seed makes it the same on every run.
    static const frame f = [] {
        frame f;
        f.uyvy.resize(pixels * 2);
        f.alpha.resize(pixels);
        f.y.resize(pixels);
        f.u.resize(pixels / 2);
        f.v.resize(pixels / 2);
        uint32_t seed = 12345;
        auto noise = [&] {
            // Takes the top 3 bits of the 32-bit linear congruential state, 0..7, and shifts them
            // down by 4. Luma and chroma draw from one sequence, so changing the loop order
            // changes every later value.
            seed = seed * 1664525u + 1013904223u;
            return static_cast<int>(seed >> 29) - 4;  // -4..3
        };
        // Clamps to 16..235 and truncates toward zero; for example, 250.7 becomes 235 and 100.9
        // becomes 100. Chroma uses the same range.
        auto clamp = [](double v) { return static_cast<uint8_t>(v < 16 ? 16 : v > 235 ? 235 : v); };
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                // At x=0, y=0 both trigonometric terms vanish, so l is 100 before texture and
                // noise.
                double l = 100 + 50 * std::sin(x / 150.0) * std::cos(y / 110.0) + 40.0 * x / width;
                l += 10 * std::sin(x * 0.9 + y * 0.3) * std::sin(y * 0.7);  // fine texture
                // A diagonal pattern of 240×180 tiles. For example, x=100, y=0 gives (0+0)%3==0
                // and 100>40, so it gains 45, while its first 40 columns stay flat and leave a
                // hard edge.
                if ((x / 240 + y / 180) % 3 == 0 && x % 240 > 40) l += 45;  // blocks with hard edges
                const double dx = x - 1300.0, dy = y - 500.0;
                // Inside the disc of radius 250 around (1300, 500), the value replaces everything
                // above rather than adding to it.
                if (dx * dx + dy * dy < 250.0 * 250.0) l = 200 - 0.1 * y;  // a disc
                f.y[static_cast<size_t>(y) * width + x] = clamp(l + noise());
                // Elliptical distance with dx halved, so d<1 reaches 600 pixels horizontally and
                // 300 vertically. Alpha is 255 inside, falls linearly to 0 across 1..1.2 (d=1.1
                // gives 127), and is 0 beyond.
                const double d = std::sqrt(dx * dx / 4 + dy * dy) / 300.0;
                f.alpha[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(d < 1     ? 255
                                                                                   : d > 1.2 ? 0
                                                                                             : 255 * (1.2 - d) / 0.2);
            }
            // One chroma sample per pixel pair. noise()/2 truncates to -2..1.
            for (int x = 0; x < width / 2; ++x) {
                const size_t i = static_cast<size_t>(y) * (width / 2) + x;
                f.u[i] = clamp(128 + 40 * std::sin(x / 150.0 + y / 200.0) + 3 * std::sin(x * 1.3) + noise() / 2);
                f.v[i] = clamp(128 + 35 * std::cos(x / 125.0 - y / 180.0) + noise() / 2);
            }
        }
        // Each even p packs pixels p and p+1 as U Y0 V Y1. Rows hold an even number of pixels, so
        // c=p/2 equals the row-major chroma index y*960+x.
        for (int64_t p = 0; p < pixels; p += 2) {
            const int64_t c = p / 2;
            f.uyvy[2 * p] = f.u[c];
            f.uyvy[2 * p + 1] = f.y[p];
            f.uyvy[2 * p + 2] = f.v[c];
            f.uyvy[2 * p + 3] = f.y[p + 1];
        }
        return f;
    }();
    return f;
}

}  // namespace tervik_bench

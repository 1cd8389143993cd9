// The seeded random pictures the colour-matrix and planar benchmarks convert, shared with the AArch64
// instruction-count driver so both measure the same inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <type_traits>
#include <vector>

namespace kernel_bench {

// One 1080p picture's planes for the colour-matrix kernels: 4-byte RGB, UYVY and alpha, filled with seeded
// random bytes.
struct colour_frame {
    static constexpr int width = 1920, height = 1080;
    static constexpr size_t pixels = size_t{width} * height;
    std::vector<uint8_t> rgb32 = bytes(4 * pixels), uyvy = bytes(2 * pixels), alpha = bytes(pixels);
    static std::vector<uint8_t> bytes(size_t n) {
        std::mt19937 rng(static_cast<unsigned>(n));
        std::vector<uint8_t> v(n);
        for (auto& b : v) b = static_cast<uint8_t>(rng() >> 24);
        return v;
    }
};

// One 4:2:0 picture in every source layout of the planar kernels, and a destination for pixels of
// `out_bytes_per_pixel` bytes.
template <int Height>
struct planar_pictures {
    static constexpr int h = Height;
    static constexpr int w = Height * 16 / 9;
    std::vector<uint8_t> y, uv, u, v, out;
    std::vector<uint16_t> y16, uv16;

    explicit planar_pictures(int out_bytes_per_pixel) {
        std::mt19937 rng(1);
        auto fill = [&](auto& plane, size_t n, unsigned mask) {
            plane.resize(n);
            for (auto& x : plane) x = static_cast<std::remove_reference_t<decltype(x)>>(rng() & mask);
        };
        fill(y, size_t{w} * h, 0xFF);
        fill(uv, size_t{w} * h / 2, 0xFF);
        fill(u, size_t{w} * h / 4, 0xFF);
        fill(v, size_t{w} * h / 4, 0xFF);
        fill(y16, size_t{w} * h, 0xFFC0);  // 10 significant bits at the top, as P010 holds them
        fill(uv16, size_t{w} * h / 2, 0xFFC0);
        out.assign(size_t{w} * h * out_bytes_per_pixel, 0);
    }
};

}  // namespace kernel_bench

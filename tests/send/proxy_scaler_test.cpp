/*
 * Checks the proxy downscaler against formulas the test restates itself. proxy_size_for and
 * proxy_buffer_bytes are held to a table of sizes, and proxy_step to its 16.16 fixed-point step.
 * Each kernel (8- and 16-bit planes, packed UYVY, 16-bit chroma pairs) is compared sample by
 * sample with reference_bilinear, which evaluates the same weights in 64-bit arithmetic. Sources
 * sit in guarded planes that end at a protected page, so a read past a plane's end faults instead
 * of passing unnoticed. Chroma is checked as a nearest-sample copy from the output row's source
 * row.
 */
#include "send/proxy_scaler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "kernels/colour_matrix/rgb32_to_uyvy.h"
#include "tests/support/emulation.h"
#include "tests/support/guarded_picture.h"

namespace {

using namespace zav::reference::send;
using zav::testing::guarded_plane;

// The scaling formula evaluated independently in 64-bit arithmetic, positions by multiplication: the
// value of a bilinear sample at output (i, j) of a plane whose sample k of row r is at(r, k).
template <typename At>
uint64_t reference_bilinear(At at, int source_width, int source_height, int64_t x, int64_t y) {
    // x and y are 16.16 positions: s and r are their integer parts, and s1 and r1 are clamped so
    // that the last column and row blend with themselves. The weights are the top 8 bits of the
    // fraction, and each pair sums to 256, so the shift by 16 removes both axes. Example: x =
    // 196607 gives s = 2 and wx = 255.
    const int64_t s = x >> 16, r = y >> 16;
    const int64_t s1 = std::min<int64_t>(s + 1, source_width - 1);
    const int64_t r1 = std::min<int64_t>(r + 1, source_height - 1);
    const uint64_t wx = static_cast<uint64_t>((x >> 8) & 255), wy = static_cast<uint64_t>((y >> 8) & 255);
    const uint64_t top = at(r, s1) * wx + at(r, s) * (256 - wx);
    const uint64_t bottom = at(r1, s1) * wx + at(r1, s) * (256 - wx);
    return (bottom * wy + top * (256 - wy)) >> 16;
}

// The step is one less than the exact ratio in 16.16. For 1920 to 640: (1920 × 65536 − 1) / 640 =
// 196607, one below 3 × 65536.
int64_t reference_step(int64_t source, int64_t destination) { return (source * 65536 - 1) / destination; }

// Fixed seeds make the samples repeatable; each byte falls in [low, 255].
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed, int low = 0) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (uint8_t& b : v) b = static_cast<uint8_t>(low + static_cast<int>(rng() % static_cast<uint32_t>(256 - low)));
    return v;
}

// Reads two bytes in native order without an aligned access.
uint16_t load16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// Landscape sources shrink to 640 wide and portrait ones to 640 tall, keeping the aspect ratio. A
// source that already fits is not needed unless it is a field, as 640x240 shows.
TEST(ProxyScaler, SizeRule) {
    struct row {
        int width, height;
        bool field;
        int proxy_width, proxy_height;
        bool needed;
    };
    const row rows[] = {
        {1920, 1080, false, 640, 360, true},
        {1280, 720, false, 640, 360, true},
        {1920, 540, true, 640, 360, true},
        {720, 576, false, 640, 512, true},
        {1080, 1920, false, 360, 640, true},
        {500, 1000, false, 320, 640, true},
        {720, 288, true, 640, 288, true},
        {640, 480, false, 640, 480, false},
        {640, 240, true, 640, 240, true},
        {640, 640, false, 640, 640, false},
        {3840, 2160, false, 640, 360, true},
        {2, 1, true, 2, 1, true},
        // Sizes that round to nothing get the smallest codable proxy.
        {641, 2, false, 640, 1, true},
        {2, 1000, false, 2, 640, true},
    };
    for (const row& r : rows) {
        const proxy_size p = proxy_size_for(r.width, r.height, r.field);
        EXPECT_EQ(r.proxy_width, p.width) << r.width << "x" << r.height << " field " << r.field;
        EXPECT_EQ(r.proxy_height, p.height) << r.width << "x" << r.height << " field " << r.field;
        EXPECT_EQ(r.needed, p.needed) << r.width << "x" << r.height << " field " << r.field;
    }
    // The first argument selects the bytes per proxy pixel: 0 gives 3, 8 gives 6, and 3 gives no
    // buffer. Each size adds 32 bytes.
    EXPECT_EQ(3 * 640 * 360 + 32, proxy_buffer_bytes(0, 640, 360));
    EXPECT_EQ(6 * 640 * 360 + 32, proxy_buffer_bytes(8, 640, 360));
    EXPECT_EQ(0, proxy_buffer_bytes(3, 640, 360));
}

TEST(ProxyScaler, StepsAndWeightsFrom1920To640) {
    EXPECT_EQ(196607, proxy_step(1920, 640));
    // A zero destination gives a step of 0 rather than a division by zero.
    EXPECT_EQ(0, proxy_step(1920, 0));
    // Steps of sources 32,768 and wider do not overflow.
    EXPECT_EQ((int64_t{40000} * 65536 - 1) / 640, proxy_step(40000, 640));

    // Row 0 of a plane whose samples are their index x 10 (mod 256); output sample 1 reads samples 2
    // and 3 with wx = 255: (3 x 255 + 2 x 1) x 10 / 256 with wy = 0 is 29.96 -> 29 after the shift of
    // the two weights.
    const int w = 1920, h = 2;
    std::vector<uint8_t> source(size_t(w) * h);
    // Both rows are equal, so any vertical weight gives the same value.
    for (int x = 0; x < w; ++x) source[size_t(x)] = source[size_t(w + x)] = static_cast<uint8_t>((x * 10) % 256);
    std::vector<uint8_t> out(640);
    downscale_plane8(source.data(), w, w, h, out.data(), 640, 640, 1);
    // Output 0 sits exactly on sample 0, whose value is 0.
    EXPECT_EQ(0, out[0]);
    EXPECT_EQ(((30 * 255 + 20 * 1) * 256) >> 16, out[1]);
    EXPECT_EQ(29, out[1]);
}

TEST(ProxyScaler, PlanesMatchTheFormula) {
    struct row {
        int source_width, source_height, width, height;
    };
    const row rows[] = {{1920, 1080, 640, 360}, {720, 576, 640, 512}, {7, 5, 3, 2},
                        {64, 1, 22, 1},         {2, 2, 2, 2},         {641, 3, 640, 1}};
    for (const row& r : rows) {
        // Sources end at a protected page: a read past the last row or sample faults.
        guarded_plane p8(r.source_width, r.source_height, r.source_width, 0, true);
        p8.set_pixels(random_bytes(size_t(r.source_width) * r.source_height, 7));
        // The 16-bit plane is twice as many bytes wide as it has samples.
        guarded_plane p16(2 * int64_t{r.source_width}, r.source_height, 2 * r.source_width, 0, true);
        // Bright 16-bit samples: products reach 65535 x 256 x 256, past INT32_MAX.
        p16.set_pixels(random_bytes(size_t(r.source_width) * r.source_height * 2, 8, 200));
        std::vector<uint8_t> out8(size_t(r.width) * r.height), out16(size_t(r.width) * r.height * 2);
        downscale_plane8(p8.data(), p8.stride(), r.source_width, r.source_height, out8.data(), r.width, r.width,
                         r.height);
        downscale_plane16(p16.data(), p16.stride(), r.source_width, r.source_height, out16.data(), 2 * r.width, r.width,
                          r.height);
        // Every output (i, j) is checked at position (i × sx, j × sy), the same positions the
        // kernels are expected to use.
        const int64_t sx = reference_step(r.source_width, r.width), sy = reference_step(r.source_height, r.height);
        auto at8 = [&](int64_t row, int64_t k) -> uint64_t { return p8.row(static_cast<int>(row))[k]; };
        auto at16 = [&](int64_t row, int64_t k) -> uint64_t { return load16(p16.row(static_cast<int>(row)) + 2 * k); };
        int mismatches = 0;
        for (int j = 0; j < r.height; ++j) {
            for (int i = 0; i < r.width; ++i) {
                const uint64_t e8 = reference_bilinear(at8, r.source_width, r.source_height, i * sx, j * sy);
                const uint64_t e16 = reference_bilinear(at16, r.source_width, r.source_height, i * sx, j * sy);
                // Each comparison adds 1 when the values differ.
                mismatches += out8[size_t(j) * r.width + i] != e8;
                mismatches += load16(&out16[(size_t(j) * r.width + i) * 2]) != e16;
                if (e16 < 200 * 256) ++mismatches;  // bright in, bright out
            }
        }
        EXPECT_EQ(0, mismatches) << r.source_width << "x" << r.source_height << " -> " << r.width << "x" << r.height;
    }
}

// UYVY and the 16-bit chroma pairs: luma bilinear, chroma nearest from row r.
TEST(ProxyScaler, PackedAndChromaMatchTheFormula) {
    struct row {
        int source_width, source_height, width, height;
    };
    const row rows[] = {{1920, 1080, 640, 360}, {720, 288, 640, 288}, {10, 6, 4, 3}, {64, 1, 22, 1}, {2, 2, 2, 2}};
    for (const row& r : rows) {
        guarded_plane uyvy(2 * int64_t{r.source_width}, r.source_height, 2 * r.source_width, 0, true);
        uyvy.set_pixels(random_bytes(size_t(r.source_width) * r.source_height * 2, 9));
        guarded_plane uv(2 * int64_t{r.source_width}, r.source_height, 2 * r.source_width, 0, true);
        uv.set_pixels(random_bytes(size_t(r.source_width) * r.source_height * 2, 10, 128));
        // Outputs come in luma pairs, rounded up, so an odd width still writes a whole last pair.
        const int pairs = (r.width + 1) / 2;
        std::vector<uint8_t> out(size_t(pairs) * 4 * r.height), out_uv(size_t(pairs) * 4 * r.height);
        downscale_uyvy(uyvy.data(), uyvy.stride(), r.source_width, r.source_height, out.data(), pairs * 4, r.width,
                       r.height);
        downscale_chroma16(uv.data(), uv.stride(), r.source_width, r.source_height, out_uv.data(), pairs * 4, r.width,
                           r.height);
        const int64_t sx = reference_step(r.source_width, r.width), sy = reference_step(r.source_height, r.height);
        auto luma = [&](int64_t row, int64_t k) -> uint64_t { return uyvy.row(static_cast<int>(row))[2 * k + 1]; };
        int mismatches = 0;
        for (int j = 0; j < r.height; ++j) {
            // Chroma comes from the source row at the integer part of j × sy, without vertical
            // blending.
            const int64_t source_row = (j * sy) >> 16;
            const uint8_t* in = uyvy.row(static_cast<int>(source_row));
            const uint8_t* in_uv = uv.row(static_cast<int>(source_row));
            for (int p = 0; p < pairs; ++p) {
                // The pair's first luma sample is at 2p × sx and its second one step later.
                const int64_t x = 2 * p * sx;
                const uint8_t* o = &out[(size_t(j) * pairs + p) * 4];
                // Byte 4 × pair is the U and byte 4 × pair + 2 the V of the source pair holding
                // the sample at x >> 16.
                const int64_t pair = (x >> 16) >> 1;
                mismatches += o[0] != in[4 * pair];
                mismatches += o[2] != in[4 * pair + 2];
                // Luma bytes are the odd bytes 2k + 1 of a UYVY row.
                mismatches += o[1] != reference_bilinear(luma, r.source_width, r.source_height, x, j * sy);
                mismatches += o[3] != reference_bilinear(luma, r.source_width, r.source_height, x + sx, j * sy);
                const uint8_t* c = &out_uv[(size_t(j) * pairs + p) * 4];
                // The sample index rounded down to even picks the 16-bit chroma pair, and both of
                // its words are copied unchanged.
                const int64_t index = (x >> 16) & ~int64_t{1};
                mismatches += load16(c) != load16(in_uv + 2 * index);
                mismatches += load16(c + 2) != load16(in_uv + 2 * index + 2);
            }
        }
        EXPECT_EQ(0, mismatches) << r.source_width << "x" << r.source_height << " -> " << r.width << "x" << r.height;
    }
}

// A field of one row: row r + 1 is the row itself, with the same values as a zero weight would give.
TEST(ProxyScaler, SingleRowField) {
    // For a field of 1280x1 the width halves to 640 and the height stays 1.
    const proxy_size size = proxy_size_for(1280, 1, true);
    EXPECT_TRUE(size.needed);
    EXPECT_EQ(640, size.width);
    EXPECT_EQ(1, size.height);
    guarded_plane uyvy(2560, 1, 2560, 0, true);
    std::vector<uint8_t> bytes(2560);
    for (int k = 0; k < 1280; ++k) {
        // Chroma is a constant 128 and luma rises by one every 5 samples.
        bytes[size_t(2 * k)] = 128;
        bytes[size_t(2 * k + 1)] = static_cast<uint8_t>(k / 5);
    }
    uyvy.set_pixels(bytes);
    std::vector<uint8_t> out(1280);
    downscale_uyvy(uyvy.data(), uyvy.stride(), 1280, 1, out.data(), 1280, 640, 1);
    // step 131071: output sample i >= 1 reads luma samples 2i - 1 and 2i.
    EXPECT_EQ(0, out[1]);
    for (int i = 1; i < 640; ++i) {
        const int64_t x = i * int64_t{131071};
        const int64_t s = x >> 16, wx = (x >> 8) & 255;
        const int64_t expected =
            ((bytes[size_t(2 * (s + 1) + 1)] * wx + bytes[size_t(2 * s + 1)] * (256 - wx)) * 256) >> 16;
        ASSERT_EQ(expected, out[size_t(2 * i + 1)]) << i;
    }
}

// A BGRA picture reaches the proxy as its converted UYVY and alpha planes, scaled like any other.
TEST(ProxyScaler, ConvertedBgraPlanes) {
    // Under emulation only 8 rows are converted, to keep the run short.
    const int w = 1280, h = zav::testing::under_emulation() ? 8 : 720;
    const proxy_size size = proxy_size_for(w, h, false);
    ASSERT_TRUE(size.needed);
    std::vector<uint8_t> bgra(size_t(w) * h * 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &bgra[(size_t(y) * w + x) * 4];
            p[0] = static_cast<uint8_t>(x / 5);
            p[1] = static_cast<uint8_t>(y / 3);
            p[2] = static_cast<uint8_t>(255 - x / 5);
            p[3] = static_cast<uint8_t>((x + y) / 8);
        }
    }
    std::vector<uint8_t> uyvy(size_t(w) * h * 2), alpha(size_t(w) * h);
    zav::kernels::bgra_to_uyva_bt709(bgra.data(), w * 4, uyvy.data(), w * 2, alpha.data(), w, w, h, nullptr);
    const int pw = size.width, ph = size.height;
    // Sized for 3 bytes per proxy pixel: the UYVY rows first, then the alpha plane at offset 2 ×
    // pw × ph.
    std::vector<uint8_t> buffer(static_cast<size_t>(proxy_buffer_bytes(0, pw, ph)));
    downscale_uyvy(uyvy.data(), w * 2, w, h, buffer.data(), pw * 2, pw, ph);
    downscale_plane8(alpha.data(), w, w, h, buffer.data() + size_t(2) * pw * ph, pw, pw, ph);
    // Spot checks against the formula on the converted planes.
    const int64_t sx = reference_step(w, pw), sy = reference_step(h, ph);
    auto at_alpha = [&](int64_t r, int64_t k) -> uint64_t { return alpha[size_t(r) * w + size_t(k)]; };
    auto at_luma = [&](int64_t r, int64_t k) -> uint64_t { return uyvy[size_t(r) * w * 2 + size_t(2 * k + 1)]; };
    // Spot checks: every 7th row and every even output sample.
    for (int j = 0; j < ph; j += 7) {
        for (int i = 0; i < pw; i += 2) {
            ASSERT_EQ(reference_bilinear(at_alpha, w, h, i * sx, j * sy),
                      buffer[size_t(2) * pw * ph + size_t(j) * pw + i]);
            ASSERT_EQ(reference_bilinear(at_luma, w, h, i * sx, j * sy),
                      buffer[size_t(j) * pw * 2 + size_t(2 * i + 1)]);
        }
    }
}

}  // namespace

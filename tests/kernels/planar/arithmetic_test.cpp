// Vector == plain over the whole input space of every planar conversion to RGB: each (Y, U, V) of the
// reduced 8-bit samples, with every luma meeting every chroma pair inside one block or pair, in pictures
// wide enough that the vector steps do the work. 16-bit sources carry random bits below the reduced
// sample, and the 10-bit conversions also take a picture of random (mostly out-of-range) words. Under
// emulation a strided subset of the chroma pairs keeps the run short. The RGBA members share the arithmetic
// of their BGRA twins (only the store differs), so they take every fourth chunk.
#include <gtest/gtest.h>

#include <random>

#include "tests/kernels/planar/catalogue.h"
#include "tests/support/conversion_table.h"
#include "tests/support/emulation.h"

namespace {

using namespace zav::testing::planar;

constexpr int picture_width = 1024, picture_height = 128;  // 512 chroma samples a row
constexpr int chroma_per_chunk_row = picture_width / 2;
constexpr int chunks = 128;  // 512 chroma pairs (U, V) a chunk

std::vector<std::string> rgb_conversion_names() {
    std::vector<std::string> names;
    for (const auto& c : planar_conversions()) {
        if (c.destination == destination_layout::rgb32) names.push_back(c.name);
    }
    return names;
}

// The raw sample holding a reduced 8-bit value: the value itself, its high byte, or bits 2..9.
uint16_t raw(source_layout s, int value, std::mt19937& rng) {
    if (s == source_layout::p016) return static_cast<uint16_t>(value << 8 | (rng() & 0xFF));
    if (s == source_layout::yuv420p10) return static_cast<uint16_t>(value << 2 | (rng() & 3));
    return static_cast<uint16_t>(value);
}

// Chunk n: chroma pairs 512n .. 512n + 511, each over blocks holding all 256 lumas.
picture_samples chunk_samples(const planar_conversion& c, int n, std::mt19937& rng) {
    picture_samples s = make_samples(c.source, picture_width, picture_height);
    const bool four_two_zero = is_420(c.source);
    const int pixels_per_chroma = four_two_zero ? 4 : 2;
    const int chroma_per_pair = 256 / pixels_per_chroma;
    for (int r = 0; r < picture_height; ++r) {
        const int j = four_two_zero ? r / 2 : r;
        for (int x = 0; x < picture_width; ++x) {
            const int k = x / 2;
            const int local = j * chroma_per_chunk_row + k;
            const int in_block = (x % 2) + (four_two_zero ? 2 * (r % 2) : 0);
            const int luma = (local % chroma_per_pair) * pixels_per_chroma + in_block;
            s.y[r * picture_width + x] = raw(c.source, luma, rng);
            s.a[r * picture_width + x] = static_cast<uint16_t>(rng() & 0xFF);
        }
    }
    for (int j = 0; j < chroma_rows(c.source, picture_height); ++j) {
        for (int k = 0; k < chroma_per_chunk_row; ++k) {
            const int pair = n * 512 + (j * chroma_per_chunk_row + k) / chroma_per_pair;
            s.u[j * chroma_per_chunk_row + k] = raw(c.source, pair >> 8, rng);
            s.v[j * chroma_per_chunk_row + k] = raw(c.source, pair & 0xFF, rng);
        }
    }
    return s;
}

class PlanarArithmetic : public ::testing::TestWithParam<std::string> {};

TEST_P(PlanarArithmetic, VectorEqualsPlainForAllInputs) {
    const planar_conversion& c = planar_conversion_named(GetParam());
    std::mt19937 rng(2024);
    const int chunk_step = zav::testing::under_emulation() ? 16 : c.rgba ? 4 : 1;
    auto check = [&](const std::vector<std::vector<uint8_t>>& source, const char* what) {
        const auto fast = run_packed(c, true, picture_width, picture_height, source);
        const auto plain = run_packed(c, false, picture_width, picture_height, source);
        for (size_t i = 0; i < fast[0].size(); ++i) {
            if (fast[0][i] != plain[0][i]) {
                FAIL() << c.name << ", " << what << ": pixel " << i / 4 << " byte " << i % 4 << " is "
                       << int(fast[0][i]) << ", plain " << int(plain[0][i]);
            }
        }
    };
    for (int n = (zav::testing::under_emulation() ? 5 : 0); n < chunks; n += chunk_step) {
        check(lay_out(c, chunk_samples(c, n, rng)), "chunk");
        if (HasFatalFailure()) return;
    }
    if (c.source == source_layout::yuv420p10) {
        picture_samples s = make_samples(c.source, picture_width, picture_height);
        for (auto* plane : {&s.y, &s.u, &s.v}) {
            for (auto& x : *plane) x = static_cast<uint16_t>(rng());
        }
        check(lay_out(c, s), "random words");
    }
}

INSTANTIATE_TEST_SUITE_P(All, PlanarArithmetic, ::testing::ValuesIn(rgb_conversion_names()),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });

}  // namespace

// The per-channel resampler against speexdsp called directly: retunes only on a real ratio change, the
// 64-bit output count, the silent path's counts and later output, short output ranges, empty input
// between guard pages, and moves.
#include "api/audio_resampler.h"

#include <gtest/gtest.h>
#include <speex/speex_resampler.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace zav::testing {
namespace {

using api::audio_resampler;

std::vector<float> sine(size_t n, double hz, double rate, size_t phase = 0) {
    std::vector<float> v(n);
    // Half-amplitude tone. `phase` offsets the sample index, so a second call continues the first
    // without a break.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * hz * double(i + phase) / rate));
    return v;
}

// speexdsp as the resampler uses it, for reference output.
struct direct {
    explicit direct(uint32_t in, uint32_t out) {
        int error = 0;
        // One channel at 48 kHz both ways and quality 5. The fractional rate is set only when it
        // differs from 48000 to 48000.
        state = speex_resampler_init_frac(1, 48000, 48000, 48000, 48000, 5, &error);
        if (in != 48000 || out != 48000) speex_resampler_set_rate_frac(state, in, out, in, out);
    }
    ~direct() { speex_resampler_destroy(state); }
    std::vector<float> run(const std::vector<float>& in, size_t capacity, uint32_t* consumed = nullptr) {
        std::vector<float> out(capacity);
        spx_uint32_t n_in = static_cast<spx_uint32_t>(in.size());
        spx_uint32_t n_out = static_cast<spx_uint32_t>(capacity);
        // speexdsp rewrites n_in and n_out to the counts it consumed and produced; out is then
        // trimmed to the produced count.
        speex_resampler_process_float(state, 0, in.data(), &n_in, out.data(), &n_out);
        out.resize(n_out);
        if (consumed != nullptr) *consumed = n_in;
        return out;
    }
    SpeexResamplerState* state;
};

std::vector<float> run(audio_resampler& r, const std::vector<float>& in, size_t capacity, size_t* consumed = nullptr) {
    std::vector<float> out(capacity);
    const float* begin = in.data();
    float* out_begin = out.data();
    // process advances both begin pointers. Their distances from the buffer starts give the
    // produced and consumed counts.
    r.process(begin, in.data() + in.size(), out_begin, out.data() + out.size(), 1, 1);
    out.resize(static_cast<size_t>(out_begin - out.data()));
    if (consumed != nullptr) *consumed = static_cast<size_t>(begin - in.data());
    return out;
}

// 48000.4 to 48000 rounds to equal rates, so there is no retune. 48480 / 48000 reduces to 101 /
// 100 and counts one retune. 96960 / 96000 reduces to the same pair and adds none. A rate that
// rounds to 0 is ignored.
TEST(AudioResampler, RetunesOnlyWhenTheReducedRatioChanges) {
    audio_resampler r;
    r.set_rates(48000.4, 48000.0);
    EXPECT_EQ(r.retune_count(), 0u);
    r.set_rates(48480.0, 48000.0);
    EXPECT_EQ(r.retune_count(), 1u);
    uint32_t num = 0, den = 0;
    r.ratio(num, den);
    EXPECT_EQ(num, 101u);
    EXPECT_EQ(den, 100u);
    r.set_rates(96960.0, 96000.0);  // the same ratio
    EXPECT_EQ(r.retune_count(), 1u);
    r.set_rates(0.2, 48000.0);  // rounds to 0: ignored
    EXPECT_EQ(r.retune_count(), 1u);
}

// 1024 at equal rates gives 1024 + 2. For 44100 to 48000, 1024 x 48000 / 44100 = 1114.56 rounds to
// 1115, plus 2 gives 1117. The third product passes 2^32 and needs 64 bits. The last result
// exceeds 32 bits and is clamped to 0xFFFFFFFF.
TEST(AudioResampler, OutputCountIsRoundedWithMarginIn64Bits) {
    const struct {
        double in, out;
        uint32_t n;
        uint32_t expected;
    } cases[] = {
        {48000, 48000, 1024, 1026},
        {44100, 48000, 1024, 1117},
        // 2^24 x 48000 wraps 32 bits.
        {48001, 48000, 1u << 24, static_cast<uint32_t>(((uint64_t{1} << 24) * 48000 + 24000) / 48001 + 2)},
        {1000, 768000, 0xFFFFFFFFu, 0xFFFFFFFFu},
    };
    for (const auto& c : cases) {
        audio_resampler r;
        r.set_rates(c.in, c.out);
        EXPECT_EQ(r.output_count(c.n), c.expected) << c.in << " -> " << c.out << " n " << c.n;
    }
}

// After a tone, silent input must give the same consumed and produced counts as speexdsp filtering
// the zeros, and output only zeros. The next tone must then match bit for bit, so the filter
// history after the silence equals the direct one's.
TEST(AudioResampler, SilentBlockCountsAndLaterOutputMatchFilteringZeros) {
    audio_resampler r;
    r.set_rates(44100, 48000);
    direct d(44100, 48000);
    const auto tone = sine(1600, 1000, 44100);
    EXPECT_EQ(run(r, tone, 1800), d.run(tone, 1800));

    const std::vector<float> zeros(1600, 0.0f);
    size_t consumed = 0;
    uint32_t direct_consumed = 0;
    const auto out = run(r, zeros, 1800, &consumed);
    const auto reference = d.run(zeros, 1800, &direct_consumed);
    EXPECT_EQ(out.size(), reference.size());
    EXPECT_EQ(consumed, direct_consumed);
    for (float v : out) ASSERT_EQ(v, 0.0f);

    const auto next = sine(1600, 1000, 44100, 1600);
    EXPECT_EQ(run(r, next, 1800), d.run(next, 1800));  // bit-identical: same filter state
}

// Zeros at samples 0, 500 and 1000 alone do not send the block down the silent path: the output
// matches speexdsp and holds non-zero values.
TEST(AudioResampler, BlockZeroOnlyAtTheProbesIsFiltered) {
    audio_resampler r;
    direct d(48000, 48000);
    auto block = sine(1001, 997, 48000);
    block[0] = block[500] = block[1000] = 0.0f;
    const auto out = run(r, block, 1100);
    EXPECT_EQ(out, d.run(block, 1100));
    bool any = false;
    for (float v : out) any |= v != 0.0f;
    EXPECT_TRUE(any);
}

// With room for only 100 outputs, process fills the output exactly, returns true and stops the
// input pointer partway through the 1600 samples.
TEST(AudioResampler, ShortOutputStopsTheInputWhereConversionStopped) {
    audio_resampler r;
    const auto tone = sine(1600, 1000, 48000);
    std::vector<float> out(100);
    const float* in = tone.data();
    float* o = out.data();
    EXPECT_TRUE(r.process(in, tone.data() + tone.size(), o, out.data() + out.size(), 1, 1));
    EXPECT_EQ(o, out.data() + out.size());
    EXPECT_GT(in, tone.data());
    EXPECT_LT(in, tone.data() + tone.size());
}

// The empty input range starts the second of two PROT_NONE pages, so any read on either side would
// fault. process returns false and moves neither pointer.
TEST(AudioResampler, EmptyRangeBetweenGuardPagesReadsNothing) {
    const long page = sysconf(_SC_PAGESIZE);
    auto* region = static_cast<uint8_t*>(
        mmap(nullptr, static_cast<size_t>(page) * 2, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(region, MAP_FAILED);
    const auto* edge = reinterpret_cast<const float*>(region + page);  // nothing readable on either side
    audio_resampler r;
    std::vector<float> out(16, 1.0f);
    const float* in = edge;
    float* o = out.data();
    EXPECT_FALSE(r.process(in, edge, o, out.data() + out.size(), 1, 1));
    EXPECT_EQ(in, edge);
    EXPECT_EQ(o, out.data());
    munmap(region, static_cast<size_t>(page) * 2);
}

// Both resamplers give identical first blocks. One is then moved into a vector and moved again as
// the vector grows, and it must still match the kept one on the next block, so its filter state
// travels with each move.
TEST(AudioResampler, MovedResamplerContinuesLikeAnUnmovedOne) {
    audio_resampler kept;
    audio_resampler moved_from;
    kept.set_rates(48240, 48000);
    moved_from.set_rates(48240, 48000);
    const auto a = sine(1600, 1000, 48240);
    EXPECT_EQ(run(kept, a, 1700), run(moved_from, a, 1700));
    std::vector<audio_resampler> list;
    list.push_back(std::move(moved_from));
    list.emplace_back();
    list.resize(8);  // growth moves
    const auto b = sine(1600, 1000, 48240, 1600);
    EXPECT_EQ(run(kept, b, 1700), run(list.front(), b, 1700));

    const audio_resampler copy(kept);  // the ratio, fresh memory
    uint32_t n1 = 0, d1 = 0, n2 = 0, d2 = 0;
    // The copy reports the same reduced ratio as the original.
    kept.ratio(n1, d1);
    copy.ratio(n2, d2);
    EXPECT_EQ(n1, n2);
    EXPECT_EQ(d1, d2);
}

}  // namespace
}  // namespace zav::testing

/*
 * Tests three conversions into planar float rows, each in an Advanced SIMD form and a plain C
 * form: scaling planar floats, and splitting interleaved int16 or float samples into channel rows.
 * All output goes into guarded planes, so any write outside the rows is detected. The first test
 * checks exact results for small inputs. It also checks that counts of zero or below, and gain 1
 * applied in place, write nothing, by making the destination read-only. The second test sweeps
 * channel counts, lengths, destination offsets and strides. It requires the SIMD and plain forms
 * to produce identical bytes, and checks one value against the per-sample formula.
 */
#include "codecs/audio_conversion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/guarded_picture.h"

namespace zav::testing {
namespace {

using namespace Processing::ZAV::Codecs;

// Copies `count` floats starting at float index `from` of a row. memcpy avoids reading the row
// bytes through a float pointer.
std::vector<float> row_floats(const guarded_plane& p, int row, int from, int count) {
    std::vector<float> out(static_cast<size_t>(count));
    std::memcpy(out.data(), p.row(row) + 4 * from, 4 * static_cast<size_t>(count));
    return out;
}

// Selects which conversion convert() dispatches to.
enum class kind { planar_scale, s16, interleaved_float };

// The three conversions behind one call shape: source values as bytes, `channels` rows of `samples` at
// `stride` bytes from dst.
void convert(kind k, bool simd, const std::vector<uint8_t>& src, int64_t src_stride, float* dst, int64_t stride,
             int32_t samples, int32_t channels, float gain) {
    // Only planar_scale takes a source stride. The interleaved kinds read samples × channels
    // consecutive values and ignore src_stride.
    switch (k) {
        case kind::planar_scale: {
            // The SIMD and plain forms share a signature, so the ternary chooses the function and
            // a single call serves both.
            auto* s = reinterpret_cast<const float*>(src.data());
            (simd ? audio_planar_float_scale : audio_planar_float_scale_c)(s, src_stride, dst, stride, samples,
                                                                           channels, gain);
            break;
        }
        case kind::s16: {
            auto* s = reinterpret_cast<const int16_t*>(src.data());
            (simd ? audio_interleaved_s16_to_planar : audio_interleaved_s16_to_planar_c)(s, dst, stride, samples,
                                                                                         channels, gain);
            break;
        }
        case kind::interleaved_float: {
            auto* s = reinterpret_cast<const float*>(src.data());
            (simd ? audio_interleaved_float_to_planar : audio_interleaved_float_to_planar_c)(s, dst, stride, samples,
                                                                                             channels, gain);
            break;
        }
    }
}

// Names the kind in failure messages.
const char* name(kind k) {
    return k == kind::planar_scale ? "planar scale" : k == kind::s16 ? "s16 interleaved" : "float interleaved";
}

TEST(AudioConversion, KnownValuesCountsAndGuards) {
    // Gain 0.5 on 3 channels of 4 samples with 16-byte strides: all twelve values in one pass.
    {
        // Values run -5.5, -4.5, …, 5.5. Halving them is exact in float, so EXPECT_EQ can compare
        // exactly.
        std::vector<float> src(12);
        for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<float>(i) - 5.5f;
        guarded_plane dst(16, 3, 16);
        audio_planar_float_scale(src.data(), 16, reinterpret_cast<float*>(dst.data()), 16, 4, 3, 0.5f);
        for (int c = 0; c < 3; ++c) {
            const std::vector<float> row = row_floats(dst, c, 0, 4);
            for (int i = 0; i < 4; ++i) EXPECT_EQ(src[static_cast<size_t>(4 * c + i)] * 0.5f, row[size_t(i)]);
        }
        EXPECT_TRUE(dst.outside_unchanged()) << dst.outside_changes();
    }
    // Interleaved stereo int16 at gain 1.
    {
        // Interleaved as L = {32767, 0} and R = {-32768, 16384}. Dividing by 32767 gives row 0 =
        // {1, 0} and row 1 ≈ {-1.0000305, 0.50001526}. The 12-byte stride leaves a 4-byte gap
        // after each 8-byte row.
        const int16_t src[] = {32767, -32768, 0, 16384};
        guarded_plane dst(8, 2, 12);
        audio_interleaved_s16_to_planar(src, reinterpret_cast<float*>(dst.data()), 12, 2, 2, 1.0f);
        EXPECT_EQ((std::vector<float>{1.0f, 0.0f}), row_floats(dst, 0, 0, 2));
        const std::vector<float> row1 = row_floats(dst, 1, 0, 2);
        EXPECT_FLOAT_EQ(-1.0000305f, row1[0]);
        EXPECT_FLOAT_EQ(0.50001526f, row1[1]);
        // Pins the exact form: multiplication by the reciprocal of 32767, not a division by 32767.
        EXPECT_EQ(-32768.0f * (1.0f / 32767.0f), row1[0]);
        EXPECT_TRUE(dst.outside_unchanged()) << dst.outside_changes();
    }
    // A stride wider than the row leaves the bytes between rows alone.
    {
        // As 3 samples of 2 channels, channel 0 is 1, 3, 5 and channel 1 is 2, 4, 6. Doubled, they
        // give the rows below. The 40-byte stride leaves 28 untouched bytes after each 12-byte
        // row.
        const float src[] = {1, 2, 3, 4, 5, 6};
        guarded_plane dst(12, 2, 40);
        audio_interleaved_float_to_planar(src, reinterpret_cast<float*>(dst.data()), 40, 3, 2, 2.0f);
        EXPECT_EQ((std::vector<float>{2, 6, 10}), row_floats(dst, 0, 0, 3));
        EXPECT_EQ((std::vector<float>{4, 8, 12}), row_floats(dst, 1, 0, 3));
        EXPECT_TRUE(dst.outside_unchanged()) << dst.outside_changes();
    }
    // Nothing is written for counts of 0 and below, nor for gain 1 on the very same rows: the destination
    // is read-only, so any write faults.
    struct count_case {
        int32_t samples, channels;
    };
    // Zero, negative and INT32_MIN counts must write nothing, for every kind and both forms. A
    // write to the read-only plane would fault and end the test.
    for (const count_case c : {count_case{0, 2}, {4, 0}, {-4, 2}, {4, -1}, {INT32_MIN, INT32_MIN}}) {
        for (kind k : {kind::planar_scale, kind::s16, kind::interleaved_float}) {
            for (bool simd : {true, false}) {
                guarded_plane dst(64, 2, 64);
                dst.set_read_only(true);
                // The source content does not matter here, because nothing may be written.
                std::vector<uint8_t> src(128, 1);
                convert(k, simd, src, 64, reinterpret_cast<float*>(dst.data()), 64, c.samples, c.channels, 0.5f);
                dst.set_read_only(false);
                EXPECT_TRUE(dst.outside_unchanged()) << name(k);
            }
        }
    }
    // Gain 1 applied in place, with rows back to back (stride 64 = 16 floats) or 16 bytes apart.
    // The rows are read-only, so even storing an unchanged value would fault.
    for (bool back_to_back : {true, false}) {
        guarded_plane rows(64, 3, back_to_back ? 64 : 80);
        const std::vector<uint8_t> before = rows.pixels();
        rows.set_read_only(true);
        auto* p = reinterpret_cast<float*>(rows.data());
        audio_planar_float_scale(p, rows.stride(), p, rows.stride(), 16, 3, 1.0f);
        audio_planar_float_scale_c(p, rows.stride(), p, rows.stride(), 16, 3, 1.0f);
        rows.set_read_only(false);
        EXPECT_EQ(before, rows.pixels());
    }
}

// Every length from 1 to 67 at every destination offset from 0 to 15 floats, rows apart and back to back:
// the Advanced SIMD loops write exactly the plain loops' bytes and nothing outside the rows.
TEST(AudioConversion, SimdMatchesPlainEverywhere) {
    // A fixed seed keeps every case reproducible.
    std::mt19937 random(19);
    std::uniform_real_distribution<float> real(-2.0f, 2.0f);
    std::uniform_int_distribution<int> word(-32768, 32767);
    int cases = 0;
    for (kind k : {kind::planar_scale, kind::s16, kind::interleaved_float}) {
        for (int32_t channels : {1, 2, 3, 4, 5, 8}) {
            for (int32_t samples = 1; samples <= 67; ++samples) {
                // Large enough for every read. Planar rows sit row_bytes + 12 apart, interleaved
                // reads take samples × channels values, and 64 bytes are spare. For 67 samples on
                // 8 channels this is 280 × 8 + 64 = 2304 bytes.
                std::vector<uint8_t> src(static_cast<size_t>(4 * samples + 12) * size_t(channels) + 64);
                // The buffer is filled in 4-byte units: two random int16 words for s16, otherwise
                // one random float in [-2, 2).
                for (size_t i = 0; i + 4 <= src.size(); i += 4) {
                    if (k == kind::s16) {
                        const int16_t a = static_cast<int16_t>(word(random)), b = static_cast<int16_t>(word(random));
                        std::memcpy(&src[i], &a, 2);
                        std::memcpy(&src[i + 2], &b, 2);
                    } else {
                        const float v = real(random);
                        std::memcpy(&src[i], &v, 4);
                    }
                }
                for (int offset = 0; offset < 16; ++offset) {
                    // Odd offsets test contiguous rows and even offsets test separated rows. Each
                    // length therefore meets both layouts.
                    const bool back_to_back = offset % 2 == 1;
                    // Every third length uses gain 1, so any special handling of gain 1 is also
                    // compared between the two forms.
                    const float gain = samples % 3 == 0 ? 1.0f : -0.61f;
                    const int row_bytes = 4 * samples;
                    // For example, 10 samples at offset 4 give row_bytes 40 and stride 40 + 4 × 2
                    // = 48, and the plane stride becomes 48 + 16 = 64.
                    const int stride = back_to_back ? row_bytes : row_bytes + 4 * (1 + offset % 3);
                    // One destination row per channel, the first `offset` floats of each row left alone.
                    const int lead = 4 * offset;
                    // Rows back to back on both sides make one block, the offset before it.
                    auto make = [&] {
                        // Back to back, all rows share one line after the lead bytes. Otherwise
                        // each line holds `lead` untouched bytes followed by one row, and row c
                        // begins lead bytes into line c.
                        return back_to_back ? guarded_plane(int64_t{row_bytes} * channels + lead, 1, 0)
                                            : guarded_plane(row_bytes + lead, channels, stride + lead);
                    };
                    guarded_plane simd_dst = make(), plain_dst = make();
                    const int dst_stride = back_to_back ? row_bytes : stride + lead;
                    // Only planar_scale uses src_stride. Separated source rows keep a 12-byte gap.
                    const int src_stride = back_to_back ? row_bytes : row_bytes + 12;
                    const std::vector<uint8_t>& src_rows = src;
                    // Snapshot of the lead bytes, which must survive the SIMD conversion
                    // unchanged.
                    const std::vector<uint8_t> before = simd_dst.pixels();
                    convert(k, true, src_rows, src_stride, reinterpret_cast<float*>(simd_dst.data() + lead), dst_stride,
                            samples, channels, gain);
                    convert(k, false, src_rows, src_stride, reinterpret_cast<float*>(plain_dst.data() + lead),
                            dst_stride, samples, channels, gain);
                    const std::string what = std::string(name(k)) + " channels " + std::to_string(channels) +
                                             " samples " + std::to_string(samples) + " offset " +
                                             std::to_string(offset);
                    // ASSERT ends the test at the first differing case. Without that, one fault
                    // would repeat across thousands of cases.
                    ASSERT_EQ(plain_dst.pixels(), simd_dst.pixels()) << what;
                    ASSERT_TRUE(simd_dst.outside_unchanged()) << what << ": " << simd_dst.outside_changes();
                    ASSERT_TRUE(plain_dst.outside_unchanged()) << what << ": " << plain_dst.outside_changes();
                    const std::vector<uint8_t> after = simd_dst.pixels();
                    if (!back_to_back) {
                        for (int c = 0; c < channels; ++c) {
                            // pixels() packs each line's picture bytes, so line c starts at c ×
                            // (row_bytes + lead) with its lead bytes first.
                            const size_t at = static_cast<size_t>(c) * static_cast<size_t>(row_bytes + lead);
                            ASSERT_TRUE(std::equal(before.begin() + static_cast<std::ptrdiff_t>(at),
                                                   before.begin() + static_cast<std::ptrdiff_t>(at + lead),
                                                   after.begin() + static_cast<std::ptrdiff_t>(at)))
                                << what;
                        }
                    } else {
                        ASSERT_TRUE(std::equal(before.begin(), before.begin() + lead, after.begin())) << what;
                    }
                    // The plain loops follow the one-value-at-a-time definition.
                    const std::vector<uint8_t> out = plain_dst.pixels();
                    // Checks the last sample of the last channel, the value furthest into both
                    // source and destination.
                    const int check_c = channels - 1, check_i = samples - 1;
                    float expected = 0;
                    if (k == kind::planar_scale) {
                        float v;
                        std::memcpy(&v, &src_rows[size_t(check_c) * size_t(src_stride) + 4 * size_t(check_i)], 4);
                        // At gain 1 the planar value must pass through unchanged. Otherwise it is
                        // the plain product.
                        expected = gain == 1.0f ? v : v * gain;
                    } else if (k == kind::s16) {
                        int16_t v;
                        std::memcpy(&v, &src_rows[2 * (size_t(check_i) * size_t(channels) + size_t(check_c))], 2);
                        // Interleaved int16 sits at index i × channels + c and is scaled by gain /
                        // 32767.
                        expected = static_cast<float>(v) * (gain / 32767.0f);
                    } else {
                        float v;
                        std::memcpy(&v, &src_rows[4 * (size_t(check_i) * size_t(channels) + size_t(check_c))], 4);
                        expected = gain * v;
                    }
                    // Finds the value in pixels()' layout. For example, 3 channels of 5 samples at
                    // offset 2 (separated) give row_bytes 20 and lead 8, so c = 2, i = 4 lands at
                    // 2 × 28 + 8 + 16 = 80.
                    const size_t at =
                        back_to_back ? size_t(lead) + size_t(check_c) * size_t(row_bytes) + 4 * size_t(check_i)
                                     : size_t(check_c) * size_t(row_bytes + lead) + size_t(lead) + 4 * size_t(check_i);
                    float got;
                    std::memcpy(&got, &out[at], 4);
                    ASSERT_EQ(expected, got) << what;
                    ++cases;
                }
            }
        }
    }
    // 3 kinds × 6 channel counts × 67 lengths × 16 offsets = 19296 cases. This confirms that no
    // loop was cut short.
    EXPECT_EQ(3 * 6 * 67 * 16, cases);
}

}  // namespace
}  // namespace zav::testing

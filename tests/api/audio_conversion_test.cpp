// Planar float audio to and from interleaved 16-bit, 32-bit and float, and the interleaved send calls.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

#include "api/interleaved_audio_send.h"
#include "zav/zav.h"

namespace {

// Positive and negative infinity and the int32 ends are used below as input samples and as the
// expected saturated results.
constexpr float inf = std::numeric_limits<float>::infinity();
constexpr int32_t int32_min = std::numeric_limits<int32_t>::min();
constexpr int32_t int32_max = std::numeric_limits<int32_t>::max();

// A planar frame of `channels` x `samples` with `pad` spare floats between channels.
struct planar_audio {
    // The buffer starts filled with -7.0 so a test can see which floats a conversion wrote. Each
    // channel takes samples + pad floats: with the default pad of 3, a 5-sample channel uses 8
    // floats and channel c begins at c x 8.
    planar_audio(int32_t channels, int32_t samples, int32_t pad = 3)
        : stride(samples + pad), buffer(static_cast<size_t>(channels * stride), -7.0f) {
        // The header fields are given non-default values (rate 48000, timecode 4242, metadata
        // "<m/>", time stamp 99) so the tests can see which ones a conversion copies and which it
        // clears. The byte stride is the float stride x 4.
        frame = ZAVlib_audio_frame_v2_t{
            48000, channels, samples, 4242, buffer.data(), stride * static_cast<int32_t>(sizeof(float)), "<m/>", 99};
    }
    // Channel c, sample i sits at c x stride + i. An index from samples up to stride - 1 reaches
    // into that channel's padding.
    float& at(int32_t c, int32_t i) { return buffer[static_cast<size_t>(c * stride + i)]; }
    int32_t stride;
    std::vector<float> buffer;
    ZAVlib_audio_frame_v2_t frame;
};

// One planar sample converted to an interleaved integer at a reference level.
template <typename Interleaved>
auto planar_to(float x, int32_t level_db, void (*convert)(const ZAVlib_audio_frame_v2_t*, Interleaved*)) {
    // Builds a one-channel, one-sample planar frame. Its byte stride of 4 is exactly one float.
    float planar[1] = {x};
    // The output element type comes from the data pointer of the Interleaved record, so one helper
    // serves both the 16-bit and the 32-bit records.
    std::remove_pointer_t<decltype(Interleaved::data)> out[1] = {0};
    const ZAVlib_audio_frame_v2_t src{48000, 1, 1, 0, planar, 4, nullptr, 0};
    // Only level_db and the data pointer are set; the header fields start at 0.
    Interleaved dst{0, 0, 0, 0, level_db, out};
    convert(&src, &dst);
    return out[0];
}
int16_t planar_to_16s(float x, int32_t level_db) {
    return planar_to(x, level_db, ZAVlib_util_audio_to_interleaved_16s_v2);
}
int32_t planar_to_32s(float x, int32_t level_db) {
    return planar_to(x, level_db, ZAVlib_util_audio_to_interleaved_32s_v2);
}

TEST(AudioConversion, SampleVectorsWithReferenceLevel) {
    const struct {
        float x;
        int32_t level_db;
        int16_t s16;
        int32_t s32;
    } cases[] = {
        {1.0f, 0, 32767, int32_max},  // 2^31 saturates
        {-1.0f, 0, -32767, int32_min},
        {-1.01f, 0, -32768, int32_min},
        {1.5f, 0, 32767, int32_max},
        {0.5f, 0, 16383, 1073741824},  // 16383.5 truncated toward zero
        {-0.5f, 0, -16383, -1073741824},
        {1e-6f, 0, 0, 2147},
        {0.0f, 0, 0, 0},
        {1.0f, 20, 3276, 214748368},  // full scale is 10.0: 32767 / 10 truncated
        {-1.0f, 20, -3276, -214748368},
        {10.0f, 20, 32767, int32_max},
        {0.05f, -20, 16383, 1073741824},  // full scale is 0.1
        {0.2f, -20, 32767, int32_max},
        {inf, 0, 32767, int32_max},  // infinities clip to the ends
        {-inf, 0, -32768, int32_min},
        {std::nanf(""), 0, 0, 0},  // NaN is silence
        {-std::nanf(""), 20, 0, 0},
        {1.0f, 1000, 0, 0},  // an absurd level makes the gain infinite: silence
    };
    for (const auto& c : cases) {
        // Labels any failure with the input sample and its level.
        SCOPED_TRACE(testing::Message() << c.x << " at " << c.level_db << " dB");
        EXPECT_EQ(planar_to_16s(c.x, c.level_db), c.s16);
        EXPECT_EQ(planar_to_32s(c.x, c.level_db), c.s32);
    }
}

// Sixteen-bit input is divided by 32767, so -32768 lands slightly below -1.0. Thirty-two-bit input
// is divided by 2^31, so INT32_MIN is exactly -1.0 and 2^30 is 0.5. Both results are then
// multiplied by the level's full scale.
TEST(AudioConversion, IntegerToPlanarScalesByTheReferenceLevel) {
    int16_t s16[4] = {32767, -32768, 16384, 0};
    int32_t s32[4] = {int32_max, int32_min, 1 << 30, 0};
    planar_audio a(1, 4), b(1, 4);
    ZAVlib_audio_frame_interleaved_16s_t i16{48000, 1, 4, 0, 0, s16};
    ZAVlib_audio_frame_interleaved_32s_t i32{48000, 1, 4, 0, 0, s32};
    ZAVlib_util_audio_from_interleaved_16s_v2(&i16, &a.frame);
    ZAVlib_util_audio_from_interleaved_32s_v2(&i32, &b.frame);
    EXPECT_FLOAT_EQ(a.at(0, 0), 1.0f);
    EXPECT_FLOAT_EQ(a.at(0, 1), -32768.0f / 32767.0f);
    EXPECT_FLOAT_EQ(a.at(0, 2), 16384.0f / 32767.0f);
    EXPECT_EQ(a.at(0, 3), 0.0f);
    EXPECT_FLOAT_EQ(b.at(0, 0), 1.0f);
    EXPECT_EQ(b.at(0, 1), -1.0f);
    EXPECT_EQ(b.at(0, 2), 0.5f);

    // At 20 dB full scale is 10, so each result is ten times its 0 dB value.
    i16.level_db = 20;
    i32.level_db = 20;
    ZAVlib_util_audio_from_interleaved_16s_v2(&i16, &a.frame);
    ZAVlib_util_audio_from_interleaved_32s_v2(&i32, &b.frame);
    EXPECT_FLOAT_EQ(a.at(0, 0), 10.0f);
    EXPECT_FLOAT_EQ(b.at(0, 1), -10.0f);
    EXPECT_FLOAT_EQ(b.at(0, 2), 5.0f);
}

TEST(AudioConversion, ChannelsInterleaveAndHeadersCopy) {
    planar_audio planar(3, 5);
    // Every sample gets a distinct value (c x 100 + i) / 1024, so a value in the wrong interleaved
    // slot shows up.
    for (int32_t c = 0; c < 3; ++c)
        for (int32_t i = 0; i < 5; ++i) planar.at(c, i) = static_cast<float>(c * 100 + i) / 1024.0f;

    std::vector<int16_t> s16(15, 7);
    std::vector<int32_t> s32(15, 7);
    std::vector<float> f32(15, 7.0f);
    // The header fields start at 1, so the test can see them overwritten from the planar frame.
    ZAVlib_audio_frame_interleaved_16s_t i16{1, 1, 1, 1, 0, s16.data()};
    ZAVlib_audio_frame_interleaved_32s_t i32{1, 1, 1, 1, 0, s32.data()};
    ZAVlib_audio_frame_interleaved_32f_t f{1, 1, 1, 1, f32.data()};
    ZAVlib_util_audio_to_interleaved_16s_v2(&planar.frame, &i16);
    ZAVlib_util_audio_to_interleaved_32s_v2(&planar.frame, &i32);
    ZAVlib_util_audio_to_interleaved_32f_v2(&planar.frame, &f);
    for (int32_t c = 0; c < 3; ++c) {
        for (int32_t i = 0; i < 5; ++i) {
            const float x = planar.at(c, i);
            // Interleaved slot i x 3 + c holds channel c's sample i. The integer expectations
            // scale by 32767 or 2^31 and truncate toward zero.
            EXPECT_EQ(s16[static_cast<size_t>(i * 3 + c)], static_cast<int16_t>(32767.0f * x));
            EXPECT_EQ(s32[static_cast<size_t>(i * 3 + c)], static_cast<int32_t>(2147483648.0f * x));
            EXPECT_EQ(f32[static_cast<size_t>(i * 3 + c)], x);
        }
    }
    EXPECT_EQ(i16.rate_hz, 48000);
    EXPECT_EQ(i16.channels, 3);
    EXPECT_EQ(i16.samples, 5);
    EXPECT_EQ(i16.timecode, 4242);
    EXPECT_EQ(f.timecode, 4242);

    // And back into a second-version planar frame: its metadata and time stamp are cleared, its padding
    // between channels is untouched.
    planar_audio back(3, 5);
    // The interleaved float record has no metadata or time stamp to copy. The timecode still comes
    // through as 4242.
    ZAVlib_util_audio_from_interleaved_32f_v2(&f, &back.frame);
    EXPECT_EQ(back.frame.metadata, nullptr);
    EXPECT_EQ(back.frame.timestamp, 0);
    EXPECT_EQ(back.frame.timecode, 4242);
    for (int32_t c = 0; c < 3; ++c) {
        for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(back.at(c, i), planar.at(c, i));
        // Indices 5 up to stride - 1 are padding. They keep the -7.0 fill, so only `samples`
        // floats per channel are written.
        for (int32_t i = 5; i < back.stride; ++i) EXPECT_EQ(back.at(c, i), -7.0f);
    }
}

TEST(AudioConversion, SixteenBitRoundTripStaysWithinOneStep) {
    // The fixed seed makes the signal repeatable. Two channels of 480 samples interleave into 960
    // values.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    planar_audio planar(2, 480), back(2, 480);
    for (auto& x : planar.buffer) x = dist(rng);
    std::vector<int16_t> s16(960);
    ZAVlib_audio_frame_interleaved_16s_t i16{0, 0, 0, 0, 0, s16.data()};
    ZAVlib_util_audio_to_interleaved_16s_v2(&planar.frame, &i16);
    ZAVlib_util_audio_from_interleaved_16s_v2(&i16, &back.frame);
    for (int32_t c = 0; c < 2; ++c)
        for (int32_t i = 0; i < 480; ++i) EXPECT_NEAR(back.at(c, i), planar.at(c, i), 1.0f / 32767.0f);
}

TEST(AudioConversion, FirstVersionRecordsAndNullDestinations) {
    float samples[2] = {1.0f, -1.0f};
    // A first-version record with 2 channels of 1 sample and a byte stride of 4, so samples[0] is
    // channel 0 and samples[1] is channel 1.
    const ZAVlib_audio_frame_t v1{44100, 2, 1, 77, samples, 4};
    int16_t s16[2] = {};
    ZAVlib_audio_frame_interleaved_16s_t i16{0, 0, 0, 0, 0, s16};
    ZAVlib_util_audio_to_interleaved_16s(&v1, &i16);
    EXPECT_EQ(i16.rate_hz, 44100);
    EXPECT_EQ(s16[0], 32767);
    EXPECT_EQ(s16[1], -32767);

    float f32[2] = {};
    ZAVlib_audio_frame_interleaved_32f_t i32f{0, 0, 0, 0, f32};
    ZAVlib_util_audio_to_interleaved_32f(&v1, &i32f);
    EXPECT_EQ(f32[1], -1.0f);

    float planar[2] = {};
    ZAVlib_audio_frame_t v1_out{0, 0, 0, 0, planar, 4};
    ZAVlib_util_audio_from_interleaved_16s(&i16, &v1_out);
    EXPECT_EQ(v1_out.rate_hz, 44100);
    EXPECT_EQ(v1_out.timecode, 77);
    // The destination keeps its own data pointer; only the header and the samples are written into
    // it.
    EXPECT_EQ(v1_out.data, planar);
    EXPECT_FLOAT_EQ(planar[0], 1.0f);
    EXPECT_FLOAT_EQ(planar[1], -1.0f);
    ZAVlib_util_audio_from_interleaved_32f(&i32f, &v1_out);
    EXPECT_EQ(planar[1], -1.0f);

    // A destination without data comes back with every field 0; nothing is read or written.
    ZAVlib_audio_frame_interleaved_16s_t no_data{1, 2, 3, 4, 5, nullptr};
    ZAVlib_util_audio_to_interleaved_16s(&v1, &no_data);
    EXPECT_EQ(no_data.rate_hz, 0);
    EXPECT_EQ(no_data.samples, 0);
    EXPECT_EQ(no_data.timecode, 0);
    EXPECT_EQ(no_data.level_db, 0);
    // Planar destinations with null data are zeroed as well, stride included.
    ZAVlib_audio_frame_t planar_no_data{1, 2, 3, 4, nullptr, 5};
    ZAVlib_util_audio_from_interleaved_16s(&i16, &planar_no_data);
    EXPECT_EQ(planar_no_data.rate_hz, 0);
    EXPECT_EQ(planar_no_data.stride_bytes, 0);
    ZAVlib_audio_frame_v2_t v2_no_data{1, 2, 3, 4, nullptr, 5, "<m/>", 6};
    // A second-version destination with null data also loses its metadata and time stamp.
    ZAVlib_util_audio_from_interleaved_32f_v2(&i32f, &v2_no_data);
    EXPECT_EQ(v2_no_data.metadata, nullptr);
    EXPECT_EQ(v2_no_data.timestamp, 0);

    // Null records and negative counts do nothing.
    ZAVlib_util_audio_to_interleaved_16s_v2(nullptr, &i16);
    ZAVlib_util_audio_to_interleaved_16s_v2(nullptr, nullptr);
    ZAVlib_util_audio_from_interleaved_16s_v2(nullptr, nullptr);
    // i16 still holds 44100 from the first conversion, so the null-source call left it unchanged.
    EXPECT_EQ(i16.rate_hz, 44100);
    // Negative counts: channels is copied into the header as -2, yet s16[0] still holds 32767 from
    // before, so no sample was written.
    const ZAVlib_audio_frame_t negative{48000, -2, -5, 0, samples, 4};
    ZAVlib_util_audio_to_interleaved_16s(&negative, &i16);
    EXPECT_EQ(i16.channels, -2);
    EXPECT_EQ(s16[0], 32767);
}

// What the interleaved send calls hand over.
struct sent_audio {
    // A single global, because capture_sent is a plain function pointer with nowhere to keep
    // state. Each test resets it in SetUp.
    int calls = 0;
    ZAVlib_send_handle_t handle = nullptr;
    ZAVlib_audio_frame_v2_t frame{};
    std::vector<float> samples;
};
sent_audio sent;

// Copies the header, then reads every sample through the frame's byte stride: channel 0's samples
// first, then channel 1's, and so on. memcpy avoids relying on the alignment of the byte offsets.
void capture_sent(ZAVlib_send_handle_t handle, const ZAVlib_audio_frame_v2_t* frame) {
    ++sent.calls;
    sent.handle = handle;
    sent.frame = *frame;
    const auto* bytes = reinterpret_cast<const uint8_t*>(frame->data);
    sent.samples.clear();
    for (int32_t c = 0; c < frame->channels; ++c) {
        for (int32_t i = 0; i < frame->samples; ++i) {
            float v;
            std::memcpy(&v, bytes + c * frame->stride_bytes + i * 4, 4);
            sent.samples.push_back(v);
        }
    }
}

class InterleavedSend : public testing::Test {
protected:
    // The previous sender is kept so TearDown can put it back, and tests outside this fixture see
    // the original.
    void SetUp() override {
        sent = sent_audio{};
        previous_ = zav::api::set_planar_audio_sender(capture_sent);
    }
    void TearDown() override { zav::api::set_planar_audio_sender(previous_); }
    zav::api::planar_audio_sender previous_ = nullptr;
    // A non-null dummy handle. The capture only stores it, so it is never dereferenced.
    ZAVlib_send_handle_t handle_ = reinterpret_cast<ZAVlib_send_handle_t>(0x1000);
};

TEST_F(InterleavedSend, ConvertsToPlanarFloatAndHandsItOn) {
    int16_t s16[6] = {32767, -32767, 0, 16384, 3276, -3276};
    const ZAVlib_audio_frame_interleaved_16s_t i16{44100, 2, 3, 1234, 0, s16};
    ZAVlib_util_send_send_audio_interleaved_16s(handle_, &i16);
    ASSERT_EQ(sent.calls, 1);
    EXPECT_EQ(sent.handle, handle_);
    EXPECT_EQ(sent.frame.rate_hz, 44100);
    EXPECT_EQ(sent.frame.channels, 2);
    EXPECT_EQ(sent.frame.samples, 3);
    EXPECT_EQ(sent.frame.timecode, 1234);
    // Three samples per channel at 4 bytes each give a planar stride of 12 bytes.
    EXPECT_EQ(sent.frame.stride_bytes, 12);
    EXPECT_EQ(sent.frame.metadata, nullptr);
    EXPECT_EQ(sent.frame.timestamp, 0);
    // Interleaved pairs (32767, -32767), (0, 16384), (3276, -3276) split into channel 0 = 32767,
    // 0, 3276 and channel 1 = -32767, 16384, -3276, each divided by 32767.
    const float expected[6] = {1.0f, 0.0f, 3276.0f / 32767, -1.0f, 16384.0f / 32767, -3276.0f / 32767};
    ASSERT_EQ(sent.samples.size(), 6u);
    for (size_t k = 0; k < 6; ++k) EXPECT_FLOAT_EQ(sent.samples[k], expected[k]) << k;

    int32_t s32[2] = {int32_min, 1 << 30};
    // At level 20 dB, INT32_MIN is -1.0 x 10 = -10 and 2^30 is 0.5 x 10 = 5.
    const ZAVlib_audio_frame_interleaved_32s_t i32{48000, 1, 2, 5, 20, s32};
    ZAVlib_util_send_send_audio_interleaved_32s(handle_, &i32);
    ASSERT_EQ(sent.calls, 2);
    EXPECT_FLOAT_EQ(sent.samples[0], -10.0f);
    EXPECT_FLOAT_EQ(sent.samples[1], 5.0f);

    float f32[4] = {0.25f, -0.5f, 0.75f, -1.0f};
    // Four channels of one sample each come out in the same order, with values unchanged.
    const ZAVlib_audio_frame_interleaved_32f_t f{48000, 4, 1, 5, f32};
    ZAVlib_util_send_send_audio_interleaved_32f(handle_, &f);
    ASSERT_EQ(sent.calls, 3);
    EXPECT_EQ(sent.samples, std::vector<float>(f32, f32 + 4));
}

TEST_F(InterleavedSend, RefusesNullHandlesFramesAndNegativeCounts) {
    int16_t s16[2] = {};
    const ZAVlib_audio_frame_interleaved_16s_t i16{48000, 2, 1, 0, 0, s16};
    // Each of these four calls is refused before the sender is reached, which the call count of 0
    // below confirms.
    ZAVlib_util_send_send_audio_interleaved_16s(nullptr, &i16);
    ZAVlib_util_send_send_audio_interleaved_16s(handle_, nullptr);
    const ZAVlib_audio_frame_interleaved_16s_t negative_channels{48000, -1, 1, 0, 0, s16};
    ZAVlib_util_send_send_audio_interleaved_16s(handle_, &negative_channels);
    const ZAVlib_audio_frame_interleaved_32f_t negative_samples{48000, 1, -1, 0, nullptr};
    ZAVlib_util_send_send_audio_interleaved_32f(handle_, &negative_samples);
    EXPECT_EQ(sent.calls, 0);

    // An empty frame is still a frame.
    const ZAVlib_audio_frame_interleaved_16s_t empty{48000, 2, 0, 0, 0, s16};
    ZAVlib_util_send_send_audio_interleaved_16s(handle_, &empty);
    EXPECT_EQ(sent.calls, 1);
    // The forwarded frame carries a non-null data pointer even with zero samples.
    EXPECT_NE(sent.frame.data, nullptr);
    EXPECT_EQ(sent.frame.samples, 0);
}

}  // namespace

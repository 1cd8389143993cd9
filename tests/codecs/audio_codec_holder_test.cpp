/*
 * Drives one audio_codec_holder through an ordered table of steps. Each step feeds a format and
 * payload to process, then checks three things: whether it succeeded, whether a codec is held, and
 * how many candidate codecs were constructed. The construction count is read from the testing
 * counter, and a hook can make construction throw. Each step's expectation rests on what earlier
 * steps left behind: a kept codec, a rebuilt one, or a remembered refusal. The test then checks
 * that reset, a fresh holder and a move leave `out` alone when there is no codec, and that a move
 * hands the codec over. A second test checks the channel stride accepted by get_planar_float.
 */
#include "codecs/audio_codec_holder.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "tests/codecs/audio_test_support.h"

namespace zav::testing {
namespace {

using namespace Processing::ZAV::Codecs;
namespace holder_testing = Processing::ZAV::Codecs::testing;

// Every sample is 0.25, so any one float of the output (the test reads the last) shows whether the
// payload arrived intact.
bytes fowt_payload(int samples, int channels) {
    return pack_fowt(std::vector<std::vector<float>>(size_t(channels), std::vector<float>(size_t(samples), 0.25f)));
}

// `constructions` is compared with the change in the construction counter across the step.
// `throws` installs a hook that throws on construction.
struct step {
    const char* what;
    codec_audio_format format;
    bytes payload;
    bool processes;
    bool has_codec;
    int constructions;  // candidates the step constructs
    bool throws = false;
};

TEST(AudioCodecHolder, KeepsRecreatesAndRemembersRefusals) {
    const std::vector<bytes> opus = opus_packets(2, 2);
    ASSERT_EQ(2u, opus.size());
    // A timecode of 5 with a halved sample count must reuse the codec (0 constructions) and still
    // carry the timecode into the output.
    codec_audio_format fowt_timed = audio_format(fourcc("fowt"), 480, 2);
    fowt_timed.timecode = 5;
    fowt_timed.data_size = 123;
    // Order matters. "and again" constructs nothing because the 300-channel refusal is remembered.
    // After the throwing step, the same format is constructed anew.
    const step steps[] = {
        {"first fowt frame", audio_format(fourcc("fowt"), 480, 2), fowt_payload(480, 2), true, true, 1},
        {"other sample count and times",
         [&] {
             codec_audio_format f = fowt_timed;
             f.no_samples = 240;
             return f;
         }(),
         fowt_payload(240, 2), true, true, 0},
        {"4 channels", audio_format(fourcc("fowt"), 480, 4), fowt_payload(480, 4), true, true, 1},
        {"short fowt frame keeps the codec", audio_format(fourcc("fowt"), 480, 4), bytes(3, 0), false, true, 0},
        {"sowt", audio_format(fourcc("sowt"), 480, 2), bytes(1920, 0), false, false, 0},
        {"sowt again", audio_format(fourcc("sowt"), 480, 2), bytes(1920, 0), false, false, 0},
        {"twos", audio_format(fourcc("twos"), 480, 2), bytes(1920, 0), false, false, 0},
        // Opus with 300 channels: tried with flags 4, then once more with flags 0.
        {"Opus with 300 channels", audio_format(fourcc("Opus"), 960, 300), opus[0], false, false, 2},
        {"and again", audio_format(fourcc("Opus"), 960, 300), opus[0], false, false, 0},
        {"throwing construction", audio_format(fourcc("fowt"), 480, 2), fowt_payload(480, 2), false, false, 1, true},
        {"same format tried again", audio_format(fourcc("fowt"), 480, 2), fowt_payload(480, 2), true, true, 1},
        // A first Opus frame that does not decode keeps the decoder; the next frame decodes.
        {"corrupt first Opus frame", audio_format(fourcc("Opus"), 960, 2), bytes{0x03, 0x00}, false, true, 1},
        {"good Opus frame", audio_format(fourcc("Opus"), 960, 2), opus[1], true, true, 0},
    };
    audio_codec_holder holder(4);
    for (const step& s : steps) {
        holder_testing::candidate_hook hook = nullptr;
        // Every other step installs nullptr, which clears a hook left from the step before.
        if (s.throws) hook = [](uint32_t) { throw std::runtime_error("construction fails"); };
        holder_testing::set_audio_candidate_hook(hook);
        // Counts are taken as a difference so that construction in earlier steps or tests does not
        // matter.
        const int before = holder_testing::audio_candidate_constructions();
        bytes payload = s.payload;
        codec_audio_format out = default_audio_format();
        EXPECT_EQ(s.processes, holder.process(out, s.format, payload.data(), int64_t(payload.size()))) << s.what;
        EXPECT_EQ(s.has_codec, holder.has_codec()) << s.what;
        EXPECT_EQ(s.constructions, holder_testing::audio_candidate_constructions() - before) << s.what;
        // A failed process must report an empty output, and the block fetch is skipped.
        if (!s.processes) {
            EXPECT_EQ(0u, out.size) << s.what;
            continue;
        }
        // Fetch the block; the result then announces nothing further.
        EXPECT_EQ(fourcc("FLTp"), out.FourCC) << s.what;
        // One float per sample per channel. The stride passed is 4 × no_samples bytes, so the
        // channel rows lie back to back; 480 samples give a stride of 1920 bytes.
        std::vector<float> dst(size_t(out.no_samples) * size_t(out.no_channels));
        codec_audio_format next = default_audio_format();
        EXPECT_TRUE(
            holder.get_planar_float(next, out, reinterpret_cast<uint8_t*>(dst.data()), 4 * int64_t{out.no_samples}))
            << s.what;
        // The fetch leaves nothing pending, so `next` announces zero samples and zero channels.
        EXPECT_EQ(0, next.no_samples) << s.what;
        EXPECT_EQ(0, next.no_channels) << s.what;
        if (s.format.FourCC == fourcc("fowt")) {
            EXPECT_EQ(0.25f, dst.back()) << s.what;
            EXPECT_EQ(s.format.timecode, out.timecode) << s.what;
        }
    }
    // Clears the hook so later tests construct candidates normally.
    holder_testing::set_audio_candidate_hook(nullptr);
    // reset drops the codec; get_planar_float without one leaves `out` alone.
    holder.reset();
    EXPECT_FALSE(holder.has_codec());
    codec_audio_format out = default_audio_format();
    // 77 is a marker: the failing fetches below must leave it as it is.
    out.no_samples = 77;
    std::vector<float> dst(64);
    EXPECT_FALSE(
        holder.get_planar_float(out, audio_format(fourcc("FLTp"), 32, 2), reinterpret_cast<uint8_t*>(dst.data()), 128));
    EXPECT_EQ(77, out.no_samples);
    audio_codec_holder fresh(4);
    EXPECT_FALSE(
        fresh.get_planar_float(out, audio_format(fourcc("FLTp"), 32, 2), reinterpret_cast<uint8_t*>(dst.data()), 128));
    EXPECT_EQ(77, out.no_samples);
    // Moving hands the codec over.
    bytes payload = fowt_payload(32, 2);
    ASSERT_TRUE(fresh.process(out, audio_format(fourcc("fowt"), 32, 2), payload.data(), int64_t(payload.size())));
    // After the move, `fresh` reports no codec. The test relies on this defined moved-from state.
    audio_codec_holder moved(std::move(fresh));
    EXPECT_TRUE(moved.has_codec());
    EXPECT_FALSE(fresh.has_codec());  // NOLINT(bugprone-use-after-move): the moved-from state is defined
}

// A "fowt" request made from the announcement is honoured at any channel stride wider than a row.
TEST(AudioCodecHolder, ChannelStride) {
    audio_codec_holder holder(4);
    bytes payload = fowt_payload(100, 3);
    codec_audio_format out;
    ASSERT_TRUE(holder.process(out, audio_format(fourcc("fowt"), 100, 3), payload.data(), int64_t(payload.size())));
    std::vector<float> dst(3 * 128, -1.0f);
    codec_audio_format next;
    // 3 channels of 100 floats need a 400-byte row. A stride of 396 bytes (99 floats) is too
    // narrow, so the fetch is refused.
    EXPECT_FALSE(holder.get_planar_float(next, out, reinterpret_cast<uint8_t*>(dst.data()), 396));
    // A stride of 512 bytes is 128 floats. Channel 1 then fills dst[128..227], and dst[228] keeps
    // its -1 fill in the gap.
    ASSERT_TRUE(holder.get_planar_float(next, out, reinterpret_cast<uint8_t*>(dst.data()), 512));
    EXPECT_EQ(0.25f, dst[0]);
    EXPECT_EQ(0.25f, dst[128 + 99]);
    EXPECT_EQ(-1.0f, dst[128 + 100]);
    EXPECT_EQ(0.25f, dst[256 + 99]);
}

}  // namespace
}  // namespace zav::testing

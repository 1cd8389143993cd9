/*
 * Drives video_codec_holder through scripted sequences of formats and payloads. After each call it
 * checks what process returned, whether a codec is held, and how many candidates were built,
 * counted as the change in holder_testing::candidate_constructions() around the call. Encoded
 * pictures come from tervik_picture, which runs the encoder on a generated UYVY frame. Other tests
 * cover the flag bits the compressing path needs, a construction hook that throws, FourCCs that
 * must not reach the FFmpeg decoder, and a failed first H.264 frame; the FFmpeg-dependent ones
 * skip when ffmpeg_loaded() is false.
 */
#include "codecs/video_codec_holder.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "codecs/ffmpeg_loader.h"
#include "codecs/ffmpeg_video_decoder.h"
#include "tests/codecs/codec_test_support.h"

namespace zav::testing {
namespace {

using namespace Processing::ZAV::Codecs;
namespace ffmpeg_testing = Processing::ZAV::Codecs::details::video_codec_impl::testing;
namespace holder_testing = Processing::ZAV::Codecs::testing;

// A small Tervik picture from the encoder.
bytes tervik_picture(int width, int height, uint32_t type = 2) {
    // UYVY holds two bytes per pixel, so a 32x16 picture needs 1024 source bytes.
    bytes source(static_cast<size_t>(2 * width * height));
    // Each byte is 16 + (i*7) % 200, so values stay in 16..215; for example, i = 30 gives 16 + 10
    // = 26.
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(16 + (i * 7) % 200);
    test_encoder e;
    EXPECT_TRUE(e.init(width, height, 80, 0, tvk_source_uyvy, type));
    tvk_encoder_picture p{};
    p.width = width;
    p.height = height;
    p.planes[0] = source.data();
    p.strides[0] = static_cast<uint32_t>(2 * width);
    // The output buffer is sized generously and then cut to the length the encode call returns;
    // for 32x16 it starts at 8*48*32 = 12288 bytes.
    bytes out(static_cast<size_t>(8 * (width + 16) * (height + 16)));
    out.resize(tvk_encoder_encode_progressive(e.get(), &p, out.data(), out.size()));
    return out;
}

// One row of the scripted sequence: the input for one process call and the three results expected
// after it.
struct video_step {
    const char* what;
    codec_video_format format;
    bytes payload;
    bool processes;
    bool has_codec;
    int constructions;  // candidates the step constructs
};

codec_video_format tervik_format(int width, int height) { return video_format(fourcc("TVK2"), width, height); }

TEST(VideoCodecHolder, KeepsRecreatesAndRemembersRefusals) {
    const bytes small = tervik_picture(32, 16);
    const bytes wide = tervik_picture(48, 16);
    // Same FourCC and size as the first step, with only rate, alpha and frame format changed; the
    // table expects the held codec to be reused without a new construction.
    codec_video_format other_rate = tervik_format(32, 16);
    other_rate.frame_rate_N = 25;
    other_rate.has_alpha = 1;
    other_rate.frame_format = 3;
    // Read in order: a width change rebuilds, an unknown FourCC or TVK3 drops the codec without
    // building anything, returning to TVK2 builds again, and a 5-byte frame still processes while
    // keeping the codec.
    const video_step steps[] = {
        {"first Tervik frame", tervik_format(32, 16), small, true, true, 1},
        {"same format", tervik_format(32, 16), small, true, true, 0},
        {"rate, alpha, frame format change", other_rate, small, true, true, 0},
        {"new width", tervik_format(48, 16), wide, true, true, 1},
        {"unknown FourCC", video_format(fourcc("Q9Z!"), 48, 16), bytes(64, 1), false, false, 0},
        {"unknown again", video_format(fourcc("Q9Z!"), 48, 16), bytes(64, 1), false, false, 0},
        {"TVK3", video_format(fourcc("TVK3"), 48, 16), wide, false, false, 0},
        {"Tervik after", tervik_format(48, 16), wide, true, true, 1},
        {"bad frame keeps the codec", tervik_format(48, 16), bytes(5, 0), true, true, 0},
    };
    video_codec_holder holder(codec_flag_ffmpeg);
    for (const video_step& s : steps) {
        // The counter is global, so every expectation compares against a snapshot taken just
        // before the call.
        const int before = holder_testing::candidate_constructions();
        bytes payload = s.payload;
        codec_video_format out;
        EXPECT_EQ(s.processes, holder.process(out, s.format, payload.data(), static_cast<int64_t>(payload.size())))
            << s.what;
        EXPECT_EQ(s.has_codec, holder.has_codec()) << s.what;
        EXPECT_EQ(s.constructions, holder_testing::candidate_constructions() - before) << s.what;
        // A refused call must leave the output format's size at zero.
        if (!s.processes) {
            EXPECT_EQ(0u, out.size) << s.what;
        }
    }
    // A refusal after a candidate was tried is remembered too: the alpha decoder finds no inner decoder
    // without flag 4, and the same stream then constructs nothing.
    video_codec_holder no_ffmpeg(0);
    // Two passes with the same format and frame: the first expects one construction and the second
    // none.
    for (int expected : {1, 0}) {
        const int before = holder_testing::candidate_constructions();
        bytes frame = compressed_frame(fourcc("H264"), true, 0, bytes(16, 1));
        codec_video_format out;
        EXPECT_FALSE(no_ffmpeg.process(out, video_format(fourcc("A264"), 32, 16), frame.data(),
                                       static_cast<int64_t>(frame.size())));
        EXPECT_FALSE(no_ffmpeg.has_codec());
        EXPECT_EQ(expected, holder_testing::candidate_constructions() - before);
    }
    // get_frame without a codec leaves `out` alone.
    video_codec_holder empty;
    codec_video_format out = default_video_format();
    // 77 acts as a marker, so any write to out by get_frame would show up.
    out.xres = 77;
    bytes dst(64);
    EXPECT_FALSE(empty.get_frame(out, tervik_format(32, 16), dst.data(), 64));
    EXPECT_EQ(77, out.xres);
    // Moving hands the codec over.
    video_codec_holder moved(std::move(holder));
    EXPECT_TRUE(moved.has_codec());
    EXPECT_FALSE(holder.has_codec());  // NOLINT(bugprone-use-after-move): the moved-from state is defined
}

TEST(VideoCodecHolder, CompressPortOnlyWithItsFlag) {
    // The compressing settings travel in p_metadata and name TVK2 as the target FourCC.
    const char* settings = "<compress><FourCC>TVK2</FourCC><Q>80</Q></compress>";
    bytes picture(64 * 16, 128);
    codec_video_format in = video_format(fourcc("UYVY"), 32, 16);
    in.p_metadata = settings;
    // Every refused flag set is below 8, so none has the 8 bit; 12 has both 8 and 4 and is
    // accepted.
    for (uint64_t flags : {0, 4, 5, 6, 7}) {
        video_codec_holder holder(flags);
        codec_video_format out;
        EXPECT_FALSE(holder.process(out, in, picture.data(), 64)) << flags;
        EXPECT_FALSE(holder.has_codec()) << flags;
    }
    video_codec_holder holder(12);
    codec_video_format out;
    ASSERT_TRUE(holder.process(out, in, picture.data(), 64));
    EXPECT_EQ(fourcc("TVK2"), out.FourCC);
    // The buffer is sized to the data_size that process reported, and get_frame then fills it with
    // the coded picture.
    bytes coded(out.data_size);
    codec_video_format request = out, next;
    EXPECT_TRUE(holder.get_frame(next, request, coded.data(), static_cast<int64_t>(coded.size())));
}

TEST(VideoCodecHolder, ExceptionsNeverEscape) {
    const bytes picture = tervik_picture(32, 16);
    // Every candidate construction throws, so process must turn that into a false result and hold
    // no codec.
    holder_testing::set_candidate_hook([](uint32_t) { throw std::runtime_error("construction fails"); });
    video_codec_holder holder;
    bytes payload = picture;
    codec_video_format out;
    EXPECT_FALSE(holder.process(out, tervik_format(32, 16), payload.data(), static_cast<int64_t>(payload.size())));
    EXPECT_FALSE(holder.has_codec());
    // The hook must be cleared before the retry, otherwise the second call would throw in
    // construction again.
    holder_testing::set_candidate_hook(nullptr);
    // Nothing was remembered: the same format is tried again.
    EXPECT_TRUE(holder.process(out, tervik_format(32, 16), payload.data(), static_cast<int64_t>(payload.size())));
}

TEST(VideoCodecHolder, FfmpegOnlyForItsFourCCs) {
    if (!ffmpeg_loaded()) GTEST_SKIP() << "FFmpeg is not available here";
    const int before = ffmpeg_testing::ffmpeg_decoder_constructions();
    for (char digit = '0'; digit <= '9'; ++digit) {
        // A NUL-terminated five-byte array gives fourcc the four characters TVK0 through TVK9.
        const char name[5] = {'T', 'V', 'K', digit, 0};
        const codec_video_format f = video_format(fourcc(name), 32, 16);
        // Only TVK2 gets a real encoded picture; the other nine get 100 zero bytes.
        bytes payload = digit == '2' ? tervik_picture(32, 16) : bytes(100, 0);
        video_codec_holder holder(codec_flag_ffmpeg);
        codec_video_format out;
        holder.process(out, f, payload.data(), static_cast<int64_t>(payload.size()));
        if (digit == '3') {
            EXPECT_FALSE(holder.has_codec());
        }
    }
    // The FFmpeg decoder count is unchanged across all ten FourCCs, even with the FFmpeg flag set.
    EXPECT_EQ(before, ffmpeg_testing::ffmpeg_decoder_constructions());
    // Without flag 4 an H.264 stream gets no decoder.
    video_codec_holder without(0);
    bytes frame = compressed_frame(fourcc("H264"), true, 0, bytes(16, 1));
    codec_video_format out;
    EXPECT_FALSE(
        without.process(out, video_format(fourcc("H264"), 320, 180), frame.data(), static_cast<int64_t>(frame.size())));
    EXPECT_FALSE(without.has_codec());
}

// A first H.264 frame that fails keeps the decoder, and the next key frame decodes.
TEST(VideoCodecHolder, FailedFirstFrameKeepsTheDecoder) {
    if (!ffmpeg_loaded()) GTEST_SKIP() << "FFmpeg is not available here";
    const std::vector<bytes> units = annexb_access_units(read_fixture("h264_zerolatency.h264"), false);
    ASSERT_FALSE(units.empty());
    const codec_video_format in = video_format(fourcc("H264"), 320, 180);
    video_codec_holder holder(codec_flag_ffmpeg);
    bytes broken = compressed_frame(fourcc("H264"), true, 0, units[0]);
    // Cutting the frame to 100 bytes leaves it shorter than its header states, so the first
    // process call fails.
    broken.resize(100);  // the header promises more than there is
    codec_video_format out;
    EXPECT_FALSE(holder.process(out, in, broken.data(), static_cast<int64_t>(broken.size())));
    // The decoder built for the failed frame stays held, so the next call reuses it.
    EXPECT_TRUE(holder.has_codec());
    bytes key = compressed_frame(fourcc("H264"), true, 1, units[0]);
    ASSERT_TRUE(holder.process(out, in, key.data(), static_cast<int64_t>(key.size())));
    EXPECT_EQ(fourcc("UYVY"), out.FourCC);
}

}  // namespace
}  // namespace zav::testing

/*
 * Checks the FFmpeg-backed video decoder, reached through video_codec_holder or built directly,
 * against FFmpeg's own decode of fixture clips. Each clip is split into units and decoded once by
 * reference_decode, which gives FFmpeg's output order and pictures. make_clip then wraps the units
 * into compressed frames timed from that order, and run feeds them to the decoder and fetches
 * every announced picture. The pictures are compared byte for byte with the reference, and their
 * timing, metadata and aspect are checked against the frame each came from. Everything here builds
 * only with the FFmpeg headers, and each case skips when FFmpeg did not load.
 */
#include "codecs/ffmpeg_video_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "codecs/ffmpeg_decoder_log.h"
#include "codecs/video_codec_holder.h"
#include "tests/codecs/ffmpeg_receive_failure.h"
#include "tests/codecs/ffmpeg_reference.h"
#include "tests/support/emulation.h"
#include "tests/support/file_logger.h"

namespace zav::testing {
namespace {

using namespace Processing::ZAV::Codecs;

#if defined(ZAV_HAVE_FFMPEG)

// Expands to a bare if statement, so it is used only as a whole statement at the start of a test
// body.
#define SKIP_WITHOUT_FFMPEG() \
    if (!ffmpeg_loaded()) GTEST_SKIP() << "FFmpeg is not available here"

// One frame of a clip as the holder sees it.
struct clip_frame {
    bytes payload;
    codec_video_format format;
};

struct clip_options {
    uint32_t fourcc = 0;  // the stream's FourCC ("A264": the inner codec goes into the header)
    uint32_t codec = 0;   // header codec
    int width = 320, height = 180;
    // Selects HEVC rather than H264 rules when parameter sets are moved into extra data.
    bool hevc = false;
    bool extra_data = false;  // parameter sets moved into the key frame's extra data
    // Added to each frame's two coded times, its timecode and its timestamp, so a second clip
    // joined after a first keeps distinct timing.
    int64_t pts_base = 0;
    // Added to each frame's sequence number, likewise for joined clips.
    uint16_t sequence_base = 0;
    // Given as the picture aspect ratio of every frame in the clip.
    float aspect = 16.0f / 9.0f;
};

std::vector<clip_frame> make_clip(const std::vector<bytes>& units, const std::vector<int64_t>& pts,
                                  const clip_options& o) {
    std::vector<clip_frame> frames;
    for (size_t i = 0; i < units.size(); ++i) {
        bytes unit = units[i];
        bytes extra;
        // Parameter sets are moved out of every unit when asked, but only the first unit, the
        // clip's only key frame, carries them as extra data; the sets moved out of the other units
        // are dropped.
        if (o.extra_data) move_parameter_sets(unit, extra, o.hevc);
        const bool key = i == 0;
        clip_frame f;
        // The last two values are the unit's presentation rank from pts and its index, both offset
        // by pts_base.
        f.payload = compressed_frame(o.codec, key, static_cast<uint16_t>(o.sequence_base + i), unit,
                                     key ? extra : bytes{}, o.pts_base + pts[i], o.pts_base + static_cast<int64_t>(i));
        f.format = video_format(o.fourcc, o.width, o.height);
        // Timecode 1000 plus the index and timestamp 5000 plus the index let a picture be traced
        // to its frame: unit 3 of a clip with pts_base 100 gets timecode 1103 and timestamp 5103.
        f.format.timecode = 1000 + o.pts_base + static_cast<int64_t>(i);
        f.format.timestamp = 5000 + o.pts_base + static_cast<int64_t>(i);
        f.format.picture_aspect_ratio = o.aspect;
        frames.push_back(std::move(f));
    }
    return frames;
}

struct decoded {
    codec_video_format format;
    bytes pixels;
    // A copy of the text announced with the picture, compared later with the frame it should come
    // from.
    std::string metadata;
};

// Feeds every frame through the holder and fetches every announced picture in `request` (0: as announced),
// with a stride of 2 x width bytes.
std::vector<decoded> run(video_codec_holder& holder, const std::vector<clip_frame>& frames, uint32_t request = 0,
                         int planes = 2, std::vector<bool>* results = nullptr) {
    std::vector<decoded> out;
    for (const clip_frame& f : frames) {
        codec_video_format announced;
        bytes payload = f.payload;
        // Each frame's metadata names its timecode. The input points into this local string, which
        // must stay alive across process; the tests check that the picture fetched later carries
        // the same text.
        const std::string metadata = "<frame timecode=\"" + std::to_string(f.format.timecode) + "\"/>";
        codec_video_format in = f.format;
        in.p_metadata = metadata.c_str();
        const bool ok = holder.process(announced, in, payload.data(), static_cast<int64_t>(payload.size()));
        if (results != nullptr) results->push_back(ok);
        // A nonzero FourCC means a picture is ready. Each get_frame fills next with the
        // announcement that follows, so the loop fetches every picture ready after this frame and
        // stops at a zero FourCC.
        while (ok && announced.FourCC != 0) {
            decoded d;
            d.format = announced;
            if (announced.p_metadata != nullptr) d.metadata = announced.p_metadata;
            codec_video_format r = announced;
            // A request of 0 keeps the announced FourCC; any other value asks for the same
            // geometry in the requested FourCC.
            if (request != 0) r.FourCC = request;
            // NV12 takes one byte per pixel in a row and the others take two, so 320 pixels wide
            // gives a stride of 320 or 640.
            const int stride = (r.FourCC == fourcc("NV12") ? 1 : 2) * r.xres;
            // planes is how many stride-by-yres blocks the buffer holds: 2 leaves room for a
            // second plane such as NV12 chroma or an alpha plane, and 3 is used for PA16.
            d.pixels.assign(static_cast<size_t>(stride) * r.yres * planes, 0);
            codec_video_format next;
            // A failed fetch ends this frame's pictures, but the remaining frames are still fed.
            if (!holder.get_frame(next, r, d.pixels.data(), stride)) {
                ADD_FAILURE() << "get_frame failed";
                break;
            }
            out.push_back(std::move(d));
            announced = next;
        }
    }
    return out;
}

struct fixture_case {
    const char* file;
    const char* fourcc;
    AVCodecID id;
    bool hevc;
    bool ivf;
    const char* announced;
    int missing_at_end;  // pictures that come out only on drain
};

// Each clip holds ten units. The B-frame H264 clip keeps two pictures back until a drain, which
// run never asks for, so only eight come out. 10-bit HEVC is announced as P216 rather than UYVY.
const fixture_case fixture_cases[] = {
    {"h264_zerolatency.h264", "H264", AV_CODEC_ID_H264, false, false, "UYVY", 0},
    {"h264_bframes.h264", "H264", AV_CODEC_ID_H264, false, false, "UYVY", 2},
    {"h264_422.h264", "H264", AV_CODEC_ID_H264, false, false, "UYVY", 0},
    {"hevc_8bit.hevc", "HEVC", AV_CODEC_ID_HEVC, true, false, "UYVY", 0},
    {"hevc_10bit.hevc", "HEVC", AV_CODEC_ID_HEVC, true, false, "P216", 0},
    {"vp9.ivf", "VP90", AV_CODEC_ID_VP9, false, true, "UYVY", 0},
};

// Reads the string as a five-char array to pass it to fourcc; every string passed here is a
// four-letter literal.
uint32_t fourcc_of(const char* s) { return fourcc(*reinterpret_cast<const char(*)[5]>(s)); }

std::vector<bytes> units_of(const fixture_case& c) {
    const bytes file = read_fixture(c.file);
    // IVF files are split into their stored frames and the others into Annex B access units.
    return c.ivf ? ivf_frames(file) : annexb_access_units(file, c.hevc);
}

TEST(FfmpegVideoDecoder, FixturesDecodeAsFfmpegItselfDoes) {
    SKIP_WITHOUT_FFMPEG();
    for (const fixture_case& c : fixture_cases) {
        const std::vector<bytes> units = units_of(c);
        ASSERT_EQ(10u, units.size()) << c.file;
        const uint32_t announced = fourcc_of(c.announced);
        // The reference is converted straight to the FourCC the holder should announce, so the
        // bytes compare directly.
        const auto reference = reference_decode(c.id, units, announced);
        ASSERT_EQ(10u, reference.size()) << c.file;
        // An all-zero reference picture would let a decoder that writes nothing pass, so the first
        // reference picture must hold data.
        ASSERT_NE(bytes(reference[0].converted.size(), 0), reference[0].converted) << c.file;
        const std::vector<int64_t> pts = presentation_times(reference, units.size());
        for (bool extra : {false, true}) {
            // IVF units have no Annex B parameter sets to move, so only the plain form is run for
            // them.
            if (extra && c.ivf) continue;
            clip_options o;
            o.fourcc = fourcc_of(c.fourcc);
            o.codec = o.fourcc;
            o.hevc = c.hevc;
            o.extra_data = extra;
            video_codec_holder holder(codec_flag_ffmpeg);
            std::vector<bool> results;
            const auto pictures = run(holder, make_clip(units, pts, o), 0, 2, &results);
            const std::string where = std::string(c.file) + (extra ? " (extra data)" : "");
            EXPECT_EQ(std::vector<bool>(10, true), results) << where;
            // Pictures that come out only on drain are never fetched, since run does not drain.
            ASSERT_EQ(10u - c.missing_at_end, pictures.size()) << where;
            for (size_t k = 0; k < pictures.size(); ++k) {
                const decoded& d = pictures[k];
                EXPECT_EQ(announced, d.format.FourCC) << where;
                EXPECT_EQ(320, d.format.xres) << where;
                EXPECT_EQ(180, d.format.yres) << where;
                // Pictures come in presentation order, each with its own frame's timing and metadata.
                const auto unit = static_cast<int64_t>(reference[k].pts);
                EXPECT_EQ(1000 + unit, d.format.timecode) << where << " picture " << k;
                EXPECT_EQ(5000 + unit, d.format.timestamp) << where << " picture " << k;
                EXPECT_EQ("<frame timecode=\"" + std::to_string(1000 + unit) + "\"/>", d.metadata) << where;
                EXPECT_TRUE(d.pixels == reference[k].converted) << where << " picture " << k;
            }
        }
    }
}

TEST(FfmpegVideoDecoder, FirstProcessOfADelayedStreamAnnouncesNothing) {
    SKIP_WITHOUT_FFMPEG();
    // The B-frame clip: FFmpeg holds its first picture back, so the first process succeeds yet
    // announces no picture.
    const std::vector<bytes> units = units_of(fixture_cases[1]);
    const auto reference = reference_decode(AV_CODEC_ID_H264, units, fourcc("UYVY"));
    clip_options o;
    o.fourcc = o.codec = fourcc("H264");
    const auto frames = make_clip(units, presentation_times(reference, units.size()), o);
    video_codec_holder holder(codec_flag_ffmpeg);
    bytes payload = frames[0].payload;
    codec_video_format out;
    ASSERT_TRUE(holder.process(out, frames[0].format, payload.data(), static_cast<int64_t>(payload.size())));
    EXPECT_EQ(0u, out.FourCC);
    bytes dst(640 * 180);
    codec_video_format request = frames[0].format;
    request.FourCC = fourcc("UYVY");
    // A marker value: get_frame with nothing announced must fail and leave the output format
    // untouched.
    out.size = 7;
    EXPECT_FALSE(holder.get_frame(out, request, dst.data(), 640));
    EXPECT_EQ(7u, out.size);
}

// Two clips joined at the second one's key frame, parameter sets only in extra data: one decoder takes
// the new parameter sets as side data of that key frame.
TEST(FfmpegVideoDecoder, JoinedClipsWithNewExtraData) {
    SKIP_WITHOUT_FFMPEG();
    const std::vector<bytes> first = units_of(fixture_cases[0]);
    const std::vector<bytes> second = units_of(fixture_cases[1]);
    const auto first_reference = reference_decode(AV_CODEC_ID_H264, first, fourcc("UYVY"));
    const auto second_reference = reference_decode(AV_CODEC_ID_H264, second, fourcc("UYVY"));
    clip_options o;
    o.fourcc = o.codec = fourcc("H264");
    o.extra_data = true;
    auto frames = make_clip(first, presentation_times(first_reference, first.size()), o);
    // The second clip's timing starts at 100 and its sequence numbers at 10, following the first
    // clip's ten frames.
    o.pts_base = 100;
    o.sequence_base = 10;
    const auto more = make_clip(second, presentation_times(second_reference, second.size()), o);
    frames.insert(frames.end(), more.begin(), more.end());
    video_codec_holder holder(codec_flag_ffmpeg);
    const auto pictures = run(holder, frames);
    // All ten pictures of the zero-latency clip plus the first eight of the second clip; the
    // second clip's last two would come only from a drain.
    ASSERT_EQ(18u, pictures.size());
    for (size_t k = 0; k < 10; ++k) EXPECT_TRUE(pictures[k].pixels == first_reference[k].converted) << k;
    for (size_t k = 0; k < 8; ++k) EXPECT_TRUE(pictures[10 + k].pixels == second_reference[k].converted) << k;
}

TEST(FfmpegVideoDecoder, AlphaStreamsSplitColourAndAlpha) {
    SKIP_WITHOUT_FFMPEG();
    const bytes file = read_fixture("a264.h264");
    const std::vector<bytes> units = annexb_access_units(file, false);
    ASSERT_EQ(10u, units.size());
    const auto reference = reference_decode(AV_CODEC_ID_H264, units, fourcc("UYVY"));
    ASSERT_EQ(10u, reference.size());
    clip_options o;
    o.fourcc = fourcc("A264");
    o.codec = fourcc("H264");
    const auto frames = make_clip(units, presentation_times(reference, units.size()), o);
    // The colour half: 180 rows at the UYVY stride of 640 bytes.
    const size_t colour_bytes = 640 * 180;
    {
        video_codec_holder holder(codec_flag_ffmpeg);
        const auto pictures = run(holder, frames, 0, 2);
        ASSERT_EQ(10u, pictures.size());
        for (size_t k = 0; k < pictures.size(); ++k) {
            EXPECT_EQ(fourcc("UYVA"), pictures[k].format.FourCC);
            EXPECT_EQ(180, pictures[k].format.yres);
            EXPECT_EQ(1, pictures[k].format.has_alpha);
            const bytes& px = pictures[k].pixels;
            const bytes& ref = reference[k].converted;
            // The colour must match the upper half of the coded picture that the reference
            // decoded.
            EXPECT_TRUE(std::equal(ref.begin(), ref.begin() + static_cast<std::ptrdiff_t>(colour_bytes), px.begin()));
            // Alpha plane: stride 320, the lower half's luma.
            bool alpha_ok = true;
            for (size_t y = 0; y < 180 && alpha_ok; ++y) {
                for (size_t x = 0; x < 320; ++x) {
                    // Alpha byte (x, y) is the luma of reference row 180 + y, found at UYVY byte
                    // 2x + 1. For x = 5 and y = 0 this reads reference byte 115200 + 11.
                    alpha_ok &= px[colour_bytes + y * 320 + x] == ref[colour_bytes + y * 640 + 2 * x + 1];
                }
            }
            EXPECT_TRUE(alpha_ok) << k;
        }
    }
    {
        // UYVY drops the alpha; NV12 carries the colour's luma.
        video_codec_holder holder(codec_flag_ffmpeg);
        // With room for one plane, asking for UYVY yields only the colour.
        const auto uyvy = run(holder, frames, fourcc("UYVY"), 1);
        ASSERT_EQ(10u, uyvy.size());
        EXPECT_TRUE(std::equal(reference[3].converted.begin(),
                               reference[3].converted.begin() + static_cast<std::ptrdiff_t>(colour_bytes),
                               uyvy[3].pixels.begin()));
        video_codec_holder nv12_holder(codec_flag_ffmpeg);
        const auto nv12 = run(nv12_holder, frames, fourcc("NV12"), 2);
        ASSERT_EQ(10u, nv12.size());
        bool luma_ok = true;
        // NV12 luma byte i is UYVY byte 2i + 1 of the reference's upper half, which is the colour
        // picture's luma.
        for (size_t i = 0; i < 320 * 180; ++i) luma_ok &= nv12[3].pixels[i] == reference[3].converted[2 * i + 1];
        EXPECT_TRUE(luma_ok);
    }
    {
        // 10-bit HEVC with alpha is announced as PA16.
        const std::vector<bytes> aevc = annexb_access_units(read_fixture("aevc_10bit.hevc"), true);
        // The reference is converted to P216 at two bytes per sample, so a 320-wide row takes 640
        // bytes; its luma rows come first, followed by its interleaved chroma at byte 640 × 360.
        const auto aevc_reference = reference_decode(AV_CODEC_ID_HEVC, aevc, fourcc("P216"));
        clip_options a;
        a.fourcc = fourcc("AEVC");
        a.codec = fourcc("HEVC");
        a.hevc = true;
        video_codec_holder holder(codec_flag_ffmpeg);
        // PA16 needs three planes of room, each 640 by 180 bytes.
        const auto pictures = run(holder, make_clip(aevc, presentation_times(aevc_reference, aevc.size()), a), 0, 3);
        ASSERT_EQ(10u, pictures.size());
        EXPECT_EQ(fourcc("PA16"), pictures[0].format.FourCC);
        // Y rows 0..179 of the inner picture, then its U/V rows 0..179.
        const bytes& ref = aevc_reference[2].converted;
        const bytes& px = pictures[2].pixels;
        EXPECT_TRUE(std::equal(ref.begin(), ref.begin() + 640 * 180, px.begin()));
        EXPECT_TRUE(std::equal(ref.begin() + 640 * 360, ref.begin() + 640 * 540, px.begin() + 640 * 180));
        // Third comes the alpha: the reference's luma rows 180 to 359, the lower half of the coded
        // picture.
        EXPECT_TRUE(std::equal(ref.begin() + 640 * 180, ref.begin() + 640 * 360, px.begin() + 640 * 360));
    }
}

// The aspect ratio given with each frame stays with its picture across the decoder's delay, and a change
// at a key frame applies from that frame's picture on.
TEST(FfmpegVideoDecoder, AspectFollowsItsFrameThroughTheDelay) {
    SKIP_WITHOUT_FFMPEG();
    const std::vector<bytes> first = units_of(fixture_cases[0]);
    const std::vector<bytes> second = units_of(fixture_cases[1]);
    const auto first_reference = reference_decode(AV_CODEC_ID_H264, first, fourcc("UYVY"));
    const auto second_reference = reference_decode(AV_CODEC_ID_H264, second, fourcc("UYVY"));
    clip_options o;
    o.fourcc = fourcc("A264");
    o.codec = fourcc("H264");
    o.height = 90;
    o.extra_data = true;
    // The first clip's frames carry 1.5 and the second clip's carry 2.0. The second clip's
    // timestamps start at 5100, so a picture's timestamp tells which aspect it must carry, even
    // when it leaves the decoder later than its frame.
    o.aspect = 1.5f;
    auto frames = make_clip(first, presentation_times(first_reference, first.size()), o);
    o.pts_base = 100;
    o.aspect = 2.0f;
    const auto more = make_clip(second, presentation_times(second_reference, second.size()), o);
    frames.insert(frames.end(), more.begin(), more.end());
    video_codec_holder holder(codec_flag_ffmpeg);
    const auto pictures = run(holder, frames, 0, 2);
    ASSERT_EQ(18u, pictures.size());
    for (const decoded& d : pictures) {
        EXPECT_EQ(d.format.timestamp >= 5100 ? 2.0f : 1.5f, d.format.picture_aspect_ratio) << d.format.timestamp;
    }
}

// A decoder error met while receiving stays with the call that met it (process: false; get_frame: the
// picture written, nothing further announced), and the next packet still reaches FFmpeg: every reference
// picture stays, so every picture decodes as FFmpeg itself decodes it.
TEST(FfmpegVideoDecoder, FailedReceiveLosesNoPacket) {
    SKIP_WITHOUT_FFMPEG();
    const std::vector<bytes> units = units_of(fixture_cases[0]);  // one picture out per packet
    const auto reference = reference_decode(AV_CODEC_ID_H264, units, fourcc("UYVY"));
    ASSERT_EQ(10u, reference.size());
    clip_options o;
    o.fourcc = o.codec = fourcc("H264");
    const auto frames = make_clip(units, presentation_times(reference, units.size()), o);
    // Predicted pictures, with predicted pictures after them.
    const std::vector<size_t> one_failure = {3}, two_failures = {3, 6};
    // in_get_frame picks where the receive is armed, and process_results is what each process call
    // should return.
    struct failure_case {
        const char* where;
        bool in_get_frame;  // the receive after a written picture, else the receive inside process
        std::vector<size_t> failing;
        std::vector<bool> process_results;
        int64_t log_interval_ns;
        size_t log_lines;  // failures after a written picture, one per interval
    };
    // One hour in nanoseconds, 3,600,000,000,000, is long enough that a second failure within a
    // case is not logged again; an interval of 0 logs each failure.
    constexpr int64_t hour = int64_t{3600} * 1000000000;
    std::vector<bool> failed_process(10, true);
    // Frame 3's process returns false only when the failure is armed inside process.
    failed_process[3] = false;
    const failure_case cases[] = {
        {"receive after the written picture", true, one_failure, std::vector<bool>(10, true), hour, 1},
        {"receives after two written pictures, within the interval", true, two_failures, std::vector<bool>(10, true),
         hour, 1},
        {"receives after two written pictures, unpaced", true, two_failures, std::vector<bool>(10, true), 0, 2},
        // A failed process is reported by its result.
        {"receive inside process", false, one_failure, failed_process, hour, 0},
    };
    constexpr const char* failed_line = "FFmpeg \"H264\" decoder: the picture after a written one failed: ";
    for (const failure_case& c : cases) {
        file_logger log("ffmpeg failure");
        ASSERT_NE(log.logger(), nullptr);
        // Decoder logs go to this case's file logger at the case's pacing interval. The log is
        // reset after the frames, so the next case starts fresh.
        details::testing::set_ffmpeg_decoder_log(log.logger(), c.log_interval_ns);
        // Constructed once per case, so its counters start at zero, and the real entry points come
        // back at the end of each iteration.
        ffmpeg_receive_failure failure;
        video_codec_holder holder(codec_flag_ffmpeg);
        std::vector<bool> results;
        std::vector<bytes> pictures;
        std::vector<int64_t> timecodes;
        for (size_t i = 0; i < frames.size(); ++i) {
            const bool fails = std::find(c.failing.begin(), c.failing.end(), i) != c.failing.end();
            bytes payload = frames[i].payload;
            codec_video_format announced;
            // Armed for this process call only when the case fails inside process on this frame;
            // in the other cases it is left false here.
            ffmpeg_receive_failure::armed = !c.in_get_frame && fails;
            const bool ok =
                holder.process(announced, frames[i].format, payload.data(), static_cast<int64_t>(payload.size()));
            results.push_back(ok);
            while (ok && announced.FourCC != 0) {
                bytes pixels(640 * 180 * 2, 0);
                codec_video_format next;
                // Armed for the receive that get_frame makes after writing this picture.
                ffmpeg_receive_failure::armed = c.in_get_frame && fails;
                // The picture is written whatever the receive after it met; that receive's failure leaves
                // nothing further announced.
                ASSERT_TRUE(holder.get_frame(next, announced, pixels.data(), 640)) << c.where << " frame " << i;
                // If it is still armed, get_frame made no receive after the picture; it is
                // disarmed here so that it cannot hit a later call.
                if (ffmpeg_receive_failure::armed) {
                    ffmpeg_receive_failure::armed = false;
                    ADD_FAILURE() << c.where << ": no receive after the picture";
                }
                if (c.in_get_frame && fails) {
                    EXPECT_EQ(0u, next.FourCC) << c.where;
                }
                pictures.push_back(std::move(pixels));
                timecodes.push_back(announced.timecode);
                announced = next;
            }
        }
        details::testing::set_ffmpeg_decoder_log(nullptr, 0);
        EXPECT_EQ(c.process_results, results) << c.where;
        // Every packet reached FFmpeg, failures included, which is what keeps every reference
        // picture intact.
        EXPECT_EQ(10, ffmpeg_receive_failure::packets_sent) << c.where;
        EXPECT_EQ(static_cast<int>(c.failing.size()), ffmpeg_receive_failure::failures) << c.where;
        ASSERT_EQ(10u, pictures.size()) << c.where;
        for (size_t k = 0; k < pictures.size(); ++k) {
            // Timecode 1000 plus reference[k].pts shows that the k-th picture kept its own frame's
            // timing despite the failure.
            EXPECT_EQ(1000 + reference[k].pts, timecodes[k]) << c.where << " picture " << k;
            EXPECT_TRUE(pictures[k] == reference[k].converted) << c.where << " picture " << k;
        }
        expect_failed_receive_lines(log, failed_line, c.log_lines, c.where);
    }
}

TEST(FfmpegVideoDecoder, RefusesBadInput) {
    SKIP_WITHOUT_FFMPEG();
    const std::vector<bytes> units = units_of(fixture_cases[0]);
    const codec_video_format in = video_format(fourcc("H264"), 320, 180);
    bytes key = compressed_frame(fourcc("H264"), true, 0, units[0]);
    // Built directly from a key frame with the FFmpeg flag, outside the holder.
    details::video_codec_impl::ffmpeg decoder(in, key.data(), static_cast<int64_t>(key.size()), codec_flag_ffmpeg);
    ASSERT_FALSE(decoder.not_ready());
    codec_video_format out;
    // Empty coded data would start draining; a header reaching past the payload is refused.
    bytes empty = compressed_frame(fourcc("H264"), false, 1, {});
    EXPECT_FALSE(decoder.process(out, in, empty.data(), static_cast<int64_t>(empty.size())));
    // One byte short: the header now reaches past the payload.
    EXPECT_FALSE(decoder.process(out, in, key.data(), static_cast<int64_t>(key.size()) - 1));
    // Null data with a nonzero size.
    EXPECT_FALSE(decoder.process(out, in, nullptr, 100));
    // None of the refused calls wrote a size into out.
    EXPECT_EQ(0u, out.size);
    // Without flag 4 there is no decoder; nor for sizes beyond the limits.
    details::video_codec_impl::ffmpeg without(in, key.data(), static_cast<int64_t>(key.size()), 0);
    EXPECT_TRUE(without.not_ready());
    codec_video_format huge = in;
    // A width one past max_video_dimension leaves the decoder not ready, even with flag 4.
    huge.xres = max_video_dimension + 1;
    details::video_codec_impl::ffmpeg too_wide(huge, key.data(), static_cast<int64_t>(key.size()), 4);
    EXPECT_TRUE(too_wide.not_ready());
    // A good key frame still decodes after the refusals.
    ASSERT_TRUE(decoder.process(out, in, key.data(), static_cast<int64_t>(key.size())));
    EXPECT_EQ(fourcc("UYVY"), out.FourCC);
    bytes dst(640 * 180);
    codec_video_format request = out, next;
    // A stride of 639 is less than the 640 bytes that a 320-wide UYVY row needs, so the fetch is
    // refused.
    EXPECT_FALSE(decoder.get_frame(next, request, dst.data(), 639));
    request.yres = 90;
    // A height of 90 differs from the announced 180, so this fetch is refused too.
    EXPECT_FALSE(decoder.get_frame(next, request, dst.data(), 640));
}

#endif

}  // namespace
}  // namespace zav::testing

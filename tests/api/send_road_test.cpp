// The send road on the sender double: what each video, audio and metadata frame becomes, which are
// refused, and when the caller hears that its memory is free again.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "api/interleaved_audio_send.h"
#include "api/q_factor_tracker.h"
#include "send/video_compressor.h"
#include "tests/api/send_fixture.h"
#include "tests/support/emulation.h"
#include "tests/support/file_logger.h"
#include "tests/support/guarded_picture.h"

namespace zav::testing {
namespace {

// Reads the 16-bit value at bytes 24–25 in host order. The tests compare it with the running
// number the road gives each numbered block; the block must hold at least 26 bytes.
uint16_t sequence_of(const std::vector<uint8_t>& block) {
    uint16_t s;
    std::memcpy(&s, block.data() + 24, 2);
    return s;
}

// Bytes 26 to 31 must all be zero in a block the road has numbered; the block needs at least 32
// bytes.
bool tail_cleared(const std::vector<uint8_t>& block) {
    for (int i = 26; i < 32; ++i)
        if (block[i] != 0) return false;
    return true;
}

// Every logged planar-float refusal contains this prefix, so counting lines with it counts
// refusals.
constexpr const char* refused_fltp = "\"FLTp\" audio frame refused: ";

// The lines of a log text that contain `part`, in order.
std::vector<std::string> lines_with(const std::string& text, const char* part) {
    // Splits on newlines and keeps the matching lines in their original order, so the caller can
    // index the n-th refusal.
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(part) != std::string::npos) found.push_back(line);
    return found;
}

// Only video pacing is on. A row is numbered when the high pacer's deadline moves; numbered rows
// advance next even if refused. Trace: rows 0–2 take 0, 1, 2; the HEVC-word row gets 3; "after the
// refusals" gets 4; rows 5–7 are refused before pacing; Tervik takes 5, leaving next at 6.
TEST_F(SendFixture, CompressedFramesAreCheckedYetEveryCheckedFrameIsPacedAndNumbered) {
    ASSERT_NE(create(true, false), nullptr);
    struct row {
        const char* name;
        uint32_t code;
        size_t bytes;
        const char* codec;
        ZAVlib_frame_format_type_e field_mode;
        bool negative_size;
        bool sent;
        bool numbered;  // paced and given a running number of its stream
    } rows[] = {
        {"H.264 full", ZAVlib_fourcc_H264, 64, "H264", ZAVlib_frame_format_type_progressive, false, true, true},
        {"43-byte H.264", ZAVlib_fourcc_H264, 43, "H264", ZAVlib_frame_format_type_progressive, false, false, true},
        {"wrong codec word", ZAVlib_fourcc_H264, 64, "AV01", ZAVlib_frame_format_type_progressive, false, false, true},
        {"HEVC word, A264 code", ZAVlib_fourcc_A264, 64, "HEVC", ZAVlib_frame_format_type_field_0, false, true, true},
        {"after the refusals", ZAVlib_fourcc_H264, 64, "H264", ZAVlib_frame_format_type_interleaved, false, true, true},
        {"field mode 4", ZAVlib_fourcc_H264, 64, "H264", static_cast<ZAVlib_frame_format_type_e>(4), false, false,
         false},
        {"negative size", ZAVlib_fourcc_H264, 64, "H264", ZAVlib_frame_format_type_progressive, true, false, false},
        {"mixed-case code", ZAVLIB_FOURCC('H', 'e', 'v', 'c'), 64, "HEVC", ZAVlib_frame_format_type_progressive, false,
         false, false},
        {"Tervik of any content", ZAVlib_fourcc_TVK2, 4, "", ZAVlib_frame_format_type_progressive, false, true, true},
    };
    uint16_t next = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<uint8_t> block = h264_block(r.bytes, true, r.codec);
        ZAVlib_video_frame_v2_t f = compressed_frame(r.code, block);
        f.field_mode = r.field_mode;
        // A negative stride means a negative byte count for a compressed frame.
        if (r.negative_size) f.stride_bytes = -f.stride_bytes;
        const size_t before = sender->video_count();
        // The deadline is saved first: the frame counts as paced only if the call moves it.
        const int64_t deadline = road().high_pacer.next_deadline;
        ZAVlib_send_send_video_v2(handle, &f);
        EXPECT_EQ(sender->video_count(), before + (r.sent ? 1 : 0));
        EXPECT_EQ(road().high_pacer.next_deadline != deadline, r.numbered);
        // Only codes other than TVK2 have their header checked; the 4-byte Tervik block has no
        // bytes 24–31 to inspect.
        const bool h264 = r.code != ZAVlib_fourcc_TVK2;
        if (r.numbered) {
            if (r.sent && h264) {
                EXPECT_EQ(sequence_of(sender->videos.back().first_block), next);
                EXPECT_TRUE(tail_cleared(sender->videos.back().first_block));
            }
            ++next;
        }
        // The upper-case codes here all go to the full-quality stream, and each is copied rather
        // than sent zero-copy, with data_size equal to stride_bytes.
        if (r.sent) {
            EXPECT_TRUE(sender->videos.back().full);
            EXPECT_FALSE(sender->videos.back().zero_copy);
            EXPECT_EQ(sender->videos.back().frame.data_size, r.bytes);
        }
    }
    // All numbered rows here are full-quality, so the proxy stream's counter must stay at 0.
    EXPECT_EQ(road().high_slot.sequence, next);
    EXPECT_EQ(road().low_slot.sequence, 0);
}

TEST_F(SendFixture, CompressedFramesTravelOnTheStreamOfTheirCodeWithTheirParts) {
    ASSERT_NE(create(), nullptr);
    // A proxy frame of any size passes the same check.
    std::vector<uint8_t> block = h264_block(64, false);
    ZAVlib_video_frame_v2_t f = compressed_frame(ZAVlib_fourcc_h264, block);
    f.width = 960;
    f.height = 540;
    f.metadata = "<m/>";
    ZAVlib_send_send_video_v2(handle, &f);
    ASSERT_EQ(sender->video_count(), 1u);
    EXPECT_FALSE(sender->videos[0].full);
    EXPECT_EQ(sender->videos[0].code, "H264");
    EXPECT_EQ(sender->videos[0].metadata, "<m/>");
    EXPECT_EQ(sequence_of(sender->videos[0].first_block), 0);
    EXPECT_NE(sender->videos[0].frame.timestamp, 0);
    EXPECT_NE(sender->videos[0].frame.timecode, INT64_MAX);

    // Scatter blocks up to the first empty one; a missing rate becomes 60000/1001.
    std::vector<uint8_t> a = h264_block(50, true), b(7, 1), c(9, 2);
    // The third size is 0, so the list ends there: c is never read, and the frame has two parts of
    // 50 + 7 = 57 bytes.
    uint8_t* blocks[] = {a.data(), b.data(), c.data(), nullptr};
    const uint32_t sizes[] = {50, 7, 0, 9};
    const ZAVlib_video_frame_scatter_t scatter{blocks, sizes};
    // f is built from a before the HEVC word is written; the memcpy changes a in place, so f.data
    // still points at it.
    f = compressed_frame(ZAVlib_fourcc_HEVC, a);
    std::memcpy(a.data() + 4, "HEVC", 4);
    // A zero rate numerator is replaced by 60000/1001, while an explicit timecode such as 1234 is
    // passed through unchanged.
    f.rate_num = 0;
    f.timecode = 1234;
    ZAVlib_send_send_video_scatter(handle, &f, &scatter);
    ASSERT_EQ(sender->video_count(), 2u);
    const auto& sent = sender->videos[1];
    EXPECT_EQ(sent.code, "HEVC");
    EXPECT_EQ(sent.frame.parts.size(), 2u);
    EXPECT_EQ(sent.frame.data_size, 57u);
    EXPECT_EQ(sent.frame.rate_num, 60000);
    EXPECT_EQ(sent.frame.rate_den, 1001);
    EXPECT_EQ(sent.frame.timecode, 1234);
    // With no metadata on the frame, the double records the text "(null)".
    EXPECT_EQ(sent.metadata, "(null)");

    // Sizes whose sum passes the largest stream message are refused before a byte is read.
    uint8_t* huge_blocks[] = {a.data(), a.data(), nullptr};
    // Two sizes of 0x7FFFFFFF add up to 0xFFFFFFFE bytes, beyond the largest stream message, so
    // nothing is sent.
    const uint32_t huge_sizes[] = {0x7FFFFFFFu, 0x7FFFFFFFu, 0};
    const ZAVlib_video_frame_scatter_t huge{huge_blocks, huge_sizes};
    ZAVlib_send_send_video_scatter(handle, &f, &huge);
    EXPECT_EQ(sender->video_count(), 2u);
    // This Opus frame claims 0x7FFFFFFF bytes of a 50-byte block. The scatter call and the plain
    // call must both refuse it, and no audio reaches the double.
    ZAVlib_audio_frame_v3_t opus{48000, 2, 480, INT64_MAX, ZAVlib_fourcc_Opus, a.data(), 0x7FFFFFFF, nullptr, 0};
    ZAVlib_send_send_audio_scatter(handle, &opus, &huge);
    ZAVlib_send_send_audio_v3(handle, &opus);
    EXPECT_TRUE(sender->audios.empty());
}

TEST_F(SendFixture, CallerCompressedTervikFramesFeedTheQualityTrackerOfTheirStream) {
    ASSERT_NE(create(), nullptr);
    // What each tracker should hold: one fed directly with what the road should pass on.
    auto target_rate = [](int32_t width, int32_t height, int32_t fps, uint32_t code) {
        return zav::reference::send::tvk_target_bit_rate(width, height, fps, code);
    };
    zav::api::q_factor_tracker expected[2];  // proxy, full quality
    // Both expected trackers start from the same quality, 98, and are then fed only the rows
    // routed to them.
    for (auto& t : expected) t.init(98, target_rate);
    enum { none = -1, proxy = 0, full = 1 };
    struct row {
        const char* name;
        uint32_t code;
        ZAVlib_frame_format_type_e field_mode;
        int32_t height;
        uint8_t quality;  // the picture's first byte
        bool async;
        int tracker;             // which tracker the frame goes to
        int32_t tracked_height;  // the height that tracker is given
    } rows[] = {
        {"TVK2 full quality", ZAVlib_fourcc_TVK2, ZAVlib_frame_format_type_progressive, 1080, 80, false, full, 1080},
        {"tvk2 proxy", ZAVlib_fourcc_tvk2, ZAVlib_frame_format_type_progressive, 540, 70, false, proxy, 540},
        {"TVK0 first field counts the frame's lines", ZAVlib_fourcc_TVK0, ZAVlib_frame_format_type_field_0, 540, 90,
         false, full, 1080},
        {"TVK0 second field is skipped", ZAVlib_fourcc_TVK0, ZAVlib_frame_format_type_field_1, 540, 60, false, none, 0},
        {"tvk7 interleaved", ZAVlib_fourcc_tvk7, ZAVlib_frame_format_type_interleaved, 1080, 76, false, proxy, 1080},
        {"tvk0 first field, asynchronous", ZAVlib_fourcc_tvk0, ZAVlib_frame_format_type_field_0, 288, 64, true, proxy,
         576},
        {"tvk0 second field, asynchronous", ZAVlib_fourcc_tvk0, ZAVlib_frame_format_type_field_1, 288, 54, true, none,
         0},
        {"H.264 feeds no tracker", ZAVlib_fourcc_H264, ZAVlib_frame_format_type_progressive, 1080, 56, false, none, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // The block size 64 + quality differs from row to row, so a frame fed to the wrong tracker
        // changes its byte target.
        std::vector<uint8_t> block = h264_block(64 + r.quality, true);
        // Byte 0 is filler in h264_block, so it can carry the quality the tracker reads from the
        // picture.
        block[0] = r.quality;
        ZAVlib_video_frame_v2_t f = compressed_frame(r.code, block);
        f.field_mode = r.field_mode;
        f.height = r.height;
        const size_t before = sender->video_count();
        if (r.async) {
            ZAVlib_send_send_video_async_v2(handle, &f);
            // The null frame waits until the asynchronous frame is done, so the trackers are
            // compared only after it has been counted.
            ZAVlib_send_send_video_async_v2(handle, nullptr);
        } else {
            ZAVlib_send_send_video_v2(handle, &f);
        }
        ASSERT_EQ(sender->video_count(), before + 1);  // every row is sent; only the tracking differs
        if (r.tracker != none) {
            const bool progressive = r.field_mode == ZAVlib_frame_format_type_progressive;
            // Field frames are not progressive, and a first field reports the frame's full height,
            // e.g. 288 lines become 576. Second fields and H.264 rows feed nothing.
            expected[r.tracker].update(r.code, f.width, r.tracked_height, f.rate_num, f.rate_den, progressive,
                                       r.quality, context().codec_quality, static_cast<int32_t>(block.size()));
        }
        // Both trackers are compared after every row, so a frame sent to the wrong stream fails on
        // its own row.
        EXPECT_EQ(context().low_tracker.target_bytes(), expected[proxy].target_bytes());
        EXPECT_EQ(context().low_tracker.recommended_quality(), expected[proxy].recommended_quality());
        EXPECT_EQ(context().high_tracker.target_bytes(), expected[full].target_bytes());
        EXPECT_EQ(context().high_tracker.recommended_quality(), expected[full].recommended_quality());
    }
    // The application reads each stream's own tracker.
    ZAVlib_video_frame_v2_t f{};
    f.fourcc_code = ZAVlib_fourcc_tvk2;
    // The code's case selects the tracker: lower-case tvk2 reads the proxy tracker, upper-case
    // TVK7 reads the full-quality one.
    EXPECT_EQ(ZAVlib_send_get_q_factor(handle, &f), expected[proxy].get_q_factor());
    f.fourcc_code = ZAVlib_fourcc_TVK7;
    EXPECT_EQ(ZAVlib_send_get_q_factor(handle, &f), expected[full].get_q_factor());
    // The two values must differ; otherwise reading the wrong tracker could not be told apart.
    EXPECT_NE(expected[proxy].get_q_factor(), expected[full].get_q_factor());
}

// Each expected part is a plane's offset from the picture and its line stride. E.g. for I420 at
// 4×3, luma takes 4 × 3 = 12 bytes; the first chroma plane starts at 12 with 2-byte lines; its 3
// lines halved and rounded up make 2, so the second plane starts at 16.
TEST_F(SendFixture, UncompressedPlanesFollowTheRecordLayoutAndBadSizesAreRefused) {
    ASSERT_NE(create(), nullptr);
    std::vector<uint8_t> picture(4096);
    uint8_t* d = picture.data();
    struct row {
        const char* name;
        uint32_t code;
        int32_t width, height, stride;
        bool null_data;
        int32_t colorspace;  // -1: refused
        std::vector<std::pair<ptrdiff_t, uint32_t>> parts;
    } rows[] = {
        {"UYVY", ZAVlib_fourcc_UYVY, 4, 2, 0, false, 0, {{0, 8}}},
        {"UYVA", ZAVlib_fourcc_UYVA, 4, 2, 0, false, 0, {{0, 8}, {16, 4}}},
        {"BGRA", ZAVlib_fourcc_BGRA, 4, 2, 20, false, 1, {{0, 20}}},
        {"RGBX", ZAVlib_fourcc_RGBX, 4, 2, 0, false, 4, {{0, 16}}},
        {"I420 odd height", ZAVlib_fourcc_I420, 4, 3, 0, false, 5, {{0, 4}, {12, 2}, {16, 2}}},
        {"YV12", ZAVlib_fourcc_YV12, 4, 2, 6, false, 6, {{0, 6}, {12, 3}, {15, 3}}},
        {"NV12", ZAVlib_fourcc_NV12, 4, 2, 0, false, 7, {{0, 4}, {8, 4}}},
        {"P216", ZAVlib_fourcc_P216, 4, 2, 0, false, 8, {{0, 8}, {16, 8}}},
        {"PA16", ZAVlib_fourcc_PA16, 4, 2, 0, false, 8, {{0, 8}, {16, 8}, {32, 8}}},
        {"no data", ZAVlib_fourcc_UYVY, 4, 2, 0, true, 0, {}},
        {"width 0", ZAVlib_fourcc_UYVY, 0, 2, 0, false, -1, {}},
        {"negative height", ZAVlib_fourcc_UYVY, 4, -2, 0, false, -1, {}},
        {"negative stride", ZAVlib_fourcc_UYVY, 4, 2, -8, false, -1, {}},
        {"stride below a line", ZAVlib_fourcc_BGRA, 4, 2, 15, false, -1, {}},
        {"line beyond 32 bits", ZAVlib_fourcc_BGRA, INT32_MAX, 1, 0, false, -1, {}},
        {"unknown code", ZAVLIB_FOURCC('V', '2', '1', '0'), 6, 2, 0, false, -1, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        ZAVlib_video_frame_v2_t f{};
        f.width = r.width;
        f.height = r.height;
        f.fourcc_code = r.code;
        f.rate_num = 25;
        f.rate_den = 1;
        f.field_mode = ZAVlib_frame_format_type_progressive;
        f.timecode = ZAVLIB_SEND_TIMECODE_SYNTHESIZE;
        // The "no data" row is still sent, with no parts.
        f.data = r.null_data ? nullptr : d;
        f.stride_bytes = r.stride;
        const size_t before = sender->video_count();
        ZAVlib_send_send_video_v2(handle, &f);
        // Refused rows must leave the double's video count unchanged.
        if (r.colorspace < 0) {
            EXPECT_EQ(sender->video_count(), before);
            continue;
        }
        ASSERT_EQ(sender->video_count(), before + 1);
        const auto& sent = sender->videos.back();
        EXPECT_EQ(sent.colorspace, r.colorspace);
        ASSERT_EQ(sent.frame.parts.size(), r.parts.size());
        for (size_t i = 0; i < r.parts.size(); ++i) {
            EXPECT_EQ(sent.frame.parts[i].data - d, r.parts[i].first) << i;
            EXPECT_EQ(sent.frame.parts[i].size, r.parts[i].second) << i;
        }
        // f{} leaves the aspect field zero, and the sent aspect must then equal width / height,
        // e.g. 4 / 2 = 2.
        EXPECT_FLOAT_EQ(sent.frame.aspect, 2.0f * r.width / (2.0f * r.height) * 1.0f);
    }
}

TEST_F(SendFixture, AudioPacketsAreCheckedNumberedAndSent) {
    ASSERT_NE(create(), nullptr);
    // An AAC packet: header with the code at 4, key flag at 32, data size at 36, extra size at 40; then
    // the data and the extra (audio-specific configuration: 48 kHz index 3, stereo configuration 2).
    auto aac = [](uint32_t data_size, std::vector<uint8_t> extra, uint32_t extra_size_field) {
        // A 44-byte header, then the data, then the extra bytes. extra_size_field may differ from
        // extra.size(), so the "extra beyond the packet" row can claim 2000 bytes.
        std::vector<uint8_t> p(44 + data_size + extra.size(), 0x11);
        const uint32_t code = 255, flags = 1;
        std::memcpy(p.data() + 4, &code, 4);
        std::memcpy(p.data() + 32, &flags, 4);
        std::memcpy(p.data() + 36, &data_size, 4);
        std::memcpy(p.data() + 40, &extra_size_field, 4);
        std::memcpy(p.data() + 44 + data_size, extra.data(), extra.size());
        return p;
    };
    const std::vector<uint8_t> config48_stereo = {0x11, 0x90};  // (3 << 7) | (2 << 3) with object type 2
    // Planar float bytes that differ from sample to sample, so a channel read from the wrong place shows.
    auto planar = [](size_t bytes) {
        std::vector<uint8_t> p(bytes);
        for (size_t i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(i * 7 + i / 251);
        return p;
    };
    // How the row's bytes reach the call: the frame's data and size, one scatter block (in guarded memory
    // whose last byte touches a protected page, so a read past the block faults), or two scatter blocks.
    enum class given { data, one_block, two_blocks };
    struct row {
        const char* name;
        uint32_t code;
        std::vector<uint8_t> bytes;
        int32_t rate, channels, samples;
        given via;
        bool sent;
        std::optional<int32_t> stride{};  // none: half the bytes for "FLTp" (two channels), all of them for packets
        const char* refusal = nullptr;    // "FLTp" refused: what its log line says
    } rows[] = {
        {"AAC", 255, aac(10, config48_stereo, 2), 48000, 2, 1024, given::data, true},
        {"AAC in two blocks", 255, aac(10, config48_stereo, 2), 48000, 2, 1024, given::two_blocks, true},
        {"AAC wrong rate", 255, aac(10, config48_stereo, 2), 44100, 2, 1024, given::data, false},
        {"AAC wrong channels", 255, aac(10, config48_stereo, 2), 48000, 1, 1024, given::data, false},
        {"AAC 960 samples", 255, aac(10, config48_stereo, 2), 48000, 2, 960, given::data, false},
        {"AAC with an ADTS header", 255, aac(10, {0xFF, 0xF1, 0x50, 0x80}, 4), 48000, 2, 1024, given::data, false},
        {"AAC extra beyond the packet", 255, aac(10, config48_stereo, 2000), 48000, 2, 1024, given::data, false},
        {"AAC 43 bytes", 255, std::vector<uint8_t>(43, 0), 48000, 2, 1024, given::data, false},
        {"Opus 10 ms", ZAVlib_fourcc_Opus, std::vector<uint8_t>(100, 1), 48000, 2, 480, given::data, true},
        {"Opus 60 ms", ZAVlib_fourcc_Opus, std::vector<uint8_t>(100, 1), 48000, 2, 2880, given::data, true},
        {"Opus 500 samples", ZAVlib_fourcc_Opus, std::vector<uint8_t>(100, 1), 48000, 2, 500, given::data, false},
        {"Opus 44.1 kHz", ZAVlib_fourcc_Opus, std::vector<uint8_t>(100, 1), 44100, 2, 441, given::data, false},
        {"FLTp", ZAVlib_fourcc_FLTp, planar(4 * 480 * 2), 48000, 2, 480, given::data, true},
        {"FLTp in two blocks",
         ZAVlib_fourcc_FLTp,
         planar(4 * 480 * 2),
         48000,
         2,
         480,
         given::two_blocks,
         false,
         {},
         "given in 2 scatter blocks"},
        {"FLTp stride below the samples",
         ZAVlib_fourcc_FLTp,
         std::vector<uint8_t>(4 * 479, 0),
         48000,
         2,
         480,
         given::data,
         false,
         {},
         "stride of 958 bytes cannot hold 480 samples"},
        {"FLTp data with stride 0", ZAVlib_fourcc_FLTp, planar(4 * 480), 48000, 1, 480, given::data, false, 0,
         "no samples"},
        {"FLTp no channels",
         ZAVlib_fourcc_FLTp,
         std::vector<uint8_t>(4 * 480, 0),
         48000,
         0,
         480,
         given::data,
         false,
         {},
         "480 samples, 0 channels at 48000 Hz"},
        // One block holds every channel; the stride is the frame's, not the block's length, and everything
        // read lies inside the block.
        {"FLTp as one block", ZAVlib_fourcc_FLTp, planar(4 * 480 * 2), 48000, 2, 480, given::one_block, true},
        {"FLTp one block, padded stride", ZAVlib_fourcc_FLTp, planar(2 * 2048), 48000, 2, 480, given::one_block, true,
         2048},
        {"FLTp one block ending at the last channel's end", ZAVlib_fourcc_FLTp, planar(2048 + 4 * 480), 48000, 2, 480,
         given::one_block, true, 2048},
        {"FLTp one block, three channels ending at the last one's end", ZAVlib_fourcc_FLTp, planar(2 * 4096 + 4 * 480),
         48000, 3, 480, given::one_block, true, 4096},
        {"FLTp one block a byte short of the last channel's end", ZAVlib_fourcc_FLTp, planar(2048 + 4 * 480 - 1), 48000,
         2, 480, given::one_block, false, 2048,
         "block of 3967 bytes ends before its last channel: 2 channels 2048 bytes apart with 480 samples each need "
         "3968 bytes"},
        {"FLTp one block a byte short", ZAVlib_fourcc_FLTp, planar(4 * 480 * 2 - 1), 48000, 2, 480, given::one_block,
         false, 4 * 480, "block of 3839 bytes ends before its last channel"},
        {"FLTp one block of one channel", ZAVlib_fourcc_FLTp, planar(4 * 480 * 2), 48000, 2, 480, given::one_block,
         false, 4 * 480 * 2, "block of 3840 bytes ends before its last channel"},
        {"FLTp one block, stride below the samples", ZAVlib_fourcc_FLTp, planar(4 * 480 * 2), 48000, 2, 480,
         given::one_block, false, 4 * 479, "stride of 1916 bytes cannot hold 480 samples (1920 bytes)"},
        // With stride 0 the block is shared evenly among the channels.
        {"FLTp mono block, stride 0", ZAVlib_fourcc_FLTp, planar(4 * 480), 48000, 1, 480, given::one_block, true, 0},
        {"FLTp stereo block, stride 0", ZAVlib_fourcc_FLTp, planar(4 * 480 * 2), 48000, 2, 480, given::one_block, true,
         0},
        {"FLTp three-channel block, stride 0, a spare byte", ZAVlib_fourcc_FLTp, planar(3 * 4 * 480 + 2), 48000, 3, 480,
         given::one_block, true, 0},
        {"FLTp block, stride 0, too short for the samples", ZAVlib_fourcc_FLTp, planar(4 * 480 * 2 - 2), 48000, 2, 480,
         given::one_block, false, 0,
         "stride of 1919 bytes (the block shared by the channels) cannot hold 480 samples (1920 bytes)"},
        {"FLTp block, negative stride", ZAVlib_fourcc_FLTp, planar(4 * 480 * 2), 48000, 2, 480, given::one_block, false,
         -1920, "stride of -1920 bytes cannot hold 480 samples"},
        // 2^21 + 1 channels of 2048 bytes wrap to 2048 bytes in 32 bits.
        {"FLTp one block, channels x stride beyond 32 bits", ZAVlib_fourcc_FLTp, planar(4 * 480 * 2), 48000,
         (1 << 21) + 1, 480, given::one_block, false, 2048, "block of 3840 bytes ends before its last channel"},
        {"unknown code", ZAVLIB_FOURCC('P', 'C', 'M', ' '), std::vector<uint8_t>(64, 0), 48000, 2, 16, given::data,
         false},
    };
    // Every refusal of a planar float frame is logged here, each with its reason.
    file_logger log("send road audio");
    ASSERT_NE(log.logger(), nullptr);
    // Refusals are written to the file logger, so their text can be read back and checked.
    context().log = log.logger();
    // An interval of 0 lets every refusal write its own line, so the n-th FLTp refusal matches the
    // n-th line.
    for (auto& pacer : road().fltp_refusal_log) pacer.set_interval(0);
    size_t refusals = 0;
    // next counts every AAC and Opus row, sent or refused, so refused packets must also use up a
    // number: 8 AAC and 4 Opus rows make 12.
    uint16_t next = 0;
    for (row& r : rows) {
        SCOPED_TRACE(r.name);
        const bool fltp = r.code == ZAVlib_fourcc_FLTp;
        ZAVlib_audio_frame_v3_t f{};
        f.rate_hz = r.rate;
        f.channels = r.channels;
        f.samples = r.samples;
        f.timecode = ZAVLIB_SEND_TIMECODE_SYNTHESIZE;
        f.fourcc_code = r.code;
        f.data = r.bytes.data();
        // Without an explicit stride, FLTp takes half the bytes as the channel stride, e.g. 3840 /
        // 2 = 1920 = 4 × 480. A packet takes all its bytes.
        f.stride_bytes = r.stride ? *r.stride : static_cast<int32_t>(fltp ? r.bytes.size() / 2 : r.bytes.size());
        const size_t before = sender->audios.size();
        if (r.via == given::two_blocks) {
            // The bytes are split in two halves, e.g. a 56-byte AAC packet becomes 28 + 28.
            const uint32_t half = static_cast<uint32_t>(r.bytes.size() / 2);
            uint8_t* blocks[] = {r.bytes.data(), r.bytes.data() + half, nullptr};
            const uint32_t sizes[] = {half, static_cast<uint32_t>(r.bytes.size()) - half, 0};
            const ZAVlib_video_frame_scatter_t scatter{blocks, sizes};
            ZAVlib_send_send_audio_scatter(handle, &f, &scatter);
        } else if (r.via == given::one_block) {
            // The block's last byte sits against a protected page, so any read past the block
            // faults.
            guarded_plane block(static_cast<int64_t>(r.bytes.size()), 1, static_cast<int>(r.bytes.size()), 0, true);
            block.set_pixels(r.bytes);
            f.data = nullptr;  // the block alone describes the data
            uint8_t* blocks[] = {block.data(), nullptr};
            const uint32_t sizes[] = {static_cast<uint32_t>(r.bytes.size()), 0};
            const ZAVlib_video_frame_scatter_t scatter{blocks, sizes};
            ZAVlib_send_send_audio_scatter(handle, &f, &scatter);
        } else {
            ZAVlib_send_send_audio_v3(handle, &f);
        }
        const bool compressed = r.code == 255 || r.code == ZAVlib_fourcc_Opus;
        EXPECT_EQ(sender->audios.size(), before + (r.sent ? 1 : 0));
        if (r.sent && sender->audios.size() == before + 1) {
            const auto& a = sender->audios.back();
            // The double records planar float as fourcc 0; compressed packets keep their code.
            EXPECT_EQ(a.fourcc, fltp ? 0u : r.code);
            EXPECT_NE(a.frame.timecode, INT64_MAX);
            EXPECT_NE(a.frame.timestamp, 0);
            // AAC packets are numbered in the header and bytes 26–31 cleared, with the size
            // unchanged.
            if (r.code == 255) {
                EXPECT_EQ(sequence_of(a.bytes), next);
                EXPECT_TRUE(tail_cleared(a.bytes));
                EXPECT_EQ(a.bytes.size(), r.bytes.size());
            }
            if (fltp) {
                // Each channel's samples, read from where the frame's stride puts them.
                const int32_t stride =
                    f.stride_bytes != 0 ? f.stride_bytes : static_cast<int32_t>(r.bytes.size()) / r.channels;
                EXPECT_EQ(a.frame.size, static_cast<uint32_t>(stride));
                std::vector<uint8_t> expected;
                for (int32_t c = 0; c < r.channels; ++c) {
                    // Only each channel's first 4 × samples bytes are expected, so padding between
                    // channels is skipped, e.g. bytes 1920 to 2047 with a stride of 2048.
                    const auto from = r.bytes.begin() + c * stride;
                    expected.insert(expected.end(), from, from + 4 * r.samples);
                }
                EXPECT_EQ(a.bytes, expected);
            }
        }
        if (fltp && !r.sent) {
            ++refusals;
            // Lines may be written later, so the test waits until their count reaches refusals,
            // then checks that the newest line names this row's reason.
            EXPECT_TRUE(eventually_true([&] { return lines_with(log.text(), refused_fltp).size() >= refusals; }));
            const std::vector<std::string> lines = lines_with(log.text(), refused_fltp);
            if (lines.size() >= refusals) {
                EXPECT_NE(lines[refusals - 1].find(r.refusal), std::string::npos) << lines[refusals - 1];
            }
        }
        if (compressed) ++next;
    }
    // The road's audio counter must equal the number of compressed rows, 12.
    EXPECT_EQ(road().audio_sequence, next);
    // No frame that was sent left a line.
    EXPECT_EQ(lines_with(log.text(), refused_fltp).size(), refusals);

    // The interleaved utility calls arrive here as planar float.
    std::vector<float> interleaved(2 * 480, 0.5f);
    ZAVlib_audio_frame_interleaved_32f_t i{48000, 2, 480, ZAVLIB_SEND_TIMECODE_SYNTHESIZE, interleaved.data()};
    const size_t before = sender->audios.size();
    ZAVlib_util_send_send_audio_interleaved_32f(handle, &i);
    // The interleaved call must produce one planar frame of two channels, each 480 × 4 = 1920
    // bytes apart.
    ASSERT_EQ(sender->audios.size(), before + 1);
    EXPECT_EQ(sender->audios.back().frame.size, 480u * 4);
    EXPECT_EQ(sender->audios.back().frame.channels, 2);
}

// A caller that keeps sending the same bad frame does not fill the log: one line per reason and interval,
// the next line says how many it stands for, and another reason is not hidden behind the first.
TEST_F(SendFixture, RefusedPlanarFloatIsLoggedAtThePaceOfEachReason) {
    ASSERT_NE(create(), nullptr);
    file_logger log("send road pace");
    ASSERT_NE(log.logger(), nullptr);
    context().log = log.logger();
    // A one-hour interval means that, within this test, only the first refusal of each reason is
    // written.
    for (auto& pacer : road().fltp_refusal_log) pacer.set_interval(int64_t{3600} * 1000000000);
    // The data is 3839 bytes, one short of two channels of 1920 bytes.
    std::vector<uint8_t> bytes(4 * 480 * 2 - 1, 0);
    uint8_t* blocks[] = {bytes.data(), nullptr};
    const uint32_t sizes[] = {static_cast<uint32_t>(bytes.size()), 0};
    const ZAVlib_video_frame_scatter_t scatter{blocks, sizes};
    // The block is a byte short of the second channel's end.
    const ZAVlib_audio_frame_v3_t f{.rate_hz = 48000,
                                    .channels = 2,
                                    .samples = 480,
                                    .timecode = ZAVLIB_SEND_TIMECODE_SYNTHESIZE,
                                    .fourcc_code = ZAVlib_fourcc_FLTp,
                                    .data = nullptr,
                                    .stride_bytes = 4 * 480,
                                    .metadata = nullptr,
                                    .timestamp = 0};
    // Five identical refusals give one line; the other four are counted but not written.
    for (int i = 0; i < 5; ++i) ZAVlib_send_send_audio_scatter(handle, &f, &scatter);
    ZAVlib_audio_frame_v3_t narrow = f;
    narrow.stride_bytes = 4 * 479;
    // A stride of 1916 gives a different reason, with its own pacer, so its line is written even
    // though the short-block reason is still held back.
    ZAVlib_send_send_audio_scatter(handle, &narrow, &scatter);
    // Lines are written in order: once the other reason's line is there, so is every earlier one.
    ASSERT_TRUE(eventually_true([&] { return lines_with(log.text(), "cannot hold 480 samples").size() == 1; }));
    EXPECT_EQ(lines_with(log.text(), "ends before its last channel").size(), 1u);
    // Opening only the short-block pacer lets the next refusal write a line that reports the four
    // held back.
    road().fltp_refusal_log[static_cast<size_t>(zavlib_send_road::fltp_refusal::short_block)].set_interval(0);
    ZAVlib_send_send_audio_scatter(handle, &f, &scatter);
    ASSERT_TRUE(eventually_true([&] { return lines_with(log.text(), "ends before its last channel").size() == 2; }));
    EXPECT_NE(lines_with(log.text(), "ends before its last channel")[1].find("and 4 more for this reason"),
              std::string::npos);
    // Every frame in this test was refused, so no audio reached the double.
    EXPECT_TRUE(sender->audios.empty());
}

TEST_F(SendFixture, MetadataMustBeXmlAndGetsATimecode) {
    ASSERT_NE(create(), nullptr);
    // Only "<a/>" and "<b/>" pass: the non-XML text and the null text are dropped. "<a/>" keeps
    // its timecode of 5, and the INT64_MAX timecode of "<b/>" is replaced.
    ZAVlib_metadata_frame_t frames[] = {{0, 5, "<a/>"}, {0, 5, "not xml <"}, {0, 5, nullptr}, {0, INT64_MAX, "<b/>"}};
    for (const auto& f : frames) ZAVlib_send_send_metadata(handle, &f);
    ASSERT_EQ(sender->metadata_sent.size(), 2u);
    EXPECT_EQ(sender->metadata_sent[0], std::make_pair(std::string("<a/>"), int64_t{5}));
    EXPECT_NE(sender->metadata_sent[1].second, INT64_MAX);
}

// ---------------------------------------------------------------------------------------------------------
// Completions.

struct completion_log {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<const uint8_t*> frames;
    std::vector<std::string> threads;
    // Optional step run after each report; the tests use it to send the next frame from inside the
    // completion.
    std::function<void(const ZAVlib_video_frame_v2_t*)> then;

    // The data pointer and thread name are recorded under the lock, and then runs after the lock
    // is released, so a then that sends again does not hold the log's mutex while it sends.
    static void call(void* opaque, const ZAVlib_video_frame_v2_t* frame) {
        auto* self = static_cast<completion_log*>(opaque);
        char name[16] = {};
        // Thread names are at most 15 characters plus the terminator, which fits this 16-byte
        // buffer.
        pthread_getname_np(pthread_self(), name, sizeof name);
        {
            std::lock_guard<std::mutex> l(self->mutex);
            self->frames.push_back(frame->data);
            self->threads.push_back(name);
            self->changed.notify_all();
        }
        if (self->then) self->then(frame);
    }
    // Waits up to 60 seconds, scaled by time_scale, and returns whether n reports arrived.
    bool wait_for(size_t n) {
        std::unique_lock<std::mutex> l(mutex);
        return changed.wait_for(l, std::chrono::seconds(static_cast<int64_t>(60 * time_scale())),
                                [&] { return frames.size() >= n; });
    }
};

TEST_F(SendFixture, ASynchronousCompressedSendReturnsOnlyAfterTheSenderReleasesTheBlocks) {
    // With hold_owners set, the double keeps each frame's owner until release_held, so the send
    // cannot complete before then.
    hold_owners = true;
    ASSERT_NE(create(), nullptr);
    std::vector<uint8_t> block(64, 0);
    ZAVlib_video_frame_v2_t f = compressed_frame(ZAVlib_fourcc_TVK2, block);
    std::atomic<bool> returned{false};
    std::thread caller([&] {
        ZAVlib_send_send_video_v2(handle, &f);
        returned = true;
    });
    ASSERT_TRUE(sender->wait_for([&] { return sender->held.size() == 1; }));
    // The pause gives a send that returns too early a chance to show; it cannot prove the send is
    // still blocked.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(returned.load());
    sender->release_held();
    caller.join();
    EXPECT_TRUE(returned.load());
}

TEST_F(SendFixture, ANullFrameFlushesUntilCompressedFramesAreReleased) {
    hold_owners = true;
    ASSERT_NE(create(), nullptr);
    std::vector<uint8_t> full(64, 0), proxy(64, 0);
    ZAVlib_video_frame_v2_t a = compressed_frame(ZAVlib_fourcc_TVK2, full);
    ZAVlib_video_frame_v2_t b = compressed_frame(ZAVlib_fourcc_tvk2, proxy);
    ZAVlib_send_send_video_async_v2(handle, &a);
    ZAVlib_send_send_video_async_v2(handle, &b);
    std::atomic<bool> returned{false};
    std::thread flusher([&] {
        // The null frame has to wait for both held frames, full-quality and proxy, so it cannot
        // return until release_held.
        ZAVlib_send_send_video_async_v2(handle, nullptr);
        returned = true;
    });
    ASSERT_TRUE(sender->wait_for([&] { return sender->held.size() == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(returned.load());
    sender->release_held();
    flusher.join();
}

TEST_F(SendFixture, EachAsynchronousFrameIsReportedOnceInOrderRefusedOnesIncluded) {
    ASSERT_NE(create(), nullptr);
    completion_log log;
    ZAVlib_send_set_video_async_completion(handle, &log, &completion_log::call);
    std::vector<std::vector<uint8_t>> blocks;
    // Block 2 is 43 bytes and is refused; frame 4 gets field mode 9 below and is refused too, yet
    // both must still be reported in their place.
    for (int i = 0; i < 6; ++i) blocks.push_back(h264_block(i == 2 ? 43 : 64, true));
    std::vector<uint8_t> picture(4 * 2 * 2);
    for (int i = 0; i < 6; ++i) {
        ZAVlib_video_frame_v2_t f = compressed_frame(i % 2 ? ZAVlib_fourcc_h264 : ZAVlib_fourcc_H264, blocks[i]);
        if (i == 4) f.field_mode = static_cast<ZAVlib_frame_format_type_e>(9);
        ZAVlib_send_send_video_async_v2(handle, &f);
        ZAVlib_send_send_video_async_v2(handle, nullptr);  // one at a time, so the order is defined
    }
    ZAVlib_video_frame_v2_t u{};
    u.width = 4;
    u.height = 2;
    u.fourcc_code = ZAVlib_fourcc_UYVY;
    u.rate_num = 25;
    u.rate_den = 1;
    u.field_mode = ZAVlib_frame_format_type_progressive;
    u.data = picture.data();
    // The uncompressed frame is not flushed, so the wait below covers its report, which must come
    // seventh.
    ZAVlib_send_send_video_async_v2(handle, &u);
    ASSERT_TRUE(log.wait_for(7));
    // The pause lets a duplicate report arrive before the count is checked for exactly 7.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard<std::mutex> l(log.mutex);
    ASSERT_EQ(log.frames.size(), 7u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(log.frames[i], blocks[i].data()) << i;
    EXPECT_EQ(log.frames[6], picture.data());
    for (const auto& t : log.threads) EXPECT_EQ(t, "zavs:done");
    // Seven reports and five sends: 7 − 2 refused frames.
    EXPECT_EQ(sender->video_count(), 5u);  // the 43-byte frame and field mode 9 were refused
}

TEST_F(SendFixture, ACompletionThatSendsTheNextFrameRunsAThousandFrames) {
    for (const bool compressed : {true, false}) {
        SCOPED_TRACE(compressed ? "compressed" : "uncompressed");
        ASSERT_NE(create(), nullptr);
        completion_log log;
        std::vector<uint8_t> block = h264_block(64, true);
        std::vector<uint8_t> picture(4 * 2 * 2);
        ZAVlib_video_frame_v2_t f = compressed_frame(ZAVlib_fourcc_H264, block);
        if (!compressed) {
            f.fourcc_code = ZAVlib_fourcc_UYVY;
            f.width = 4;
            f.height = 2;
            f.data = picture.data();
            f.stride_bytes = 0;
        }
        // sent starts at 1 for the first frame. Each completion sends the same frame again until
        // 1000 sends, so exactly 1000 reports come before destroy.
        std::atomic<int> sent{1};
        ZAVlib_send_handle_t h = handle;
        // h is copied into the lambda, so the completion keeps its handle even after destroy()
        // clears the fixture's member.
        log.then = [&, h](const ZAVlib_video_frame_v2_t* done) {
            if (sent.load() >= 1000) return;
            ++sent;
            ZAVlib_send_send_video_async_v2(h, done);
        };
        ZAVlib_send_set_video_async_completion(handle, &log, &completion_log::call);
        ZAVlib_send_send_video_async_v2(handle, &f);
        ASSERT_TRUE(log.wait_for(1000));
        // Destroying inside the loop frees this handle before the next pass creates another.
        destroy();
        EXPECT_EQ(log.frames.size(), 1000u);
    }
}

TEST_F(SendFixture, DestroyEndsACompletionThatAlwaysSendsTheNextFrame) {
    ASSERT_NE(create(), nullptr);
    completion_log log;
    std::vector<uint8_t> block(64, 0);
    ZAVlib_video_frame_v2_t f = compressed_frame(ZAVlib_fourcc_tvk0, block);
    ZAVlib_send_handle_t h = handle;
    // This completion always resends, so only destroy can end the chain.
    log.then = [h](const ZAVlib_video_frame_v2_t* done) { ZAVlib_send_send_video_async_v2(h, done); };
    ZAVlib_send_set_video_async_completion(handle, &log, &completion_log::call);
    ZAVlib_send_send_video_async_v2(handle, &f);
    ASSERT_TRUE(log.wait_for(50));
    destroy();  // returns: frames sent by completions from now on are dropped
    std::lock_guard<std::mutex> l(log.mutex);
    // Reports sent before destroy are counted; 50 were seen before destroy was called.
    EXPECT_GE(log.frames.size(), 50u);
}

TEST_F(SendFixture, DestroyRunsEveryCompletionOfFramesStillInFlight) {
    hold_owners = true;
    ASSERT_NE(create(), nullptr);
    completion_log log;
    ZAVlib_send_set_video_async_completion(handle, &log, &completion_log::call);
    std::vector<uint8_t> a(64, 0), b(64, 0);
    ZAVlib_video_frame_v2_t fa = compressed_frame(ZAVlib_fourcc_TVK2, a);
    ZAVlib_video_frame_v2_t fb = compressed_frame(ZAVlib_fourcc_TVK2, b);
    ZAVlib_send_send_video_async_v2(handle, &fa);
    ZAVlib_send_send_video_async_v2(handle, &fb);
    // Both frames are held by the double, so no completion can have run yet.
    ASSERT_TRUE(sender->wait_for([&] { return sender->held.size() == 2; }));
    {
        std::lock_guard<std::mutex> l(log.mutex);
        EXPECT_TRUE(log.frames.empty());  // the sender still holds both
    }
    // Destroy must report both held frames, in the order they were sent.
    destroy();
    std::lock_guard<std::mutex> l(log.mutex);
    ASSERT_EQ(log.frames.size(), 2u);
    EXPECT_EQ(log.frames[0], a.data());
    EXPECT_EQ(log.frames[1], b.data());
}

}  // namespace
}  // namespace zav::testing

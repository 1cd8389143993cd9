// The frame synchroniser's logic without a thread: video queue rules and references, audio priming,
// channel maps, resets, depth accounting, flush, bounds on peer audio, and a long drift run.
#include "api/frame_sync.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "tests/api/sync_fakes.h"
#include "tests/support/emulation.h"

namespace zav::testing {
namespace {

using api::frame_sync_impl;

ZAVlib_video_frame_v2_t video(int index, int field_mode = ZAVlib_frame_format_type_progressive) {
    ZAVlib_video_frame_v2_t f{};
    f.width = 320;
    f.height = 180;
    f.fourcc_code = ZAVlib_fourcc_UYVY;
    f.rate_num = 60;
    f.rate_den = 1;
    f.field_mode = static_cast<ZAVlib_frame_format_type_e>(field_mode);
    f.data = reinterpret_cast<uint8_t*>(uintptr_t{0x10000} * static_cast<uintptr_t>(index + 1));
    f.timestamp = index;
    return f;
}

int index_of(const ZAVlib_video_frame_v2_t& f) {
    return f.data == nullptr ? -1 : static_cast<int>(reinterpret_cast<uintptr_t>(f.data) / 0x10000 - 1);
}

// Planar audio owned by the test.
struct audio_block {
    audio_block(int32_t rate, int32_t channels, int32_t samples, float value = 0.25f)
        : samples(static_cast<size_t>(channels) * samples, value) {
        frame.rate_hz = rate;
        frame.channels = channels;
        frame.samples = samples;
        frame.timecode = 1000000;
        frame.timestamp = 2000000;
        frame.data = this->samples.data();
        frame.stride_bytes = samples * 4;
    }
    float* channel(int c) { return samples.data() + static_cast<size_t>(c) * frame.samples; }
    std::vector<float> samples;
    ZAVlib_audio_frame_v2_t frame{};
};

TEST(FrameSync, VideoPullsRepeatSkipAndGiveEveryFrameBackOnce) {
    counting_receiver receiver;
    {
        frame_sync_impl sync(receiver);
        ZAVlib_video_frame_v2_t out;
        sync.capture_video(&out, ZAVlib_frame_format_type_progressive);
        EXPECT_EQ(out.data, nullptr);  // zeros before the first frame
        EXPECT_EQ(out.width, 0);
        sync.free_video(&out);  // harmless

        // Faster than the source: the same frame again, each pull freed once.
        sync.queue_video(video(0));
        ZAVlib_video_frame_v2_t a, b;
        sync.capture_video(&a, ZAVlib_frame_format_type_progressive);
        sync.capture_video(&b, ZAVlib_frame_format_type_progressive);
        EXPECT_EQ(index_of(a), 0);
        EXPECT_EQ(index_of(b), 0);
        sync.free_video(&a);
        sync.free_video(&b);
        EXPECT_EQ(receiver.video_freed, 0);  // still current

        // Slower: at most 1 (progressive) or 3 (fields, interleaved) stay queued behind the one returned.
        const struct {
            int wanted;
            size_t behind;
        } slower[] = {{ZAVlib_frame_format_type_progressive, 1}, {ZAVlib_frame_format_type_field_0, 3}};
        int next = 1;
        for (const auto& c : slower) {
            for (int i = 0; i < 10; ++i) sync.queue_video(video(next++));
            ZAVlib_video_frame_v2_t p;
            sync.capture_video(&p, static_cast<ZAVlib_frame_format_type_e>(c.wanted));
            EXPECT_EQ(sync.video_queue_size(), c.behind) << c.wanted;
            EXPECT_EQ(index_of(p), next - 1 - static_cast<int>(c.behind));
            sync.free_video(&p);
        }
        // The trim: more than 32 queued drops to 16 before the next is queued.
        for (int i = 0; i < 33; ++i) sync.queue_video(video(next++));
        EXPECT_EQ(sync.video_queue_size(), 19u);  // 3 + 30 = 33, trimmed to 16 at the next, then 3 more
        ZAVlib_video_frame_v2_t held;
        sync.capture_video(&held, ZAVlib_frame_format_type_progressive);  // never freed by the test
        EXPECT_EQ(sync.handed_out_size(), 1u);
        EXPECT_EQ(receiver.video_freed + 2, next);  // all but current (held) and the one behind it
    }
    // Destroy gives back everything, unfreed pulls included, each frame once.
    for (const void* p : receiver.freed_pictures) EXPECT_EQ(receiver.freed_pictures.count(p), 1u);
    EXPECT_EQ(receiver.video_freed, 1 + 10 + 10 + 33);
}

TEST(FrameSync, InterleavedPullsAlternateFieldsAndNameThem) {
    counting_receiver receiver;
    frame_sync_impl sync(receiver);
    const auto pull = [&](int wanted) {
        ZAVlib_video_frame_v2_t f;
        sync.capture_video(&f, static_cast<ZAVlib_frame_format_type_e>(wanted));
        sync.free_video(&f);
        return std::pair<int, int>{index_of(f), f.field_mode};
    };
    int next = 0;
    // From creation: field 0 first, then field 1; each frame delivered under the field pulled.
    sync.queue_video(video(next++, 2));
    EXPECT_EQ(pull(0), (std::pair<int, int>{0, 2}));
    sync.queue_video(video(next++, 3));
    EXPECT_EQ(pull(0), (std::pair<int, int>{1, 3}));
    sync.queue_video(video(next++, 2));
    EXPECT_EQ(pull(0), (std::pair<int, int>{2, 2}));
    // A frame of the other field at the front stays queued; the current one repeats under this field's name.
    sync.queue_video(video(next++, 2));
    EXPECT_EQ(pull(0), (std::pair<int, int>{2, 3}));
    // A progressive pull restarts the alternation at field 0.
    EXPECT_EQ(pull(1), (std::pair<int, int>{3, 2}));
    sync.queue_video(video(next++, 3));
    sync.queue_video(video(next++, 2));
    EXPECT_EQ(pull(0), (std::pair<int, int>{3, 2}));  // front is field 1: not taken for field 0
    EXPECT_EQ(pull(0), (std::pair<int, int>{4, 3}));
    EXPECT_EQ(pull(0), (std::pair<int, int>{5, 2}));
}

// Pulls `samples` and returns the record; the caller frees it.
ZAVlib_audio_frame_v2_t pull(frame_sync_impl& sync, int rate, int channels, int samples) {
    ZAVlib_audio_frame_v2_t out;
    sync.capture_audio(&out, rate, channels, samples);
    return out;
}

TEST(FrameSync, AudioPrimesThenServesTheSilenceFillWithItsTimes) {
    counting_receiver receiver;
    frame_sync_impl sync(receiver);
    auto first = pull(sync, 48000, 2, 1600);
    EXPECT_EQ(first.timecode, INT64_MAX);
    EXPECT_EQ(first.samples, 1600);
    for (int i = 0; i < 3200; ++i) ASSERT_EQ(first.data[i], 0.0f);
    sync.free_audio(first.data, first.metadata);
    EXPECT_EQ(sync.state(), frame_sync_impl::priming);

    audio_block block(48000, 2, 1600, 0.5f);
    sync.queue_audio(block.frame);
    EXPECT_EQ(receiver.audio_freed, 1);
    // target = max(2.1 x 1600, 0.75 x 1600) = 3360 samples of silence first, dated before the frame.
    const int32_t fill = 3360;
    const int64_t lead = (24000 + int64_t{fill} * 10000000) / 48000;
    EXPECT_GE(sync.queue_depth(), fill + 1590);
    auto second = pull(sync, 48000, 2, 1600);
    EXPECT_EQ(second.timecode, block.frame.timecode - lead);
    EXPECT_EQ(second.timestamp, block.frame.timestamp - lead);
    EXPECT_EQ(second.data[0], 0.0f);
    sync.free_audio(second.data, second.metadata);
    auto third = pull(sync, 48000, 2, 1600);  // starts 1600 into the fill
    EXPECT_EQ(third.timecode, block.frame.timecode - lead + (24000 + int64_t{1600} * 10000000) / 48000);
    sync.free_audio(third.data, third.metadata);
}

TEST(FrameSync, ChannelMaps) {
    const struct {
        int in_channels, out_channels;
        std::vector<float> in_values;  // per input channel
        std::vector<float> expected;   // per output channel, after settling
    } cases[] = {
        {1, 2, {0.5f}, {0.5f, 0.5f}},
        {2, 1, {0.25f, 0.5f}, {(0.25f + 0.5f) * 0.707f}},
        {6, 2, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}, {0.1f, 0.2f}},
        {2, 4, {0.1f, 0.2f}, {0.1f, 0.2f, 0.0f, 0.0f}},
    };
    for (const auto& c : cases) {
        counting_receiver receiver;
        frame_sync_impl sync(receiver);
        auto p = pull(sync, 48000, c.out_channels, 480);
        sync.free_audio(p.data, p.metadata);
        // Past the silence fill and the filter's rise, the last pull is settled DC.
        audio_block block(48000, c.in_channels, 480);
        for (int ch = 0; ch < c.in_channels; ++ch) std::fill_n(block.channel(ch), 480, c.in_values[ch]);
        ZAVlib_audio_frame_v2_t last{};
        for (int i = 0; i < 8; ++i) {
            sync.queue_audio(block.frame);
            sync.free_audio(last.data, last.metadata);
            last = pull(sync, 48000, c.out_channels, 480);
        }
        ASSERT_NE(last.data, nullptr);
        for (int ch = 0; ch < c.out_channels; ++ch) {
            EXPECT_NEAR(last.data[ch * 480 + 479], c.expected[ch], 2e-3)
                << c.in_channels << "->" << c.out_channels << " ch " << ch;
        }
        sync.free_audio(last.data, last.metadata);
    }
}

TEST(FrameSync, DepthFormatChangeOverflowFlushAndIncomingFormat) {
    counting_receiver receiver;
    frame_sync_impl sync(receiver);
    audio_block block(48000, 2, 1600);
    // Idle: given back, but the format is recorded, so "0 = incoming" can start priming.
    sync.queue_audio(block.frame);
    EXPECT_EQ(sync.queue_depth(), 0);
    auto p = pull(sync, 0, 0, 1600);
    EXPECT_EQ(p.rate_hz, 48000);
    EXPECT_EQ(p.channels, 2);
    sync.free_audio(p.data, p.metadata);
    EXPECT_EQ(sync.state(), frame_sync_impl::priming);
    sync.queue_audio(block.frame);
    EXPECT_GT(sync.queue_depth(), 3360);

    // Depth falls by exactly the pulled count and rises by the resampled count.
    int32_t before = sync.queue_depth();
    p = pull(sync, 0, 0, 1000);
    EXPECT_NE(p.timecode, INT64_MAX);
    sync.free_audio(p.data, p.metadata);
    EXPECT_EQ(sync.queue_depth(), before - 1000);
    before = sync.queue_depth();
    sync.queue_audio(block.frame);
    const int32_t added = sync.queue_depth() - before;
    EXPECT_GE(added, 1584);  // 1600 within the 1 % trim
    EXPECT_LE(added, 1618);

    // Flush cuts to the target (2.1 x 1600 after the last pull restarted the largest request).
    sync.flush();
    EXPECT_EQ(sync.queue_depth(), static_cast<int32_t>(sync.target_audio_depth() + 0.5));
    EXPECT_EQ(sync.state(), frame_sync_impl::priming);

    // Nobody pulls: beyond twice the target everything goes and incoming audio is ignored.
    for (int i = 0; i < 20 && sync.state() != frame_sync_impl::idle; ++i) sync.queue_audio(block.frame);
    EXPECT_EQ(sync.state(), frame_sync_impl::idle);
    EXPECT_EQ(sync.queue_depth(), 0);
    sync.queue_audio(block.frame);
    EXPECT_EQ(sync.queue_depth(), 0);

    // A new pulled format empties the queue and returns silence.
    p = pull(sync, 0, 0, 1600);
    sync.free_audio(p.data, p.metadata);
    sync.queue_audio(block.frame);
    ASSERT_GT(sync.queue_depth(), 0);
    p = pull(sync, 44100, 2, 1600);
    EXPECT_EQ(p.timecode, INT64_MAX);
    EXPECT_EQ(sync.queue_depth(), 0);
    sync.free_audio(p.data, p.metadata);
}

TEST(FrameSync, OutOfBoundAudioIsGivenBackUnread) {
    counting_receiver receiver;
    frame_sync_impl sync(receiver);
    auto p = pull(sync, 48000, 2, 1600);
    sync.free_audio(p.data, p.metadata);
    std::vector<float> one(2, 0.1f);
    const struct {
        int32_t rate, channels, samples, stride;
        bool null_data;
    } cases[] = {
        {0, 2, 1, 4, false},
        {-1, 2, 1, 4, false},
        {1000000000, 2, 1, 4, false},
        {48000, 0, 1, 4, false},
        {48000, 2000, 1, 4, false},
        {48000, 2, 0, 4, false},
        {48000, 2, 1 << 24, 1 << 26, false},
        {48000, 2, 2, 4, false},
        {48000, 2, 1, 4, true},
    };
    int given = 0;
    for (const auto& c : cases) {
        ZAVlib_audio_frame_v2_t f{};
        f.rate_hz = c.rate;
        f.channels = c.channels;
        f.samples = c.samples;
        f.stride_bytes = c.stride;
        f.data = c.null_data ? nullptr : one.data();  // never read: every case is refused before
        sync.queue_audio(f);
        ++given;
    }
    EXPECT_EQ(receiver.audio_freed, given);
    EXPECT_EQ(sync.rejected_audio_frames(), static_cast<uint32_t>(given));
    EXPECT_EQ(sync.queue_depth(), 0);

    // Application pulls outside the bounds get the default record without data.
    const int bad_pulls[][3] = {{999, 2, 16}, {48000, 1025, 16}, {48000, 2, 0}, {48000, 2, 1 << 24}};
    for (const auto& b : bad_pulls) {
        auto r = pull(sync, b[0], b[1], b[2]);
        EXPECT_EQ(r.data, nullptr);
        EXPECT_EQ(r.samples, 0);
    }

    // One-sample frames with 1 MiB texts: held metadata stays bounded (the overflow resets).
    std::string text(1 << 20, 'x');
    audio_block tiny(48000, 2, 1);
    tiny.frame.metadata = text.c_str();
    int resets = 0;
    for (int i = 0; i < 1024; ++i) {
        sync.queue_audio(tiny.frame);
        if (sync.state() == frame_sync_impl::idle) {
            ++resets;
            p = pull(sync, 48000, 2, 1);
            sync.free_audio(p.data, p.metadata);
        }
    }
    EXPECT_GE(resets, 1024 / 5);  // at most four 1 MiB texts held at once
}

// Pulls against a feed whose clock runs `drift` fast, on a virtual timeline: no reset, no silence once
// settled, a 1 kHz tone comes out continuous, and the depth left after each pull stays within half a
// target of it. One 1600-sample frame is about half the 3360-sample target, so the depth seen between
// pulls rises and falls by that much as the two clocks slip past each other; its mean over the last
// 10 s of a run of a minute or more sits within 10 % of the target.
TEST(FrameSync, DriftHoldsTheDepthWithoutResetOrClick) {
    // Past the 10 s settling either way; the logic has no threads, so the thread sanitizer gains nothing
    // from the full run.
#if defined(__SANITIZE_THREAD__)
    const double minutes = 2.0;
#else
    const double minutes = under_emulation() ? 20.0 / 60.0 : 10.0;
#endif
    for (const double drift : {-0.009, -0.005, 0.005, 0.009}) {
        counting_receiver receiver;
        frame_sync_impl sync(receiver);
        const int n = 1600;
        const double rate = 48000;
        const double feed_interval = n / (rate * (1.0 + drift));
        const double pull_interval = n / rate;
        double next_feed = 0.0;
        double next_pull = 0.0;
        size_t phase = 0;
        audio_block block(48000, 1, n);
        float previous = 0.0f;
        bool have_previous = false;
        double worst_step = 0.0;
        int silences = 0;
        double min_ratio = 10.0, max_ratio = 0.0;
        std::vector<double> ratios;
        const double end = minutes * 60.0;
        sync.free_audio(pull(sync, 48000, 1, n).data, nullptr);  // leaves idle
        next_pull += pull_interval;
        while (next_pull < end) {
            if (next_feed <= next_pull) {
                for (int i = 0; i < n; ++i) {
                    block.channel(0)[i] =
                        static_cast<float>(0.5 * std::sin(2 * M_PI * 1000.0 * double(phase++) / rate));
                }
                sync.queue_audio(block.frame);
                ASSERT_NE(sync.state(), frame_sync_impl::idle) << "reset at " << next_feed << " s, drift " << drift;
                next_feed += feed_interval;
            } else {
                auto out = pull(sync, 48000, 1, n);
                if (next_pull >= 10.0) {
                    silences += out.timecode == INT64_MAX;
                    const double ratio = sync.queue_depth() / sync.target_audio_depth();
                    min_ratio = std::min(min_ratio, ratio);
                    max_ratio = std::max(max_ratio, ratio);
                    if (next_pull >= end - 10.0) ratios.push_back(ratio);
                    for (int i = 0; i < n; ++i) {
                        if (have_previous) worst_step = std::max(worst_step, double(std::fabs(out.data[i] - previous)));
                        previous = out.data[i];
                        have_previous = true;
                    }
                }
                sync.free_audio(out.data, out.metadata);
                next_pull += pull_interval;
            }
        }
        // The sine's own largest step is 0.5 x 2 pi x 1000 / 48000 = 0.065.
        EXPECT_LT(worst_step, 0.075) << drift;
        EXPECT_EQ(silences, 0) << drift;
        EXPECT_GE(min_ratio, 0.5) << drift;
        EXPECT_LE(max_ratio, 1.5) << drift;
        if (minutes >= 1.0) {  // settled: the short run under emulation only checks the band
            double mean = 0.0;
            for (const double r : ratios) mean += r;
            mean /= static_cast<double>(ratios.size());
            EXPECT_NEAR(mean, 1.0, 0.1) << drift;
        }
    }
}

}  // namespace
}  // namespace zav::testing

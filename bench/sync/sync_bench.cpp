// The synchronisers' audio paths against their plain peers: the resampler retuned per frame against
// speexdsp at a fixed ratio, the silent path against speexdsp on a real zero buffer, a frame-sync
// queue-and-pull against copying the samples twice, and an A/V-sync cut against one copy. Items are
// samples; "allocs_per_frame" counts operator new calls in the timed loop.
#include <benchmark/benchmark.h>
#include <speex/speex_resampler.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "../foundation/allocation_counter.h"
#include "api/audio_resampler.h"
#include "api/av_sync.h"
#include "api/frame_sync.h"

namespace {

// Each frame is 1600 samples per channel, 33.3 ms at 48 kHz.
constexpr int n = 1600;

// Builds a 1 kHz sine at amplitude 0.5. At 48 kHz one cycle takes 48 samples.
std::vector<float> tone(size_t count, double rate = 48000) {
    std::vector<float> v(count);
    for (size_t i = 0; i < count; ++i) v[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 1000.0 * double(i) / rate));
    return v;
}

// The sync objects are built around this receiver. Every capture returns 0 and every free does
// nothing, so only what a benchmark queues itself passes through.
class null_receiver : public zav::api::sync_receiver {
public:
    int capture_v2(ZAVlib_video_frame_v2_t*, ZAVlib_audio_frame_v2_t*, uint32_t) override { return 0; }
    int capture_v3(ZAVlib_video_frame_v2_t*, ZAVlib_audio_frame_v3_t*, uint32_t) override { return 0; }
    void free_video(const ZAVlib_video_frame_v2_t*) override {}
    void free_audio_v2(const ZAVlib_audio_frame_v2_t*) override {}
    void free_audio_v3(const ZAVlib_audio_frame_v3_t*) override {}
};

// Records operator new calls since before, per frame, and reports 0 when no frame ran so that it
// never divides by zero. For example, 3200 allocations over 1600 frames gives 2.
void allocs(benchmark::State& state, uint64_t before, int64_t frames) {
    state.counters["allocs_per_frame"] =
        frames > 0 ? static_cast<double>(zav_bench::allocations() - before) / static_cast<double>(frames) : 0.0;
}

void resample_drift_2ch_1600_zav(benchmark::State& state) {
    const auto in = tone(n);
    std::vector<float> out(2000);
    // There are two independent resamplers, one per channel, each retuned every frame.
    zav::api::audio_resampler channels[2];
    int64_t frames = 0;
    const uint64_t before = zav_bench::allocations();
    for (auto _ : state) {
        // The ratio swings between 0.995 and 1.005, so the input rate moves between 47,760 and
        // 48,240 Hz. Frame 0 starts at exactly 1.0.
        const double ratio = 1.0 + 0.005 * std::sin(double(frames) * 0.01);  // a new trim every frame
        for (auto& r : channels) {
            r.set_rates(48000.0 * ratio, 48000.0);
            const float* i = in.data();
            float* o = out.data();
            // The last two arguments are passed as 1, 1. o goes through DoNotOptimize afterwards
            // so the output stays live.
            r.process(i, in.data() + n, o, out.data() + out.size(), 1, 1);
            benchmark::DoNotOptimize(o);
        }
        ++frames;
    }
    allocs(state, before, frames);
    // Each frame counts 2 channels * 1600 = 3200 samples.
    state.SetItemsProcessed(frames * 2 * n);
}
BENCHMARK(resample_drift_2ch_1600_zav)->Name("resample_drift_2ch_1600/zav");

void resample_drift_2ch_1600_speexdsp(benchmark::State& state) {
    const auto in = tone(n);
    std::vector<float> out(2000);
    int error = 0;
    // The peer uses a single two-channel state fixed at 48240/48000, the top of the zav run's
    // swing, at quality 5, and never retunes it.
    SpeexResamplerState* s = speex_resampler_init_frac(2, 48240, 48000, 48240, 48000, 5, &error);
    int64_t frames = 0;
    for (auto _ : state) {
        for (spx_uint32_t c = 0; c < 2; ++c) {
            // in_len and out_len are in/out counts that speex overwrites, so they are reset before
            // each channel. 2000 output slots cover 1600 inputs at either ratio.
            spx_uint32_t in_len = n, out_len = static_cast<spx_uint32_t>(out.size());
            speex_resampler_process_float(s, c, in.data(), &in_len, out.data(), &out_len);
        }
        benchmark::DoNotOptimize(out.data());
        ++frames;
    }
    speex_resampler_destroy(s);
    state.SetItemsProcessed(frames * 2 * n);
}
BENCHMARK(resample_drift_2ch_1600_speexdsp)->Name("resample_drift_2ch_1600/speexdsp");

// The zav resampler is default-constructed with no set_rates call and is fed an all-zero buffer.
void resample_silence_1ch_1600_zav(benchmark::State& state) {
    const std::vector<float> zeros(n, 0.0f);
    std::vector<float> out(2000);
    zav::api::audio_resampler r;
    int64_t frames = 0;
    for (auto _ : state) {
        const float* i = zeros.data();
        float* o = out.data();
        r.process(i, zeros.data() + n, o, out.data() + out.size(), 1, 1);
        benchmark::DoNotOptimize(o);
        ++frames;
    }
    state.SetItemsProcessed(frames * n);
}
BENCHMARK(resample_silence_1ch_1600_zav)->Name("resample_silence_1ch_1600/zav");

void resample_silence_1ch_1600_speexdsp(benchmark::State& state) {
    const std::vector<float> zeros(n, 0.0f);
    std::vector<float> out(2000);
    int error = 0;
    // This peer is a 1:1 speex state doing real work on the zero buffer.
    SpeexResamplerState* s = speex_resampler_init_frac(1, 48000, 48000, 48000, 48000, 5, &error);
    int64_t frames = 0;
    for (auto _ : state) {
        spx_uint32_t in_len = n, out_len = static_cast<spx_uint32_t>(out.size());
        speex_resampler_process_float(s, 0, zeros.data(), &in_len, out.data(), &out_len);
        benchmark::DoNotOptimize(out.data());
        ++frames;
    }
    speex_resampler_destroy(s);
    state.SetItemsProcessed(frames * n);
}
BENCHMARK(resample_silence_1ch_1600_speexdsp)->Name("resample_silence_1ch_1600/speexdsp");

void framesync_audio_2ch_1600_zav(benchmark::State& state) {
    null_receiver receiver;
    zav::api::frame_sync_impl sync(receiver);
    std::vector<float> samples(2 * n);
    const auto t = tone(n);
    // Both channels carry the same tone, one after the other. The frame's n*4 = 6400-byte stride
    // puts channel 1 at samples[1600].
    std::memcpy(samples.data(), t.data(), n * 4);
    std::memcpy(samples.data() + n, t.data(), n * 4);
    ZAVlib_audio_frame_v2_t frame{48000, 2, n, 0, samples.data(), n * 4, nullptr, 0};
    ZAVlib_audio_frame_v2_t out;
    // The first pull comes before anything is queued, and each pull is freed with its data and
    // metadata.
    sync.capture_audio(&out, 48000, 2, n);
    sync.free_audio(out.data, out.metadata);
    // Four queue-and-pull pairs run before timing, so the timed loop sees only the steady state.
    for (int i = 0; i < 4; ++i) {  // past the priming
        sync.queue_audio(frame);
        sync.capture_audio(&out, 48000, 2, n);
        sync.free_audio(out.data, out.metadata);
    }
    int64_t frames = 0;
    // Allocations are counted only from here on, so warm-up allocations stay out of
    // allocs_per_frame.
    const uint64_t before = zav_bench::allocations();
    for (auto _ : state) {
        sync.queue_audio(frame);
        sync.capture_audio(&out, 48000, 2, n);
        benchmark::DoNotOptimize(out.data);
        sync.free_audio(out.data, out.metadata);
        ++frames;
    }
    allocs(state, before, frames);
    state.SetItemsProcessed(frames * 2 * n);

    // Virtual seconds, with the feed 0.5 % fast, until the running 10 s mean of the depth stays within
    // 10 % of target from then on. The depth after each pull swings by about a frame as the two clocks
    // slip past each other, so a single pull's depth never settles; its mean does.
    zav::api::frame_sync_impl drift(receiver);
    drift.capture_audio(&out, 48000, 2, n);
    drift.free_audio(out.data, out.metadata);
    constexpr double window_s = 10.0;
    // Pulls tick every 1600/48000 s, about 33.3 ms, starting one period in. The feed runs on a
    // separate virtual clock.
    double feed = 0.0, pull = n / 48000.0, last_outside = 0.0, window_sum = 0.0;
    std::deque<std::pair<double, double>> window;  // (pull time, depth / target)
    // This covers 120 virtual seconds, about 3600 pulls.
    while (pull < 120.0) {
        // Whichever clock is earlier acts next, and on a tie the feed goes first.
        if (feed <= pull) {
            drift.queue_audio(frame);
            // The feed period is 1600/48240 s, about 33.17 ms, which is 0.5 % more frames per
            // second than are pulled.
            feed += n / (48000.0 * 1.005);
        } else {
            drift.capture_audio(&out, 48000, 2, n);
            drift.free_audio(out.data, out.metadata);
            const double ratio = drift.queue_depth() / drift.target_audio_depth();
            window.emplace_back(pull, ratio);
            window_sum += ratio;
            // Entries at least 10 s older than the current pull leave the window and the running
            // sum, so the window holds roughly 300 pulls.
            while (window.front().first <= pull - window_s) {
                window_sum -= window.front().second;
                window.pop_front();
            }
            const double mean = window_sum / static_cast<double>(window.size());
            // Any pull in the first 10 s counts as outside, because the window is not yet full.
            // last_outside ends as the last time the mean was out of band, and it is near 120 if
            // the mean never settles.
            if (pull < window_s || mean < 0.9 || mean > 1.1) last_outside = pull;
            pull += n / 48000.0;
        }
    }
    state.counters["settle_virtual_s"] = last_outside;
}
BENCHMARK(framesync_audio_2ch_1600_zav)->Name("framesync_audio_2ch_1600/zav");

void framesync_audio_2ch_1600_memcpy(benchmark::State& state) {
    const auto t = tone(2 * n);
    // The peer copies 3200 floats, 12,800 bytes, into a queue buffer and then out again.
    std::vector<float> queue(2 * n), out(2 * n);
    int64_t frames = 0;
    for (auto _ : state) {
        std::memcpy(queue.data(), t.data(), 2 * n * 4);
        std::memcpy(out.data(), queue.data(), 2 * n * 4);
        benchmark::DoNotOptimize(out.data());
        ++frames;
    }
    state.SetItemsProcessed(frames * 2 * n);
}
BENCHMARK(framesync_audio_2ch_1600_memcpy)->Name("framesync_audio_2ch_1600/memcpy");

void framesync_video_pull_free_zav(benchmark::State& state) {
    null_receiver receiver;
    zav::api::frame_sync_impl sync(receiver);
    ZAVlib_video_frame_v2_t v{};
    v.field_mode = ZAVlib_frame_format_type_progressive;
    uintptr_t next = 0x1000;
    int64_t pulls = 0;
    const uint64_t before = zav_bench::allocations();
    for (auto _ : state) {
        // Each queued frame gets a distinct data pointer, 0x1000 past the one before.
        v.data = reinterpret_cast<uint8_t*>(next += 0x1000);
        sync.queue_video(v);
        ZAVlib_video_frame_v2_t out;
        sync.capture_video(&out, ZAVlib_frame_format_type_progressive);
        sync.free_video(&out);
        ++pulls;
    }
    // Allocations are reported per pull, covering the queue, capture and free of one frame.
    allocs(state, before, pulls);
    state.SetItemsProcessed(pulls);
}
BENCHMARK(framesync_video_pull_free_zav)->Name("framesync_video_pull_free/zav");

// The peer models queue, pull, hand-out and free as three separately locked sections on shared_ptr
// copies.
void framesync_video_pull_free_mutex_deque(benchmark::State& state) {
    std::mutex mutex;
    std::deque<std::shared_ptr<int>> queue;
    std::vector<std::shared_ptr<int>> handed;
    auto value = std::make_shared<int>(1);
    int64_t pulls = 0;
    for (auto _ : state) {
        {
            std::lock_guard l(mutex);
            queue.push_back(value);
        }
        std::shared_ptr<int> current;
        {
            std::lock_guard l(mutex);
            current = std::move(queue.front());
            queue.pop_front();
            // handed keeps the pulled frame until the third section pops it, the way a later free
            // would.
            handed.push_back(current);
        }
        {
            std::lock_guard l(mutex);
            handed.pop_back();
        }
        benchmark::DoNotOptimize(current);
        ++pulls;
    }
    state.SetItemsProcessed(pulls);
}
BENCHMARK(framesync_video_pull_free_mutex_deque)->Name("framesync_video_pull_free/mutex_deque");

void avsync_cut_2ch_800_zav(benchmark::State& state) {
    null_receiver receiver;
    // now is always 0, sleep returns at once and wait_until returns false, so synchronize never
    // blocks on a real clock.
    struct fixed_clock : zav::api::sync_clock {
        int64_t now() override { return 0; }
        void sleep(int64_t) override {}
        bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable&, int64_t) override { return false; }
    } clock;
    ZAVlib_avsync_impl sync(receiver, clock);
    std::vector<float> samples(2 * 800);
    ZAVlib_audio_frame_v3_t frame{};
    frame.rate_hz = 48000;
    frame.channels = 2;
    frame.samples = 800;
    frame.fourcc_code = ZAVlib_fourcc_FLTp;
    frame.data = reinterpret_cast<uint8_t*>(samples.data());
    // The samples are planar float, with an 800 * 4 = 3200-byte stride putting channel 1 at
    // samples[800].
    frame.stride_bytes = 800 * 4;
    ZAVlib_video_frame_v2_t video{};
    video.rate_num = 60;
    video.rate_den = 1;
    // Audio and video carry the same timestamp t each frame, and t advances by 166667 per frame.
    int64_t t = 1000000000, frames = 0;
    const uint64_t before = zav_bench::allocations();
    for (auto _ : state) {
        frame.timestamp = t;
        sync.on_audio_frame(frame);
        video.timestamp = t;
        ZAVlib_audio_frame_v3_t out{};
        const int r = sync.synchronize(&video, &out);
        benchmark::DoNotOptimize(r);
        // The static free_audio releases whatever synchronize handed out, every frame.
        ZAVlib_avsync_impl::free_audio(&out);
        t += 166667;
        ++frames;
    }
    allocs(state, before, frames);
    // Each frame counts 2 channels * 800 = 1600 samples.
    state.SetItemsProcessed(frames * 2 * 800);
}
BENCHMARK(avsync_cut_2ch_800_zav)->Name("avsync_cut_2ch_800/zav");

void avsync_cut_2ch_800_memcpy(benchmark::State& state) {
    std::vector<float> in(2 * 800), held(2 * 800), out(2 * 800);
    int64_t frames = 0;
    for (auto _ : state) {
        // The peer makes one copy into held and one out, 6400 bytes each.
        std::memcpy(held.data(), in.data(), in.size() * 4);
        std::memcpy(out.data(), held.data(), held.size() * 4);
        benchmark::DoNotOptimize(out.data());
        ++frames;
    }
    state.SetItemsProcessed(frames * 2 * 800);
}
BENCHMARK(avsync_cut_2ch_800_memcpy)->Name("avsync_cut_2ch_800/memcpy");

}  // namespace

// The synchronisers end to end: the library's sender and receiver over loopback in this process
// (320 x 180 video so emulation keeps up), counts and order checked with margins, waits for events.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "api/send_context_sender.h"
#include "tests/support/emulation.h"
#include "zav/zav.h"

namespace zav::testing {
namespace {

using namespace std::chrono_literals;

constexpr int64_t units_per_second = 10000000;  // time stamps count 100 ns

constexpr const char* receiver_json =
    R"({"zav.tcp.recv.loopback": true, "zav.unicast.recv.loopback": true, "zav.rudp.recv.loopback": true})";

// Counts every video buffer the receiver hands out and gets back.
struct picture_count {
    std::atomic<int> allocated{0};
    std::atomic<int> freed{0};
    static bool allocate(void* opaque, ZAVlib_video_frame_v2_t* f) {
        auto* self = static_cast<picture_count*>(opaque);
        const int stride = f->width * 2;
        f->data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(stride) * f->height * 2 + 64));
        f->stride_bytes = stride;
        if (f->data != nullptr) self->allocated.fetch_add(1);
        return f->data != nullptr;
    }
    static bool release(void* opaque, ZAVlib_video_frame_v2_t* f) {
        std::free(f->data);
        static_cast<picture_count*>(opaque)->freed.fetch_add(1);
        return true;
    }
};

class SyncLoopback : public ::testing::Test {
protected:
    void SetUp() override {
        registration_ = api::set_source_list_registration(false);
        const api::sender_factory real = api::default_sender_factory();
        factory_ = api::set_sender_factory([this, real](const api::sender_create_args& args) {
            auto s = real(args);
            if (s) port_ = s->port();
            return s;
        });
        static std::atomic<int> counter{0};
        name_ = "sync loopback " + std::to_string(getpid()) + " " + std::to_string(counter++);
        ZAVlib_send_create_t settings = ZAVLIB_SEND_CREATE_DEFAULTS;
        settings.name = name_.c_str();
        sender_ = ZAVlib_send_create_v2(&settings, R"({"zav.networks.ips": "127.0.0.1"})");
        ASSERT_NE(sender_, nullptr);
        ASSERT_GT(port_, 0);
        address_ = "127.0.0.1:" + std::to_string(port_);
    }
    void TearDown() override {
        stop_source();
        if (sender_) ZAVlib_send_destroy(sender_);
        api::set_sender_factory(factory_);
        api::set_source_list_registration(registration_);
    }

    ZAVlib_source_t source() const { return {"LOOP (sync)", address_.c_str()}; }

    // 60/1 video (or 60000/1001) and 1 kHz stereo audio at `rate`, one block per frame, paced by the
    // send calls, until stop_source. Every frame carries a time stamp from the source's own media clock
    // (frame and sample counts), as a capture device stamps it: stamps taken when the send calls run
    // would carry every stall of this thread on a loaded machine into the timeline the receivers see.
    void start_source(int32_t rate_num, int32_t rate_den, int32_t audio_rate) {
        running_ = true;
        source_ = std::thread([=, this] {
            std::vector<uint8_t> picture(320 * 180 * 2, 0x80);
            ZAVlib_video_frame_v2_t v{};
            v.width = 320;
            v.height = 180;
            v.fourcc_code = ZAVlib_fourcc_UYVY;
            v.rate_num = rate_num;
            v.rate_den = rate_den;
            v.field_mode = ZAVlib_frame_format_type_progressive;
            v.timecode = ZAVLIB_SEND_TIMECODE_SYNTHESIZE;
            v.data = picture.data();
            v.stride_bytes = 640;
            int64_t phase = 0;
            int64_t sent_samples = 0;
            constexpr int64_t base = 1000 * units_per_second;
            for (int64_t frame = 0; running_; ++frame) {
                v.timestamp = base + frame * units_per_second * rate_den / rate_num;
                ZAVlib_send_send_video_v2(sender_, &v);
                sent_frames_.fetch_add(1);
                const int64_t due = (frame + 1) * audio_rate * rate_den / rate_num;
                const auto n = static_cast<int32_t>(due - sent_samples);
                sent_samples = due;
                std::vector<float> samples(static_cast<size_t>(n) * 2);
                for (int32_t i = 0; i < n; ++i) {
                    samples[i] = samples[n + i] =
                        static_cast<float>(0.5 * std::sin(2 * M_PI * 1000.0 * double(phase++) / audio_rate));
                }
                ZAVlib_audio_frame_v3_t a{};
                a.timestamp = base + (due - n) * units_per_second / audio_rate;
                a.rate_hz = audio_rate;
                a.channels = 2;
                a.samples = n;
                a.timecode = ZAVLIB_SEND_TIMECODE_SYNTHESIZE;
                a.fourcc_code = ZAVlib_fourcc_FLTp;
                a.data = reinterpret_cast<uint8_t*>(samples.data());
                a.stride_bytes = n * 4;
                ZAVlib_send_send_audio_v3(sender_, &a);
            }
        });
    }
    void stop_source() {
        running_ = false;
        if (source_.joinable()) source_.join();
    }

    ZAVlib_recv_handle_t open_receiver(picture_count* count) {
        ZAVlib_recv_create_v3_t settings = ZAVLIB_RECV_CREATE_DEFAULTS;
        settings.color_request = ZAVlib_recv_color_format_UYVY_UYVA;
        settings.source = source();
        ZAVlib_recv_handle_t r = ZAVlib_recv_create_v4(&settings, receiver_json);
        if (r != nullptr && count != nullptr) {
            ZAVlib_recv_set_video_allocator(r, count, &picture_count::allocate, &picture_count::release);
        }
        return r;
    }

    ZAVlib_send_handle_t sender_ = nullptr;
    std::atomic<int> sent_frames_{0};
    std::string address_;

private:
    std::atomic<bool> running_{false};
    std::thread source_;
    std::string name_;
    int port_ = 0;
    api::sender_factory factory_;
    bool registration_ = true;
};

// Frequency from the spacing of rising zero crossings (interpolated) of one channel. Intervals that
// span a gap (silence while the queue refilled, which a loaded machine or emulation can cause) are left
// out; `kept` is the share of intervals used.
double measured_hz(const std::vector<float>& s, double rate, double& kept) {
    std::vector<double> crossings;
    for (size_t i = 1; i < s.size(); ++i) {
        if (s[i - 1] < 0.0f && s[i] >= 0.0f) crossings.push_back(double(i - 1) + s[i - 1] / (s[i - 1] - s[i]));
    }
    std::vector<double> intervals;
    for (size_t i = 1; i < crossings.size(); ++i) intervals.push_back(crossings[i] - crossings[i - 1]);
    kept = 0.0;
    if (intervals.empty()) return 0.0;
    std::vector<double> sorted = intervals;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    const double median = sorted[sorted.size() / 2];
    double sum = 0.0;
    size_t used = 0;
    for (double d : intervals) {
        if (d > 0.8 * median && d < 1.2 * median) {
            sum += d;
            ++used;
        }
    }
    kept = double(used) / double(intervals.size());
    return used == 0 ? 0.0 : rate * double(used) / sum;
}

TEST_F(SyncLoopback, FrameSyncDeliversTheToneAndGivesEveryFrameBack) {
    picture_count count;
    ZAVlib_recv_handle_t receiver = open_receiver(&count);
    ASSERT_NE(receiver, nullptr);
    ZAVlib_framesync_handle_t fs = ZAVlib_framesync_create(receiver);
    ASSERT_NE(fs, nullptr);
    start_source(60, 1, 44100);
    std::vector<float> left;
    int pictures = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(static_cast<int>(60 * time_scale()));
    ZAVlib_video_frame_v2_t held{};  // one pull kept until destroy
    auto next = std::chrono::steady_clock::now();
    while (left.size() < 48000 && std::chrono::steady_clock::now() < deadline) {
        next += std::chrono::microseconds(16667);  // the application's own 60 Hz output clock
        std::this_thread::sleep_until(next);
        ZAVlib_video_frame_v2_t v;
        ZAVlib_framesync_capture_video(fs, &v, ZAVlib_frame_format_type_progressive);
        if (v.data != nullptr) {
            ++pictures;
            if (held.data == nullptr) {
                held = v;
            } else {
                ZAVlib_framesync_free_video(fs, &v);
            }
        }
        ZAVlib_audio_frame_v2_t a;
        ZAVlib_framesync_capture_audio(fs, &a, 48000, 2, 800);
        if (a.timecode != INT64_MAX) left.insert(left.end(), a.data, a.data + a.samples);
        ZAVlib_framesync_free_audio(fs, &a);
    }
    stop_source();
    EXPECT_GT(pictures, 0);
    ASSERT_GE(left.size(), 48000u) << "audio did not arrive";
    // Past the start, the tone is 1 kHz within the synchroniser's trim of at most 1 %. The trim follows
    // how fast audio arrives against how fast this loop pulls, and on a loaded machine those part by more
    // than 1 % (the send calls' pacing starts afresh after a late frame, so the source loses that time,
    // while this loop catches up), so the trim may sit at its bound: the bound itself is allowed, plus
    // the measurement's own precision (the resampler's rates are whole hertz; crossings are interpolated).
    constexpr double trim_limit = 0.01;
    constexpr double measurement_precision = 0.0005;
    const std::vector<float> settled(left.begin() + 9600, left.end());
    double kept = 0.0;
    EXPECT_NEAR(measured_hz(settled, 48000, kept), 1000.0, 1000.0 * (trim_limit + measurement_precision));
    EXPECT_GT(kept, 0.5);
    ZAVlib_framesync_destroy(fs);  // gives back the held pull too
    ZAVlib_recv_destroy(receiver);
    EXPECT_GT(count.allocated.load(), 0);
    EXPECT_EQ(count.freed.load(), count.allocated.load());
}

TEST_F(SyncLoopback, AvSyncCutsEachFrameItsAudio) {
    ZAVlib_recv_handle_t receiver = open_receiver(nullptr);
    ASSERT_NE(receiver, nullptr);
    ZAVlib_avsync_handle_t av = ZAVlib_avsync_create(receiver);
    ASSERT_NE(av, nullptr);
    start_source(60, 1, 48000);
    int frames = 0, exact = 0, ones = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(static_cast<int>(60 * time_scale()));
    while (frames < 60 && std::chrono::steady_clock::now() < deadline) {
        ZAVlib_video_frame_v2_t v;
        if (ZAVlib_recv_capture_v3(receiver, &v, nullptr, nullptr, 250) != ZAVlib_frame_type_video) continue;
        ZAVlib_audio_frame_v3_t a{};
        const int result = ZAVlib_avsync_synchronize(av, &v, &a);
        ZAVlib_recv_free_video_v2(receiver, &v);
        if (result < 0) continue;  // before the audio started
        ++frames;
        ones += result == 1;
        exact += std::abs(a.samples - 800) <= 1;
        ZAVlib_avsync_free_audio(av, &a);
    }
    stop_source();
    ASSERT_GE(frames, 60) << "audio did not arrive";
    // The source's stamps are steady whatever the load, so a late or dropped frame changes only which
    // frames are cut, never how much audio a frame gets.
    EXPECT_GE(exact, frames * 95 / 100);
    EXPECT_GE(ones, frames * 95 / 100);
    ZAVlib_avsync_destroy(av);
    ZAVlib_recv_destroy(receiver);
}

TEST_F(SyncLoopback, GenlockFollowsTheSourceAndLetsGoWhenItStops) {
    ZAVlib_genlock_handle_t g = ZAVlib_genlock_create(nullptr, receiver_json);  // connected later
    ASSERT_NE(g, nullptr);
    const ZAVlib_source_t s = source();
    ZAVlib_genlock_connect(g, &s);
    start_source(60000, 1001, 48000);
    const auto wait_for = [&](bool active) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(static_cast<int>(30 * time_scale()));
        while (ZAVlib_genlock_is_active(g) != active && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        return ZAVlib_genlock_is_active(g) == active;
    };
    ASSERT_TRUE(wait_for(true));
    ZAVlib_video_frame_v2_t v{};
    v.rate_num = 60000;
    v.rate_den = 1001;
    // The producer is held to the frames the genlock has received, not to those the source has sent:
    // when the receive path's delay grows or shrinks during the run (a loaded machine holds it back and
    // then delivers a burst), the producer falls behind or runs ahead of the source's count by the frames
    // that swing spans. A swing that opens a gap past the genlock's fixed 250 ms activity window makes it
    // let go and free-run for a few frames. So the run waits for 60 paced frames, and the count is checked
    // with a margin for the swing scaled with the process; the exact pacing is checked on an injected
    // clock in the genlock's own tests.
    const int source_start = sent_frames_.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(static_cast<int>(30 * time_scale()));
    int produced = 0, paced = 0;
    while (paced < 60 && std::chrono::steady_clock::now() < deadline) {
        paced += ZAVlib_genlock_wait_video(g, &v);
        ++produced;
    }
    const int source_frames = sent_frames_.load() - source_start;
    EXPECT_EQ(paced, 60) << "the genlock stopped pacing while the source ran";
    const double swing_frames = scaled(100ms).count() * 60.0 / 1001.0;
    // The producer kept to the source (within 5 %, the frames in flight and the swing).
    EXPECT_NEAR(produced, source_frames, 0.05 * source_frames + 4 + swing_frames);
    stop_source();
    EXPECT_TRUE(wait_for(false));
    ZAVlib_genlock_destroy(g);
}

}  // namespace
}  // namespace zav::testing

#include "recv/input.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "recv/control_messages.h"
#include "tests/recv/recv_test_support.h"
#include "tests/support/message_capture.h"

namespace zav::testing {
namespace {

using namespace zav::reference::recv;

// Holds the decoding threads inside their codec until opened, so queues can be filled.
struct blocker {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    int entered = 0;
    void pass() {
        std::unique_lock lock(mutex);
        ++entered;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }
    bool wait_entered(int n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, scaled(std::chrono::milliseconds(5000)), [&] { return entered >= n; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
};

// Opens the blocker when a test ends early, before the input joins its threads.
struct releaser {
    blocker& b;
    ~releaser() { b.release(); }
};

class blocking_audio : public ramp_audio_holder {
public:
    explicit blocking_audio(blocker& b) : b_(b) {}
    bool process(codec_audio_format& o, const codec_audio_format& i, const uint8_t* p, uint32_t n) override {
        b_.pass();
        return ramp_audio_holder::process(o, i, p, n);
    }
    blocker& b_;
};

class blocking_video : public pattern_video_holder {
public:
    explicit blocking_video(blocker& b) : pattern_video_holder({fourcc_TVK2, fourcc_H264}), b_(b) {}
    bool process(codec_video_format& o, const codec_video_format& i, const uint8_t* p, uint32_t n) override {
        b_.pass();
        return pattern_video_holder::process(o, i, p, n);
    }
    blocker& b_;
};

// The clock of the video admission rule in the tests that set it.
std::atomic<int64_t> fake_now_ns{0};
int64_t fake_clock() { return fake_now_ns.load(); }

input_settings settings_for(int32_t colour) {
    input_settings s;
    EXPECT_TRUE(video_settings_for_colour_format(colour, s.video, s.compressed_audio_level));
    return s;
}

input_settings settings_with_fake_clock(int32_t colour) {
    input_settings s = settings_for(colour);
    fake_now_ns = 0;
    s.clock_ns = fake_clock;
    return s;
}

void push(input& in, packet_buffer* m) {
    EXPECT_TRUE(in.push_packet(m));
    m->release();
}

ZAVlib_recv_queue_t queue_of(input& in) {
    ZAVlib_recv_queue_t q{};
    in.get_queue(&q);
    return q;
}

TEST(Input, FirstCaptureIsAStatusChangeThenTimeOuts) {
    test_owner owner;
    const codec_services services = double_services();
    input in(owner, settings_for(100), services);
    EXPECT_EQ(capture_status_change, in.capture_v3(nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(0, in.capture_v3(nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(0, in.capture_v3(nullptr, nullptr, nullptr, 20));
    EXPECT_FALSE(in.push_packet(nullptr));
}

TEST(Input, FullestQueueFirstVideoBeforeAudio) {
    struct {
        int videos, audios;
        int expected;
    } const cases[] = {{3, 3, ZAVlib_frame_type_video}, {2, 3, ZAVlib_frame_type_audio}};
    for (const auto& c : cases) {
        test_owner owner;
        const codec_services services = double_services();
        input in(owner, settings_for(100), services);
        in.capture_v3(nullptr, nullptr, nullptr, 0);
        for (int i = 0; i < c.videos; ++i) {
            video_message_desc v;
            v.timestamp = 1000 + i;
            push(in, make_video_message(v));
        }
        for (int i = 0; i < c.audios; ++i) push(in, make_audio_message({}));
        ASSERT_TRUE(eventually([&] {
            const auto q = queue_of(in);
            return q.video_frames == c.videos && q.audio_frames == c.audios;
        }));
        ZAVlib_video_frame_v2_t v{};
        ZAVlib_audio_frame_v3_t a{};
        EXPECT_EQ(c.expected, in.capture_v3(&v, &a, nullptr, 0));
        if (c.expected == ZAVlib_frame_type_video) {
            EXPECT_EQ(fourcc_UYVY, v.fourcc_code);
            in.free_video_v2(&v);
        } else {
            EXPECT_EQ(fourcc_FLTp, a.fourcc_code);
            EXPECT_EQ(4, a.samples);
            EXPECT_EQ(3.0f, reinterpret_cast<float*>(a.data)[3]);
            in.free_audio_v3(&a);
        }
    }
}

TEST(Input, CaptureV2SkipsCompressedAudio) {
    test_owner owner;
    const codec_services services = double_services();
    input in(owner, settings_for(308), services);
    in.capture_v3(nullptr, nullptr, nullptr, 0);
    audio_message_desc opus;
    opus.fourcc = fourcc_Opus;
    push(in, make_audio_message(opus));
    ASSERT_TRUE(eventually([&] { return queue_of(in).audio_frames == 1; }));
    ZAVlib_audio_frame_v2_t a{};
    EXPECT_EQ(0, in.capture_v2(nullptr, &a, nullptr, 10));
    EXPECT_EQ(0, queue_of(in).audio_frames);
    // The same message through capture_v3 arrives compressed.
    push(in, make_audio_message(opus));
    ZAVlib_audio_frame_v3_t a3{};
    ASSERT_EQ(ZAVlib_frame_type_audio, in.capture_v3(nullptr, &a3, nullptr, 5000));
    EXPECT_EQ(fourcc_Opus, a3.fourcc_code);
    EXPECT_EQ(3, a3.stride_bytes);
    in.free_audio_v3(&a3);
}

TEST(Input, AudioAndMetadataPacketQueuesDropTheOldest) {
    message_capture messages;
    test_owner owner;
    blocker b;
    codec_services services = double_services();
    services.make_audio_holder = [&](uint64_t) { return std::make_unique<blocking_audio>(b); };
    {
        input in(owner, settings_for(100), services);
        const releaser r{b};
        push(in, make_audio_message({}));
        ASSERT_TRUE(b.wait_entered(1));
        for (int i = 0; i < 65; ++i) push(in, make_audio_message({}));
        ZAVlib_recv_performance_t total{}, dropped{};
        in.get_performance(&total, &dropped);
        EXPECT_EQ(66, total.audio_frames);
        EXPECT_EQ(0, dropped.audio_frames);
        push(in, make_audio_message({}));
        in.get_performance(&total, &dropped);
        EXPECT_EQ(1, dropped.audio_frames);

        for (int i = 0; i < 65; ++i) push(in, make_metadata_message("<m/>"));
        messages.clear();
        push(in, make_metadata_message("<m/>"));
        in.get_performance(&total, &dropped);
        EXPECT_EQ(1, dropped.metadata_frames);
        EXPECT_EQ(66, total.metadata_frames);
        // Only the drop lines: the input's idle video thread may name itself (a logged line) at any time.
        std::vector<std::string> drops;
        for (const std::string& line : messages.lines())
            if (line.find("Dropping") != std::string::npos) drops.push_back(line);
        ASSERT_EQ(1u, drops.size());
        EXPECT_NE(std::string::npos, drops[0].find("Dropping metadata buffer. Q size is 65"));
        b.release();
    }
}

// A few large messages must not fill memory below the count limit: the oldest go once the bytes would
// pass the limit, but a single message is kept however large.
TEST(Input, AudioAndMetadataPacketQueuesAreBoundedInBytes) {
    test_owner owner;
    blocker b;
    codec_services services = double_services();
    services.make_audio_holder = [&](uint64_t) { return std::make_unique<blocking_audio>(b); };
    input in(owner, settings_for(100), services);
    const releaser r{b};
    push(in, make_audio_message({}));
    ASSERT_TRUE(b.wait_entered(1));

    const size_t quarter = static_cast<size_t>(max_queued_packet_bytes / 4);
    audio_message_desc large;
    large.payload.assign(quarter - 64, 1);  // four fit with their headers, a fifth does not
    const std::string text(quarter - 64, 'x');
    for (int i = 0; i < 4; ++i) {
        push(in, make_audio_message(large));
        push(in, make_metadata_message("<m t=\"" + text + "\"/>"));
    }
    ZAVlib_recv_performance_t total{}, dropped{};
    in.get_performance(&total, &dropped);
    EXPECT_EQ(0, dropped.audio_frames);
    EXPECT_EQ(0, dropped.metadata_frames);
    push(in, make_audio_message(large));
    push(in, make_metadata_message("<m t=\"" + text + "\"/>"));
    in.get_performance(&total, &dropped);
    EXPECT_EQ(1, dropped.audio_frames);
    EXPECT_EQ(1, dropped.metadata_frames);

    // One message past the limit on its own: everything before it goes, it stays.
    large.payload.assign(static_cast<size_t>(max_queued_packet_bytes) + 1, 2);
    push(in, make_audio_message(large));
    in.get_performance(&total, &dropped);
    EXPECT_EQ(5, dropped.audio_frames);
    EXPECT_EQ(7, total.audio_frames);

    // Messages dropped before they reached the queues count as dropped too.
    in.drop_oversized(packet_kind_video, 300u << 20, 20u << 20, transport_control);
    in.drop_oversized(packet_kind_audio, 300u << 20, 1u << 20, transport_quic);
    in.drop_oversized(packet_kind_metadata, 17u << 20, 16u << 20, transport_control);
    in.drop_oversized(7, 1, 0, transport_control);  // not a medium: nothing to count
    in.get_performance(&total, &dropped);
    EXPECT_EQ(1, dropped.video_frames);
    EXPECT_EQ(6, dropped.audio_frames);
    EXPECT_EQ(2, dropped.metadata_frames);
    in.flush();  // nothing left to decode
    b.release();
}

// Decodes to frames of the header's size without writing their samples: large frames cost no time.
class unwritten_audio : public ramp_audio_holder {
public:
    bool get_planar_float(codec_audio_format& pending, uint8_t*, int32_t) override {
        pending.samples = 0;
        return true;
    }
};

// A source can make every captured frame large (a few bytes of silent audio channels decode to many
// MiB, a metadata text may take 16 MiB), and many applications never capture one of the media: the
// capture queues drop the oldest once their bytes would pass the bound, count the drops and keep a
// single larger frame alone.
TEST(Input, AudioAndMetadataCaptureQueuesAreBoundedInBytes) {
    struct medium {
        const char* name;
        uint64_t bound;
        // A message whose frame holds `bytes` and is marked `id`.
        packet_buffer* (*make)(int id, uint64_t bytes);
        // The id of the frame a capture returns (the frame is freed), -1 when none waits.
        int (*capture)(input& in);
        int32_t ZAVlib_recv_queue_t::*waiting;
        int64_t ZAVlib_recv_performance_t::*count;
        bool larger_than_bound;  // a metadata text never is: no receiver takes one above 16 MiB
    } const media[] = {
        {"audio", max_queued_audio_frame_bytes,
         [](int id, uint64_t bytes) {
             audio_message_desc a;  // one channel: bytes / 4 samples, no text
             a.samples = static_cast<int32_t>(bytes / 4);
             a.channels = 1;
             a.timecode = id;
             return make_audio_message(a);
         },
         [](input& in) {
             ZAVlib_audio_frame_v3_t a{};
             if (in.capture_v3(nullptr, &a, nullptr, 0) != ZAVlib_frame_type_audio) return -1;
             const int id = static_cast<int>(a.timecode);
             in.free_audio_v3(&a);
             return id;
         },
         &ZAVlib_recv_queue_t::audio_frames, &ZAVlib_recv_performance_t::audio_frames, true},
        {"metadata", max_queued_metadata_frame_bytes,
         [](int id, uint64_t bytes) {
             return make_metadata_message(std::string(static_cast<size_t>(bytes) - 1, static_cast<char>('a' + id)));
         },
         [](input& in) {
             ZAVlib_metadata_frame_t m{};
             if (in.capture_v3(nullptr, nullptr, &m, 0) != ZAVlib_frame_type_metadata) return -1;
             const int id = m.text[0] - 'a';
             in.free_metadata(&m);
             return id;
         },
         &ZAVlib_recv_queue_t::metadata_frames, &ZAVlib_recv_performance_t::metadata_frames, false},
    };
    for (const medium& c : media) {
        SCOPED_TRACE(c.name);
        test_owner owner;
        codec_services services = double_services();
        services.make_audio_holder = [](uint64_t) { return std::make_unique<unwritten_audio>(); };
        input in(owner, settings_for(100), services);
        in.capture_v3(nullptr, nullptr, nullptr, 0);
        ZAVlib_recv_performance_t total{}, dropped{};
        // One message at a time, each decoded before the next: only the capture queue is at stake.
        auto push_and_wait = [&](int id, uint64_t bytes, int waiting, int64_t drops) {
            push(in, c.make(id, bytes));
            return eventually([&] {
                in.get_performance(&total, &dropped);
                return queue_of(in).*c.waiting == waiting && dropped.*c.count == drops;
            });
        };
        const uint64_t quarter = c.bound / 4;
        for (int id = 0; id < 4; ++id) ASSERT_TRUE(push_and_wait(id, quarter, id + 1, 0));
        ASSERT_TRUE(push_and_wait(4, quarter, 4, 1));  // the fifth quarter: the oldest goes
        EXPECT_EQ(1, c.capture(in));
        EXPECT_EQ(2, c.capture(in));
        EXPECT_EQ(3, c.capture(in));
        if (c.larger_than_bound) {
            // One frame past the bound on its own: what waits goes, it stays.
            ASSERT_TRUE(push_and_wait(5, c.bound + 32, 1, 2));
            EXPECT_EQ(5, c.capture(in));
            EXPECT_EQ(6, total.*c.count);
        } else {
            EXPECT_EQ(4, c.capture(in));
        }
        EXPECT_EQ(-1, c.capture(in));
    }
}

TEST(Input, VideoAdmissionAndKeyframeRequests) {
    test_owner owner;
    blocker b;
    codec_services services = double_services();
    services.make_video_holder = [&](uint64_t) { return std::make_unique<blocking_video>(b); };
    input in(owner, settings_with_fake_clock(100), services);
    const releaser r{b};
    video_message_desc key;
    key.fourcc = fourcc_H264;
    key.payload = compressed_payload(true);
    video_message_desc delta = key;
    delta.payload = compressed_payload(false);
    video_message_desc plain;  // not gated

    push(in, make_video_message(plain));
    ASSERT_TRUE(b.wait_entered(1));
    for (int i = 0; i < 10; ++i) push(in, make_video_message(key));
    // The decoder has not taken anything for longer than the burst window: it is not keeping up.
    fake_now_ns += video_admission::keeping_up_ns + 1;
    ZAVlib_recv_performance_t total{}, dropped{};
    push(in, make_video_message(plain));  // full: dropped, no request
    EXPECT_TRUE(owner.sent().empty());
    push(in, make_video_message(key));  // full: dropped, one request
    push(in, make_video_message(delta));
    push(in, make_video_message(delta));
    in.get_performance(&total, &dropped);
    EXPECT_EQ(11, total.video_frames);
    EXPECT_EQ(4, dropped.video_frames);
    ASSERT_EQ(1u, owner.sent().size());
    EXPECT_EQ(keyframe_request_text, owner.sent()[0]);

    b.release();
    // Eleven decoded frames: the capture queue keeps the last ten.
    ASSERT_TRUE(eventually([&] {
        in.get_performance(&total, &dropped);
        return dropped.video_frames == 5;
    }));
    EXPECT_EQ(10, queue_of(in).video_frames);
    // Room again, but still waiting for a key frame: a delta frame is dropped, a key frame admitted.
    push(in, make_video_message(delta));
    in.get_performance(&total, &dropped);
    EXPECT_EQ(6, dropped.video_frames);
    push(in, make_video_message(key));
    push(in, make_video_message(delta));
    in.get_performance(&total, &dropped);
    EXPECT_EQ(13, total.video_frames);
    EXPECT_EQ(1u, owner.sent().size());
}

// A retransmitting transport delivers what a stall held back all at once; a decoder that was keeping
// up must not lose any of it, one that stays behind still drops.
TEST(Input, VideoBurstAdmittedWhileTheDecoderKeepsUp) {
    test_owner owner;
    blocker b;
    codec_services services = double_services();
    services.make_video_holder = [&](uint64_t) { return std::make_unique<blocking_video>(b); };
    input in(owner, settings_with_fake_clock(100), services);
    const releaser r{b};
    video_message_desc plain;
    push(in, make_video_message(plain));
    ASSERT_TRUE(b.wait_entered(1));
    // A stall shorter than the window, then a burst up to the burst limit: all admitted.
    fake_now_ns += video_admission::keeping_up_ns / 2;
    for (size_t i = 0; i < video_admission::burst_packets; ++i) push(in, make_video_message(plain));
    ZAVlib_recv_performance_t total{}, dropped{};
    in.get_performance(&total, &dropped);
    EXPECT_EQ(0, dropped.video_frames);
    push(in, make_video_message(plain));  // beyond the burst limit
    in.get_performance(&total, &dropped);
    EXPECT_EQ(1, dropped.video_frames);
    EXPECT_EQ(static_cast<int64_t>(video_admission::burst_packets) + 1, total.video_frames);
    b.release();
}

TEST(Input, WakeCaptureEndsAWait) {
    test_owner owner;
    const codec_services services = double_services();
    input in(owner, settings_for(100), services);
    in.capture_v3(nullptr, nullptr, nullptr, 0);
    in.wake_capture();
    ZAVlib_video_frame_v2_t v{};
    EXPECT_EQ(0, in.capture_v3(&v, nullptr, nullptr, 0xFFFFFFFFu));
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = in.capture_v3(&v, nullptr, nullptr, 0xFFFFFFFFu); });
    // Wake until the waiter has returned: a wake that comes before it waits is consumed at its start.
    ASSERT_TRUE(eventually([&] {
        in.wake_capture();
        return result.load() != -1;
    }));
    waiter.join();
    EXPECT_EQ(0, result.load());
}

TEST(Input, RoutedReceiverIgnoresMediaButReadsMetadata) {
    test_owner owner;
    owner.routed = true;
    const codec_services services = double_services();
    input in(owner, settings_for(100), services);
    push(in, make_video_message({}));
    push(in, make_audio_message({}));
    push(in, make_metadata_message("<zav_capabilities orv_kvm=\"true\"/>"));
    ASSERT_TRUE(eventually([&] { return in.kvm_is_supported(); }));
    ZAVlib_recv_performance_t total{};
    in.get_performance(&total, nullptr);
    EXPECT_EQ(0, total.video_frames);
    EXPECT_EQ(0, total.audio_frames);
    EXPECT_EQ(1, total.metadata_frames);
    EXPECT_EQ(0, queue_of(in).metadata_frames) << "no text reaches a routed receiver's application";
}

TEST(Input, MetadataTargetsReachTheOwner) {
    test_owner owner;
    const codec_services services = double_services();
    input in(owner, settings_for(100), services);
    push(in, make_metadata_message("<zav_failover name=\"B\" ip=\"10.1.1.1:5961\"/>"));
    push(in, make_metadata_message(
                 "<zav_multicast_v2><stream type=\"amc\" address=\"239.0.0.1:5000\" id=\"4\"/></zav_multicast_v2>"));
    push(in, make_metadata_message("<app n=\"1\"/>", 99));
    ZAVlib_metadata_frame_t m{};
    in.capture_v3(nullptr, nullptr, nullptr, 0);
    ASSERT_EQ(ZAVlib_frame_type_metadata, in.capture_v3(nullptr, nullptr, &m, 5000));
    EXPECT_STREQ("<app n=\"1\"/>", m.text);
    EXPECT_EQ(99, m.timecode);
    EXPECT_EQ(13, m.text_bytes);
    in.free_metadata(&m);
    EXPECT_EQ(std::vector<std::string>{"B|10.1.1.1:5961"}, owner.failovers());
    EXPECT_EQ(1, owner.stream_target_calls());
    // A later capture sees the change of the status flag only for status messages.
    push(in, make_metadata_message("<orv_record_started/>"));
    EXPECT_EQ(capture_status_change, in.capture_v3(nullptr, nullptr, &m, 5000));
    ASSERT_EQ(ZAVlib_frame_type_metadata, in.capture_v3(nullptr, nullptr, &m, 5000));
    in.free_metadata(&m);
}

TEST(Input, FlushAndDestructionFreeEverything) {
    test_owner owner;
    const codec_services services = double_services();
    {
        input in(owner, settings_for(1), services);
        for (int i = 0; i < 3; ++i) {
            video_message_desc v;
            v.timestamp = i;
            push(in, make_video_message(v));
            push(in, make_audio_message({}));
            push(in, make_metadata_message("<x/>"));
        }
        ASSERT_TRUE(eventually([&] {
            const auto q = queue_of(in);
            return q.video_frames == 3 && q.audio_frames == 3 && q.metadata_frames == 3;
        }));
        EXPECT_EQ(3u, owner.video_allocator().outstanding());
        in.flush();
        EXPECT_EQ(0u, owner.video_allocator().outstanding());
        EXPECT_EQ(0u, owner.audio_allocator().outstanding());
        push(in, make_video_message({}));
        ASSERT_TRUE(eventually([&] { return queue_of(in).video_frames == 1; }));
    }
    EXPECT_EQ(0u, owner.video_allocator().outstanding());
}

}  // namespace
}  // namespace zav::testing

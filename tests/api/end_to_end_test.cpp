// The exported calls end to end, with the library's own sender, finder and receiver in a private
// network namespace: a source created by name is listed by a finder reading 127.0.0.1's source list, a
// receiver opened by that name captures video (uncompressed, and compressed by the caller with the
// Tervik encoder), planar float audio and metadata, and the sender gets back tally, the receiver's
// metadata and key-frame requests, and counts receivers joining and leaving. Completions that send the
// next frame keep running with that receiver connected. Pictures are small and every wait is for an
// event, so the test stays short under sanitizers and emulation.
//
// Every thread involved starts inside the namespace (port 5960 is then this test's own); the
// process-wide discovery services must not have been started by an earlier test of the same process,
// which holds under ctest (one test per process).

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codec/tervik/tvk_encoder.h"
#include "tests/support/emulation.h"
#include "tests/support/netns.h"
#include "zav/zav.h"

namespace zav::testing {
namespace {

using namespace std::chrono_literals;

constexpr int32_t width = 64, height = 36;
constexpr const char* json = R"({"zav.networks.ips": "127.0.0.1"})";

std::vector<uint8_t> uyvy_picture(uint8_t luma) {
    std::vector<uint8_t> p(static_cast<size_t>(width) * 2 * height, 128);
    for (size_t i = 1; i < p.size(); i += 2) p[i] = luma;
    return p;
}

ZAVlib_video_frame_v2_t video_frame(uint32_t code, std::vector<uint8_t>& data, bool compressed) {
    ZAVlib_video_frame_v2_t f{};
    f.width = width;
    f.height = height;
    f.fourcc_code = code;
    f.rate_num = 30;
    f.rate_den = 1;
    f.field_mode = ZAVlib_frame_format_type_progressive;
    f.timecode = ZAVLIB_SEND_TIMECODE_SYNTHESIZE;
    f.data = data.data();
    f.stride_bytes = compressed ? static_cast<int32_t>(data.size()) : 0;
    return f;
}

// A "TVK2" picture of the given luma from the library's own encoder.
std::vector<uint8_t> tvk2_picture(uint8_t luma) {
    const std::vector<uint8_t> source = uyvy_picture(luma);
    tvk_encoder* encoder = tvk_encoder_create();
    std::vector<uint8_t> out(source.size() * 4);
    size_t size = 0;
    if (tvk_encoder_init(encoder, width, height, 95, 0, 0, tvk_source_uyvy, 2, tvk_flag_simd, 0, nullptr)) {
        tvk_encoder_picture picture{};
        picture.width = width;
        picture.height = height;
        picture.planes[0] = source.data();
        picture.strides[0] = static_cast<uint32_t>(width * 2);
        size = tvk_encoder_encode_progressive(encoder, &picture, out.data(), out.size());
    }
    tvk_encoder_destroy(encoder);
    out.resize(size);
    return out;
}

// Captures until `accept` takes a frame, giving every frame back; `between` runs before each capture
// (to send the next frame: frames sent before a stream is subscribed are not delivered).
struct captured {
    ZAVlib_frame_type_e type;
    const ZAVlib_video_frame_v2_t& video;
    const ZAVlib_audio_frame_v3_t& audio;
    const ZAVlib_metadata_frame_t& metadata;
};
bool capture_until(ZAVlib_recv_handle_t r, const std::function<bool(const captured&)>& accept,
                   const std::function<void()>& between = {}) {
    return eventually_true([&] {
        if (between) between();
        ZAVlib_video_frame_v2_t v{};
        ZAVlib_audio_frame_v3_t a{};
        ZAVlib_metadata_frame_t m{};
        const ZAVlib_frame_type_e type = ZAVlib_recv_capture_v3(r, &v, &a, &m, 50);
        const bool taken = accept({type, v, a, m});
        if (type == ZAVlib_frame_type_video) ZAVlib_recv_free_video_v2(r, &v);
        if (type == ZAVlib_frame_type_audio) ZAVlib_recv_free_audio_v3(r, &a);
        if (type == ZAVlib_frame_type_metadata) ZAVlib_recv_free_metadata(r, &m);
        return taken;
    });
}

bool picture_of_luma(const captured& c, int luma) {
    if (c.type != ZAVlib_frame_type_video) return false;
    EXPECT_EQ(c.video.width, width);
    EXPECT_EQ(c.video.height, height);
    EXPECT_EQ(c.video.fourcc_code, static_cast<uint32_t>(ZAVlib_fourcc_UYVY));
    if (c.video.data == nullptr || c.video.width != width || c.video.height != height) return false;
    return std::abs(int(c.video.data[c.video.stride_bytes * (height / 2) + 2 * (width / 2) + 1]) - luma) <= 8;
}

bool sender_got(ZAVlib_send_handle_t s, const std::string& text) {
    return eventually_true([&] {
        ZAVlib_metadata_frame_t m{};
        if (ZAVlib_send_capture(s, &m, 50) != ZAVlib_frame_type_metadata) return false;
        const bool same = m.text != nullptr && text == m.text;
        ZAVlib_send_free_metadata(s, &m);
        return same;
    });
}

ZAVlib_recv_handle_t receiver_for(const char* full_name, const char* receiver_name) {
    ZAVlib_recv_create_v3_t settings = ZAVLIB_RECV_CREATE_DEFAULTS;
    settings.source = {full_name, nullptr};
    settings.receiver_name = receiver_name;
    return ZAVlib_recv_create_v4(&settings, json);
}

// Completions that send the next frame, until `left` runs out.
struct resender {
    std::mutex mutex;
    std::condition_variable changed;
    size_t reported = 0;
    std::atomic<int> left{0};
    ZAVlib_send_handle_t handle = nullptr;

    static void call(void* opaque, const ZAVlib_video_frame_v2_t* frame) {
        auto* self = static_cast<resender*>(opaque);
        if (self->left.fetch_sub(1) > 0) ZAVlib_send_send_video_async_v2(self->handle, frame);
        std::lock_guard<std::mutex> l(self->mutex);
        ++self->reported;
        self->changed.notify_all();
    }
    bool wait_for(size_t n) {
        std::unique_lock<std::mutex> l(mutex);
        return changed.wait_for(l, scaled(120000ms), [&] { return reported >= n; });
    }
};

TEST(ApiEndToEnd, SourceFinderAndReceiverByName) {
    ZAV_REQUIRE_NETNS();
    network_namespace ns("api");
    ASSERT_TRUE(ns.ok());
    ASSERT_TRUE(ns.run_here([] {
        ZAVlib_send_create_t send_settings = ZAVLIB_SEND_CREATE_DEFAULTS;
        // Names are claimed machine-wide, across namespaces: one per process.
        const std::string name = "E2E " + std::to_string(getpid());
        send_settings.name = name.c_str();
        send_settings.pace_video = false;
        send_settings.pace_audio = false;
        ZAVlib_send_handle_t s = ZAVlib_send_create_v2(&send_settings, json);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(ZAVlib_send_create_v2(&send_settings, json), nullptr);  // the name is taken
        const std::string full_name = ZAVlib_send_get_source_name(s)->name;

        // The finder reads 127.0.0.1's source list: the new source wakes it and is listed.
        const ZAVlib_find_create_t find_settings{true, nullptr, "127.0.0.1"};
        ZAVlib_find_handle_t f = ZAVlib_find_create_v3(&find_settings, json);
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(eventually_true([&] {
            if (!ZAVlib_find_wait_for_sources(f, 100)) return false;
            uint32_t count = 0;
            const ZAVlib_source_t* list = ZAVlib_find_get_current_sources(f, &count);
            for (uint32_t i = 0; i < count; ++i)
                if (full_name == list[i].name) return true;
            return false;
        }));
        ZAVlib_find_destroy(f);

        ZAVlib_recv_handle_t r = receiver_for(full_name.c_str(), "E2E Receiver");
        ASSERT_NE(r, nullptr);
        EXPECT_TRUE(eventually_true([&] { return ZAVlib_send_get_no_connections(s, 50) == 1; }));
        EXPECT_TRUE(eventually_true([&] { return ZAVlib_recv_get_no_connections(r) == 1; }));

        // Uncompressed video, compressed by the sender and decoded again.
        std::vector<uint8_t> dark = uyvy_picture(60);
        ZAVlib_video_frame_v2_t plain = video_frame(ZAVlib_fourcc_UYVY, dark, false);
        EXPECT_TRUE(capture_until(
            r, [](const captured& c) { return picture_of_luma(c, 60); },
            [&] { ZAVlib_send_send_video_v2(s, &plain); }));

        // Video compressed by the caller, passed on as made and decoded by the receiver.
        std::vector<uint8_t> bright = tvk2_picture(200);
        ASSERT_FALSE(bright.empty());
        ZAVlib_video_frame_v2_t tvk2 = video_frame(ZAVlib_fourcc_TVK2, bright, true);
        EXPECT_TRUE(capture_until(
            r, [](const captured& c) { return picture_of_luma(c, 200); },
            [&] { ZAVlib_send_send_video_v2(s, &tvk2); }));

        // A key-frame request after that frame: the waiting call wakes and the text is queued.
        EXPECT_TRUE(ZAVlib_recv_request_keyframe(r));
        EXPECT_TRUE(ZAVlib_send_wait_for_keyframe_request(s, static_cast<uint32_t>(scaled(20000ms).count()), nullptr));
        EXPECT_TRUE(sender_got(s, "<zav_video request_keyframe=\"true\"/>"));

        // Planar float audio.
        std::vector<float> samples(2 * 480);
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = i < 480 ? 0.25f : -0.5f;
        ZAVlib_audio_frame_v3_t audio{};
        audio.rate_hz = 48000;
        audio.channels = 2;
        audio.samples = 480;
        audio.timecode = ZAVLIB_SEND_TIMECODE_SYNTHESIZE;
        audio.fourcc_code = ZAVlib_fourcc_FLTp;
        audio.data = reinterpret_cast<uint8_t*>(samples.data());
        audio.stride_bytes = 480 * 4;
        EXPECT_TRUE(capture_until(
            r,
            [](const captured& c) {
                if (c.type != ZAVlib_frame_type_audio) return false;
                EXPECT_EQ(c.audio.fourcc_code, static_cast<uint32_t>(ZAVlib_fourcc_FLTp));
                EXPECT_EQ(c.audio.rate_hz, 48000);
                EXPECT_EQ(c.audio.channels, 2);
                EXPECT_EQ(c.audio.samples, 480);
                if (c.audio.channels != 2 || c.audio.samples < 1 || c.audio.data == nullptr) return false;
                const auto* first = reinterpret_cast<const float*>(c.audio.data);
                const auto* second = reinterpret_cast<const float*>(c.audio.data + c.audio.stride_bytes);
                EXPECT_NEAR(first[0], 0.25f, 1e-3);
                EXPECT_NEAR(second[c.audio.samples - 1], -0.5f, 1e-3);
                return true;
            },
            [&] { ZAVlib_send_send_audio_v3(s, &audio); }));

        // Metadata of the application's own (zav_ elements are the system's and stay inside).
        const ZAVlib_metadata_frame_t text{0, ZAVLIB_SEND_TIMECODE_SYNTHESIZE, "<e2e_note n=\"1\"/>"};
        EXPECT_TRUE(capture_until(
            r,
            [](const captured& c) {
                return c.type == ZAVlib_frame_type_metadata && c.metadata.text != nullptr &&
                       std::string(c.metadata.text) == "<e2e_note n=\"1\"/>";
            },
            [&] { ZAVlib_send_send_metadata(s, &text); }));

        // Back to the sender: tally and the receiver's metadata.
        const ZAVlib_tally_t on_program{true, false};
        EXPECT_TRUE(ZAVlib_recv_set_tally(r, &on_program));
        ZAVlib_tally_t tally{};
        EXPECT_TRUE(eventually_true([&] { return ZAVlib_send_get_tally(s, &tally, 50) && tally.program; }));
        EXPECT_FALSE(tally.preview);
        const ZAVlib_metadata_frame_t upstream{0, 0, "<e2e_reply x=\"2\"/>"};
        EXPECT_TRUE(ZAVlib_recv_send_metadata(r, &upstream));
        EXPECT_TRUE(sender_got(s, "<e2e_reply x=\"2\"/>"));

        // A completion that sends the next frame, with this receiver connected.
        for (const bool compressed : {true, false}) {
            SCOPED_TRACE(compressed ? "compressed" : "uncompressed");
            resender chain;
            chain.handle = s;
            chain.left = 999;
            ZAVlib_send_set_video_async_completion(s, &chain, &resender::call);
            ZAVlib_video_frame_v2_t first = compressed ? tvk2 : plain;
            ZAVlib_send_send_video_async_v2(s, &first);
            EXPECT_TRUE(chain.wait_for(1000));
            ZAVlib_send_set_video_async_completion(s, nullptr, nullptr);
            ZAVlib_send_send_video_async_v2(s, nullptr);
        }

        // Counts follow a second receiver joining and leaving.
        ZAVlib_recv_handle_t second = receiver_for(full_name.c_str(), "E2E Second");
        ASSERT_NE(second, nullptr);
        EXPECT_TRUE(eventually_true([&] { return ZAVlib_send_get_no_connections(s, 50) == 2; }));
        ZAVlib_recv_destroy(second);
        EXPECT_TRUE(eventually_true([&] { return ZAVlib_send_get_no_connections(s, 50) == 1; }));

        ZAVlib_recv_destroy(r);
        EXPECT_TRUE(eventually_true([&] { return ZAVlib_send_get_no_connections(s, 0) == 0; }));
        ZAVlib_send_destroy(s);
    }));
}

}  // namespace
}  // namespace zav::testing

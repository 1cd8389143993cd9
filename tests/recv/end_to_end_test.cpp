// The receiver's pieces together: a fake sender writes over a real control connection into an input
// (through an owner that forwards as the receiver does), and the application side captures.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "recv/connection.h"
#include "recv/control_messages.h"
#include "recv/input.h"
#include "tests/recv/fake_sender.h"
#include "tests/recv/recv_test_support.h"
#include "tests/recv/tervik_streams.h"

#include <opus/opus.h>

#include <cmath>

namespace zav::testing {
namespace {

using namespace zav::reference::recv;

TEST(EndToEnd, ControlConnectionIntoCapture) {
    test_owner owner;
    const codec_services services = double_services();
    input_settings settings;
    ASSERT_TRUE(video_settings_for_colour_format(1, settings.video, settings.compressed_audio_level));
    input in(owner, settings, services);
    std::atomic<int> ends{0};
    owner.forward = [&](packet_buffer* p, int) {
        if (!in.push_packet(p)) ++ends;
    };
    fake_sender sender;
    connection c(owner, htonl(INADDR_LOOPBACK), sender.port(), {});
    ASSERT_TRUE(c.connect());
    ASSERT_TRUE(sender.wait_accepted(1));

    // What a receiver sends first; the sender answers with its version.
    packet_buffer* version = build_control_message(version_message_text, 0, 1);
    ASSERT_TRUE(c.send_packet(*version));
    version->release();
    ASSERT_TRUE(sender.wait_received(1));
    EXPECT_EQ(version_message_text, sender.received()[0].text());

    auto send = [&](packet_buffer* m) {
        EXPECT_TRUE(sender.send(*m));
        m->release();
    };
    send(make_metadata_message("<zav_version text=\"2\" video=\"6\" audio=\"4\"/>"));
    const int frames = 5;
    for (int i = 0; i < frames; ++i) {
        video_message_desc v;
        v.payload = {static_cast<uint8_t>(10 * i)};
        v.timestamp = 1000 + i;
        v.metadata = "<video n=\"" + std::to_string(i) + "\"/>";
        send(make_video_message(v));
        audio_message_desc a;
        a.timestamp = 5000 + i;
        a.metadata = "<audio n=\"" + std::to_string(i) + "\"/>";
        send(make_audio_message(a));
        send(make_metadata_message("<numbered n=\"" + std::to_string(i) + "\"/>", i));
    }
    ASSERT_TRUE(eventually([&] { return in.sender_protocol_version() == 2; }));

    EXPECT_EQ(capture_status_change, in.capture_v3(nullptr, nullptr, nullptr, 0));
    int videos = 0, audios = 0, metadata = 0;
    while (videos < frames || audios < frames || metadata < frames) {
        ZAVlib_video_frame_v2_t v{};
        ZAVlib_audio_frame_v3_t a{};
        ZAVlib_metadata_frame_t m{};
        const int type = in.capture_v3(&v, &a, &m, static_cast<uint32_t>(scaled(std::chrono::seconds(5)).count()));
        ASSERT_NE(0, type) << "timed out after " << videos << " " << audios << " " << metadata;
        if (type == ZAVlib_frame_type_video) {
            EXPECT_EQ(fourcc_UYVY, v.fourcc_code);
            EXPECT_EQ(1000 + videos, v.timestamp);
            EXPECT_EQ(10 * videos, v.data[0]);
            EXPECT_EQ("<video n=\"" + std::to_string(videos) + "\"/>", std::string(v.metadata));
            in.free_video_v2(&v);
            ++videos;
        } else if (type == ZAVlib_frame_type_audio) {
            EXPECT_EQ(5000 + audios, a.timestamp);
            EXPECT_EQ("<audio n=\"" + std::to_string(audios) + "\"/>", std::string(a.metadata));
            in.free_audio_v3(&a);
            ++audios;
        } else if (type == ZAVlib_frame_type_metadata) {
            EXPECT_EQ("<numbered n=\"" + std::to_string(metadata) + "\"/>", std::string(m.text));
            EXPECT_EQ(metadata, m.timecode);
            in.free_metadata(&m);
            ++metadata;
        }
    }
    EXPECT_EQ(0, ends.load());
    sender.close_connection();
    ASSERT_TRUE(eventually([&] { return ends.load() == 1; }));
    c.close();
    in.flush();
    in.reset_sender_protocol_version();
    EXPECT_EQ(1, in.sender_protocol_version());
}

// One Opus packet of 960 stereo samples of a tone, from libopus.
std::vector<uint8_t> opus_packet(int index) {
    int error = 0;
    OpusEncoder* e = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
    std::vector<float> pcm(960 * 2);
    for (int i = 0; i < 960; ++i) pcm[2 * i] = pcm[2 * i + 1] = 0.3f * std::sin(0.05f * (i + 960 * index));
    std::vector<uint8_t> out(4000);
    const int n = e != nullptr ? opus_encode_float(e, pcm.data(), 960, out.data(), static_cast<int>(out.size())) : -1;
    if (e != nullptr) opus_encoder_destroy(e);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

double psnr(const std::vector<uint8_t>& a, const uint8_t* b) {
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(a.size()) / sum);
}

TEST(EndToEnd, TervikDecodedAndPassedThrough) {
    struct {
        int32_t colour;
        bool compressed;
    } const cases[] = {{1, false}, {308, true}};
    for (const auto& c : cases) {
        test_owner owner;
        input_settings settings;
        ASSERT_TRUE(video_settings_for_colour_format(c.colour, settings.video, settings.compressed_audio_level));
        input in(owner, settings);  // the codec framework's holders
        owner.forward = [&](packet_buffer* p, int) { in.push_packet(p); };
        fake_sender sender;
        connection conn(owner, htonl(INADDR_LOOPBACK), sender.port(), {});
        ASSERT_TRUE(conn.connect());
        ASSERT_TRUE(sender.wait_accepted(1));
        in.capture_v3(nullptr, nullptr, nullptr, 0);

        constexpr int w = 64, h = 32;
        // The source picture the payload was coded from (as tervik_encode draws it), for the PSNR floor.
        std::vector<uint8_t> source(size_t{w} * 2 * h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w * 2; ++x)
                source[y * w * 2 + x] = static_cast<uint8_t>(40 + (x * 3 + y * 5 + 17) % 170);
        const auto payload = tervik_encode(w, h, 2, 1);
        const auto opus = opus_packet(0);
        ASSERT_FALSE(payload.empty());
        ASSERT_FALSE(opus.empty());
        video_message_desc v;
        v.width = w;
        v.height = h;
        v.payload = payload;
        packet_buffer* m = make_video_message(v);
        ASSERT_TRUE(sender.send(*m));
        m->release();
        audio_message_desc a;
        a.fourcc = fourcc_Opus;
        a.samples = 960;
        a.payload = opus;
        m = make_audio_message(a);
        ASSERT_TRUE(sender.send(*m));
        m->release();

        ZAVlib_video_frame_v2_t vf{};
        ASSERT_EQ(ZAVlib_frame_type_video, in.capture_v3(&vf, nullptr, nullptr, 5000)) << c.colour;
        if (c.compressed) {
            EXPECT_EQ(fourcc_TVK2, vf.fourcc_code);
            ASSERT_EQ(static_cast<int32_t>(payload.size()), vf.stride_bytes);
            EXPECT_EQ(0, std::memcmp(vf.data, payload.data(), payload.size()));
        } else {
            EXPECT_EQ(fourcc_UYVY, vf.fourcc_code);
            const auto direct = tervik_direct(payload, w, h, 2, fourcc_UYVY, w * 2, source.size());
            EXPECT_EQ(0, std::memcmp(vf.data, direct.data(), direct.size()));
            EXPECT_GE(psnr(source, vf.data), 35.0);
        }
        in.free_video_v2(&vf);
        ZAVlib_audio_frame_v3_t af{};
        ASSERT_EQ(ZAVlib_frame_type_audio, in.capture_v3(nullptr, &af, nullptr, 5000)) << c.colour;
        if (c.compressed) {
            EXPECT_EQ(fourcc_Opus, af.fourcc_code);
            ASSERT_EQ(static_cast<int32_t>(opus.size()), af.stride_bytes);
            EXPECT_EQ(0, std::memcmp(af.data, opus.data(), opus.size()));
        } else {
            EXPECT_EQ(fourcc_FLTp, af.fourcc_code);
            EXPECT_EQ(960, af.samples);
        }
        in.free_audio_v3(&af);
        conn.close();
    }
}

}  // namespace
}  // namespace zav::testing

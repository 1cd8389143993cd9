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
        video_message_spec v;
        v.payload = {static_cast<uint8_t>(10 * i)};
        v.timestamp = 1000 + i;
        v.metadata = "<video n=\"" + std::to_string(i) + "\"/>";
        send(make_video_message(v));
        audio_message_spec a;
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

}  // namespace
}  // namespace zav::testing

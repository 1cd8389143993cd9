// Multicast between two namespaces: a fake sender in its own namespace announces a multicast stream
// and serves it through the UDP multicast sender; the receiver, across a veth pair, opens the stream
// from the announcement and captures its video, again after the control connection was dropped and
// the same announcement repeated.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/packet_buffer.h"
#include "recv/receiver.h"
#include "recv/receiver_wrapper.h"
#include "tests/recv/fake_sender.h"
#include "tests/recv/receiver_support.h"
#include "tests/support/netns.h"
#include "transport/udp/udp_packetizer.h"
#include "transport/udp/udp_sender.h"

namespace zav::testing {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t stream_id = 4711;

// The whole message, header unscrambled, as one multicast message.
std::shared_ptr<std::vector<uint8_t>> message_bytes(packet_buffer& m) {
    auto bytes = std::make_shared<std::vector<uint8_t>>(m.wire_header(), m.wire_header() + packet_header_size);
    bytes->insert(bytes->end(), m.header_data(), m.header_data() + m.header_size());
    bytes->insert(bytes->end(), m.part_data(0), m.part_data(0) + m.part_size(0));
    return bytes;
}

// Sends video over multicast until the handle captures a frame.
bool video_arrives(ZAV_multicast::send& sender, rcv::receiver_wrapper& w) {
    video_message_desc desc;
    packet_buffer* m = make_video_message(desc);
    const auto bytes = message_bytes(*m);
    m->release();
    const auto deadline = std::chrono::steady_clock::now() + scaled(10000ms);
    while (std::chrono::steady_clock::now() < deadline) {
        auto message = ZAV_multicast::details::packetize::cut_pieces({{bytes->data(), bytes->size()}});
        sender(message, {0, 0}, [bytes](bool) {});
        ZAVlib_video_frame_v2_t v{};
        if (w.capture_v3(&v, nullptr, nullptr, 100) == 1) {
            w.free_video_v2(&v, false);
            return true;
        }
    }
    return false;
}

TEST(ReceiverMulticast, StreamOpenedFromTheAnnouncementAndAgainAfterLoss) {
    ZAV_REQUIRE_NETNS();
    network_namespace host("rmh");
    network_namespace peer("rmp");
    std::string host_link;
    std::string peer_link;
    ASSERT_TRUE(connect_veth(host, "10.9.21.1/24", peer, "10.9.21.2/24", &host_link, &peer_link));
    ASSERT_TRUE(peer.ip("route add 224.0.0.0/4 dev " + peer_link));
    ASSERT_TRUE(host.ip("route add 224.0.0.0/4 dev " + host_link));
    const asio::ip::address group = asio::ip::make_address("239.255.21.1");
    const uint16_t group_port = 6021;

    std::unique_ptr<fake_sender> sender;
    std::unique_ptr<ZAV_multicast::send> multicast;
    ASSERT_TRUE(peer.run_here([&] {
        sender = std::make_unique<fake_sender>(fake_sender::mode::normal, 0, std::string(), "10.9.21.2");
        multicast = ZAV_multicast::send::send_multicast(group, group_port, stream_id, {}, 1);
    }));
    ASSERT_NE(multicast, nullptr);
    ASSERT_FALSE(multicast->failed());
    const std::string url = "10.9.21.2:" + std::to_string(sender->port());
    const std::string announcement =
        "<zav_multicast_v2><stream type=\"vmchq\" address=\"239.255.21.1:" + std::to_string(group_port) + "\" id=\"" +
        std::to_string(stream_id) + "\"/></zav_multicast_v2>";

    std::unique_ptr<rcv::receiver_wrapper> w;
    ASSERT_TRUE(host.run_here([&] {
        const rcv::codec_services codecs = double_services();
        const ZAVlib_source_t source{"PEER (s)", url.c_str()};
        w = std::make_unique<rcv::receiver_wrapper>(&source, nullptr, "{}", rcv::capture_settings{},
                                                    std::make_unique<finder_double>(), &codecs);
    }));
    for (int connection = 1; connection <= 2; ++connection) {
        ASSERT_TRUE(sender->wait_accepted(connection));
        ASSERT_TRUE(eventually([&] { return sender->received_on(connection) >= 4; }));
        const auto texts = texts_of(sender->received(), connection);
        EXPECT_NE(texts[3].find("video_multicast_v2=\"true\""), std::string::npos) << texts[3];
        packet_buffer* a = make_metadata_message(announcement, 0);
        ASSERT_TRUE(sender->send(*a));
        a->release();
        EXPECT_TRUE(video_arrives(*multicast, *w)) << "connection " << connection;
        sender->close_connection();
    }
    w.reset();
    multicast.reset();
    sender.reset();
}

}  // namespace
}  // namespace zav::testing

// Multicast between two namespaces: a fake sender in its own namespace announces a multicast stream
// and serves it through the UDP multicast sender; the receiver, across a veth pair, opens the stream
// from the announcement and captures its video, again after the control connection was dropped and
// the same announcement repeated, and also when the announcement came before the receiver could use it
// (before it decided on multicast for that sender, or while its video was off).
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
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

// Sends video over multicast until captured_one() captures a frame.
bool video_arrives(ZAV_multicast::send& sender, const std::function<bool()>& captured_one) {
    video_message_desc desc;
    packet_buffer* m = make_video_message(desc);
    const auto bytes = message_bytes(*m);
    m->release();
    const auto deadline = std::chrono::steady_clock::now() + scaled(10000ms);
    while (std::chrono::steady_clock::now() < deadline) {
        auto message = ZAV_multicast::details::packetize::cut_pieces({{bytes->data(), bytes->size()}});
        sender(message, {0, 0}, [bytes](bool) {});
        if (captured_one()) return true;
    }
    return false;
}

bool video_arrives(ZAV_multicast::send& sender, rcv::receiver_wrapper& w) {
    return video_arrives(sender, [&] {
        ZAVlib_video_frame_v2_t v{};
        if (w.capture_v3(&v, nullptr, nullptr, 100) != 1) return false;
        w.free_video_v2(&v, false);
        return true;
    });
}

// Two namespaces joined by a veth pair, each routing multicast over it.
bool multicast_link(network_namespace& host, const char* host_address, network_namespace& peer,
                    const char* peer_address) {
    std::string host_link;
    std::string peer_link;
    return connect_veth(host, host_address, peer, peer_address, &host_link, &peer_link) &&
           peer.ip("route add 224.0.0.0/4 dev " + peer_link) && host.ip("route add 224.0.0.0/4 dev " + host_link);
}

std::string announcement_text(uint16_t group_port) {
    return "<zav_multicast_v2><stream type=\"vmchq\" address=\"239.255.21.1:" + std::to_string(group_port) +
           "\" id=\"" + std::to_string(stream_id) + "\"/></zav_multicast_v2>";
}

// Holds a receiver's reconnection thread once it has connected, until opened.
class connect_gate {
public:
    void hold() {
        std::unique_lock lock(mutex_);
        condition_.wait(lock, [&] { return open_; });
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        condition_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    bool open_ = false;
};

// Captures until the metadata text `wanted` arrives (what the sender sent before it has then been read).
bool metadata_arrives(rcv::receiver& r, const std::string& wanted) {
    return eventually([&] {
        ZAVlib_metadata_frame_t m{};
        if (r.capture_v3(nullptr, nullptr, &m, 10) != 3) return false;
        const bool found = m.text != nullptr && wanted == m.text;
        r.free_metadata(&m);
        return found;
    });
}

TEST(ReceiverMulticast, StreamOpenedFromTheAnnouncementAndAgainAfterLoss) {
    ZAV_REQUIRE_NETNS();
    network_namespace host("rmh");
    network_namespace peer("rmp");
    ASSERT_TRUE(multicast_link(host, "10.9.21.1/24", peer, "10.9.21.2/24"));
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
    const std::string announcement = announcement_text(group_port);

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

// The group is announced before the receiver can use it: the receiver still joins it once it tells the
// sender it takes video by multicast, as the sender then sends its video to the group only.
TEST(ReceiverMulticast, GroupAnnouncedEarlyIsJoinedWhenOffered) {
    ZAV_REQUIRE_NETNS();
    struct early_case {
        const char* name;
        // The announcement is read between the connect and the receiver's decision on multicast.
        bool held_after_connect;
        // Video is off when the announcement is read and turned on afterwards.
        bool video_off;
    };
    const early_case cases[] = {
        {"before the multicast decision", true, false},
        {"while video is off", false, true},
    };
    for (const early_case& c : cases) {
        SCOPED_TRACE(c.name);
        network_namespace host("reh");
        network_namespace peer("rep");
        ASSERT_TRUE(multicast_link(host, "10.9.22.1/24", peer, "10.9.22.2/24"));
        const uint16_t group_port = 6022;
        std::unique_ptr<fake_sender> sender;
        std::unique_ptr<ZAV_multicast::send> multicast;
        ASSERT_TRUE(peer.run_here([&] {
            sender = std::make_unique<fake_sender>(fake_sender::mode::normal, 0, std::string(), "10.9.22.2");
            multicast = ZAV_multicast::send::send_multicast(asio::ip::make_address("239.255.21.1"), group_port,
                                                            stream_id, {}, 1);
        }));
        ASSERT_NE(multicast, nullptr);
        ASSERT_FALSE(multicast->failed());

        connect_gate gate;
        auto shared = make_shared_settings();
        if (c.held_after_connect) shared->connected_hook = [&gate] { gate.hold(); };
        std::unique_ptr<rcv::receiver> r;
        // Declared after what it uses: opened first on every way out, so the receiver can end.
        struct ending {
            connect_gate& gate;
            std::unique_ptr<rcv::receiver>& r;
            ~ending() {
                gate.open();
                r.reset();
            }
        } end{gate, r};
        const rcv::enabled_streams triple = {static_cast<uint8_t>(c.video_off ? 0 : 1), 1, 1};
        const std::string url = "10.9.22.2:" + std::to_string(sender->port());
        ASSERT_TRUE(host.run_here([&] {
            r = std::make_unique<rcv::receiver>("PEER (s)", url, rcv::capture_settings{}, "HOST (me)", nullptr, 8, "",
                                                "", *shared, triple);
        }));
        ASSERT_TRUE(sender->wait_accepted(1));
        if (!c.held_after_connect) {
            ASSERT_TRUE(eventually([&] { return sender->received_on(1) >= 4; }));
        }
        for (const std::string& text : {announcement_text(group_port), std::string("<probe/>")}) {
            packet_buffer* m = make_metadata_message(text, 0);
            ASSERT_TRUE(sender->send(*m));
            m->release();
        }
        ASSERT_TRUE(metadata_arrives(*r, "<probe/>"));
        gate.open();
        // Sockets belong to the namespace of the thread that opens them: the application's call is made there.
        bool turned_on = true;
        if (c.video_off) {
            ASSERT_TRUE(
                host.run_here([&] { turned_on = r->update_enabled_streams(&rcv::all_streams_enabled, true, false); }));
        }
        ASSERT_TRUE(turned_on);
        EXPECT_TRUE(eventually([&] {
            for (const std::string& text : texts_of(sender->received(), 1))
                if (text.find("video_multicast_v2=\"true\"") != std::string::npos) return true;
            return false;
        }));
        EXPECT_TRUE(video_arrives(*multicast, [&] {
            ZAVlib_video_frame_v2_t v{};
            if (r->capture_v3(&v, nullptr, nullptr, 100) != 1) return false;
            r->free_video_v2(&v);
            return true;
        }));
        r.reset();
        multicast.reset();
        sender.reset();
    }
}

}  // namespace
}  // namespace zav::testing

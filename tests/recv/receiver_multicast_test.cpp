// Multicast between two namespaces: a fake sender in its own namespace announces a multicast stream
// and serves it through the UDP multicast sender; the receiver, across a veth pair, opens the stream
// from the announcement and captures its video, again after the control connection was dropped and
// the same announcement repeated, and also when the announcement came before the receiver could use it
// (before it decided on multicast for that sender, or while its video was off). A host without a route
// for the group joins it on the interface of its control connection; a group that cannot be joined at
// all is left for another transport, with the reason logged. And with the real send server on a host
// without a route for its groups: receivers that cannot join take their media another way beside
// receivers that can.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/buffer_pack.h"
#include "foundation/packet_buffer.h"
#include "recv/receiver.h"
#include "recv/receiver_wrapper.h"
#include "send/connection.h"
#include "send/server.h"
#include "tests/recv/fake_sender.h"
#include "tests/recv/receiver_support.h"
#include "tests/send/send_fakes.h"
#include "tests/support/file_logger.h"
#include "tests/support/netns.h"
#include "transport/udp/udp_packetizer.h"
#include "transport/udp/udp_receiver.h"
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

// Declared after the gate and the receiver it ends: opens the gate first on every way out, so that the
// receiver can end.
struct gated_receiver_end {
    connect_gate& gate;
    std::unique_ptr<rcv::receiver>& r;
    ~gated_receiver_end() {
        gate.open();
        r.reset();
    }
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
        gated_receiver_end end{gate, r};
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

// How often the text occurs in the log.
size_t occurrences(const std::string& log, const std::string& text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
}

// No route leads to the group on the receiver's host (only its link's own subnet, no default route):
// the receiver joins on the interface of its control connection and takes its video by multicast.
TEST(ReceiverMulticast, GroupWithoutARouteIsJoinedOnTheControlConnectionsInterface) {
    ZAV_REQUIRE_NETNS();
    network_namespace host("rnh");
    network_namespace peer("rnp");
    std::string peer_link;
    ASSERT_TRUE(connect_veth(host, "10.9.23.1/24", peer, "10.9.23.2/24", nullptr, &peer_link));
    ASSERT_TRUE(peer.ip("route add 224.0.0.0/4 dev " + peer_link));
    const uint16_t group_port = 6023;
    std::unique_ptr<fake_sender> sender;
    std::unique_ptr<ZAV_multicast::send> multicast;
    ASSERT_TRUE(peer.run_here([&] {
        sender = std::make_unique<fake_sender>(fake_sender::mode::normal, 0, std::string(), "10.9.23.2");
        multicast =
            ZAV_multicast::send::send_multicast(asio::ip::make_address("239.255.21.1"), group_port, stream_id, {}, 1);
    }));
    ASSERT_NE(multicast, nullptr);
    ASSERT_FALSE(multicast->failed());
    auto shared = make_shared_settings(R"({"zav.rudp.recv.enable": false})");
    std::unique_ptr<rcv::receiver> r;
    const std::string url = "10.9.23.2:" + std::to_string(sender->port());
    ASSERT_TRUE(host.run_here([&] {
        r = std::make_unique<rcv::receiver>("PEER (s)", url, rcv::capture_settings{}, "HOST (me)", nullptr, 8, "", "",
                                            *shared, rcv::all_streams_enabled);
    }));
    ASSERT_TRUE(sender->wait_accepted(1));
    ASSERT_TRUE(eventually([&] { return sender->received_on(1) >= 4; }));
    packet_buffer* a = make_metadata_message(announcement_text(group_port), 0);
    ASSERT_TRUE(sender->send(*a));
    a->release();
    EXPECT_TRUE(video_arrives(*multicast, [&] {
        ZAVlib_video_frame_v2_t v{};
        if (r->capture_v3(&v, nullptr, nullptr, 100) != 1) return false;
        r->free_video_v2(&v);
        return true;
    }));
    for (const std::string& text : texts_of(sender->received(), 1))
        EXPECT_EQ(text.find("video=\"false\""), std::string::npos);
    r.reset();
    multicast.reset();
    sender.reset();
}

// A group that cannot be joined even on the control connection's interface (the host's membership
// limit, an IPv6 group): the receiver logs once why and takes the medium by another transport on that
// connection. Announced after its offer asked for multicast, the medium is switched off and on again
// with the offer without multicast (a sender reads a medium's transports only when it is switched on);
// announced before, the offer leaves multicast out. Multicast is not asked for again on that connection,
// but is on the next one.
TEST(ReceiverMulticast, GroupThatCannotBeJoinedIsLeftForAnotherTransport) {
    ZAV_REQUIRE_NETNS();
    struct refusal_case {
        const char* name;
        const char* video_group;
        const char* audio_group;
        bool membership_limit;  // the host may join no group
        bool announced_first;   // read before the receiver offers its media
        bool multicast_only;    // every other transport off
        const char* reason;
    };
    const refusal_case cases[] = {
        {"membership limit, announced after the offer", "239.255.21.1:6024", "239.255.21.3:6026", true, false, false,
         "No buffer space available; net.ipv4.igmp_max_memberships limits the groups this host joins"},
        {"membership limit, announced first", "239.255.21.1:6024", "239.255.21.3:6026", true, true, false,
         "net.ipv4.igmp_max_memberships"},
        {"IPv6 groups, multicast alone", "ff15::2124:6024", "ff15::2126:6026", false, false, true,
         "IPv6 groups are not received"},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.name);
        network_namespace host("rrh");
        network_namespace peer("rrp");
        ASSERT_TRUE(multicast_link(host, "10.9.24.1/24", peer, "10.9.24.2/24"));
        if (c.membership_limit) {
            ASSERT_TRUE(host.exec("sysctl -qw net.ipv4.igmp_max_memberships=0"));
        }
        std::unique_ptr<fake_sender> sender;
        ASSERT_TRUE(peer.run_here(
            [&] { sender = std::make_unique<fake_sender>(fake_sender::mode::normal, 0, std::string(), "10.9.24.2"); }));
        file_logger logs("recv_mc");
        ASSERT_NE(logs.logger(), nullptr);
        auto shared = make_shared_settings(
            c.multicast_only
                ? R"({"zav.rudp.recv.enable": false, "zav.tcp.recv.enable": false, "zav.unicast.recv.enable": false})"
                : R"({"zav.rudp.recv.enable": false})");
        shared->logger = logs.logger();
        connect_gate gate;
        if (c.announced_first) shared->connected_hook = [&gate] { gate.hold(); };
        std::unique_ptr<rcv::receiver> r;
        gated_receiver_end end{gate, r};
        const std::string url = "10.9.24.2:" + std::to_string(sender->port());
        ASSERT_TRUE(host.run_here([&] {
            r = std::make_unique<rcv::receiver>("PEER (s)", url, rcv::capture_settings{}, "HOST (me)", nullptr, 8, "",
                                                "", *shared, rcv::all_streams_enabled);
        }));
        const std::string announcement = std::string("<zav_multicast_v2><stream type=\"vmchq\" address=\"") +
                                         c.video_group + "\" id=\"4711\"/><stream type=\"amc\" address=\"" +
                                         c.audio_group + "\" id=\"4713\"/></zav_multicast_v2>";
        auto announce = [&](const std::string& text) {
            packet_buffer* m = make_metadata_message(text, 0);
            const bool sent = sender->send(*m);
            m->release();
            return sent;
        };
        ASSERT_TRUE(sender->wait_accepted(1));
        if (c.announced_first) {
            ASSERT_TRUE(announce(announcement) && announce("<probe/>"));
            ASSERT_TRUE(metadata_arrives(*r, "<probe/>"));
            gate.open();
        }
        // The enabled-streams messages of connection 1, once there are at least n.
        std::vector<std::string> offers;
        auto offers_reach = [&](size_t n) {
            return eventually([&] {
                offers.clear();
                for (const std::string& text : texts_of(sender->received(), 1))
                    if (text.starts_with("<zav_enabled_streams ")) offers.push_back(text);
                return offers.size() >= n;
            });
        };
        ASSERT_TRUE(offers_reach(1));
        if (c.announced_first) {
            EXPECT_EQ(offers[0].find("multicast_v2"), std::string::npos) << offers[0];
        } else {
            EXPECT_NE(offers[0].find("video_multicast_v2=\"true\""), std::string::npos) << offers[0];
            EXPECT_NE(offers[0].find("audio_multicast_v2=\"true\""), std::string::npos) << offers[0];
            ASSERT_TRUE(announce(announcement));
            ASSERT_TRUE(offers_reach(3));
            const std::string switches = " text=\"true\" tvk_skip_block=\"true\" tvk_short_dc=\"true\"";
            EXPECT_EQ(offers[1], "<zav_enabled_streams video=\"false\" audio=\"false\"" + switches + "/>");
            EXPECT_TRUE(offers[2].starts_with("<zav_enabled_streams video=\"true\" audio=\"true\"" + switches))
                << offers[2];
            EXPECT_EQ(offers[2].find("multicast_v2"), std::string::npos) << offers[2];
            if (c.multicast_only) {
                // Nothing else offered: the sender sends over the control connection.
                EXPECT_EQ(offers[2], "<zav_enabled_streams video=\"true\" audio=\"true\"" + switches + "/>");
            } else {
                EXPECT_NE(offers[2].find("video_unicast_port_v2"), std::string::npos) << offers[2];
                EXPECT_NE(offers[2].find("audio_tcp_port_v1"), std::string::npos) << offers[2];
            }
        }
        // Not asked for again on this connection: another announcement, then video off and on.
        const size_t before = offers.size();
        ASSERT_TRUE(announce(announcement) && announce("<probe/>"));
        ASSERT_TRUE(metadata_arrives(*r, "<probe/>"));
        const rcv::enabled_streams audio_only = {0, 1, 1};
        ASSERT_TRUE(host.run_here([&] {
            r->update_enabled_streams(&audio_only, true, false);
            r->update_enabled_streams(&rcv::all_streams_enabled, true, false);
        }));
        ASSERT_TRUE(offers_reach(before + 2));
        EXPECT_EQ(offers.size(), before + 2);
        for (size_t i = 1; i < offers.size(); ++i)
            EXPECT_EQ(offers[i].find("multicast_v2"), std::string::npos) << offers[i];
        // The next connection asks again.
        sender->close_connection();
        ASSERT_TRUE(sender->wait_accepted(2));
        ASSERT_TRUE(eventually([&] { return sender->received_on(2) >= 4; }));
        EXPECT_NE(texts_of(sender->received(), 2)[3].find("video_multicast_v2=\"true\""), std::string::npos);
        r.reset();
        std::string log;
        for (const char* medium : {"video", "audio"}) {
            const std::string line = std::string("PEER (s): cannot join the ") + medium + " multicast group";
            ASSERT_TRUE(eventually([&] {
                log = logs.text();
                return occurrences(log, line) >= 1;
            })) << log;
            EXPECT_EQ(occurrences(log, line), 1u) << log;
        }
        EXPECT_NE(log.find(c.reason), std::string::npos) << log;
        sender.reset();
    }
}

// A source whose host has no route for its groups, and receivers on one link beside it: the control,
// whose joins work; one without any route, which joins on its control connection's interface; one
// whose host may join no group; and one its sender told of IPv6 groups (as a peer's sender could).
// The first two take video and audio by multicast, the others by their next transport (multi-TCP).
TEST(ReceiverMulticast, ReceiversThatCannotJoinTakeAnotherTransportBesideOnesThatCan) {
    ZAV_REQUIRE_NETNS();
    network_namespace source("res");
    network_namespace hub("reh");  // the control; the others hang on its end of the link
    std::string hub_link;
    ASSERT_TRUE(connect_veth(source, "10.9.25.1/24", hub, "10.9.25.2/24", nullptr, &hub_link));
    ASSERT_TRUE(hub.ip("route add 224.0.0.0/4 dev " + hub_link));
    struct host_setup {
        const char* tag;
        const char* address;
        const char* route;    // the group route, or null
        const char* setting;  // a command run inside, or null
        bool ipv6_groups;
        bool multicast;  // expected
    };
    const host_setup setups[] = {
        {"rer", "10.9.25.3", nullptr, nullptr, false, true},
        {"rel", "10.9.25.4", "route add 224.0.0.0/4 dev mv", "sysctl -qw net.ipv4.igmp_max_memberships=0", false,
         false},
        {"re6", "10.9.25.5", "route add 224.0.0.0/4 dev mv", nullptr, true, false},
    };
    std::vector<std::unique_ptr<network_namespace>> hosts;
    for (const host_setup& h : setups) {
        hosts.push_back(std::make_unique<network_namespace>(h.tag));
        network_namespace& ns = *hosts.back();
        ASSERT_TRUE(hub.ip("link add link " + hub_link + " name mv type macvlan mode bridge") &&
                    hub.ip("link set mv netns " + ns.name()) &&
                    ns.ip(std::string("addr add ") + h.address + "/24 dev mv") && ns.ip("link set mv up"));
        if (h.route != nullptr) {
            ASSERT_TRUE(ns.ip(h.route));
        }
        if (h.setting != nullptr) {
            ASSERT_TRUE(ns.exec(h.setting));
        }
    }

    fake_owner owner;
    owner.multicast = true;
    owner.set_multicast_streams("239.255.25", 6501, 7501);
    std::unique_ptr<zav::reference::send::server> srv;
    ASSERT_TRUE(source.run_here([&] {
        srv = std::make_unique<zav::reference::send::server>(
            std::make_shared<Processing::ZAV::Config::logger>("send_test"), &owner, false, "src", "SRC (s)", nullptr,
            true, zav::reference::send::server_options{});
    }));
    ASSERT_TRUE(srv->is_listening());
    const std::string url = "10.9.25.1:" + std::to_string(srv->port());
    // Frames until the end, each numbered by its time stamp.
    std::atomic<bool> pumping{true};
    std::atomic<int64_t> stamp{1};
    std::thread pump([&] {
        while (pumping.load()) {
            const int64_t t = stamp.fetch_add(1);
            zav::reference::buffer_pack video;
            video_message_desc v;
            v.timestamp = t;
            video.slots[zav::reference::buffer_pack::full_key] = make_video_message(v);
            video.slots[zav::reference::buffer_pack::proxy_key] = make_video_message(v);
            srv->send(video, nullptr);
            zav::reference::buffer_pack sound;
            sound.init(packet_kind_audio, 1);
            audio_message_desc a;
            a.timestamp = t;
            sound.slots[0] = make_audio_message(a);
            srv->send(sound, nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    struct pump_end {
        std::atomic<bool>& pumping;
        std::thread& pump;
        ~pump_end() {
            pumping.store(false);
            pump.join();
        }
    } end_pump{pumping, pump};

    auto shared = make_shared_settings(R"({"zav.rudp.recv.enable": false})");
    std::vector<std::unique_ptr<rcv::receiver>> receivers;
    std::vector<const network_namespace*> where = {&hub};
    for (const auto& h : hosts) where.push_back(h.get());
    for (const network_namespace* ns : where) {
        ASSERT_TRUE(ns->run_here([&] {
            receivers.push_back(std::make_unique<rcv::receiver>("SRC (s)", url, rcv::capture_settings{}, "", nullptr, 8,
                                                                "", "", *shared, rcv::all_streams_enabled));
        }));
    }
    // The IPv6 groups, told only to the receiver on that host once it is connected.
    const uint32_t ipv6_host = htonl(asio::ip::make_address_v4("10.9.25.5").to_uint());
    ASSERT_TRUE(eventually([&] {
        bool told = false;
        srv->for_each_connection([&](zav::reference::send::connection& c) {
            if (c.peer_address() != ipv6_host) return;
            zav::reference::buffer_pack pack;
            pack.init(packet_kind_metadata, 1);
            pack.slots[0] = make_metadata_message(
                "<zav_multicast_v2><stream type=\"vmclq\" address=\"ff15::2501:6501\" id=\"7501\"/><stream "
                "type=\"vmchq\" address=\"ff15::2502:6502\" id=\"7502\"/><stream type=\"amc\" "
                "address=\"ff15::2503:6503\" id=\"7503\"/></zav_multicast_v2>",
                0);
            c.queue_packet(pack);
            told = true;
        });
        return told;
    }));

    const bool multicast_expected[] = {true, setups[0].multicast, setups[1].multicast, setups[2].multicast};
    const char* addresses[] = {"10.9.25.2", setups[0].address, setups[1].address, setups[2].address};
    auto settled = [&](size_t i) {
        const uint32_t peer = htonl(asio::ip::make_address_v4(addresses[i]).to_uint());
        bool ok = false;
        srv->for_each_connection([&](zav::reference::send::connection& c) {
            if (c.peer_address() != peer) return;
            const auto st = c.state_snapshot();
            const bool ready = st.video_enabled && st.audio_enabled && st.video_ready && st.audio_ready;
            ok = ready &&
                 (multicast_expected[i] ? st.video_multicast && st.audio_multicast
                                        : st.video_tcp && st.audio_tcp && !st.video_multicast && !st.audio_multicast &&
                                              c.has_media_sender(zav::reference::send::slot_video_tcp) &&
                                              c.has_media_sender(zav::reference::send::slot_audio_tcp));
        });
        return ok;
    };
    for (size_t i = 0; i < receivers.size(); ++i) {
        SCOPED_TRACE(addresses[i]);
        ASSERT_TRUE(eventually([&] { return settled(i); }, std::chrono::milliseconds(20000)));
        // Video and audio sent after the transport was settled arrive.
        const int64_t from = stamp.load();
        bool video = false;
        bool audio = false;
        EXPECT_TRUE(eventually(
            [&] {
                ZAVlib_video_frame_v2_t v{};
                ZAVlib_audio_frame_v3_t a{};
                const int type = receivers[i]->capture_v3(&v, &a, nullptr, 10);
                if (type == 1) {
                    video = video || v.timestamp >= from;
                    receivers[i]->free_video_v2(&v);
                } else if (type == 2) {
                    audio = audio || a.timestamp >= from;
                    receivers[i]->free_audio_v3(&a);
                }
                return video && audio;
            },
            std::chrono::milliseconds(20000)));
    }
    receivers.clear();
    srv->stop();
}

}  // namespace
}  // namespace zav::testing

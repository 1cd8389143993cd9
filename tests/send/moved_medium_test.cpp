// Video that must go over the control connection to a receiver whose video is on another transport
// (a stand-by picture for an old receiver): the receiver closes its other video inputs on seeing it,
// so its video stays on the control connection from then on. Its transport's sender is dropped (the
// multicast stream loses the receiver), and the connection stays up.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/buffer_item.h"
#include "foundation/buffer_pack.h"
#include "foundation/packet_buffer.h"
#include "send/connection.h"
#include "send/server.h"
#include "send/standby_pictures.h"
#include "tests/send/multicast_support.h"
#include "tests/send/send_fakes.h"
#include "tests/send/test_receiver.h"
#include "tests/support/emulation.h"
#include "tests/support/file_logger.h"
#include "tests/support/netns.h"
#include "tests/support/packet_sinks.h"
#include "transport/udp/udp_receiver.h"

namespace zav::testing {
namespace {

using namespace std::chrono_literals;
using zav::reference::buffer_pack;
using zav::reference::send::connection;
using zav::reference::send::server;

std::unique_ptr<server> make_server(fake_owner& owner, fake_transports* fakes = nullptr,
                                    std::shared_ptr<Processing::ZAV::Config::logger> logger = nullptr) {
    zav::reference::send::server_options options;
    options.transports = fakes;
    if (logger == nullptr) logger = std::make_shared<Processing::ZAV::Config::logger>("send_test");
    return std::make_unique<server>(std::move(logger), &owner, false, "src", "HOST (src)", nullptr, true, options);
}

// A full-quality key frame the application compressed itself (H.264), or a Tervik HDR key frame.
void send_special_frame(server& srv, bool hdr) {
    packet_buffer* m = make_media_message(packet_kind_video, 300, 50);
    std::memcpy(m->header_data(), hdr ? "TVK2" : "H264", 4);
    m->flag1() = !hdr;
    m->flag2() = 1;
    m->flag3() = hdr;
    buffer_pack pack;
    pack.slots[buffer_pack::full_key] = m;
    srv.send(pack, nullptr);
}

// The first video message on the control connection from index `from` on; false when none came in
// time.
bool next_control_video(test_receiver& rx, size_t& from, received_message& out) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(10s);
    for (;;) {
        const auto all = rx.messages();
        for (; from < all.size(); ++from) {
            if (all[from].header.kind == packet_kind_video) {
                out = all[from++];
                return true;
            }
        }
        if (std::chrono::steady_clock::now() > deadline || rx.closed_by_sender()) return false;
        rx.wait_for_messages(all.size() + 1, 50ms);
    }
}

// An input of the full-quality multicast stream inside the namespace; null when it could not open.
std::unique_ptr<ZAV_multicast::receive> moved_test_full_stream_input(const network_namespace& ns, fake_owner& owner,
                                                                     assembling_sink& sink) {
    std::unique_ptr<ZAV_multicast::receive> input;
    const auto& full = owner.multicast_streams[1];
    if (!inside(ns, [&] {
            input = ZAV_multicast::receive::receive_multicast(full.address, static_cast<uint16_t>(full.port),
                                                              full.stream_id, sink);
            return input && !input->failed();
        })) {
        return nullptr;
    }
    input->set_idle_wait_for_test(scaled(60s).count());
    return input;
}

// After the special frame: the stand-by picture, then Tervik frames, over the control connection.
void expect_video_moved(server& srv, test_receiver& rx, bool hdr) {
    size_t from = 0;
    received_message standby;
    ASSERT_TRUE(next_control_video(rx, from, standby));
    ASSERT_GE(standby.first_part.size(), 12u);
    EXPECT_EQ(std::string(standby.first_part.begin(), standby.first_part.begin() + 4), "TVK2");
    EXPECT_EQ(zav_le::load32(standby.first_part.data() + 4), 1920u);
    const auto stored = zav::reference::send::standby_picture_bytes(hdr, true);
    EXPECT_TRUE(std::equal(standby.payload.begin(), standby.payload.end(), stored.begin(), stored.end()));
    for (uint8_t seed : {7, 8}) {
        send_frame(srv, seed, false);
        received_message frame;
        ASSERT_TRUE(next_control_video(rx, from, frame)) << int(seed);
        ASSERT_EQ(frame.payload.size(), 300u);
        EXPECT_EQ(frame.payload[0], seed + 100);
    }
    EXPECT_FALSE(rx.closed_by_sender());
    EXPECT_EQ(srv.connection_count(), 1u);
}

struct moved_row {
    const char* name;
    offer kind;
    int version;
    bool hdr;  // an HDR frame instead of a pre-compressed one
};

class SendMovedMedium : public ::testing::TestWithParam<moved_row> {};

TEST_P(SendMovedMedium, VideoStaysOnTheControlConnection) {
    const moved_row r = GetParam();
    fake_owner owner;
    auto srv = make_server(owner);
    ASSERT_TRUE(srv->is_listening());
    media_input input;
    ASSERT_TRUE(input.open(r.kind, 6100));
    test_receiver rx;
    ASSERT_TRUE(open_video_receiver(rx, srv->port(), r.version, "high", input.attributes(r.kind, "video")));
    const int slot =
        r.kind == offer::tcp ? zav::reference::send::slot_video_tcp : zav::reference::send::slot_video_quic;
    bool has_sender = false;
    ASSERT_TRUE(eventually(
        [&] {
            srv->for_each_connection([&](connection& c) { has_sender = c.has_media_sender(slot); });
            return has_sender && connections_where(*srv, [](const auto& st) { return st.video_ready; }) == 1;
        },
        scaled(20s)));
    send_frame(*srv, 1, true);
    std::vector<uint8_t> wire;
    ASSERT_TRUE(input.wait_wire(r.kind, wire, scaled(20s)));

    send_special_frame(*srv, r.hdr);
    if (!r.hdr) srv->send_standby_picture();  // as the sender does for a first pre-compressed frame
    ASSERT_TRUE(eventually(
        [&] {
            srv->for_each_connection([&](connection& c) { has_sender = c.has_media_sender(slot); });
            return !has_sender;
        },
        scaled(10s)));
    expect_video_moved(*srv, rx, r.hdr);
    rx.close();
    srv->stop();
}

INSTANTIATE_TEST_SUITE_P(Transports, SendMovedMedium,
                         ::testing::Values(moved_row{"MultiTcpVersion4", offer::tcp, 4, false},
                                           moved_row{"QuicVersion5Hdr", offer::quic, 5, true}),
                         [](const ::testing::TestParamInfo<moved_row>& info) { return info.param.name; });

TEST(SendMovedMediumMulticast, Version4LeavesTheMulticastStream) {
    ZAV_REQUIRE_NETNS();
    network_namespace ns("smv", true);
    ASSERT_TRUE(ns.ok());
    fake_owner owner;
    owner.multicast = true;
    owner.set_multicast_streams("239.255.24", 6401, 7401);
    std::unique_ptr<server> srv;
    test_receiver rx;
    ASSERT_TRUE(inside(ns, [&] {
        srv = make_server(owner);
        return srv->is_listening() && open_video_receiver(rx, srv->port(), 4, "high", "video_multicast_v2=\"true\"");
    }));
    assembling_sink full_sink;
    const auto full_input = moved_test_full_stream_input(ns, owner, full_sink);
    ASSERT_NE(full_input, nullptr);
    ASSERT_TRUE(eventually([&] { return connections_where(*srv, on_multicast) == 1; }, scaled(10s)));
    ASSERT_TRUE(wait_video_receivers(owner, 0, 1));
    send_frame(*srv, 1, true);
    ASSERT_TRUE(full_sink.wait_for(1, scaled(10s)));

    int reports = 0;
    {
        std::lock_guard<std::mutex> lock(owner.mutex);
        reports = owner.receiver_count_reports;
    }
    send_special_frame(*srv, false);  // still on the multicast stream: the second message there
    srv->send_standby_picture();
    // The send thread gives the multicast count back once the picture is written.
    ASSERT_TRUE(owner.wait([&] { return owner.receiver_count_reports > reports; }, scaled(10s)));
    EXPECT_EQ(connections_where(*srv, on_multicast), 0u);
    expect_video_moved(*srv, rx, false);

    // Frames 7 and 8 made no multicast copy: once another receiver joins, the stream's next message
    // is the next frame's.
    test_receiver joining;
    ASSERT_TRUE(inside(ns, [&] { return open_multicast_receiver(joining, srv->port(), "high"); }));
    ASSERT_TRUE(eventually([&] { return connections_where(*srv, on_multicast) == 1; }, scaled(10s)));
    ASSERT_TRUE(wait_video_receivers(owner, 0, 2));
    send_frame(*srv, 9, false);
    ASSERT_TRUE(full_sink.wait_for(3, scaled(10s)));
    const auto messages = full_sink.messages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], multicast_wire(101, true, false));
    EXPECT_EQ(messages[2], multicast_wire(109, false, false));
    joining.close();
    rx.close();
    srv->stop();
}

// The receiver re-offers a transport while its moved video still waits in the queue: the send thread
// is held in an audio send (UDP unicast, a fake) so that everything below is decided before the
// moved video is written.
class SendMovedMediumWhileQueued : public ::testing::Test {
protected:
    void TearDown() override {
        fakes.open_gate();
        if (srv) srv->stop();
    }
    static std::string offers(const std::string& video) {
        return video + " audio=\"true\" audio_unicast_port_v2=\"7005\" audio_unicast_id_v2=\"5\"";
    }
    bool has_sender(int slot) {
        bool r = false;
        srv->for_each_connection([&](connection& c) { r = c.has_media_sender(slot); });
        return r;
    }
    // An audio item for the receiver's UDP input, pushed as frame distribution does.
    void push_audio() {
        packet_buffer* m = make_media_message(packet_kind_audio, 100);
        zav::reference::buffer_item* item = zav::reference::buffer_item::create(m);
        m->release();
        item->transport = zav::reference::buffer_item::udp;
        item->stream = zav::reference::buffer_item::audio;
        bool pushed = false;
        srv->for_each_connection([&](connection& c) {
            c.push(item);
            pushed = true;
        });
        if (!pushed) zav::reference::buffer_item::finish(item);
    }
    // Call under the fakes' lock.
    size_t sends_locked(zav::reference::send::media_transport kind, uint16_t packet_kind) {
        size_t n = 0;
        for (const auto& s : fakes.sends) n += s.kind == kind && s.packet_kind == packet_kind;
        return n;
    }
    size_t audio_sends_locked() {
        return sends_locked(zav::reference::send::media_transport::udp_unicast, packet_kind_audio);
    }
    // Waits until n audio items were sent.
    bool audio_sent(size_t n) {
        return fakes.wait([&] { return audio_sends_locked() == n; }, scaled(10s));
    }
    // Every entry queued so far has left the queue once this audio item was sent.
    bool audio_marker() {
        size_t before = 0;
        {
            std::lock_guard<std::mutex> lock(fakes.mutex);
            before = audio_sends_locked();
        }
        push_audio();
        return audio_sent(before + 1);
    }
    // Holds the send thread in an audio send.
    bool hold_send_thread() {
        fakes.close_gate(zav::reference::send::media_transport::udp_unicast);
        push_audio();
        return fakes.wait([&] { return fakes.gated == 1; }, scaled(10s));
    }

    fake_owner owner;
    fake_transports fakes;
    std::unique_ptr<server> srv;
};

TEST_F(SendMovedMediumWhileQueued, ReofferedSenderKeepsTheVideo) {
    using zav::reference::send::media_transport;
    using zav::reference::send::slot_video_tcp;
    file_logger logs("send_moved");
    ASSERT_FALSE(logs.path().empty());
    srv = make_server(owner, &fakes, logs.logger());
    ASSERT_TRUE(srv->is_listening());
    test_receiver rx;
    ASSERT_TRUE(open_video_receiver(rx, srv->port(), 5, "high", offers("video_tcp_port_v1=\"7001\"")));
    ASSERT_TRUE(eventually(
        [&] {
            return connections_where(*srv,
                                     [](const auto& st) {
                                         return st.video_ready && st.audio_ready && st.video_tcp && st.audio_unicast;
                                     }) == 1 &&
                   has_sender(slot_video_tcp);
        },
        scaled(10s)));

    ASSERT_TRUE(hold_send_thread());
    send_special_frame(*srv, true);  // an HDR frame for a version-5 receiver: its stand-by picture, moved
    EXPECT_EQ(connections_where(*srv, [](const auto& st) { return st.video_enabled && !st.video_tcp; }), 1u);
    ASSERT_TRUE(rx.send_text("<zav_enabled_streams video=\"false\"/>"));
    ASSERT_TRUE(rx.send_text("<zav_enabled_streams video=\"true\" video_tcp_port_v1=\"7001\"/>"));
    auto tcp_creations = [&] {
        size_t n = 0;
        for (const auto& c : fakes.creates) n += c.kind == media_transport::tcp;
        return n;
    };
    ASSERT_TRUE(fakes.wait([&] { return tcp_creations() == 2; }, scaled(10s)));
    ASSERT_TRUE(eventually(
        [&] {
            return connections_where(
                       *srv, [](const auto& st) { return st.video_enabled && st.video_ready && st.video_tcp; }) == 1 &&
                   has_sender(slot_video_tcp);
        },
        scaled(10s)));
    push_audio();  // queued behind the moved stand-by picture
    fakes.open_gate();
    ASSERT_TRUE(audio_sent(2));
    size_t from = 0;
    received_message standby;
    ASSERT_TRUE(next_control_video(rx, from, standby));
    EXPECT_EQ(std::string(standby.first_part.begin(), standby.first_part.begin() + 4), "TVK2");

    // The sender offered after the move carries the later frames.
    EXPECT_TRUE(has_sender(slot_video_tcp));
    EXPECT_EQ(connections_where(*srv, [](const auto& st) { return st.video_tcp; }), 1u);
    send_frame(*srv, 7, true);
    ASSERT_TRUE(audio_marker());
    {
        std::lock_guard<std::mutex> lock(fakes.mutex);
        EXPECT_EQ(sends_locked(media_transport::tcp, packet_kind_video), 1u);
    }

    // A video item whose transport has no sender is dropped with a line saying so.
    packet_buffer* m = make_media_message(packet_kind_video, 100);
    zav::reference::buffer_item* item = zav::reference::buffer_item::create(m);
    m->release();
    item->transport = zav::reference::buffer_item::quic;
    item->stream = zav::reference::buffer_item::full_video;
    srv->for_each_connection([&](connection& c) { c.push(item); });
    ASSERT_TRUE(audio_marker());
    std::string log;
    EXPECT_TRUE(eventually(
        [&] {
            log = logs.text();
            return log.find(" video dropped: no QUIC sender") != std::string::npos;
        },
        scaled(10s)))
        << log;
    EXPECT_EQ(log.find(" video dropped: no TCP sender"), std::string::npos) << log;
    rx.close();
}

TEST_F(SendMovedMediumWhileQueued, MulticastCountOfEveryMoveIsGivenBack) {
    ZAV_REQUIRE_NETNS();
    network_namespace ns("smr", true);
    ASSERT_TRUE(ns.ok());
    owner.multicast = true;
    owner.set_multicast_streams("239.255.25", 6501, 7501);
    test_receiver rx;
    ASSERT_TRUE(inside(ns, [&] {
        srv = make_server(owner, &fakes);
        return srv->is_listening() &&
               open_video_receiver(rx, srv->port(), 4, "high", offers("video_multicast_v2=\"true\""));
    }));
    assembling_sink full_sink;
    const auto full_input = moved_test_full_stream_input(ns, owner, full_sink);
    ASSERT_NE(full_input, nullptr);
    ASSERT_TRUE(eventually(
        [&] {
            return connections_where(
                       *srv, [](const auto& st) { return on_multicast(st) && st.audio_ready && st.audio_unicast; }) ==
                       1 &&
                   has_sender(zav::reference::send::slot_audio_udp);
        },
        scaled(10s)));
    ASSERT_TRUE(wait_video_receivers(owner, 0, 1));
    send_frame(*srv, 1, true);
    ASSERT_TRUE(full_sink.wait_for(1, scaled(10s)));

    ASSERT_TRUE(hold_send_thread());
    srv->send_standby_picture();  // the first move off the multicast stream
    int reports = 0;
    {
        std::lock_guard<std::mutex> lock(owner.mutex);
        reports = owner.receiver_count_reports;
    }
    // Off and on again: the key-frame request of a version-4 receiver is answered with the stand-by
    // picture at once, the second move.
    ASSERT_TRUE(rx.send_text("<zav_enabled_streams video=\"false\"/>"));
    ASSERT_TRUE(rx.send_text("<zav_enabled_streams video=\"true\" video_multicast_v2=\"true\"/>"));
    ASSERT_TRUE(owner.wait([&] { return owner.receiver_count_reports >= reports + 2; }, scaled(10s)));
    EXPECT_EQ(connections_where(*srv, on_multicast), 0u);
    push_audio();  // queued behind both stand-by pictures
    fakes.open_gate();
    ASSERT_TRUE(audio_sent(2));

    // Nobody takes the multicast stream: frame 7 makes no copy there; a receiver joining afterwards
    // gets frame 9 as the stream's next message.
    send_frame(*srv, 7, true);
    test_receiver joining;
    ASSERT_TRUE(inside(ns, [&] { return open_multicast_receiver(joining, srv->port(), "high"); }));
    ASSERT_TRUE(eventually([&] { return connections_where(*srv, on_multicast) == 1; }, scaled(10s)));
    ASSERT_TRUE(wait_video_receivers(owner, 0, 2));
    send_frame(*srv, 9, true);
    const auto ninth = multicast_wire(109, true, false);
    ASSERT_TRUE(eventually(
        [&] {
            const auto all = full_sink.messages();
            return !all.empty() && all.back() == ninth;
        },
        scaled(10s)));
    const auto messages = full_sink.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], multicast_wire(101, true, false));
    joining.close();
    rx.close();
}

}  // namespace
}  // namespace zav::testing

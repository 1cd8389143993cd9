#include "recv/receiver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/little_endian.h"
#include "foundation/packet_buffer.h"
#include "foundation/packet_header.h"
#include "foundation/xml_text.h"
#include "recv/control_messages.h"
#include "tests/recv/fake_sender.h"
#include "tests/recv/receiver_support.h"
#include "tests/support/file_logger.h"
#include "tests/support/netns.h"

namespace zav::testing {
namespace {

using rcv::receiver;
using namespace std::chrono_literals;

constexpr char version_text[] = "<zav_version text=\"3\" video=\"6\" audio=\"4\" sdk=\"6.0.0\" platform=\"LINUX\"/>";
constexpr char full_streams_local[] =
    "<zav_enabled_streams video=\"true\" audio=\"true\" text=\"true\" tvk_skip_block=\"true\" tvk_short_dc=\"true\"/>";
constexpr char loopback_keys[] =
    R"({"zav.unicast.recv.loopback":true,"zav.tcp.recv.loopback":true,"zav.rudp.recv.loopback":true})";

struct fixture {
    explicit fixture(const std::string& address, const char* json = nullptr, rcv::capture_settings capture = {},
                     std::unique_ptr<rcv::source_finder> finder = nullptr, const std::string& name = "SRC (a)",
                     rcv::enabled_streams triple = rcv::all_streams_enabled,
                     std::function<std::unique_ptr<rcv::video_holder>(uint64_t)> video = nullptr,
                     const std::string& receiver_name = "HOST (me)",
                     std::shared_ptr<Processing::ZAV::Config::logger> logger = nullptr) {
        shared = make_shared_settings(json, std::move(finder));
        if (video) shared->codecs.make_video_holder = std::move(video);
        if (logger) shared->logger = std::move(logger);
        shared->reconnect_pass_hook = [this](std::chrono::steady_clock::time_point at) { passes.stamp(at); };
        r = std::make_unique<receiver>(name, address, capture, receiver_name, nullptr, 8, "", "", *shared, triple);
    }
    ~fixture() { r.reset(); }
    pass_recorder passes;
    std::unique_ptr<rcv::shared_receive_settings> shared;
    std::unique_ptr<receiver> r;
};

// Waits until the receiver has a connection and its opening messages arrived.
bool wait_opened(fake_sender& sender, receiver& r, int connection, size_t opening) {
    if (!sender.wait_accepted(connection)) return false;
    if (!eventually([&] { return r.is_connected(); })) {
        ADD_FAILURE() << "never connected";
        return false;
    }
    const bool ok = eventually([&] { return texts_of(sender.received(), connection).size() >= opening; });
    if (!ok)
        for (const auto& t : texts_of(sender.received(), connection)) ADD_FAILURE() << "got " << t;
    return ok;
}

packet_buffer* sender_version(int text_version) {
    return make_metadata_message("<zav_version text=\"" + std::to_string(text_version) + "\" video=\"6\" audio=\"4\"/>",
                                 0);
}

// Captures until a metadata frame arrives (the sender's earlier messages have then been read).
bool capture_metadata(receiver& r, std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(5000ms);
    while (std::chrono::steady_clock::now() < deadline) {
        ZAVlib_metadata_frame_t m{};
        const int type = r.capture_v3(nullptr, nullptr, &m, 100);
        if (type == 3) {
            text = m.text != nullptr ? m.text : "";
            r.free_metadata(&m);
            return true;
        }
    }
    return false;
}

TEST(Receiver, OpeningSequenceAndAgainAfterLoss) {
    fake_sender sender;
    fixture f(loopback_url(sender.port()));
    f.r->add_connection_metadata("<conn a=\"1\"/>");
    f.r->add_connection_metadata("<zav_video quality=\"low\"/>");  // never kept
    ASSERT_TRUE(wait_opened(sender, *f.r, 1, 6));
    const std::vector<std::string> opening = {version_text,
                                              "<zav_identify name=\"HOST (me)\"/>",
                                              "<zav_video quality=\"high\"/>",
                                              full_streams_local,
                                              "<zav_tally on_program=\"false\" on_preview=\"false\"/>",
                                              "<conn a=\"1\"/>"};
    EXPECT_EQ(texts_of(sender.received(), 1), opening);
    for (const auto& m : sender.received()) {
        EXPECT_EQ(m.header.version, 1) << m.text();
        EXPECT_EQ(m.header.kind, packet_kind_metadata);
        ASSERT_EQ(m.first_part.size(), 8u);
        EXPECT_EQ(zav_le::load64(m.first_part.data()), 0u);
        EXPECT_EQ(m.payload.size(), m.text().size() + 1);
    }

    // The sender announces metadata version 3: later messages carry it, the version message never.
    packet_buffer* v = sender_version(3);
    ASSERT_TRUE(sender.send(*v));
    v->release();
    packet_buffer* probe = make_metadata_message("<probe/>", 9);
    ASSERT_TRUE(sender.send(*probe));
    probe->release();
    std::string text;
    ASSERT_TRUE(capture_metadata(*f.r, text));
    EXPECT_EQ(text, "<probe/>");
    ASSERT_TRUE(f.r->send_metadata_text("<app n=\"1\"/>", 77, false));
    ASSERT_TRUE(sender.wait_received(7));
    auto all = sender.received();
    EXPECT_EQ(all[6].text(), "<app n=\"1\"/>");
    EXPECT_EQ(all[6].header.version, 3);
    EXPECT_EQ(zav_le::load64(all[6].first_part.data()), 77u);

    sender.close_connection();
    ASSERT_TRUE(wait_opened(sender, *f.r, 2, 6));
    EXPECT_EQ(texts_of(sender.received(), 2), opening);
    for (const auto& m : sender.received()) {
        if (m.connection != 2) continue;
        EXPECT_EQ(m.header.version, 1) << m.text();
    }
}

// Without a receiver name no identify message goes out (the version message does); a tally set again to
// the values last sent sends nothing, each change one message.
TEST(Receiver, NoIdentityWithoutANameAndEachTallyOnce) {
    fake_sender sender;
    fixture f(loopback_url(sender.port()), nullptr, {}, nullptr, "SRC (a)", rcv::all_streams_enabled, nullptr, "");
    ASSERT_TRUE(wait_opened(sender, *f.r, 1, 4));
    std::vector<std::string> expected = {version_text, "<zav_video quality=\"high\"/>", full_streams_local,
                                         "<zav_tally on_program=\"false\" on_preview=\"false\"/>"};
    EXPECT_EQ(texts_of(sender.received(), 1), expected);
    EXPECT_TRUE(f.r->set_tally(false, false));  // what the opening messages carried
    EXPECT_TRUE(f.r->set_tally(true, false));
    EXPECT_TRUE(f.r->set_tally(true, false));
    EXPECT_TRUE(f.r->set_tally(true, true));
    EXPECT_TRUE(f.r->set_tally(true, true));
    ASSERT_TRUE(f.r->send_metadata_text("<probe/>", 0, false));
    ASSERT_TRUE(sender.wait_received(7));
    expected.insert(expected.end(), {"<zav_tally on_program=\"true\" on_preview=\"false\"/>",
                                     "<zav_tally on_program=\"true\" on_preview=\"true\"/>", "<probe/>"});
    EXPECT_EQ(texts_of(sender.received(), 1), expected);
}

// A sender's last messages, read before its connection ended, stay for the application: the pass that
// handles the loss (done once the receiver is connected again) keeps them, in order.
TEST(Receiver, KeepsTheLastMessagesOfAConnectionThatEnded) {
    fake_sender sender;
    fixture f(loopback_url(sender.port()));
    ASSERT_TRUE(wait_opened(sender, *f.r, 1, 5));
    const std::vector<std::string> last = {"<last n=\"1\"/>", "<last n=\"2\"/>", "<last n=\"3\"/>"};
    for (const auto& text : last) {
        packet_buffer* m = make_metadata_message(text, 0);
        ASSERT_TRUE(sender.send(*m));
        m->release();
    }
    sender.close_connection();
    ASSERT_TRUE(wait_opened(sender, *f.r, 2, 5));
    for (const auto& expected : last) {
        std::string text;
        ASSERT_TRUE(capture_metadata(*f.r, text));
        EXPECT_EQ(text, expected);
    }
}

// A sender whose video and audio messages are far larger than their frames can need: the receiver drops
// and counts them, keeps the connection, and goes on receiving the frames that follow.
TEST(Receiver, DropsMessagesFarLargerThanTheirFramesAndKeepsReceiving) {
    fake_sender sender;
    fixture f(loopback_url(sender.port()));
    ASSERT_TRUE(wait_opened(sender, *f.r, 1, 5));
    video_message_desc huge_picture;  // 16 x 8
    huge_picture.payload.assign(8u << 20, 1);
    audio_message_desc huge_samples;  // 4 samples of 2 channels
    huge_samples.payload.assign(2u << 20, 2);
    for (packet_buffer* m : {make_video_message(huge_picture), make_audio_message(huge_samples),
                             make_video_message(video_message_desc{}), make_audio_message(audio_message_desc{})}) {
        ASSERT_TRUE(sender.send(*m));
        m->release();
    }
    int pictures = 0, blocks = 0;
    const auto deadline = std::chrono::steady_clock::now() + scaled(10000ms);
    while ((pictures < 1 || blocks < 1) && std::chrono::steady_clock::now() < deadline) {
        ZAVlib_video_frame_v2_t v{};
        ZAVlib_audio_frame_v3_t a{};
        const int type = f.r->capture_v3(&v, &a, nullptr, 100);
        if (type == 1) {
            ++pictures;
            EXPECT_EQ(16, v.width);
            f.r->free_video_v2(&v);
        } else if (type == 2) {
            ++blocks;
            f.r->free_audio_v3(&a);
        }
    }
    EXPECT_EQ(1, pictures);
    EXPECT_EQ(1, blocks);
    ZAVlib_recv_performance_t total{}, dropped{};
    f.r->get_performance(&total, &dropped);
    EXPECT_EQ(1, total.video_frames);
    EXPECT_EQ(1, dropped.video_frames);
    EXPECT_EQ(1, total.audio_frames);
    EXPECT_EQ(1, dropped.audio_frames);
    EXPECT_EQ(1, sender.accepted()) << "the connection stayed";
    EXPECT_TRUE(f.r->is_connected());
}

// A sender that stops half-way through a message does not hold its receiver: after the stall setting
// the receiver counts the connection lost and reconnects.
TEST(Receiver, LeavesASenderThatStopsHalfWay) {
    fake_sender sender;
    fixture f(loopback_url(sender.port()), R"({"zav.recv.message_stall_timeout_ms":200})");
    ASSERT_TRUE(wait_opened(sender, *f.r, 1, 5));
    video_message_desc half;  // 1080p announcing 2 MiB, of which 1 MiB comes
    half.width = 1920;
    half.height = 1080;
    half.payload.assign(2u << 20, 3);
    packet_buffer* m = make_video_message(half);
    ASSERT_TRUE(sender.send_part(*m, 1u << 20));
    m->release();
    ASSERT_TRUE(wait_opened(sender, *f.r, 2, 5));
}

// Once a receiver ends nothing opens, whatever the sender's last messages ask (the input's threads
// still handle them until the input stops): routing cleared offers no media again, and routing to
// another source or a failover opens no nested receiver. Each row does what its message would, at the
// end, once the streams are closed.
TEST(Receiver, NothingOpensOnceItEnds) {
    const struct {
        const char* what;
        std::function<void(receiver&, const std::string&)> late;
    } rows[] = {
        {"routing cleared", [](receiver& r, const std::string&) { r.set_route_target("", "", 0, 0); }},
        {"routed to another source",
         [](receiver& r, const std::string& other) { r.set_route_target("ELSEWHERE (a)", other, 0, 0); }},
        {"failover",
         [](receiver& r, const std::string& other) {
             r.set_failover_target("FALLBACK (a)", other);
             EXPECT_FALSE(r.open_failover_receiver());
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fake_sender sender, other;
        const std::string other_url = loopback_url(other.port());
        fixture f(loopback_url(sender.port()),
                  R"({"zav.unicast.recv.loopback":true,"zav.tcp.recv.loopback":true,"zav.rudp.recv.enable":false})");
        ASSERT_TRUE(wait_opened(sender, *f.r, 1, 5));
        ASSERT_TRUE(f.r->has_streams());  // the media offered by UDP and multi-TCP
        bool opened = true;
        f.shared->ending_hook = [&](receiver& r) {
            row.late(r, other_url);
            opened = r.has_streams() || r.is_routed();
        };
        f.r.reset();
        EXPECT_FALSE(opened);
        EXPECT_EQ(other.accepted(), 0);
    }
}

TEST(Receiver, BandwidthAndNegotiation) {
    {
        // Metadata only: no quality message, video and audio off.
        fake_sender sender;
        rcv::capture_settings capture;
        capture.metadata_only = true;
        fixture f(loopback_url(sender.port()), nullptr, capture);
        ASSERT_TRUE(wait_opened(sender, *f.r, 1, 4));
        const auto texts = texts_of(sender.received(), 1);
        EXPECT_EQ(texts[2],
                  "<zav_enabled_streams video=\"false\" audio=\"false\" text=\"true\" tvk_skip_block=\"true\" "
                  "tvk_short_dc=\"true\"/>");
    }
    {
        // Loopback allowed for every transport: the inputs' ports and ids are announced.
        fake_sender sender;
        fixture f(loopback_url(sender.port()), loopback_keys);
        ASSERT_TRUE(wait_opened(sender, *f.r, 1, 5));
        const std::string streams = texts_of(sender.received(), 1)[3];
        for (const char* attribute :
             {"video_unicast_port_v2", "video_tcp_port_v1", "audio_unicast_port_v2", "audio_tcp_port_v1"})
            EXPECT_NE(streams.find(attribute), std::string::npos) << attribute << " in " << streams;
        const std::string video_id =
            "video_unicast_id_v2=\"" + std::to_string(f.r->stream_id(rcv::transport_udp_unicast, 0)) + "\"";
        const std::string audio_id =
            "audio_unicast_id_v2=\"" + std::to_string(f.r->stream_id(rcv::transport_udp_unicast, 1)) + "\"";
        EXPECT_NE(streams.find(video_id), std::string::npos) << streams;
        EXPECT_NE(streams.find(audio_id), std::string::npos) << streams;
        if (f.r->stream_id(rcv::transport_quic, 0) != 0) {
            EXPECT_NE(streams.find("video_quic_id_v1=\"" + std::to_string(f.r->stream_id(rcv::transport_quic, 0))),
                      std::string::npos)
                << streams;
        }

        // Audio off, then on: one message each, the second with audio transports only.
        const rcv::enabled_streams audio_off = {1, 0, 1};
        EXPECT_TRUE(f.r->update_enabled_streams(&audio_off, true, false));
        EXPECT_FALSE(f.r->update_enabled_streams(&audio_off, true, false));  // the same triple sends once
        EXPECT_TRUE(f.r->update_enabled_streams(&rcv::all_streams_enabled, true, false));
        ASSERT_TRUE(sender.wait_received(7));
        const auto texts = texts_of(sender.received(), 1);
        ASSERT_EQ(texts.size(), 7u);
        EXPECT_EQ(texts[5],
                  "<zav_enabled_streams video=\"true\" audio=\"false\" text=\"true\" tvk_skip_block=\"true\" "
                  "tvk_short_dc=\"true\"/>");
        EXPECT_EQ(texts[6].find("video_"), std::string::npos) << texts[6];
        EXPECT_NE(texts[6].find("audio_unicast_port_v2"), std::string::npos) << texts[6];
        EXPECT_NE(texts[6].find("audio_tcp_port_v1"), std::string::npos) << texts[6];
    }
}

TEST(Receiver, TextsTakenOrRefused) {
    fake_sender sender(fake_sender::mode::stop_reading);
    fixture f(loopback_url(sender.port()));
    ASSERT_TRUE(sender.wait_accepted(1));
    ASSERT_TRUE(eventually([&] { return f.r->is_connected(); }));

    // A decoder choice is taken here and reported sent; without "type" nothing changes.
    EXPECT_TRUE(f.r->send_metadata_text("<zav_video_codec type=\"hardware software\"/>", 0, false));
    EXPECT_TRUE(f.r->send_metadata_text("<zav_video_codec other=\"1\"/>", 0, false));
    EXPECT_TRUE(f.r->send_metadata_text("<zav_video_codec broken", 0, false));

    // One more byte than a sender takes is refused; the largest allowed is queued.
    const std::string too_long(max_metadata_payload_bytes, 'x');
    EXPECT_FALSE(f.r->send_metadata_text(too_long.c_str(), 0, false));
    // A big text keeps the sending thread busy on a peer that stops reading: the queue then fills.
    const std::string largest(max_metadata_payload_bytes - 1, 'y');
    ASSERT_TRUE(f.r->send_metadata_text(largest.c_str(), 0, false));
    int accepted = 0;
    bool refused = false;
    for (int i = 0; i < 200 && !refused; ++i) {
        if (f.r->send_metadata_text("<m/>", 0, false))
            ++accepted;
        else
            refused = true;
    }
    EXPECT_TRUE(refused);
    EXPECT_LE(accepted, static_cast<int>(rcv::max_outgoing_messages));
    EXPECT_GE(accepted, static_cast<int>(rcv::max_outgoing_messages) - 8);  // a few were sent before the block
}

TEST(Receiver, DecoderChoiceReachesTheDecoder) {
    fake_sender sender;
    std::atomic<uint64_t> flags{0};
    fixture f(loopback_url(sender.port()), nullptr, {}, nullptr, "SRC (a)", rcv::all_streams_enabled,
              [&flags](uint64_t given) {
                  flags.store(given);
                  return std::make_unique<pattern_video_holder>(std::vector<uint32_t>{rcv::fourcc_TVK2});
              });
    ASSERT_TRUE(wait_opened(sender, *f.r, 1, 5));
    EXPECT_TRUE(f.r->send_metadata_text("<zav_video_codec type=\"software, hardware\"/>", 0, false));
    // Nothing left: the next text on the wire is the probe.
    ASSERT_TRUE(f.r->send_metadata_text("<after/>", 0, false));
    ASSERT_TRUE(sender.wait_received(6));
    EXPECT_EQ(sender.received()[5].text(), "<after/>");
    video_message_desc desc;
    for (int i = 0; i < 50 && flags.load() != 7; ++i) {
        packet_buffer* m = make_video_message(desc);
        sender.send(*m);
        m->release();
        ZAVlib_video_frame_v2_t v{};
        if (f.r->capture_v3(&v, nullptr, nullptr, 100) == 1) f.r->free_video_v2(&v);
    }
    EXPECT_EQ(flags.load(), 7u);
}

// A receiver opened by URL has no source name: its lines name the URL instead of an empty name.
TEST(Receiver, OpenedByUrlItsLogLinesNameTheUrl) {
    file_logger logs("recv-url");
    ASSERT_FALSE(logs.path().empty());
    fake_sender sender;
    const std::string url = loopback_url(sender.port());
    {
        fixture f(url, nullptr, {}, nullptr, "", rcv::all_streams_enabled, nullptr, "HOST (me)", logs.logger());
        ASSERT_TRUE(wait_opened(sender, *f.r, 1, 5));
        packet_buffer* m = make_video_message(video_message_desc{});
        ASSERT_TRUE(sender.send(*m));
        m->release();
        std::string log;
        EXPECT_TRUE(eventually([&] {
            log = logs.text();
            return log.find("] " + url + " receiving via single-TCP") != std::string::npos;
        })) << log;
        EXPECT_NE(log.find("connected to " + url + " @ "), std::string::npos) << log;
    }
}

TEST(Receiver, MetadataNeverPrecedesTheVersionMessage) {
    fake_sender sender;
    fixture f(loopback_url(sender.port()));
    std::atomic<bool> stop{false};
    std::thread hammer([&] {
        while (!stop.load()) {
            f.r->send_metadata_text("<hammer/>", 0, false);
            std::this_thread::yield();
        }
    });
    const int reconnects = under_emulation() ? 10 : 100;
    for (int c = 1; c <= reconnects; ++c) {
        ASSERT_TRUE(sender.wait_accepted(c));
        ASSERT_TRUE(eventually([&] { return sender.received_on(c) > 0; }));
        sender.close_connection();
    }
    stop.store(true);
    hammer.join();
    const auto all = sender.received();
    for (int c = 1; c <= reconnects; ++c) {
        const auto texts = texts_of(all, c);
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts[0], version_text) << "connection " << c;
    }
}

TEST(Receiver, ReconnectionPacing) {
    {
        // A refused connect: passes at least 100 ms apart.
        fake_sender closed(fake_sender::mode::closed_port);
        fixture f(loopback_url(closed.port()));
        ASSERT_TRUE(f.passes.wait(4));
        EXPECT_GE(f.passes.min_gap(4), rcv::min_pass_gap);
    }
    {
        // A connect that times out: the time-out plus the pause.
        fake_sender full(fake_sender::mode::full_backlog);
        fixture f(loopback_url(full.port()));
        ASSERT_TRUE(f.passes.wait(2));
        EXPECT_GE(f.passes.min_gap(2), 500ms + rcv::unknown_pause);
    }
    {
        // An unknown name: 500 ms.
        fixture f("", nullptr, {}, std::make_unique<finder_double>());
        ASSERT_TRUE(f.passes.wait(3));
        EXPECT_GE(f.passes.min_gap(3), rcv::unknown_pause);
        EXPECT_FALSE(f.r->is_connected());
    }
    {
        // A failover standing in, name still unknown: the short pause, but never below the pass gap.
        fixture f("", nullptr, {}, std::make_unique<finder_double>());
        f.r->set_failover_target("OTHER (b)", "");
        ASSERT_TRUE(f.passes.wait(5));
        EXPECT_GE(f.passes.min_gap(5), rcv::min_pass_gap);
        EXPECT_TRUE(f.r->is_routed());
    }
    {
        // Destruction during a pause returns at once: with a pause of a minute, well within it.
        pass_recorder passes;
        auto shared = make_shared_settings(nullptr, std::make_unique<finder_double>());
        shared->unknown_address_pause = std::chrono::minutes(1);
        shared->reconnect_pass_hook = [&passes](std::chrono::steady_clock::time_point at) { passes.stamp(at); };
        auto r = std::make_unique<receiver>("SRC (a)", "", rcv::capture_settings{}, "HOST (me)", nullptr, 8, "", "",
                                            *shared, rcv::all_streams_enabled);
        ASSERT_TRUE(passes.wait(1));
        const auto started = std::chrono::steady_clock::now();
        r.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
        EXPECT_EQ(passes.passes().size(), 1u);
    }
}

TEST(Receiver, FollowsTheSenderAndTheGivenAddress) {
    {
        // A sender restarted on the same port gives frames again.
        auto sender = std::make_unique<fake_sender>();
        const uint16_t port = sender->port();
        fixture f(loopback_url(port));
        ASSERT_TRUE(wait_opened(*sender, *f.r, 1, 5));
        sender.reset();
        ASSERT_TRUE(eventually([&] { return !f.r->is_connected(); }));
        sender = std::make_unique<fake_sender>(fake_sender::mode::normal, port);
        ASSERT_TRUE(wait_opened(*sender, *f.r, 1, 5));
        packet_buffer* m = make_metadata_message("<back/>", 1);
        ASSERT_TRUE(sender->send(*m));
        m->release();
        std::string text;
        ASSERT_TRUE(capture_metadata(*f.r, text));
        EXPECT_EQ(text, "<back/>");
    }
    {
        // A name the finder does not list: the given address is still tried, after every loss too.
        fake_sender sender;
        auto finder = std::make_unique<finder_double>();
        finder_double* lookups = finder.get();
        fixture f(loopback_url(sender.port()), nullptr, {}, std::move(finder), "NOT (listed)");
        ASSERT_TRUE(wait_opened(sender, *f.r, 1, 5));
        sender.close_connection();
        ASSERT_TRUE(wait_opened(sender, *f.r, 2, 5));
        EXPECT_GE(lookups->lookups(), 2);
    }
    {
        // A name the finder lists moves the receiver to the listed address.
        fake_sender old_place;
        fake_sender new_place;
        auto finder = std::make_unique<finder_double>();
        finder_double* list = finder.get();
        list->set("MOVING (s)", loopback_url(old_place.port()));
        fixture f("", nullptr, {}, std::move(finder), "MOVING (s)");
        ASSERT_TRUE(wait_opened(old_place, *f.r, 1, 5));
        list->set("MOVING (s)", loopback_url(new_place.port()));
        old_place.close_connection();
        ASSERT_TRUE(wait_opened(new_place, *f.r, 1, 5));
    }
}

// Names itself on the current connection, then sends a text the application would capture.
void name_and_send(fake_sender& sender, const std::string& name, const std::string& text) {
    packet_buffer* identify = make_metadata_message(
        "<zav_identify name=\"" + Processing::ZAV::Plugins::Lib::xml_attribute_escape(name) + "\"/>", 0);
    packet_buffer* after = make_metadata_message(text, 0);
    sender.send(*identify);
    sender.send(*after);
    identify->release();
    after->release();
}

// A named receiver that reaches its source's address again and finds another source there ends that
// connection before taking anything from it, and looks again; the named source is taken back.
TEST(Receiver, RefusesAnotherSourceAtTheAddress) {
    struct step {
        std::string announced;
        bool kept;
    };
    const struct {
        const char* label;
        std::string name;  // the receiver's source name
        bool listed;       // the finder lists the name at the sender
        std::vector<step> steps;
    } cases[] = {
        {"listed", "SRC (a)", true, {{"src (A)", true}, {"OTHER (b)", false}, {"SRC (a)", true}}},
        // The name given with an address may be a label: the first source reached there names it.
        {"given address",
         "LABEL (x)",
         false,
         {{"HOST (real)", true}, {"HOST (real)", true}, {"HOST (else)", false}, {"LABEL (x)", true}}},
        {"escaped",
         "CAM & \"1\" (a)",
         true,
         {{"CAM & \"1\" (a)", true}, {"CAM & 1 (a)", false}, {"cam & \"1\" (A)", true}}},
        {"no name", "", false, {{"A (1)", true}, {"B (2)", true}}},
    };
    for (const auto& c : cases) {
        fake_sender sender;
        auto finder = std::make_unique<finder_double>();
        if (c.listed) finder->set(c.name, loopback_url(sender.port()));
        fixture f(c.listed ? "" : loopback_url(sender.port()), nullptr, {}, std::move(finder), c.name);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const int connection = static_cast<int>(i) + 1;
            const std::string label = std::string(c.label) + " #" + std::to_string(connection);
            ASSERT_TRUE(wait_opened(sender, *f.r, connection, 5)) << label;
            const std::string text = "<t n=\"" + std::to_string(connection) + "\"/>";
            name_and_send(sender, c.steps[i].announced, text);
            if (c.steps[i].kept) {
                // Nothing from a refused source came before it.
                std::string got;
                ASSERT_TRUE(capture_metadata(*f.r, got)) << label;
                EXPECT_EQ(got, text) << label;
                if (i + 1 < c.steps.size()) sender.close_connection();
            } else {
                ASSERT_TRUE(sender.wait_accepted(connection + 1)) << label;
            }
        }
    }
}

// With a failover standing in, another source at the address does not end the failover; the named
// source does.
TEST(Receiver, FailoverStaysUntilTheNamedSourceAnswers) {
    fake_sender stand_in;
    fake_sender sender;
    auto finder = std::make_unique<finder_double>();
    finder->set("SRC (a)", loopback_url(sender.port()));
    auto shared = make_shared_settings(nullptr, std::move(finder));
    shared->identity_wait = scaled(std::chrono::milliseconds(60000));
    auto r = std::make_unique<receiver>("SRC (a)", "", rcv::capture_settings{}, "HOST (me)", nullptr, 8, "",
                                        loopback_url(stand_in.port()), *shared, rcv::all_streams_enabled);
    ASSERT_TRUE(wait_opened(sender, *r, 1, 5));
    name_and_send(sender, "OTHER (b)", "<t n=\"1\"/>");
    ASSERT_TRUE(stand_in.wait_accepted(1));
    ASSERT_TRUE(eventually([&] { return r->is_routed(); }));
    for (int connection = 2; connection <= 3; ++connection) {
        ASSERT_TRUE(sender.wait_accepted(connection));
        EXPECT_TRUE(r->is_routed());
        name_and_send(sender, "OTHER (b)", "<t/>");
    }
    ASSERT_TRUE(sender.wait_accepted(4));
    EXPECT_TRUE(r->is_routed());
    EXPECT_FALSE(r->is_connected());
    name_and_send(sender, "SRC (a)", "<mine/>");
    ASSERT_TRUE(eventually([&] { return r->is_connected() && !r->is_routed(); }));
    std::string got;
    ASSERT_TRUE(capture_metadata(*r, got));
    EXPECT_EQ(got, "<mine/>");
    EXPECT_EQ(stand_in.accepted(), 1);
    r.reset();
}

TEST(Receiver, SourceAddresses) {
    ZAV_REQUIRE_NETNS();
    network_namespace ns("addr");
    ASSERT_TRUE(ns.ok());
    // A private namespace: no host name reaches a real resolver.
    ASSERT_TRUE(ns.run_here([] {
        Processing::ZAV::Plugins::Lib::interface_entry here;
        here.address = asio::ip::make_address("192.0.2.7");
        here.netmask = asio::ip::make_address("255.255.255.0");
        const std::vector<Processing::ZAV::Plugins::Lib::interface_entry> local = {here};
        struct {
            const char* text;
            const char* expected;
        } const cases[] = {
            {"zav://192.168.1.20:5961", "192.168.1.20:5961"},
            {"192.168.1.20:5961", "192.168.1.20:5961"},
            {"zav://[::1]:5961", ""},
            {"zav://some-host.invalid:5961", ""},
            {"some-host.invalid:5961", ""},
            {"192.168.1.20:0", ""},
            {"192.168.1.20:65536", ""},
            {"192.168.1.20:70000", ""},
            {"zav://192.168.1.20:70000", ""},
            {"zav://192.168.1.20:0", ""},
            {"zav://192.168.1.20", ""},
            {"192.168.1.20", ""},
            {"", ""},
            {"127.0.0.9:5961", "127.0.0.1:5961"},
            {"zav://192.0.2.7:6000", "127.0.0.1:6000"},
        };
        for (const auto& c : cases) EXPECT_EQ(rcv::parse_source_address_text(c.text, local).text, c.expected) << c.text;
    }));
}

}  // namespace
}  // namespace zav::testing

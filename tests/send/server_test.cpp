// The send server and its connections over loopback, with a recording owner and fake media
// transports: opening messages, control-message checks, queue bounds, transport choice, teardown.
#include "send/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/buffer_item.h"
#include "foundation/buffer_pack.h"
#include "foundation/packet_buffer.h"
#include "foundation/stream_scrambling.h"
#include "send/connection.h"
#include "send/control_messages.h"
#include "tests/send/send_fakes.h"
#include "tests/send/test_receiver.h"
#include "tests/support/emulation.h"

namespace zav::testing {
namespace {

using namespace std::chrono_literals;
using zav::reference::buffer_item;
using zav::reference::buffer_pack;
using zav::reference::send::connection;
using zav::reference::send::server;
using zav::reference::send::server_options;

std::shared_ptr<Processing::ZAV::Config::logger> test_logger() {
    return std::make_shared<Processing::ZAV::Config::logger>("send_test");
}

// The kernel counts the user time-out from the last packet received, and ends the connection at the
// first keep-alive tick past it with a probe unanswered. Probes must therefore start well inside the
// user time-out, several of them, or one probe lost on a quiet control connection ends it.
TEST(SendServerSocket, AcceptedConnectionsProbeSeveralTimesWithinTheUserTimeout) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    zav::reference::send::set_accepted_socket_options(fd);
    int keep_alive = 0;
    int idle_s = 0;
    int interval_s = 0;
    unsigned user_timeout_ms = 0;
    socklen_t n = sizeof keep_alive;
    getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keep_alive, &n);
    n = sizeof idle_s;
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, &n);
    n = sizeof interval_s;
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, &n);
    n = sizeof user_timeout_ms;
    getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, &n);
    ::close(fd);
    EXPECT_NE(0, keep_alive);
    ASSERT_GT(user_timeout_ms, 0u);
    ASSERT_GT(interval_s, 0);
    // At least three probes go out before the user time-out can end the connection.
    EXPECT_LT((idle_s + 2 * interval_s) * 1000, static_cast<int>(user_timeout_ms));
}

class SendServer : public ::testing::Test {
protected:
    void start(server_options options = {}, bool application_compressed = true) {
        if (options.transports == nullptr) options.transports = &fakes;
        srv = std::make_unique<server>(test_logger(), &owner, true, "src", "HOST (src)", "http://%IP%/%NAME%",
                                       application_compressed, options);
        ASSERT_TRUE(srv->is_listening());
    }
    void TearDown() override {
        if (srv) srv->stop();
    }
    // Runs f on the connection, which cannot go meanwhile.
    void with_connection(const std::function<void(connection&)>& f) { srv->for_each_connection(f); }
    // Polls a condition that takes server locks (so it cannot run under the owner's lock).
    template <class Pred>
    static bool eventually(Pred pred, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    bool has_sender(int slot) {
        bool r = false;
        with_connection([&](connection& c) { r = c.has_media_sender(slot); });
        return r;
    }
    bool ready(bool video) {
        bool r = false;
        with_connection([&](connection& c) { r = c.medium_ready(video); });
        return r;
    }
    void push(buffer_item* item) {
        bool pushed = false;
        with_connection([&](connection& c) {
            c.push(item);
            pushed = true;
        });
        if (!pushed) buffer_item::finish(item);
    }
    // A tally round trip proves the connection still reads and writes.
    bool alive(test_receiver& rx, bool program) {
        const size_t from = rx.message_count();
        const std::string echo = std::string("<zav_tally_echo on_program=\"") + (program ? "true" : "false") + "\"";
        return rx.send_text(std::string("<zav_tally on_program=\"") + (program ? "true" : "false") + "\"/>") &&
               rx.wait_for_text(echo, scaled(5s), from) >= 0;
    }
    bool wait_connections(uint32_t n) {
        return owner.wait([&] { return !owner.counts.empty() && owner.counts.back() == n; }, scaled(10s));
    }
    // Every connection has said a receiver message.
    bool spoke() {
        bool all = true;
        with_connection([&](connection& c) { all = all && c.state_snapshot().spoke; });
        return all;
    }

    fake_owner owner;
    fake_transports fakes;
    std::unique_ptr<server> srv;
};

TEST_F(SendServer, OpeningMessagesAndOwnerReports) {
    start();
    EXPECT_EQ(srv->web_control_template(), "http://%IP%/src");
    test_receiver rx;
    ASSERT_TRUE(rx.connect(srv->port()));
    ASSERT_TRUE(rx.wait_for_messages(2, scaled(5s)));
    auto m = rx.messages();
    EXPECT_EQ(m[0].text(), "<zav_version text=\"3\" video=\"6\" audio=\"4\" sdk=\"6.0.0\" platform=\"LINUX\"/>");
    EXPECT_EQ(m[1].text(), "<zav_identify name=\"HOST (src)\"/>");
    // Stamped at the receiver's metadata version (1 until it says otherwise), scrambled.
    EXPECT_EQ(m[0].header.version, 0x8001);
    EXPECT_EQ(m[0].header.kind, packet_kind_metadata);
    ASSERT_TRUE(wait_connections(1));

    // A receiver at video version 1 is reported as 2.
    ASSERT_TRUE(rx.send_text("<zav_version text=\"3\" video=\"1\" audio=\"4\"/>", 1));
    ASSERT_TRUE(owner.wait([&] { return !owner.versions.empty() && owner.versions.back()[1] == 4; }, scaled(5s)));
    {
        std::lock_guard<std::mutex> lock(owner.mutex);
        EXPECT_EQ(owner.versions.back()[0], 2);
    }

    ASSERT_TRUE(alive(rx, true));
    ASSERT_TRUE(owner.wait([&] { return !owner.tally.empty() && owner.tally.back().first; }, scaled(5s)));

    ASSERT_TRUE(rx.send_text("<app_text a=\"1\">x</app_text>"));
    ASSERT_TRUE(owner.wait([&] { return !owner.metadata.empty(); }, scaled(5s)));
    {
        std::lock_guard<std::mutex> lock(owner.mutex);
        EXPECT_EQ(owner.metadata[0].text, "<app_text a=\"1\">x</app_text>");
    }

    // Video off: the keyframe request goes to the owner as metadata only.
    ASSERT_TRUE(rx.send_text("<zav_video request_keyframe=\"true\"/>"));
    ASSERT_TRUE(owner.wait([&] { return owner.metadata.size() == 2; }, scaled(5s)));
    {
        std::lock_guard<std::mutex> lock(owner.mutex);
        EXPECT_EQ(owner.metadata[1].text, zav::reference::send::keyframe_request_text);
        EXPECT_EQ(owner.metadata[1].timecode, 0u);
        EXPECT_TRUE(owner.keyframe_requests.empty());
    }

    // Leaving gives back tally and versions.
    rx.close();
    ASSERT_TRUE(wait_connections(0));
    ASSERT_TRUE(owner.wait([&] { return !owner.tally.empty() && !owner.tally.back().first; }, scaled(5s)));
    ASSERT_TRUE(owner.wait([&] { return owner.versions.back() == std::array<int32_t, 3>{2, 1, 1}; }, scaled(5s)));
}

TEST_F(SendServer, ReceiverMessageHeaders) {
    start();
    const std::string preview = "<zav_tally on_preview=\"true\"/>";
    enum outcome { ends, applied, dropped };
    struct row {
        const char* name;
        std::vector<uint8_t> bytes;
        outcome expected;
    };
    auto raw_header = [](uint16_t version, uint16_t kind, uint32_t first, uint32_t payload) {
        std::vector<uint8_t> b(packet_header_size);
        packet_header{version, kind, first, payload}.write(b.data());
        return b;
    };
    const std::string get = "GET / HTTP/1.1\r\n\r\n";
    const std::string post = "POST / HTTP/1.1\r\n\r\n";
    std::vector<row> rows;
    rows.push_back({"GET", {get.begin(), get.end()}, ends});
    rows.push_back({"POST", {post.begin(), post.end()}, ends});
    rows.push_back({"version 0", raw_header(0x8000, 2, 8, 10), ends});
    rows.push_back({"kind 0", raw_header(0x8003, 0, 57, 10), ends});
    rows.push_back({"kind 1", raw_header(0x8003, 1, 33, 10), ends});
    rows.push_back({"first part 7", raw_header(0x8003, 2, 7, 10), ends});
    rows.push_back({"first part 1025", raw_header(0x8003, 2, 1025, 10), ends});
    rows.push_back({"payload 16777217", raw_header(0x8003, 2, 8, 16777217), ends});
    rows.push_back({"first part 8", wire_message(preview, 8, 64, 3, 2, true), applied});
    rows.push_back({"first part 1024", wire_message(preview, 1024, 64, 3, 2, true), applied});
    rows.push_back({"payload 16777216", wire_message(preview, 8, 16777216, 3, 2, true), applied});
    rows.push_back({"unscrambled", wire_message(preview, 8, 64, 3, 2, false), dropped});
    rows.push_back({"version 4", wire_message(preview, 8, 64, 4, 2, true), dropped});
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        test_receiver rx;
        ASSERT_TRUE(rx.connect(srv->port()));
        ASSERT_TRUE(rx.wait_for_messages(2, scaled(5s)));
        ASSERT_TRUE(rx.send_raw(r.bytes.data(), r.bytes.size()));
        switch (r.expected) {
            case ends: EXPECT_TRUE(rx.wait_for_close(scaled(10s))); break;
            case applied:
                EXPECT_GE(rx.wait_for_text("<zav_tally_echo on_program=\"false\" on_preview=\"true\"/>", scaled(10s)),
                          0);
                break;
            case dropped:
                ASSERT_TRUE(rx.send_text("<zav_tally on_program=\"true\"/>"));
                EXPECT_GE(rx.wait_for_text("<zav_tally_echo on_program=\"true\" on_preview=\"false\"/>", scaled(10s)),
                          0);
                break;
        }
        rx.close();
        ASSERT_TRUE(wait_connections(0));
    }
}

// An owning metadata pack of one message.
void set_metadata(buffer_pack& pack, packet_buffer* m) {
    pack.init(packet_kind_metadata, 1);
    pack.slots[0] = m;
}

TEST_F(SendServer, ControlMessagesArriveInOrder) {
    start();
    test_receiver rx;
    ASSERT_TRUE(rx.connect(srv->port()));
    // Version, identify and capabilities (the server has a web-control template).
    ASSERT_TRUE(rx.wait_for_messages(3, scaled(5s)));
    srv->for_each_connection([&](connection& c) {
        for (int i = 0; i < 20; ++i) {
            buffer_pack pack;
            set_metadata(
                pack, zav::reference::send::make_application_message("<m i=\"" + std::to_string(i) + "\"/>", 1000 + i));
            c.queue_packet(pack);
        }
    });
    ASSERT_TRUE(rx.wait_for_messages(23, scaled(5s)));
    const auto m = rx.messages();
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(m[3 + i].text(), "<m i=\"" + std::to_string(i) + "\"/>");
        EXPECT_EQ(zav_le::load64(m[3 + i].first_part.data()), 1000u + i);
    }
    EXPECT_FALSE(rx.closed_by_sender());
}

TEST_F(SendServer, ReceiverThatStopsReadingIsCutOnFrameEntriesOnly) {
    start();
    test_receiver rx;
    ASSERT_TRUE(rx.connect_without_reading(srv->port()));
    // A receiver: it says its versions, then reads nothing.
    ASSERT_TRUE(rx.send_text("<zav_version text=\"3\" video=\"6\" audio=\"4\"/>", 1));
    ASSERT_TRUE(wait_connections(1));
    ASSERT_TRUE(eventually([&] { return spoke(); }, scaled(5s)));
    auto message = [](size_t n) {
        return zav::reference::send::make_metadata_message(std::string(n, 'x'), 0, 3, false);
    };
    with_connection([&](connection& c) {
        // More than the socket buffers hold: the send thread stays in its first write.
        for (int i = 0; i < 4; ++i) {
            buffer_pack pack;
            set_metadata(pack, message(4 << 20));
            c.queue_packet(pack);
        }
        // Control messages have their own, larger bound.
        for (int i = 0; i < 100; ++i) {
            buffer_pack pack;
            set_metadata(pack, message(8));
            c.queue_packet(pack);
        }
        for (int i = 0; i < 16; ++i) {
            buffer_pack pack;
            set_metadata(pack, message(8));
            c.queue_frame(pack, false);
        }
    });
    EXPECT_EQ(srv->connection_count(), 1u);
    EXPECT_TRUE(owner.wait([&] { return owner.counts.back() == 1u; }, 0ms));
    // The 17th frame entry cuts the receiver off.
    with_connection([&](connection& c) {
        buffer_pack pack;
        set_metadata(pack, message(8));
        c.queue_frame(pack, false);
    });
    EXPECT_TRUE(wait_connections(0));
}

// A receiver that stops reading is still cut off by the queue rule once 16 frames wait for it, while
// the receivers that read get every frame, and one that joins meanwhile gets the frames sent after it
// spoke. Each frame waits until the readers have the one before: a reader that falls 16 frames behind
// is cut by the same rule, as it should be, and a loaded machine must not make one do so.
TEST_F(SendServer, AReceiverThatStopsReadingIsCutWhileTheOthersGetEveryFrame) {
    start();
    test_receiver first, second, stalled, joining;
    for (test_receiver* rx : {&first, &second}) {
        ASSERT_TRUE(rx->connect(srv->port()));
        ASSERT_TRUE(rx->send_opening(false, false));
        ASSERT_TRUE(alive(*rx, true));
    }
    stalled.set_receive_buffer(4096);
    ASSERT_TRUE(stalled.connect_without_reading(srv->port()));
    ASSERT_TRUE(stalled.send_opening(false, false));
    ASSERT_TRUE(wait_connections(3));
    ASSERT_TRUE(eventually([&] { return spoke(); }, scaled(5s)));
    const uint16_t stalled_port = stalled.local_port();
    auto stalled_closed = [&] {
        bool closed = true;
        with_connection([&](connection& c) {
            if (c.name() == "127.0.0.1:" + std::to_string(stalled_port)) closed = c.is_closed();
        });
        return closed;
    };
    auto send_frame = [&](int n) {
        buffer_pack pack;
        set_metadata(pack, zav::reference::send::make_application_message(
                               "<f n=\"" + std::to_string(n) + "\">" + std::string(256u << 10, 'x') + "</f>", 0));
        srv->send(pack, nullptr);
    };
    // Where each reader found its last frame, so the next wait looks only at what came after.
    struct reader {
        test_receiver* rx;
        int first_frame;  // the first frame it is sent
        size_t from;
    };
    std::vector<reader> readers = {{&first, 0, 0}, {&second, 0, 0}};
    // Its socket takes some frames; 16 more wait in its queue, and the next one cuts it off.
    int sent = 0;
    for (; sent < 200 && !stalled_closed(); ++sent) {
        for (reader& r : readers) {
            if (sent == 0 || sent <= r.first_frame) continue;
            const int at = r.rx->wait_for_text("<f n=\"" + std::to_string(sent - 1) + "\">", scaled(20s), r.from);
            ASSERT_GE(at, 0) << "frame " << sent - 1;
            r.from = static_cast<size_t>(at) + 1;
        }
        send_frame(sent);
        if (sent == 2) {
            ASSERT_TRUE(joining.connect(srv->port()));
            ASSERT_TRUE(joining.send_opening(false, false));
            ASSERT_TRUE(alive(joining, true));
            // It has spoken: every frame from the next one on is its.
            readers.push_back({&joining, sent + 1, 0});
        }
    }
    EXPECT_GT(sent, 16);
    EXPECT_LT(sent, 200);
    ASSERT_TRUE(wait_connections(3));
    const std::string last = "<f n=\"" + std::to_string(sent - 1) + "\">";
    for (test_receiver* rx : {&first, &second, &joining}) {
        ASSERT_GE(rx->wait_for_text(last, scaled(20s)), 0);
        int expected = rx == &joining ? -1 : 0;
        for (const received_message& m : rx->messages()) {
            const std::string text = m.text();
            if (text.rfind("<f n=", 0) != 0) continue;
            if (expected < 0) expected = std::stoi(text.substr(6));  // the first one after it spoke
            EXPECT_EQ(text.substr(0, text.find('>') + 1), "<f n=\"" + std::to_string(expected) + "\">");
            ++expected;
        }
        EXPECT_EQ(expected, sent);
        EXPECT_FALSE(rx->closed_by_sender());
    }
}

class SendConnectionTransports : public SendServer {
protected:
    // Connects, declares versions and enables the given media with offers of every transport.
    void connect_with_offers(test_receiver& rx, bool video, bool audio) {
        ASSERT_TRUE(rx.connect(srv->port()));
        ASSERT_TRUE(rx.wait_for_messages(2, scaled(5s)));
        ASSERT_TRUE(rx.send_text("<zav_version text=\"3\" video=\"6\" audio=\"4\" sdk=\"6.0.0\"/>", 1));
        std::string text = "<zav_enabled_streams text=\"true\"";
        if (video) {
            text +=
                " video=\"true\" tvk_skip_block=\"true\" video_tcp_port_v1=\"7001\" video_quic_port_v1=\"7002\" "
                "video_quic_id_v1=\"9\" video_unicast_port_v2=\"7003\" video_unicast_id_v2=\"8\"";
        }
        if (audio) {
            text +=
                " audio=\"true\" audio_tcp_port_v1=\"7004\" audio_unicast_port_v2=\"7005\" audio_unicast_id_v2=\"5\"";
        }
        ASSERT_TRUE(rx.send_text(text + "/>"));
    }
    buffer_item* media_item(uint16_t kind, uint32_t transport) {
        packet_buffer* m = make_media_message(kind, 1000);
        buffer_item* item = buffer_item::create(m);
        m->release();
        item->transport = transport;
        item->stream = kind == packet_kind_video ? buffer_item::full_video : buffer_item::audio;
        item->prepared = 0;
        return item;
    }
    size_t sends_of(zav::reference::send::media_transport kind, uint16_t packet_kind) {
        size_t n = 0;
        for (const auto& s : fakes.sends) n += s.kind == kind && s.packet_kind == packet_kind;
        return n;
    }
};

// The two bounds of the send queue, each counted on its own: past 16 entries from frame
// distribution, or past 1024 stored control messages, the receiver is given up. The send thread is
// held in an audio send (multi-TCP, a fake) so the queue holds exactly what is pushed.
TEST_F(SendConnectionTransports, QueueBoundsByEntryKind) {
    using zav::reference::send::media_transport;
    struct row {
        const char* name;
        bool control;  // queued as a stored control message, else as frame distribution does
        size_t bound;
    };
    const row rows[] = {{"frame entries", false, 16}, {"control entries", true, 1024}};
    start();
    auto cancels = [&] {
        std::lock_guard<std::mutex> lock(fakes.mutex);
        return fakes.cancels;
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        test_receiver rx;
        connect_with_offers(rx, false, true);  // audio by multi-TCP
        ASSERT_TRUE(
            eventually([&] { return has_sender(zav::reference::send::slot_audio_tcp) && ready(false); }, scaled(5s)));
        fakes.close_gate(media_transport::tcp);
        push(media_item(packet_kind_audio, buffer_item::tcp));
        // Everything queued before the held item has left the queue.
        ASSERT_TRUE(fakes.wait([&] { return fakes.gated == 1; }, scaled(5s)));
        const int given_up = cancels();
        auto queue = [&](connection& c) {
            buffer_pack pack;
            set_metadata(pack, zav::reference::send::make_metadata_message("<m/>", 0, 3, false));
            if (r.control) {
                c.queue_packet(pack);
            } else {
                c.queue_frame(pack, false);
            }
        };
        with_connection([&](connection& c) {
            for (size_t i = 0; i < r.bound; ++i) queue(c);
        });
        EXPECT_EQ(cancels(), given_up);
        with_connection(queue);
        EXPECT_EQ(cancels(), given_up + 1);
        fakes.open_gate();
        EXPECT_TRUE(rx.wait_for_close(scaled(10s)));
        ASSERT_TRUE(wait_connections(0));
    }
}

// A receiver whose video stays queued is thinned: a popped video item is dropped while the moving
// average of queued video items (0.99 of the old value and 0.01 of the items left, in single
// precision) exceeds 1.5; audio is never dropped by this rule. Bursts are queued behind a held audio
// send, so the items left at each pop are known.
TEST_F(SendConnectionTransports, VideoThinnedWhileTheQueuedAverageExceedsOneAndAHalf) {
    using zav::reference::send::media_transport;
    start();
    test_receiver rx;
    connect_with_offers(rx, true, true);  // video by QUIC, audio by multi-TCP
    ASSERT_TRUE(eventually(
        [&] {
            return has_sender(zav::reference::send::slot_video_quic) &&
                   has_sender(zav::reference::send::slot_audio_tcp) && ready(true) && ready(false);
        },
        scaled(5s)));
    float average = 0.0f;
    size_t video_sent = 0;
    size_t audio_sent = 0;
    auto pop_keeps = [&](int left) {
        average = average * 0.99f + static_cast<float>(left) * 0.01f;
        return !(average > 1.5f);
    };
    // n video items, then an audio marker; held behind an audio send when `held`.
    auto round = [&](int n, bool held) {
        if (held) {
            fakes.close_gate(media_transport::tcp);
            push(media_item(packet_kind_audio, buffer_item::tcp));
            ++audio_sent;
            ASSERT_TRUE(fakes.wait([&] { return fakes.gated == 1; }, scaled(5s)));
        }
        for (int i = 0; i < n; ++i) push(media_item(packet_kind_video, buffer_item::quic));
        push(media_item(packet_kind_audio, buffer_item::tcp));
        ++audio_sent;
        for (int left = n - 1; left >= 0; --left) video_sent += pop_keeps(left) ? 1 : 0;
        if (held) fakes.open_gate();
        ASSERT_TRUE(
            fakes.wait([&] { return sends_of(media_transport::tcp, packet_kind_audio) == audio_sent; }, scaled(5s)));
        std::lock_guard<std::mutex> lock(fakes.mutex);
        EXPECT_EQ(sends_of(media_transport::quic, packet_kind_video), video_sent);
    };
    // The first burst of 15 goes out whole; the second lifts the average over the limit part way.
    ASSERT_NO_FATAL_FAILURE(round(15, true));
    ASSERT_EQ(video_sent, 15u);
    ASSERT_NO_FATAL_FAILURE(round(15, true));
    ASSERT_GT(video_sent, 15u);
    ASSERT_LT(video_sent, 30u);
    ASSERT_GT(average, 1.5f);
    // Single items then find an empty queue: dropped until the average has decayed to 1.5.
    int singles = 0;
    for (const size_t before = video_sent; video_sent == before; ++singles) {
        ASSERT_NO_FATAL_FAILURE(round(1, false));
        ASSERT_LT(singles, 100);
    }
    EXPECT_GT(singles, 1);
    EXPECT_EQ(srv->connection_count(), 1u);
}

TEST_F(SendConnectionTransports, PreferenceFollowsOwnerSwitches) {
    using zav::reference::send::media_transport;
    struct row {
        bool quic, tcp;
        media_transport video;
        media_transport audio;
    };
    const row rows[] = {{true, true, media_transport::quic, media_transport::tcp},
                        {false, true, media_transport::tcp, media_transport::tcp},
                        {false, false, media_transport::udp_unicast, media_transport::udp_unicast}};
    start();
    for (const row& r : rows) {
        owner.quic = r.quic;
        owner.tcp = r.tcp;
        {
            std::lock_guard<std::mutex> lock(fakes.mutex);
            fakes.creates.clear();
        }
        test_receiver rx;
        connect_with_offers(rx, true, true);
        ASSERT_TRUE(fakes.wait([&] { return fakes.creates.size() == 2; }, scaled(5s)));
        // Video offers use ports below 7004.
        for (const auto& created : fakes.creates) EXPECT_EQ(created.kind, created.port < 7004 ? r.video : r.audio);
        ASSERT_TRUE(eventually([&] { return ready(true) && ready(false); }, scaled(5s)));
        rx.close();
        ASSERT_TRUE(wait_connections(0));
    }
}

TEST_F(SendConnectionTransports, FailedOpeningFallsBackToControlConnection) {
    start();
    fakes.fail_kind = static_cast<int>(zav::reference::send::media_transport::quic);
    test_receiver rx;
    connect_with_offers(rx, true, false);
    ASSERT_TRUE(fakes.wait([&] { return fakes.creates.size() == 1; }, scaled(5s)));
    ASSERT_TRUE(eventually([&] { return ready(true); }, scaled(5s)));
    with_connection([&](connection& c) {
        const auto st = c.state_snapshot();
        EXPECT_TRUE(st.video_enabled);
        EXPECT_FALSE(st.video_quic);
        EXPECT_FALSE(st.video_tcp);
        EXPECT_FALSE(c.has_media_sender(zav::reference::send::slot_video_quic));
    });
    EXPECT_TRUE(alive(rx, true));
}

TEST_F(SendConnectionTransports, SlowCreationLeavesOtherMediumFlowing) {
    using zav::reference::send::media_transport;
    owner.quic = false;
    start();
    test_receiver rx;
    connect_with_offers(rx, false, true);  // audio by multi-TCP, installed at once
    ASSERT_TRUE(eventually([&] { return has_sender(zav::reference::send::slot_audio_tcp); }, scaled(5s)));
    fakes.block_kind = static_cast<int>(media_transport::tcp);
    ASSERT_TRUE(
        rx.send_text("<zav_enabled_streams video=\"true\" tvk_skip_block=\"true\" video_tcp_port_v1=\"7001\"/>"));
    ASSERT_TRUE(fakes.wait([&] { return fakes.blocking; }, scaled(5s)));
    EXPECT_FALSE(ready(true));
    // Two seconds of 60 fps video and audio while the video sender is being made.
    for (int frame = 0; frame < 120; ++frame) {
        push(media_item(packet_kind_audio, buffer_item::tcp));
        push(media_item(packet_kind_video, buffer_item::tcp));
        ASSERT_TRUE(fakes.wait([&] { return sends_of(media_transport::tcp, packet_kind_audio) == size_t(frame + 1); },
                               scaled(5s)));
    }
    EXPECT_EQ(sends_of(media_transport::tcp, packet_kind_video), 0u);
    EXPECT_EQ(srv->connection_count(), 1u);
    fakes.release_block();
    ASSERT_TRUE(eventually([&] { return ready(true); }, scaled(5s)));
    // (The last video item of the loop may still be queued and go out now too.)
    push(media_item(packet_kind_video, buffer_item::tcp));
    ASSERT_TRUE(fakes.wait([&] { return sends_of(media_transport::tcp, packet_kind_video) >= 1; }, scaled(5s)));
    // Stamped at the receiver's video version, scrambled.
    {
        std::lock_guard<std::mutex> lock(fakes.mutex);
        EXPECT_EQ(packet_header::read(fakes.sends.back().header.data()).version, 0x8006);
    }
    EXPECT_TRUE(alive(rx, true));
}

TEST_F(SendConnectionTransports, FailedSendAfterSwitchOffKeepsConnection) {
    using zav::reference::send::media_transport;
    owner.quic = false;
    owner.tcp = false;
    start();
    fakes.hold_completions = true;
    fakes.complete_ok = false;
    test_receiver rx;
    connect_with_offers(rx, false, true);  // audio by UDP unicast
    ASSERT_TRUE(eventually([&] { return has_sender(zav::reference::send::slot_audio_udp); }, scaled(5s)));
    push(media_item(packet_kind_audio, buffer_item::udp));
    ASSERT_TRUE(fakes.wait([&] { return fakes.sends.size() == 1; }, scaled(5s)));
    // The receiver closes the input: the sender goes and its send completes unsent.
    ASSERT_TRUE(rx.send_text("<zav_enabled_streams audio=\"false\"/>"));
    ASSERT_TRUE(fakes.wait([&] { return fakes.destroyed == 1; }, scaled(5s)));
    EXPECT_TRUE(alive(rx, true));
    EXPECT_EQ(srv->connection_count(), 1u);
}

TEST_F(SendConnectionTransports, FailedSendWithMediumOnEndsConnectionAfterGrace) {
    owner.quic = false;
    owner.tcp = false;
    server_options options;
    options.failed_send_grace_ms = 50;
    start(options);
    fakes.complete_ok = false;
    test_receiver rx;
    connect_with_offers(rx, false, true);
    ASSERT_TRUE(eventually([&] { return has_sender(zav::reference::send::slot_audio_udp); }, scaled(5s)));
    push(media_item(packet_kind_audio, buffer_item::udp));
    // Later items of the failed medium are dropped unsent.
    push(media_item(packet_kind_audio, buffer_item::udp));
    EXPECT_TRUE(rx.wait_for_close(scaled(10s)));
    EXPECT_TRUE(fakes.wait([&] { return fakes.sends.size() == 1u; }, 0ms));
}

// A receiver that ends closes its media connections just before its control connection, behind the
// last texts its application sent. The reading thread may be far behind: here it is held in making the
// receiver's audio sender (a multi-TCP connect whose first packet was lost holds it for a second and
// more), while the video's send fails and its grace runs out. With the receiver's end already in, that
// is its end, not a failure: its last text reaches the owner, and the connection ends with the reading.
// A receiver whose media break while its control connection stays is cut off after the grace as before.
TEST_F(SendConnectionTransports, AReceiverThatEndsHasItsLastTextReadWhateverItsMediaDid) {
    using zav::reference::send::media_transport;
    const struct {
        const char* what;
        bool ends;  // the receiver ends its control connection behind its text
    } rows[] = {
        {"the receiver ends", true},
        {"the receiver's control connection stays", false},
    };
    owner.quic = false;
    owner.unicast = false;
    server_options options;
    options.failed_send_grace_ms = 50;
    start(options);
    auto cancels = [&] {
        std::lock_guard<std::mutex> lock(fakes.mutex);
        return fakes.cancels;
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fakes.note([&] { fakes.complete_ok = true; });
        test_receiver rx;
        connect_with_offers(rx, true, false);  // video by multi-TCP
        ASSERT_TRUE(
            eventually([&] { return has_sender(zav::reference::send::slot_video_tcp) && ready(true); }, scaled(5s)));
        fakes.note([&] { fakes.block_kind = static_cast<int>(media_transport::tcp); });
        ASSERT_TRUE(rx.send_text("<zav_enabled_streams audio=\"true\" audio_tcp_port_v1=\"7004\"/>"));
        ASSERT_TRUE(fakes.wait([&] { return fakes.blocking; }, scaled(5s)));
        // The reading thread is held; what follows waits in its socket.
        const std::string last = std::string("<last row=\"") + row.what + "\"/>";
        ASSERT_TRUE(rx.send_text(last));
        if (row.ends) {
            ASSERT_EQ(::shutdown(rx.socket(), SHUT_WR), 0);  // as a receiver's end does
            // The sender's host has taken that end (it acknowledged it).
            ASSERT_TRUE(eventually(
                [&] {
                    tcp_info info{};
                    socklen_t n = sizeof info;
                    return ::getsockopt(rx.socket(), IPPROTO_TCP, TCP_INFO, &info, &n) == 0 &&
                           info.tcpi_state == TCP_FIN_WAIT2;
                },
                scaled(5s)));
        }
        const int given_up = cancels();
        // Its media connections are gone: the video's send fails, and its grace runs out.
        fakes.note([&] { fakes.complete_ok = false; });
        push(media_item(packet_kind_video, buffer_item::tcp));
        ASSERT_TRUE(fakes.wait([&] { return fakes.cancels > given_up; }, scaled(10s)));
        fakes.release_block();
        if (row.ends) {
            EXPECT_TRUE(owner.wait(
                [&] {
                    return std::any_of(owner.metadata.begin(), owner.metadata.end(),
                                       [&](const fake_owner::metadata_call& m) { return m.text == last; });
                },
                scaled(10s)))
                << "the receiver's last text was not read";
        }
        EXPECT_TRUE(rx.wait_for_close(scaled(10s)));
        ASSERT_TRUE(wait_connections(0));
    }
}

TEST_F(SendServer, StopWithReceiversConnected) {
    start();
    std::vector<std::unique_ptr<test_receiver>> receivers;
    for (int i = 0; i < 10; ++i) {
        receivers.push_back(std::make_unique<test_receiver>());
        ASSERT_TRUE(receivers.back()->connect(srv->port()));
        ASSERT_TRUE(receivers.back()->send_text("<zav_tally on_program=\"true\"/>"));
    }
    ASSERT_TRUE(wait_connections(10));
    srv->stop();
    EXPECT_EQ(srv->connection_count(), 0u);
    EXPECT_TRUE(owner.wait([&] { return owner.counts.back() == 0u; }, 0ms));
    for (auto& rx : receivers) EXPECT_TRUE(rx->wait_for_close(scaled(5s)));
}

TEST_F(SendServer, ConnectionsAboveTheCapAreRefused) {
    server_options options;
    options.max_connections = 2;
    start(options);
    test_receiver a, b, c;
    ASSERT_TRUE(a.connect(srv->port()));
    ASSERT_TRUE(b.connect(srv->port()));
    ASSERT_TRUE(wait_connections(2));
    ASSERT_TRUE(c.connect(srv->port()));
    EXPECT_TRUE(c.wait_for_close(scaled(5s)));
    EXPECT_EQ(c.message_count(), 0u);
    a.close();
    ASSERT_TRUE(wait_connections(1));
    test_receiver d;
    ASSERT_TRUE(d.connect(srv->port()));
    EXPECT_TRUE(d.wait_for_messages(2, scaled(5s)));
}

}  // namespace
}  // namespace zav::testing

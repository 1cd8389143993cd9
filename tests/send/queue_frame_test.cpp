// Each receiver's message of a frame pack: the candidate, the discards, the transport, the key-frame
// bookkeeping and the per-receiver stamping, over real receivers whose state is set by their own
// control texts.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "foundation/buffer_item.h"
#include "foundation/buffer_pack.h"
#include "foundation/little_endian.h"
#include "foundation/packet_buffer.h"
#include "foundation/stream_scrambling.h"
#include "send/connection.h"
#include "send/control_messages.h"
#include "send/server.h"
#include "send/standby_pictures.h"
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

// Where a test saw a video or audio message go: nowhere, the receiver's control connection, or one
// of the three media transports named by a returned item.
enum class via { none, control, udp, tcp, quic };

// Flag bits of a test message.
enum : unsigned { pre = 1, key = 2, hdr = 4, skip = 8, short_dc = 16 };

// Builds a 64-byte video message whose first four header bytes hold the given code and whose five
// flag fields follow the flag bits. The tests read the seed back as the first payload byte of a
// message that arrives on the control connection, so seeds 1 and 2 tell the key message from the
// delta message.
packet_buffer* video_message(uint8_t seed, unsigned flags, const char* four = "TVK2") {
    packet_buffer* m = make_media_message(packet_kind_video, 64, seed);
    std::memcpy(m->header_data(), four, 4);
    // Bit to field: pre goes to flag1, key to flag2, hdr to flag3, skip to flag4 and short_dc to
    // flag5.
    m->flag1() = (flags & pre) != 0;
    m->flag2() = (flags & key) != 0;
    m->flag3() = (flags & hdr) != 0;
    m->flag4() = (flags & skip) != 0;
    m->flag5() = (flags & short_dc) != 0;
    return m;
}

// Each test gets a fresh server over the fake owner and fake transports, and TearDown stops it.
// Helpers act through for_each_connection, so they expect at most one connection at a time.
struct QueueFrameFixture : ::testing::Test {
    void SetUp() override {
        srv = std::make_unique<server>(std::make_shared<Processing::ZAV::Config::logger>("send_test"), &owner, true,
                                       "src", "HOST (src)", nullptr, true,
                                       zav::reference::send::server_options{256, &fakes, 1000});
        // A failed assertion in SetUp ends the test before any helper can run against a server
        // that does not listen.
        ASSERT_TRUE(srv->is_listening());
    }
    void TearDown() override { srv->stop(); }

    // Connects a receiver, sends its texts and waits until the sender applied them all.
    void connect(test_receiver& rx, const std::vector<std::string>& texts) {
        ASSERT_TRUE(rx.connect(srv->port()));
        // Two messages from the sender must arrive on connect before the receiver sends any text.
        ASSERT_TRUE(rx.wait_for_messages(2, scaled(5s)));
        // rfind with position 0 is a prefix test: only a text that starts with "<zav_version" is
        // sent with argument 1, and every other text is sent with 3.
        for (const std::string& t : texts) ASSERT_TRUE(rx.send_text(t, t.rfind("<zav_version", 0) == 0 ? 1 : 3));
        settle(rx);
    }
    // A tally round trip: every earlier text has been applied once the echo of the second text
    // arrives. Receivers leave the tally clear, so no departure sends an echo of its own.
    void settle(test_receiver& rx) {
        ASSERT_TRUE(rx.send_text("<zav_tally on_preview=\"true\"/>"));
        // The echo of on_preview true shows the sender read the first tally text.
        ASSERT_GE(rx.wait_for_text("<zav_tally_echo on_program=\"false\" on_preview=\"true\"", scaled(5s)), 0);
        // Searching for the second echo only from this index keeps the first echo from matching it
        // again, which matters because both echoes begin with the same text.
        const size_t from = rx.message_count();
        ASSERT_TRUE(rx.send_text("<zav_tally on_preview=\"false\"/>"));
        ASSERT_GE(rx.wait_for_text("<zav_tally_echo on_program=\"false\" on_preview=\"false\"", scaled(5s), from), 0);
    }
    // Runs queue_frame on the only connection.
    buffer_item* queue(const buffer_pack& pack, bool direct = false) {
        buffer_item* item = nullptr;
        // With one connection the item is that connection's result. With none it stays nullptr,
        // and with several the last one visited wins.
        srv->for_each_connection([&](connection& c) { item = c.queue_frame(pack, direct); });
        return item;
    }
    zav::reference::send::negotiated_state state() {
        zav::reference::send::negotiated_state s;
        // If no connection exists, this returns a default-constructed snapshot.
        srv->for_each_connection([&](connection& c) { s = c.state_snapshot(); });
        return s;
    }
    // The video messages that arrived on the control connection up to a marker queued behind them.
    std::vector<received_message> control_video(test_receiver& rx, size_t from) {
        // The marker goes out as metadata on the control connection. Because that connection
        // delivers in order, every video message queued before it arrives at a lower index than
        // the marker.
        packet_buffer* marker = zav::reference::send::make_application_message("<zav_marker/>", 0);
        buffer_pack pack;
        pack.init(packet_kind_metadata, 1);
        pack.slots[0] = marker;
        // Metadata never comes back as an item, so a non-null result here would mean the marker
        // left the control path.
        EXPECT_EQ(queue(pack), nullptr);
        const int at = rx.wait_for_text("<zav_marker", scaled(5s), from);
        EXPECT_GE(at, 0);
        std::vector<received_message> all = rx.messages();
        std::vector<received_message> out;
        // std::max keeps a failed wait, which returns -1, from turning into a huge size_t bound,
        // so a timeout yields an empty result instead.
        for (size_t i = from; i < static_cast<size_t>(std::max(at, 0)); ++i) {
            if (all[i].header.kind == packet_kind_video) out.push_back(all[i]);
        }
        return out;
    }

    // The owner records connection counts, and each row waits until the last recorded count is
    // zero.
    fake_owner owner;
    fake_transports fakes;
    std::unique_ptr<server> srv;
};

std::string enable_video(const char* offer, const char* extra = "") {
    std::string t = "<zav_enabled_streams video=\"true\" ";
    // Each offer adds only its own transport's attributes. "control" matches none of them, so
    // video stays on the control connection. For example, "tcp" gives <zav_enabled_streams
    // video="true" video_tcp_port_v1="7001" />.
    if (std::strcmp(offer, "udp") == 0) t += "video_unicast_port_v2=\"7003\" video_unicast_id_v2=\"8\" ";
    if (std::strcmp(offer, "tcp") == 0) t += "video_tcp_port_v1=\"7001\" ";
    if (std::strcmp(offer, "quic") == 0) t += "video_quic_port_v1=\"7002\" video_quic_id_v1=\"9\" ";
    return t + extra + "/>";
}

using QueueFrame = QueueFrameFixture;

TEST_F(QueueFrame, VideoChoiceTable) {
    // Whether stand-by pictures exist decides the expectations of the rows that fall back to one,
    // so the table holds either way.
    const bool have_standby = !zav::reference::send::standby_picture_bytes(false, true).empty();
    const bool have_hdr_standby = !zav::reference::send::standby_picture_bytes(true, true).empty();
    struct row {
        const char* name;
        int video_version;
        const char* sdk;
        const char* offer;
        const char* extra;   // more zav_enabled_streams attributes
        bool clear_wait;     // a first key frame serves the opening key-frame wait
        unsigned key_flags;  // 0: no key message
        int delta_flags;     // flags of a delta message beside it; -1: none
        const char* four;
        bool direct;
        via expect;
        int chosen;          // 0 key message, 1 delta message, 2 stand-by picture, -1 none
        bool waiting_after;  // keyframe_wanted afterwards
        bool moved;          // video left its transport for the control connection
    };
    // A stand-by picture for the HEVC key row goes out as a TCP item, and with no picture nothing
    // is sent.
    const via standby_via = have_standby ? via::tcp : via::none;
    // Each row connects a new receiver at the given versions and offer, queues one pack and checks
    // the route, which message went, whether a key frame is still wanted and whether video left
    // its transport. For example, "not waiting takes delta" first clears the wait with a key pack.
    // Then, with key and delta both present, the delta is chosen (1) and sent over TCP, and the
    // wait stays clear.
    const row rows[] = {
        {"version 2 gets nothing", 2, "6.0.0", "control", "", false, key, -1, "TVK2", false, via::none, -1, true,
         false},
        {"version 3 control", 3, "6.0.0", "control", "", false, key, -1, "TVK2", false, via::control, 0, false, false},
        {"waiting takes key", 6, "6.0.0", "udp", "", false, key, 0, "TVK2", false, via::udp, 0, false, false},
        {"not waiting takes delta", 6, "6.0.0", "tcp", "", true, key, 0, "TVK2", false, via::tcp, 1, false, false},
        {"waiting without key keeps waiting", 6, "6.0.0", "quic", "", false, 0, 0, "TVK2", false, via::none, -1, true,
         false},
        {"skip block unsupported", 6, "6.0.0", "control", "", false, key | skip, -1, "TVK2", false, via::none, -1, true,
         false},
        {"skip block supported", 6, "6.0.0", "control", "tvk_skip_block=\"true\"", false, key | skip, -1, "TVK2", false,
         via::control, 0, false, false},
        {"short DC unsupported", 6, "6.0.0", "control", "tvk_skip_block=\"true\"", false, key | skip | short_dc, -1,
         "TVK2", false, via::none, -1, true, false},
        {"short DC supported", 6, "6.0.0", "quic", "tvk_skip_block=\"true\" tvk_short_dc=\"true\"", false,
         key | skip | short_dc, -1, "TVK2", false, via::quic, 0, false, false},
        {"pre-compressed at 4 serves the wait", 4, "6.0.0", "control", "", false, key | pre, -1, "H264", false,
         via::none, -1, false, false},
        {"pre-compressed at 5", 5, "6.0.0", "udp", "", false, key | pre, -1, "H264", false, via::udp, 0, false, false},
        {"direct at 5 dropped", 5, "6.0.0", "control", "", false, key, -1, "TVK2", true, via::none, -1, true, false},
        {"direct at 4 over control, video moves", 4, "6.0.0", "tcp", "", false, key, -1, "TVK2", true, via::control, 0,
         false, true},
        {"HEVC key for 4.1.99", 6, "4.1.99", "tcp", "", false, key | pre, -1, "HEVC", false, standby_via,
         have_standby ? 2 : -1, !have_standby, false},
        {"HEVC key for 4.2", 6, "4.2", "tcp", "", false, key | pre, -1, "HEVC", false, via::tcp, 0, false, false},
        {"HEVC delta for 4.1.99 dropped", 6, "4.1.99", "tcp", "", true, 0, pre, "AEVC", false, via::none, -1, false,
         false},
        {"HDR at 6", 6, "6.0.0", "quic", "", false, key | hdr, -1, "TVK2", false, via::quic, 0, false, false},
        {"HDR at 5 over control", 5, "6.0.0", "quic", "", false, key | hdr, -1, "TVK2", false,
         have_hdr_standby ? via::control : via::none, have_hdr_standby ? 2 : -1, !have_hdr_standby, have_hdr_standby},
        {"HDR pre-compressed delta at 5", 5, "6.0.0", "quic", "", true, key | hdr | pre, hdr | pre, "H264", false,
         via::none, -1, false, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        test_receiver rx;
        connect(rx, {"<zav_version text=\"3\" video=\"" + std::to_string(r.video_version) + "\" audio=\"4\" sdk=\"" +
                         r.sdk + "\"/>",
                     enable_video(r.offer, r.extra)});
        // A full key and a proxy key pack serve the opening key-frame wait. Any item it yields is
        // finished so that nothing from it is left behind.
        if (r.clear_wait) {
            buffer_pack first;
            first.slots[buffer_pack::full_key] = video_message(9, key);
            first.slots[buffer_pack::proxy_key] = video_message(10, key);
            buffer_item* item = queue(first);
            if (item != nullptr) buffer_item::finish(item);
            ASSERT_FALSE(state().keyframe_wanted);
        }
        buffer_pack pack;
        // Seeds 1 and 2 match the payload-byte test further down, where first byte 1 means key and
        // 2 means delta.
        packet_buffer* key_message = r.key_flags != 0 ? video_message(1, r.key_flags, r.four) : nullptr;
        packet_buffer* delta_message =
            r.delta_flags >= 0 ? video_message(2, static_cast<unsigned>(r.delta_flags), r.four) : nullptr;
        pack.slots[buffer_pack::full_key] = key_message;
        pack.slots[buffer_pack::full_delta] = delta_message;
        // Only messages after this count belong to this row's pack.
        const size_t from = rx.message_count();
        buffer_item* item = queue(pack, r.direct);
        via got = via::none;
        const packet_buffer* chosen = nullptr;
        if (item != nullptr) {
            // Any transport that is neither UDP nor TCP is read as QUIC. That holds because
            // control traffic is never returned as an item, which the next check confirms.
            got = item->transport == buffer_item::udp   ? via::udp
                  : item->transport == buffer_item::tcp ? via::tcp
                                                        : via::quic;
            EXPECT_NE(item->transport, buffer_item::control);
            chosen = item->packet;
        }
        const std::vector<received_message> arrived = control_video(rx, from);
        // Video is delivered either as an item or directly on the control connection, never both.
        if (!arrived.empty()) {
            EXPECT_EQ(got, via::none);
            got = via::control;
        }
        // A pack sends at most one video message to a receiver.
        EXPECT_LE(arrived.size(), 1u);
        EXPECT_EQ(got, r.expect);
        int which = -1;
        if (chosen != nullptr) {
            // Pointer identity: an item carries one of the queued messages itself, so any other
            // packet must be a stand-by picture.
            which = chosen == key_message ? 0 : chosen == delta_message ? 1 : 2;
        } else if (!arrived.empty()) {
            // An empty payload reads as 0, which falls to 2, the stand-by picture.
            const uint8_t first = arrived[0].payload.empty() ? 0 : arrived[0].payload[0];
            which = first == 1 ? 0 : first == 2 ? 1 : 2;
            // Full-quality stream, quality timestamp 0.
            ASSERT_GE(arrived[0].first_part.size(), 40u);
            EXPECT_EQ(zav_le::load32(arrived[0].first_part.data() + 28), 1u);
            EXPECT_EQ(zav_le::load64(arrived[0].first_part.data() + 32), 0u);
        }
        EXPECT_EQ(which, r.chosen);
        // Every returned item is finished exactly once, and only after its packet pointer has been
        // compared.
        if (item != nullptr) buffer_item::finish(item);
        const auto st = state();
        EXPECT_EQ(st.keyframe_wanted, r.waiting_after);
        EXPECT_FALSE(st.selection_changed);
        // Video has left its transport when none of the three video transport flags is set.
        const bool left = !st.video_unicast && !st.video_tcp && !st.video_quic;
        // A receiver that offered only "control" never had a transport, so "left" would be true
        // for it anyway and proves nothing.
        if (std::strcmp(r.offer, "control") != 0) {
            EXPECT_EQ(left, r.moved);
        }
        if (r.moved) {
            // The send thread drops the sender it left once the item is written.
            const auto deadline = std::chrono::steady_clock::now() + scaled(5s);
            bool gone = false;
            while (!gone && std::chrono::steady_clock::now() < deadline) {
                srv->for_each_connection([&](connection& c) {
                    gone = !c.has_media_sender(zav::reference::send::slot_video_tcp) &&
                           !c.has_media_sender(zav::reference::send::slot_video_quic);
                });
                if (!gone) std::this_thread::sleep_for(1ms);
            }
            EXPECT_TRUE(gone);
        }
        pack.release();
        rx.close();
        // Waiting until the owner's latest count drops to zero makes sure this row's connection is
        // gone, so the helpers in the next row see only the next receiver.
        ASSERT_TRUE(owner.wait([&] { return !owner.counts.empty() && owner.counts.back() == 0; }, scaled(10s)));
    }
}

// A receiver asking for low quality with a quality timestamp gets the proxy message (seed 3), with
// stream word 0 and its own timestamp, while the shared message keeps its header and version.
TEST_F(QueueFrame, ProxyStreamWordAndQualityTimestamp) {
    test_receiver rx;
    connect(rx, {"<zav_version text=\"3\" video=\"3\" audio=\"4\"/>", enable_video("control"),
                 "<zav_video quality=\"low\" quality_timestamp=\"123456789012\"/>"});
    buffer_pack pack;
    pack.slots[buffer_pack::full_key] = video_message(1, key);
    pack.slots[buffer_pack::proxy_key] = video_message(3, key);
    // A copy of the slot's header taken before queueing. The checks below compare it with the
    // arrived header and with the slot afterwards, so per-receiver stamping must work on a copy.
    const std::vector<uint8_t> shared(pack.slots[2]->header_data(),
                                      pack.slots[2]->header_data() + pack.slots[2]->header_size());
    const size_t from = rx.message_count();
    EXPECT_EQ(queue(pack), nullptr);
    const auto arrived = control_video(rx, from);
    ASSERT_EQ(arrived.size(), 1u);
    const received_message& m = arrived[0];
    EXPECT_TRUE(packet_header_is_scrambled(m.header));
    // The version is stamped to the receiver's video version, 3, while the shared message still
    // reads 6.
    EXPECT_EQ(packet_header_version(m.header), 3);
    EXPECT_EQ(m.payload[0], 3);
    ASSERT_EQ(m.first_part.size(), 57u);
    // Low quality gives stream word 0, and the timestamp echoes the 123456789012 from the
    // receiver's text.
    EXPECT_EQ(zav_le::load32(m.first_part.data() + 28), 0u);
    EXPECT_EQ(zav_le::load64(m.first_part.data() + 32), 123456789012u);
    // The rest of the frame header is the shared one, which stays as built.
    EXPECT_TRUE(std::equal(shared.begin(), shared.begin() + 28, m.first_part.begin()));
    EXPECT_EQ(shared, std::vector<uint8_t>(pack.slots[2]->header_data(),
                                           pack.slots[2]->header_data() + pack.slots[2]->header_size()));
    EXPECT_EQ(packet_header_version(pack.slots[2]->header()), 6);
}

TEST_F(QueueFrame, AudioGatesAndTransport) {
    struct row {
        const char* name;
        int audio_version;
        const char* offer;  // audio_..._port attributes
        bool pre_compressed;
        via expect;
        int header_version;
    };
    // For example, "pre-compressed at 3" expects nothing, while "pre-compressed at 4 over TCP"
    // expects a TCP item with header version 4.
    const row rows[] = {
        {"version 1 gets nothing", 1, "", false, via::none, 0},
        {"version 2 control", 2, "", false, via::control, 2},
        {"pre-compressed at 3", 3, "", true, via::none, 0},
        {"pre-compressed at 4 over TCP", 4, "audio_tcp_port_v1=\"7004\"", true, via::tcp, 4},
        {"UDP", 4, "audio_unicast_port_v2=\"7005\" audio_unicast_id_v2=\"5\"", false, via::udp, 4},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        test_receiver rx;
        connect(rx, {"<zav_version text=\"3\" video=\"6\" audio=\"" + std::to_string(r.audio_version) + "\"/>",
                     std::string("<zav_enabled_streams audio=\"true\" ") + r.offer + "/>"});
        buffer_pack pack;
        pack.init(packet_kind_audio, 1);
        pack.slots[0] = make_media_message(packet_kind_audio, 40, 5);
        // flag1 marks the audio as pre-compressed, the same field video_message uses for its pre
        // bit.
        pack.slots[0]->flag1() = r.pre_compressed;
        const size_t from = rx.message_count();
        buffer_item* item = queue(pack);
        via got = via::none;
        // Rows that expect a transport also check that state shows audio enabled, ready and
        // carried over a transport, at the receiver's audio version.
        if (r.expect == via::tcp || r.expect == via::udp) {
            const auto st = state();
            EXPECT_TRUE(st.audio_enabled);
            EXPECT_TRUE(st.audio_ready);
            EXPECT_TRUE(st.audio_tcp || st.audio_unicast);
            EXPECT_EQ(st.audio_version, r.audio_version);
        }
        if (item != nullptr) {
            // Any non-UDP item counts as TCP here, since no audio row offers QUIC.
            got = item->transport == buffer_item::udp ? via::udp : via::tcp;
            // The stamped version lives in the item's header copy.
            EXPECT_EQ(packet_header_version(packet_header::read(item->header_copy.data())), r.header_version);
            EXPECT_EQ(item->stream, buffer_item::audio);
            buffer_item::finish(item);
        }
        // Audio on the control connection arrives before a metadata marker queued behind it.
        packet_buffer* marker = zav::reference::send::make_application_message("<zav_marker/>", 0);
        buffer_pack mark;
        mark.init(packet_kind_metadata, 1);
        mark.slots[0] = marker;
        EXPECT_EQ(queue(mark), nullptr);
        const int at = rx.wait_for_text("<zav_marker", scaled(5s), from);
        ASSERT_GE(at, 0);
        const auto all = rx.messages();
        // A second audio message before the marker trips the EXPECT_EQ on got, because the first
        // one already set it to control.
        for (size_t i = from; i < static_cast<size_t>(at); ++i) {
            if (all[i].header.kind != packet_kind_audio) continue;
            EXPECT_EQ(got, via::none);
            got = via::control;
            EXPECT_EQ(packet_header_version(all[i].header), r.header_version);
        }
        EXPECT_EQ(got, r.expect);
        rx.close();
        // Each row waits for its connection to close before the next row connects.
        ASSERT_TRUE(owner.wait([&] { return !owner.counts.empty() && owner.counts.back() == 0; }, scaled(10s)));
    }
}

TEST_F(QueueFrame, MetadataSwitch) {
    test_receiver rx;
    // With text disabled, application metadata is withheld, but protocol texts still reach the
    // receiver.
    connect(rx, {"<zav_version text=\"3\" video=\"6\" audio=\"4\"/>", "<zav_enabled_streams text=\"false\"/>"});
    const size_t from = rx.message_count();
    for (const char* text : {"<app/>", "<zav_protocol/>"}) {
        buffer_pack pack;
        pack.init(packet_kind_metadata, 1);
        pack.slots[0] = zav::reference::send::make_application_message(text, 0);
        EXPECT_EQ(queue(pack), nullptr);
    }
    // The tally round trip comes after both queue calls, so the scan below covers messages
    // received up to the second echo.
    settle(rx);
    const auto all = rx.messages();
    bool app = false;
    bool protocol = false;
    for (size_t i = from; i < all.size(); ++i) {
        app = app || all[i].text() == "<app/>";
        protocol = protocol || all[i].text() == "<zav_protocol/>";
    }
    EXPECT_FALSE(app);
    EXPECT_TRUE(protocol);
}

}  // namespace
}  // namespace zav::testing

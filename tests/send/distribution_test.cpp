// Frame distribution: every receiver gets its copy of a frame over the transport it offered, cut by
// the shared packetizers; held key frames follow the packs. A metadata frame is scrambled once per
// version its receivers take, ahead of the hand-offs, and held once whatever the number of receivers.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/buffer_item.h"
#include "foundation/buffer_pack.h"
#include "foundation/little_endian.h"
#include "foundation/packet_buffer.h"
#include "foundation/stream_scrambling.h"
#include "send/connection.h"
#include "send/control_messages.h"
#include "send/server.h"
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

// Waits until every connection has its media senders and settled transports.
bool wait_settled(server& srv, size_t connections) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(20s);
    for (;;) {
        size_t settled = 0;
        srv.for_each_connection([&](connection& c) {
            const auto st = c.state_snapshot();
            if (st.video_enabled && st.video_ready &&
                (c.has_media_sender(zav::reference::send::slot_video_tcp) ||
                 c.has_media_sender(zav::reference::send::slot_video_udp) ||
                 c.has_media_sender(zav::reference::send::slot_video_quic))) {
                ++settled;
            }
        });
        if (settled == connections) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
}

// A key-frame video message whose payload is `blocks` separate pieces, referenced in place.
struct block_message {
    std::shared_ptr<std::vector<uint8_t>> bytes;
    packet_buffer* message = nullptr;
    block_message(size_t blocks, size_t block_size) : bytes(std::make_shared<std::vector<uint8_t>>()) {
        bytes->resize(blocks * block_size);
        for (size_t i = 0; i < bytes->size(); ++i) (*bytes)[i] = static_cast<uint8_t>(i * 13 + i / 251);
        std::vector<packet_part> parts;
        for (size_t b = 0; b < blocks; ++b) {
            parts.push_back({bytes->data() + b * block_size, static_cast<uint32_t>(block_size)});
        }
        message = packet_buffer::create_with_parts(packet_kind_video, 0, 0, parts, bytes);
        for (size_t i = 0; i < message->header_size(); ++i) message->header_data()[i] = static_cast<uint8_t>(i + 1);
        std::memcpy(message->header_data(), "TVK2", 4);
        message->rate_pair() = {1001, 60000};
    }
};

// Parameterised so it runs after the plain suites: the transports' shared I/O threads outlive it, and
// the suites that fork need a single-threaded parent.
class SendDistributionReal : public ::testing::TestWithParam<int> {};

TEST_P(SendDistributionReal, EveryTransportGetsOneIdenticalCopy) {
    fake_owner owner;
    server srv(std::make_shared<Processing::ZAV::Config::logger>("send_test"), &owner, false, "src", "HOST (src)",
               nullptr, true);
    ASSERT_TRUE(srv.is_listening());
    const offer kinds[] = {offer::udp, offer::quic, offer::tcp};
    media_input inputs[3];
    test_receiver receivers[3];
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(inputs[i].open(kinds[i], 5100 + i));
        ASSERT_TRUE(receivers[i].connect(srv.port()));
        ASSERT_TRUE(receivers[i].send_text("<zav_version text=\"3\" video=\"6\" audio=\"4\" sdk=\"6.0.0\"/>", 1));
        ASSERT_TRUE(receivers[i].send_text("<zav_enabled_streams video=\"true\"" +
                                           inputs[i].attributes(kinds[i], "video") + "/>"));
    }
    ASSERT_TRUE(wait_settled(srv, 3));
    // Twelve blocks: more pieces than one QUIC message takes.
    block_message frame(12, 3000);
    buffer_pack pack;
    pack.slots[buffer_pack::full_key] = frame.message;
    srv.send(pack, nullptr);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(static_cast<int>(kinds[i]));
        std::vector<uint8_t> wire;
        ASSERT_TRUE(inputs[i].wait_wire(kinds[i], wire, scaled(20s)));
        ASSERT_GE(wire.size(), packet_header_size);
        const packet_header h = packet_header::read(wire.data());
        EXPECT_EQ(h.version, packet_scrambled_bit | 6);
        ASSERT_EQ(wire.size(), h.message_bytes());
        std::vector<uint8_t> first(wire.begin() + packet_header_size,
                                   wire.begin() + packet_header_size + h.first_part_size);
        std::vector<uint8_t> payload(wire.begin() + packet_header_size + h.first_part_size, wire.end());
        ASSERT_TRUE(packet_header_unscramble_parts(wire.data(), first, payload));
        std::vector<uint8_t> expected(frame.message->header_data(),
                                      frame.message->header_data() + frame.message->header_size());
        zav_le::store32(expected.data() + 28, 1);
        zav_le::store64(expected.data() + 32, 0);
        EXPECT_EQ(first, expected);
        EXPECT_EQ(payload, *frame.bytes);
    }
    // The shared message is as built.
    EXPECT_EQ(zav_le::load32(frame.message->header_data() + 28), 0x201f1e1du);
    for (auto& rx : receivers) rx.close();
    srv.stop();
}

INSTANTIATE_TEST_SUITE_P(Loopback, SendDistributionReal, ::testing::Values(0));

TEST(SendDistribution, PacketizedFormsAndHeldKeyframes) {
    fake_owner owner;
    fake_transports fakes;
    server srv(std::make_shared<Processing::ZAV::Config::logger>("send_test"), &owner, true, "src", "HOST (src)",
               nullptr, true, zav::reference::send::server_options{256, &fakes, 1000});
    ASSERT_TRUE(srv.is_listening());
    const char* offers[] = {"video_unicast_port_v2=\"7003\" video_unicast_id_v2=\"8\"",
                            "video_quic_port_v1=\"7002\" video_quic_id_v1=\"9\"", "video_tcp_port_v1=\"7001\""};
    test_receiver receivers[3];
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(receivers[i].connect(srv.port()));
        ASSERT_TRUE(receivers[i].send_text("<zav_version text=\"3\" video=\"6\" audio=\"4\"/>", 1));
        ASSERT_TRUE(receivers[i].send_text(std::string("<zav_enabled_streams video=\"true\" ") + offers[i] + "/>"));
    }
    ASSERT_TRUE(wait_settled(srv, 3));
    packet_buffer* key = make_media_message(packet_kind_video, 100, 1);
    packet_buffer* proxy_key = make_media_message(packet_kind_video, 50, 2);
    {
        buffer_pack pack;
        pack.slots[buffer_pack::full_key] = key;
        pack.slots[buffer_pack::proxy_key] = proxy_key;
        pack.owns = 0;
        srv.send(pack, nullptr);
    }
    ASSERT_TRUE(fakes.wait([&] { return fakes.sends.size() == 3; }, scaled(10s)));
    {
        std::lock_guard<std::mutex> lock(fakes.mutex);
        for (const auto& s : fakes.sends) {
            EXPECT_EQ(s.stream, buffer_item::full_video);
            EXPECT_EQ(s.udp_form, s.kind == zav::reference::send::media_transport::udp_unicast);
            EXPECT_EQ(s.quic_form, s.kind == zav::reference::send::media_transport::quic);
        }
    }
    packet_buffer* full = nullptr;
    packet_buffer* proxy = nullptr;
    srv.held_keyframes(full, proxy);
    EXPECT_EQ(full, key);
    EXPECT_EQ(proxy, proxy_key);
    if (full != nullptr) full->release();
    if (proxy != nullptr) proxy->release();
    // A delta-only pack leaves the held key frames alone.
    packet_buffer* delta = make_media_message(packet_kind_video, 10, 3);
    delta->flag2() = 0;
    {
        buffer_pack pack;
        pack.slots[buffer_pack::full_delta] = delta;
        srv.send(pack, nullptr);
    }
    ASSERT_TRUE(fakes.wait([&] { return fakes.sends.size() == 6; }, scaled(10s)));
    srv.held_keyframes(full, proxy);
    EXPECT_EQ(full, key);
    if (full != nullptr) full->release();
    if (proxy != nullptr) proxy->release();
    // One connection given: only it gets the frame.
    const size_t before = 6;
    {
        buffer_pack pack;
        pack.slots[buffer_pack::full_key] = key;
        pack.owns = 0;
        connection* first = nullptr;
        srv.for_each_connection([&](connection& c) {
            if (first == nullptr) first = &c;
        });
        // The connection cannot go while its receiver stays connected.
        srv.send(pack, first);
    }
    ASSERT_TRUE(fakes.wait([&] { return fakes.sends.size() >= before + 1; }, scaled(10s)));
    key->release();
    proxy_key->release();
    for (auto& rx : receivers) rx.close();
    srv.stop();
    EXPECT_EQ(fakes.sends.size(), before + 1);
}

// Receivers of metadata only, each declaring its metadata version; those that do not read hold their
// frames queued at the sender.
class SendMetadataSharing : public ::testing::Test {
protected:
    void SetUp() override {
        srv = std::make_unique<server>(std::make_shared<Processing::ZAV::Config::logger>("send_test"), &owner, true,
                                       "src", "HOST (src)", nullptr, true,
                                       zav::reference::send::server_options{256, &fakes, 1000});
        ASSERT_TRUE(srv->is_listening());
    }
    void TearDown() override {
        receivers.clear();
        srv->stop();
    }
    // A receiver at metadata version `version`; one that does not read has a small receive buffer, so
    // the sender's writes to it stop soon. version 0: a peer that never speaks.
    test_receiver& add(int version, bool reading) {
        receivers.push_back(std::make_unique<test_receiver>());
        test_receiver& rx = *receivers.back();
        if (!reading) rx.set_receive_buffer(4096);
        EXPECT_TRUE(reading ? rx.connect(srv->port()) : rx.connect_without_reading(srv->port()));
        if (version > 0) {
            EXPECT_TRUE(
                rx.send_text("<zav_version text=\"" + std::to_string(version) + "\" video=\"6\" audio=\"4\"/>", 1));
        }
        return rx;
    }
    // Waits until n connections have spoken.
    bool wait_spoken(size_t n) {
        return eventually_true([&] {
            size_t spoken = 0;
            srv->for_each_connection([&](connection& c) { spoken += c.state_snapshot().spoke ? 1 : 0; });
            return spoken == n;
        });
    }
    // An application text of about `bytes` bytes, distributed to every connection; the pack is kept
    // until packs.clear() (the sender lets go at once).
    void send_text(const std::string& name, size_t bytes) {
        packs.push_back(std::make_unique<buffer_pack>());
        buffer_pack& pack = *packs.back();
        pack.init(packet_kind_metadata, 1);
        pack.slots[0] = zav::reference::send::make_application_message(
            "<" + name + ">" + std::string(bytes, 'z') + "</" + name + ">", 0);
        srv->send(pack, nullptr);
    }

    fake_owner owner;
    fake_transports fakes;
    std::unique_ptr<server> srv;
    std::vector<std::unique_ptr<test_receiver>> receivers;
    std::vector<std::unique_ptr<buffer_pack>> packs;
};

// However many receivers take a frame, the sender holds it once per version they take, and nothing
// more once the application's message is handed out: a receiver that stops reading holds references
// to those forms in its queue, not copies of its own.
TEST_F(SendMetadataSharing, AFrameIsHeldOncePerVersionWhateverTheNumberOfReceivers) {
    constexpr int receiver_count = 12;
    constexpr int frames = 4;
    constexpr size_t bytes = 1u << 20;
    for (int i = 0; i < receiver_count; ++i) add(i % 2 == 0 ? 3 : 2, false);
    ASSERT_TRUE(wait_spoken(receiver_count));
    const uint64_t forms_before = packet_buffer::shared_forms_alive();
    const uint64_t bytes_before = packet_buffer::shared_form_bytes_alive();
    for (int f = 0; f < frames; ++f) send_text("f" + std::to_string(f), bytes);
    // While the messages are held, so are all their forms: one per version.
    EXPECT_EQ(packet_buffer::shared_forms_alive() - forms_before, uint64_t{frames} * 2);
    EXPECT_LE(packet_buffer::shared_form_bytes_alive() - bytes_before, uint64_t{frames} * 2 * (bytes + 4096));
    // Let go, they live on only in the queues that still send them.
    packs.clear();
    EXPECT_LE(packet_buffer::shared_forms_alive() - forms_before, uint64_t{frames} * 2);
    receivers.clear();
    EXPECT_TRUE(eventually_true([&] { return packet_buffer::shared_forms_alive() == forms_before; }));
}

// A frame is made ready for each version in use before it is handed to the connections, outside the
// connections lock; the hand-offs make no copy. A peer that has not spoken adds no version (it would
// take version 1).
TEST_F(SendMetadataSharing, FramesAreScrambledAheadOncePerVersionInUse) {
    for (int i = 0; i < 6; ++i) add(i % 2 == 0 ? 3 : 2, true);
    test_receiver& stranger = add(0, true);
    ASSERT_TRUE(wait_spoken(6));
    ASSERT_TRUE(stranger.wait_for_messages(2, scaled(5s)));
    const server::shared_form_counts before = srv->shared_forms_made();
    constexpr int frames = 3;
    for (int f = 0; f < frames; ++f) send_text("f" + std::to_string(f), 1000);
    const server::shared_form_counts after = srv->shared_forms_made();
    EXPECT_EQ(after.ahead - before.ahead, uint64_t{frames} * 2);
    EXPECT_EQ(after.on_hand_off, before.on_hand_off);
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        test_receiver& rx = *receivers[static_cast<size_t>(i)];
        const int at = rx.wait_for_text("<f" + std::to_string(frames - 1) + ">", scaled(5s));
        ASSERT_GE(at, 0);
        const received_message m = rx.messages()[static_cast<size_t>(at)];
        EXPECT_EQ(m.header.version, packet_scrambled_bit | (i % 2 == 0 ? 3 : 2));
        EXPECT_EQ(m.text(), "<f2>" + std::string(1000, 'z') + "</f2>");
    }
}

}  // namespace
}  // namespace zav::testing

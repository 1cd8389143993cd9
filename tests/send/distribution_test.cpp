// Frame distribution: every receiver gets its copy of a frame over the transport it offered, cut by
// the shared packetizers; held key frames follow the packs.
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

}  // namespace
}  // namespace zav::testing

// A receiver offering each transport in turn gets a 1 MiB video item and an audio item, pushed as
// frame distribution pushes them, byte-identical after unscrambling and stamped at its versions.
#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "foundation/buffer_item.h"
#include "foundation/packet_buffer.h"
#include "foundation/stream_scrambling.h"
#include "send/connection.h"
#include "send/server.h"
#include "tests/send/distributed_item.h"
#include "tests/send/send_fakes.h"
#include "tests/send/test_receiver.h"
#include "tests/support/emulation.h"
#include "transport/quic/quic_sender.h"
#include "transport/udp/udp_sender.h"

namespace zav::testing {
namespace {

using namespace std::chrono_literals;
using zav::reference::buffer_item;
using zav::reference::send::connection;
using zav::reference::send::server;

// An item as distribution makes it: stamped, the receiver's stream and quality timestamp written,
// scrambled, and packetized for UDP and QUIC.
buffer_item* distributed_item(packet_buffer* m, offer kind, int version) {
    // Builds an item as distribution builds it. The receiver-specific stream word and timestamp go
    // into the item's first_part_copy, never into the message, which expect_delivered also
    // compares against.
    buffer_item* item = buffer_item::create(m);
    const bool video = m->header().kind == packet_kind_video;
    item->stream = video ? buffer_item::full_video : buffer_item::audio;
    // A fixed frame value for video, which expect_delivered expects at offset 32, and 0 for audio,
    // which has no such field.
    item->frame_value = video ? 0x1122334455667788 : 0;
    item->transport = transport_of(kind);
    // Stamps the item with the receiver's version for that stream: 6 for video and 4 for audio in
    // this test.
    connection::stamp_item(*item, version);
    if (video) {
        zav_le::store32(item->first_part_copy.data() + 28, item->stream);
        zav_le::store64(item->first_part_copy.data() + 32, static_cast<uint64_t>(item->frame_value));
    }
    // Preparation has to succeed before the item is marked prepared and cut into packets for UDP
    // and QUIC.
    EXPECT_TRUE(connection::prepare_item(*item));
    item->prepared = 1;
    packetize_for(*item, kind);
    return item;
}

// Unscrambles received wire bytes and compares them with the message as the receiver should see it.
void expect_delivered(const std::vector<uint8_t>& wire, packet_buffer* original, uint16_t version) {
    ASSERT_GE(wire.size(), packet_header_size);
    const packet_header h = packet_header::read(wire.data());
    // The received version must be the scrambled bit combined with the receiver's version, for
    // example video at 6.
    EXPECT_EQ(h.version, packet_scrambled_bit | version);
    // The wire length must equal the size the header declares, which rules out both truncation and
    // trailing bytes.
    ASSERT_EQ(wire.size(), h.message_bytes());
    std::vector<uint8_t> first, payload;
    ASSERT_TRUE(unscramble_wire(wire, first, payload));
    // The expected first part is the original header with the stream word 1 and the frame value
    // written at 28 and 32, the same writes distributed_item makes to its copy.
    std::vector<uint8_t> expected_first(original->header_data(), original->header_data() + original->header_size());
    if (original->header().kind == packet_kind_video) {
        zav_le::store32(expected_first.data() + 28, 1);
        zav_le::store64(expected_first.data() + 32, 0x1122334455667788);
    }
    EXPECT_EQ(first, expected_first);
    // Only part 0 is compared, byte for byte.
    ASSERT_EQ(payload.size(), original->part_size(0));
    EXPECT_EQ(0, std::memcmp(payload.data(), original->part_data(0), payload.size()));
}

class SendRealTransports : public ::testing::TestWithParam<offer> {};

TEST_P(SendRealTransports, VideoAndAudioArriveIntact) {
    const offer kind = GetParam();
    fake_owner owner;
    server srv(std::make_shared<Processing::ZAV::Config::logger>("send_test"), &owner, true, "src", "HOST (src)",
               nullptr, true);
    ASSERT_TRUE(srv.is_listening());
    media_input video;
    media_input audio;
    ASSERT_TRUE(video.open(kind, 4101));
    ASSERT_TRUE(audio.open(kind, 4102));
    test_receiver rx;
    ASSERT_TRUE(rx.connect(srv.port()));
    ASSERT_TRUE(rx.send_text("<zav_version text=\"3\" video=\"6\" audio=\"4\" sdk=\"6.0.0\"/>", 1));
    // Each media input adds its own offer attributes for its stream, so both streams use the
    // transport under test.
    ASSERT_TRUE(rx.send_text("<zav_enabled_streams video=\"true\" audio=\"true\" tvk_skip_block=\"true\"" +
                             video.attributes(kind, "video") + audio.attributes(kind, "audio") + "/>"));
    const int video_slot = kind == offer::tcp   ? zav::reference::send::slot_video_tcp
                           : kind == offer::udp ? zav::reference::send::slot_video_udp
                                                : zav::reference::send::slot_video_quic;
    // The audio slot is taken as the one just below the video slot.
    const int audio_slot = video_slot - 1;
    const auto deadline = std::chrono::steady_clock::now() + scaled(20s);
    for (;;) {
        bool settled = false;
        srv.for_each_connection([&](connection& c) {
            const auto st = c.state_snapshot();
            // Over the control connection no media sender exists, so enabled and ready are enough.
            // Every other offer also needs both senders in place before anything is pushed.
            settled = st.video_enabled && st.audio_enabled && st.video_ready && st.audio_ready &&
                      (kind == offer::control || (c.has_media_sender(video_slot) && c.has_media_sender(audio_slot)));
        });
        if (settled) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "transports not set up";
        std::this_thread::sleep_for(1ms);
    }
    // A 1 MiB video payload and a 4096-byte audio payload, with distinct seeds.
    packet_buffer* v = make_media_message(packet_kind_video, 1 << 20, 3);
    packet_buffer* a = make_media_message(packet_kind_audio, 4096, 5);
    srv.for_each_connection([&](connection& c) {
        // Audio is pushed before video, and each item is stamped at the version the receiver
        // announced.
        c.push(distributed_item(a, kind, 4));
        c.push(distributed_item(v, kind, 6));
    });
    std::vector<uint8_t> video_wire;
    std::vector<uint8_t> audio_wire;
    if (kind == offer::control) {
        // Scans every received message for the kind. If none is found, it waits up to 50 ms for
        // one more message and scans again, until 20 scaled seconds pass.
        auto find = [&](uint16_t packet_kind, std::vector<uint8_t>& wire) {
            const auto limit = std::chrono::steady_clock::now() + scaled(20s);
            while (std::chrono::steady_clock::now() < limit) {
                for (const auto& m : rx.messages()) {
                    if (m.header.kind != packet_kind) continue;
                    // The test receiver unscrambled it already; scramble-free comparison below.
                    wire.resize(packet_header_size);
                    packet_header h = m.header;
                    h.write(wire.data());
                    wire.insert(wire.end(), m.first_part.begin(), m.first_part.end());
                    wire.insert(wire.end(), m.payload.begin(), m.payload.end());
                    return true;
                }
                rx.wait_for_messages(rx.message_count() + 1, 50ms);
            }
            return false;
        };
        ASSERT_TRUE(find(packet_kind_video, video_wire));
        ASSERT_TRUE(find(packet_kind_audio, audio_wire));
        // Scramble again so one comparison serves every transport.
        for (auto* wire : {&video_wire, &audio_wire}) {
            const packet_header h = packet_header::read(wire->data());
            std::span<uint8_t> first(wire->data() + packet_header_size, h.first_part_size);
            packet_header unmarked = h;
            // Clears the scrambled bit so the rebuilt message starts out unmarked, and preparing
            // it scrambles it again.
            unmarked.version = packet_header_version(h);
            packet_buffer* m = packet_buffer::create(h.kind, unmarked.version, h.first_part_size, h.payload_size, 0);
            uint8_t* p = m->resize_payload(h.payload_size);
            std::memcpy(m->header_data(), first.data(), first.size());
            std::memcpy(p, wire->data() + packet_header_size + h.first_part_size, h.payload_size);
            // Preparation scrambles the rebuilt message, so expect_delivered can unscramble
            // control traffic just as it does the other transports.
            ASSERT_TRUE(packet_header_prepare(*m, nullptr, {}, {}));
            wire->assign(m->wire_header(), m->wire_header() + packet_header_size);
            wire->insert(wire->end(), m->header_data(), m->header_data() + m->header_size());
            wire->insert(wire->end(), m->part_data(0), m->part_data(0) + m->part_size(0));
            m->release();
        }
    } else {
        // Each media input collects its own stream's wire bytes, reassembled from whatever the
        // transport sent.
        ASSERT_TRUE(video.wait_wire(kind, video_wire, scaled(20s)));
        ASSERT_TRUE(audio.wait_wire(kind, audio_wire, scaled(20s)));
    }
    // Video is checked at version 6 and audio at version 4, the versions each item was stamped
    // with.
    expect_delivered(video_wire, v, 6);
    expect_delivered(audio_wire, a, 4);
    v->release();
    a->release();
    rx.close();
    srv.stop();
}

// Runs the test once for each offer, with instance names from offer_name.
INSTANTIATE_TEST_SUITE_P(Offers, SendRealTransports,
                         ::testing::Values(offer::control, offer::tcp, offer::udp, offer::quic), offer_name);

}  // namespace
}  // namespace zav::testing

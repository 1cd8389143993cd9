// Stopping a server lets what is queued for each receiver go out first: the last frames an
// application sends before ending its sender reach every receiver that keeps reading, on each media
// transport, and a receiver that stops reading holds the stop no longer than the drain bound.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
using zav::reference::send::server_options;

constexpr int frame_count = 12;  // within the queue's bound of 16 and its thinning average

// A video item as distribution makes it for one transport: stamped, scrambled, packetized.
buffer_item* video_item(packet_buffer* m, offer kind) {
    buffer_item* item = buffer_item::create(m);
    item->stream = buffer_item::full_video;
    item->frame_value = 0;
    item->transport = transport_of(kind);
    connection::stamp_item(*item, 6);
    EXPECT_TRUE(connection::prepare_item(*item));
    item->prepared = 1;
    packetize_for(*item, kind);
    return item;
}

// The payload of received wire bytes, unscrambled; empty when they are not a whole message.
std::vector<uint8_t> payload_of(const std::vector<uint8_t>& wire) {
    std::vector<uint8_t> first, payload;
    if (!unscramble_wire(wire, first, payload)) return {};
    return payload;
}

// Connects rx, offers video over `attributes` and waits until the server's connection has a sender
// for it.
void connect_video(server& srv, test_receiver& rx, const std::string& attributes, int slot) {
    ASSERT_TRUE(rx.connect(srv.port()));
    ASSERT_TRUE(rx.send_text("<zav_version text=\"3\" video=\"6\" audio=\"4\" sdk=\"6.0.0\"/>", 1));
    ASSERT_TRUE(rx.send_text("<zav_enabled_streams video=\"true\" audio=\"false\" tvk_skip_block=\"true\"" +
                             attributes + "/>"));
    const auto deadline = std::chrono::steady_clock::now() + scaled(20s);
    for (;;) {
        bool settled = false;
        srv.for_each_connection([&](connection& c) {
            const auto st = c.state_snapshot();
            settled = st.video_enabled && st.video_ready && c.has_media_sender(slot);
        });
        if (settled) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "video transport not set up";
        std::this_thread::sleep_for(1ms);
    }
}

class SendStopDrain : public ::testing::TestWithParam<offer> {};

TEST_P(SendStopDrain, FramesQueuedBeforeStopArrive) {
    const offer kind = GetParam();
    // UDP unicast has no flow control: the burst stays within a default socket buffer.
    const uint32_t bytes = kind == offer::udp ? 6000 : 256 * 1024;
    fake_owner owner;
    // A bound that a slow machine cannot reach: this test is about what arrives, the next about the bound.
    server_options options;
    options.drain_ms = static_cast<uint32_t>(scaled(10s).count());
    auto srv = std::make_unique<server>(std::make_shared<Processing::ZAV::Config::logger>("send_test"), &owner, true,
                                        "src", "HOST (src)", nullptr, true, options);
    ASSERT_TRUE(srv->is_listening());
    media_input video;
    ASSERT_TRUE(video.open(kind, 4201));
    test_receiver rx;
    connect_video(*srv, rx, video.attributes(kind, "video"), video_slot(kind));

    std::vector<packet_buffer*> frames;
    for (int i = 0; i < frame_count; ++i) frames.push_back(make_media_message(packet_kind_video, bytes, uint8_t(i)));
    srv->for_each_connection([&](connection& c) {
        for (packet_buffer* m : frames) c.push(video_item(m, kind));
    });
    srv->stop();

    std::vector<std::vector<uint8_t>> received;
    if (kind == offer::quic) {
        auto& sink = video.quic_sink;
        const bool all = sink.wait(
            [&] { return sink.messages.size() >= size_t(frame_count) && sink.messages.back().ended; }, scaled(20s));
        std::lock_guard<std::mutex> lock(sink.mutex());
        ASSERT_TRUE(all) << sink.messages.size() << " of " << frame_count << " frames arrived";
        for (const auto& m : sink.messages) received.push_back(m.bytes);
    } else {
        ASSERT_TRUE(video.sink.wait_for(frame_count, scaled(20s)))
            << video.sink.committed() << " of " << frame_count << " frames arrived";
        received = video.sink.messages();
    }
    ASSERT_EQ(received.size(), size_t(frame_count));
    for (int i = 0; i < frame_count; ++i) {
        const std::vector<uint8_t> payload = payload_of(received[i]);
        ASSERT_EQ(payload.size(), bytes) << "frame " << i;
        EXPECT_EQ(0, std::memcmp(payload.data(), frames[i]->part_data(0), bytes)) << "frame " << i;
    }
    for (packet_buffer* m : frames) m->release();
}

INSTANTIATE_TEST_SUITE_P(Offers, SendStopDrain, ::testing::Values(offer::tcp, offer::udp, offer::quic), offer_name);

// A multi-TCP input that accepts the sender's connections, greets them and never reads.
class stalled_tcp_input {
public:
    stalled_tcp_input() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const int small = 4096;
        ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
            return;
        }
        port_ = ntohs(a.sin_port);
        accepter_ = std::thread([this] {
            for (;;) {
                const int fd = ::accept(listener_, nullptr, nullptr);
                if (fd < 0) return;
                const uint8_t hello[6] = {6, 0, 0, 0, 0, 4};
                if (::send(fd, hello, sizeof hello, MSG_NOSIGNAL) != sizeof hello) {
                    ::close(fd);
                    continue;
                }
                std::lock_guard<std::mutex> lock(mutex_);
                accepted_.push_back(fd);
            }
        });
    }
    ~stalled_tcp_input() {
        ::shutdown(listener_, SHUT_RDWR);
        if (accepter_.joinable()) accepter_.join();
        ::close(listener_);
        for (const int fd : accepted_) ::close(fd);
    }
    uint16_t port() const { return port_; }

private:
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread accepter_;
    std::mutex mutex_;
    std::vector<int> accepted_;
};

TEST(SendStopDrainBound, ReceiverThatStopsReadingHoldsStopOnlyForTheBound) {
    stalled_tcp_input input;
    ASSERT_NE(input.port(), 0);
    fake_owner owner;
    server_options options;
    options.drain_ms = 300;
    auto srv = std::make_unique<server>(std::make_shared<Processing::ZAV::Config::logger>("send_test"), &owner, true,
                                        "src", "HOST (src)", nullptr, true, options);
    ASSERT_TRUE(srv->is_listening());
    test_receiver rx;
    connect_video(*srv, rx, " video_tcp_port_v1=\"" + std::to_string(input.port()) + "\"",
                  zav::reference::send::slot_video_tcp);

    // Far more than the sockets between the two ends hold.
    std::vector<packet_buffer*> frames;
    for (int i = 0; i < frame_count; ++i) frames.push_back(make_media_message(packet_kind_video, 1 << 20, uint8_t(i)));
    srv->for_each_connection([&](connection& c) {
        for (packet_buffer* m : frames) c.push(video_item(m, offer::tcp));
    });
    const auto started = std::chrono::steady_clock::now();
    srv->stop();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, std::chrono::milliseconds(options.drain_ms) + scaled(1s));
    EXPECT_EQ(srv->connection_count(), 0u);
    for (packet_buffer* m : frames) m->release();
}

}  // namespace
}  // namespace zav::testing

// The send server's guard against strangers, over loopback: a connection that says nothing (or
// trickles) is closed after the first-message time-out while a receiver that spoke is never closed by
// it; one host address holds at most its share while another host still gets in; receiver messages
// in progress grow with their bytes against a shared budget, and the connection whose message would
// pass it is closed while small control messages still go through; a complete text leaves the budget
// and reaches the owner in the storage it arrived in.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/packet_header.h"
#include "foundation/received_payload.h"
#include "send/server.h"
#include "tests/send/send_fakes.h"
#include "tests/send/test_receiver.h"
#include "tests/support/emulation.h"

namespace zav::testing {
namespace {

using namespace std::chrono_literals;
using zav::reference::send::server;
using zav::reference::send::server_options;

class SendServerGuard : public ::testing::Test {
protected:
    void start(server_options options) {
        options.transports = &fakes;
        srv = std::make_unique<server>(std::make_shared<Processing::ZAV::Config::logger>("send_guard_test"), &owner,
                                       true, "src", "HOST (src)", nullptr, true, options);
        ASSERT_TRUE(srv->is_listening());
    }
    void TearDown() override {
        if (srv) srv->stop();
    }
    bool wait_connections(uint32_t n) {
        return owner.wait([&] { return !owner.counts.empty() && owner.counts.back() == n; }, scaled(10s));
    }
    // A tally round trip: the connection still reads and writes.
    static bool alive(test_receiver& rx, bool program) {
        const size_t from = rx.message_count();
        const std::string value = program ? "true" : "false";
        return rx.send_text("<zav_tally on_program=\"" + value + "\"/>") &&
               rx.wait_for_text("<zav_tally_echo on_program=\"" + value + "\"", scaled(5s), from) >= 0;
    }

    fake_owner owner;
    fake_transports fakes;
    std::unique_ptr<server> srv;
};

TEST_F(SendServerGuard, FirstMessageTimeOutClosesSilentAndTricklingConnectionsOnly) {
    const auto timeout = scaled(250ms);
    server_options options;
    options.first_message_timeout_ms = static_cast<uint32_t>(timeout.count());
    start(options);
    test_receiver talking, silent, trickling;
    ASSERT_TRUE(talking.connect(srv->port()));
    ASSERT_TRUE(alive(talking, true));
    const auto silent_from = std::chrono::steady_clock::now();
    ASSERT_TRUE(silent.connect(srv->port()));
    ASSERT_TRUE(trickling.connect(srv->port()));
    // One byte of a header at a time, more often than the time-out, never a whole message.
    const std::vector<uint8_t> message = wire_message("<zav_tally on_preview=\"true\"/>", 8, 64, 3, 2, true);
    std::thread trickle([&] {
        for (size_t i = 0; i + 1 < message.size() && !trickling.closed_by_sender(); ++i) {
            if (!trickling.send_raw(&message[i], 1)) break;
            std::this_thread::sleep_for(timeout / 8);
        }
    });
    EXPECT_TRUE(silent.wait_for_close(scaled(10s)));
    EXPECT_GE(std::chrono::steady_clock::now() - silent_from, timeout);
    EXPECT_TRUE(trickling.wait_for_close(scaled(10s)));
    trickle.join();
    // Both got the opening messages before they were closed.
    EXPECT_GE(silent.message_count(), 2u);
    // The receiver that spoke, accepted before the silent one, is past its own deadline and still served.
    EXPECT_TRUE(alive(talking, false));
    EXPECT_FALSE(talking.closed_by_sender());
    EXPECT_TRUE(wait_connections(1));
}

TEST_F(SendServerGuard, OneHostHoldsItsShareAnotherHostStillGetsIn) {
    server_options options;
    options.max_connections_per_host = 2;
    start(options);
    test_receiver a, b, c, other;
    ASSERT_TRUE(a.connect(srv->port()));
    ASSERT_TRUE(b.connect(srv->port()));
    ASSERT_TRUE(wait_connections(2));
    ASSERT_TRUE(c.connect(srv->port()));
    EXPECT_TRUE(c.wait_for_close(scaled(5s)));
    EXPECT_EQ(0u, c.message_count());
    // 127.0.0.2 is another host to the server.
    ASSERT_TRUE(other.connect(srv->port(), "127.0.0.2"));
    EXPECT_TRUE(other.wait_for_messages(2, scaled(5s)));
    EXPECT_TRUE(alive(other, true));
    // A freed slot is the host's again.
    a.close();
    ASSERT_TRUE(wait_connections(2));
    test_receiver d;
    ASSERT_TRUE(d.connect(srv->port()));
    EXPECT_TRUE(d.wait_for_messages(2, scaled(5s)));
    EXPECT_TRUE(alive(b, true));
}

TEST_F(SendServerGuard, PartlyReceivedMessagesStayWithinTheBudget) {
    payload_budget budget(1u << 20);
    server_options options;
    options.budget = &budget;
    start(options);
    const std::string preview = "<zav_tally on_preview=\"true\"/>";
    // Announces 1 MiB and sends it in pieces: the budget follows the bytes, not the announcement.
    const std::vector<uint8_t> fits = wire_message(preview, 8, 1u << 20, 3, 2, true);
    const size_t head = packet_header_size + 8;
    test_receiver holder;
    ASSERT_TRUE(holder.connect(srv->port()));
    ASSERT_TRUE(holder.send_raw(fits.data(), head + 200 * 1024));
    ASSERT_TRUE(eventually_true([&] { return budget.used() > 0; }, 5s));
    EXPECT_LE(budget.used(), 200u * 1024 + received_payload::max_step);
    ASSERT_TRUE(holder.send_raw(fits.data() + head + 200 * 1024, fits.size() - head - 200 * 1024 - 1));
    ASSERT_TRUE(eventually_true([&] { return budget.used() >= (1u << 20) - 2 * received_payload::free_bytes; }, 5s));

    // A second large message would pass the budget: its connection is closed.
    const std::vector<uint8_t> big = wire_message(preview, 8, 16u << 20, 3, 2, true);
    test_receiver stranger;
    ASSERT_TRUE(stranger.connect(srv->port()));
    stranger.send_raw(big.data(), head + 512 * 1024);
    EXPECT_TRUE(stranger.wait_for_close(scaled(10s)));
    EXPECT_LE(budget.used(), budget.limit());

    // Control messages still go through with the budget used up.
    test_receiver talking;
    ASSERT_TRUE(talking.connect(srv->port()));
    EXPECT_TRUE(alive(talking, true));

    // The held message completes and is applied; its charge comes back.
    const size_t from = holder.message_count();
    ASSERT_TRUE(holder.send_raw(&fits.back(), 1));
    EXPECT_GE(holder.wait_for_text("<zav_tally_echo on_program=\"true\" on_preview=\"true\"/>", scaled(10s), from), 0);
    EXPECT_TRUE(eventually_true([&] { return budget.used() == 0; }, 5s));
}

// Once complete, a receiver's text is the owner's: handed on in the payload it was read into (no copy,
// the connection keeps no share of it) and charged no longer to the budget of messages still arriving,
// so texts the owner keeps never shut out the next receiver's message.
TEST_F(SendServerGuard, ACompleteTextReachesTheOwnerWhereItArrivedAndLeavesTheBudget) {
    payload_budget budget(3u << 20);
    server_options options;
    options.budget = &budget;
    owner.keep_received = true;
    start(options);
    test_receiver stranger;
    ASSERT_TRUE(stranger.connect(srv->port(), "127.0.0.2"));
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const std::string text = "<app n=\"" + std::to_string(i) + "\">" + std::string(2u << 20, 'x') + "</app>";
        const std::vector<uint8_t> wire = wire_message(text, 8, static_cast<uint32_t>(text.size() + 1), 3, 2, true);
        ASSERT_TRUE(stranger.send_raw(wire.data(), wire.size()));
        std::shared_ptr<received_payload> held;
        ASSERT_TRUE(owner.wait(
            [&] {
                if (owner.received.size() <= static_cast<size_t>(i)) return false;
                held = owner.received[static_cast<size_t>(i)];
                return true;
            },
            scaled(10s)));
        EXPECT_EQ(text, held->text());
        EXPECT_EQ(0u, held->charged());
        // The connection lets go of the message: the owner's is the only share of that storage.
        EXPECT_TRUE(eventually_true([&] { return held.use_count() == 2; }, 5s));  // owner's and this
        EXPECT_EQ(0u, budget.used());
    }
    EXPECT_FALSE(stranger.closed_by_sender());
}

}  // namespace
}  // namespace zav::testing

// The send server's guard against strangers, over loopback (127.0.0.x addresses are hosts of their
// own to the server): a connection that says nothing, trickles, or says something that is no receiver
// message is closed after the first-message time-out while a receiver that spoke is never closed by
// it; one host address holds at most its share while another host still gets in; a full server makes
// room for a host that holds fewer, never at the cost of a receiver taking a stream; receiver messages
// in progress grow with their bytes against a shared budget, the connection whose message would pass
// it is closed while small control messages still go through, and one whose message stops half-way
// is closed and gives its share back; a complete text leaves the budget and reaches the owner in the
// storage it arrived in; the ends of connections that never took a stream are paced in the log; a
// text a guard of the parse refuses is dropped before it is parsed, and logged, paced. A connection
// that has not spoken is written no frames but has them held (bounded) until it speaks, with the
// server's stored messages sent after them held behind them, so every connection gets them in the
// order sent; the first-message time-out closes it even while its writes are held up.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/buffer_pack.h"
#include "foundation/packet_header.h"
#include "foundation/received_payload.h"
#include "foundation/xml_text.h"
#include "send/connection.h"
#include "send/control_messages.h"
#include "send/server.h"
#include "tests/send/send_fakes.h"
#include "tests/send/test_receiver.h"
#include "tests/support/emulation.h"
#include "tests/support/file_logger.h"

namespace zav::testing {
namespace {

using namespace std::chrono_literals;
using zav::reference::send::server;
using zav::reference::send::server_options;

class SendServerGuard : public ::testing::Test {
protected:
    void start(server_options options, std::shared_ptr<Processing::ZAV::Config::logger> logger = nullptr) {
        options.transports = &fakes;
        if (logger == nullptr) logger = std::make_shared<Processing::ZAV::Config::logger>("send_guard_test");
        srv = std::make_unique<server>(logger, &owner, true, "src", "HOST (src)", nullptr, true, options);
        ASSERT_TRUE(srv->is_listening());
    }
    // Starts writing to `log`, the paced closing lines holding their counts until stop writes them.
    void start_with_counts_at_stop(const file_logger& log) {
        server_options options;
        options.closing_log_interval_ms = 3600000;
        start(options, log.logger());
    }
    void TearDown() override {
        if (srv) srv->stop();
    }
    bool wait_connections(uint32_t n) {
        return owner.wait([&] { return !owner.counts.empty() && owner.counts.back() == n; }, scaled(10s));
    }
    // Receivers taking full-quality video, as the server counts them.
    bool wait_video_receivers(int32_t n) {
        return owner.wait([&] { return owner.receivers[1] == n; }, scaled(10s));
    }
    // A tally round trip: the connection still reads and writes.
    static bool alive(test_receiver& rx, bool program) {
        const size_t from = rx.message_count();
        const std::string value = program ? "true" : "false";
        return rx.send_text("<zav_tally on_program=\"" + value + "\"/>") &&
               rx.wait_for_text("<zav_tally_echo on_program=\"" + value + "\"", scaled(5s), from) >= 0;
    }

    // Messages the server holds now for the connection from `host`, a peer that has not spoken.
    size_t held_for(const char* host) {
        const uint32_t address = ::inet_addr(host);
        size_t held = 0;
        srv->for_each_connection([&](zav::reference::send::connection& c) {
            if (c.peer_address() == address) held = c.held_messages();
        });
        return held;
    }
    // A metadata frame from the application, to every connection.
    void send_frame(const std::string& text) {
        zav::reference::buffer_pack pack;
        pack.init(packet_kind_metadata, 1);
        pack.slots[0] = zav::reference::send::make_application_message(text, 0);
        srv->send(pack, nullptr);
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

// Complete messages that are no receiver message do not end the first-message time-out: a stranger
// that says one such thing and then nothing is closed like a silent one.
TEST_F(SendServerGuard, FirstMessageTimeOutEndsOnlyWithAReceiverMessage) {
    server_options options;
    options.first_message_timeout_ms = static_cast<uint32_t>(scaled(300ms).count());
    start(options);
    struct first_words {
        const char* what;
        std::vector<uint8_t> wire;
    };
    const first_words cases[] = {
        {"an empty message, not scrambled", wire_message("", 8, 0, 3, 2, false)},
        {"a receiver's text, not scrambled", wire_message("<zav_tally on_program=\"true\"/>", 8, 64, 3, 2, false)},
        {"an empty message, scrambled", wire_message("", 8, 0, 3, 2, true)},
        {"no XML", wire_message("hello", 8, 16, 3, 2, true)},
        {"metadata for the application", wire_message("<note text=\"hi\"/>", 8, 32, 3, 2, true)},
    };
    std::vector<std::unique_ptr<test_receiver>> strangers;
    for (const first_words& c : cases) {
        strangers.push_back(std::make_unique<test_receiver>());
        ASSERT_TRUE(strangers.back()->connect(srv->port(), "127.0.0.2")) << c.what;
        ASSERT_TRUE(strangers.back()->send_raw(c.wire.data(), c.wire.size())) << c.what;
    }
    test_receiver receiver;
    ASSERT_TRUE(receiver.connect(srv->port(), "127.0.0.3"));
    ASSERT_TRUE(receiver.send_text("<zav_version text=\"3\" video=\"6\" audio=\"4\" sdk=\"6.0.0\"/>", 1));
    for (size_t i = 0; i < strangers.size(); ++i) {
        EXPECT_TRUE(strangers[i]->wait_for_close(scaled(10s))) << cases[i].what;
    }
    // The application heard what was meant for it; the receiver, past its deadline too, is still served.
    EXPECT_TRUE(owner.wait([&] { return owner.metadata.size() == 1; }, scaled(5s)));
    EXPECT_TRUE(alive(receiver, true));
    EXPECT_FALSE(receiver.closed_by_sender());
    EXPECT_TRUE(wait_connections(1));
}

// Frames are for receivers: a peer that has not said a receiver message is written the server's own
// messages and none of the application's frames, however many are sent meanwhile. They are held for
// it, and so is a stored message sent after them (the tally echo): the moment it speaks they are
// written, in order and at the version it declares, before anything sent after (the echo of its own
// tally, the next frame).
TEST_F(SendServerGuard, FramesSentBeforeAPeerSpeaksAreHeldUntilItDoes) {
    start({});
    test_receiver receiver, stranger;
    ASSERT_TRUE(receiver.connect(srv->port(), "127.0.0.3"));
    ASSERT_TRUE(alive(receiver, true));
    ASSERT_TRUE(stranger.connect(srv->port(), "127.0.0.2"));
    ASSERT_TRUE(stranger.wait_for_messages(2, scaled(5s)));
    ASSERT_TRUE(wait_connections(2));
    for (int i = 0; i < 3; ++i) send_frame("<before n=\"" + std::to_string(i) + "\"/>");
    EXPECT_GE(receiver.wait_for_text("<before n=\"2\"", scaled(5s)), 0);
    // A stored message queued on every connection after the frames. The server holds all four for the
    // stranger: none of them was queued, so none was written, and nothing reached it but its opening.
    ASSERT_TRUE(alive(receiver, false));
    ASSERT_TRUE(eventually_true([&] { return held_for("127.0.0.2") == 4; })) << held_for("127.0.0.2");
    for (const received_message& m : stranger.messages()) {
        EXPECT_NE(0u, m.text().rfind("<before", 0)) << m.text();
        EXPECT_NE(0u, m.text().rfind("<zav_tally_echo on_program=\"false\"", 0)) << m.text();
    }
    // It speaks, declaring texts of version 2 (the frames were made at 3).
    const size_t from = stranger.message_count();
    ASSERT_TRUE(stranger.send_text("<zav_version text=\"2\" video=\"6\" audio=\"4\"/>"));
    ASSERT_TRUE(stranger.send_text("<zav_tally on_preview=\"true\"/>"));
    ASSERT_GE(stranger.wait_for_text("<zav_tally_echo on_program=\"false\" on_preview=\"true\"", scaled(5s), from), 0);
    send_frame("<after/>");
    ASSERT_GE(stranger.wait_for_text("<after/>", scaled(5s), from), 0);
    EXPECT_GE(receiver.wait_for_text("<after/>", scaled(5s)), 0);
    std::vector<std::string> texts;
    for (const received_message& m : stranger.messages()) {
        const std::string text = m.text();
        if (text.rfind("<before", 0) == 0 || text.rfind("<zav_tally_echo on_program=\"false\"", 0) == 0) {
            EXPECT_EQ(2, packet_header_version(m.header)) << text;
        }
        if (text.rfind("<zav_tally_echo", 0) == 0) {
            texts.push_back("echo");
        } else if (text.rfind("<before", 0) == 0 || text == "<after/>") {
            texts.push_back(text);
        }
    }
    // The echo held behind the frames comes after them, as it was sent.
    const std::vector<std::string> expected = {
        "echo", "<before n=\"0\"/>", "<before n=\"1\"/>", "<before n=\"2\"/>", "echo", "echo", "<after/>"};
    EXPECT_EQ(expected, texts);
    EXPECT_EQ(0u, held_for("127.0.0.2"));
}

// The server's stored messages (connection metadata added or replaced, capabilities, failover, the
// tally echo) keep the order in which they were sent after an application's text, on every connection:
// a receiver that spoke gets them in that order, and for a peer that has not spoken yet they are held
// behind the text and go by the same rule when it speaks, at the version it declares then (a receiver
// that switched metadata off gets none of the application's texts, and the server's own still).
TEST_F(SendServerGuard, StoredMessagesSentAfterAHeldTextComeAfterIt) {
    struct stored_case {
        const char* what;
        std::function<void(server&)> send;  // the stored message, sent as the application would
        const char* text;                   // the beginning of its text
        bool application;                   // the application's text: follows the receiver's metadata switch
    };
    const stored_case cases[] = {
        {"connection metadata added", [](server& s) { s.add_metadata_text("<note n=\"late\"/>", 0, false, true); },
         "<note n=\"late\"", true},
        {"connection metadata replaced", [](server& s) { s.replace_connection_metadata("<note n=\"new\"/>", 0); },
         "<note n=\"new\"", true},
        {"capabilities",
         [](server& s) { s.add_metadata_text("<zav_capabilities web_control=\"http://late/\"/>", 0, true, true); },
         "<zav_capabilities web_control=\"http://late/\"", false},
        {"failover", [](server& s) { s.set_failover("late", "10.0.0.9"); }, "<zav_failover name=\"late\"", false},
        // The application's own tally, as the sender sets it.
        {"tally echo",
         [](server& s) {
             s.update_tally(0, 1, true);
             s.send_tally_echo(nullptr, true);
         },
         "<zav_tally_echo on_program=\"true\" on_preview=\"true\"", false},
    };
    auto index_of = [](const std::vector<received_message>& messages, const std::string& prefix) {
        for (size_t i = 0; i < messages.size(); ++i) {
            if (messages[i].text().rfind(prefix, 0) == 0) return static_cast<int>(i);
        }
        return -1;
    };
    for (const stored_case& c : cases) {
        for (const bool metadata_on : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (metadata_on ? ", metadata on" : ", metadata off"));
            start({});
            test_receiver receiver, peer;
            ASSERT_TRUE(receiver.connect(srv->port(), "127.0.0.3"));
            ASSERT_TRUE(alive(receiver, true));
            ASSERT_TRUE(peer.connect(srv->port(), "127.0.0.2"));
            ASSERT_TRUE(peer.wait_for_messages(2, scaled(5s)));
            ASSERT_TRUE(wait_connections(2));
            send_frame("<first/>");
            c.send(*srv);
            // The receiver that spoke: as sent.
            ASSERT_GE(receiver.wait_for_text(c.text, scaled(5s)), 0);
            const std::vector<received_message> got = receiver.messages();
            EXPECT_GE(index_of(got, "<first/>"), 0);
            EXPECT_LT(index_of(got, "<first/>"), index_of(got, c.text));
            // The peer speaks: texts of version 2 (the messages were made at 3), or no application's
            // texts. A stored message sent after that comes after whatever was held.
            ASSERT_TRUE(peer.send_text(metadata_on ? "<zav_version text=\"2\" video=\"6\" audio=\"4\"/>"
                                                   : "<zav_enabled_streams text=\"false\"/>"));
            srv->set_failover("end", "10.0.0.1");
            const int end = peer.wait_for_text("<zav_failover name=\"end\"", scaled(5s));
            ASSERT_GE(end, 0);
            if (metadata_on) {
                const int first = peer.wait_for_text("<first/>", scaled(5s));
                const int stored = peer.wait_for_text(c.text, scaled(5s));
                ASSERT_GE(first, 0);
                ASSERT_GE(stored, 0);
                EXPECT_LT(first, stored);
                EXPECT_LT(stored, end);
                const std::vector<received_message> held = peer.messages();
                EXPECT_EQ(2, packet_header_version(held[static_cast<size_t>(first)].header));
                EXPECT_EQ(2, packet_header_version(held[static_cast<size_t>(stored)].header));
            } else {
                const std::vector<received_message> held = peer.messages();
                EXPECT_EQ(-1, index_of(held, "<first/>"));
                const int stored = index_of(held, c.text);
                EXPECT_EQ(!c.application, stored >= 0) << stored;
            }
            srv->stop();
            srv.reset();
            owner.counts.clear();
        }
    }
}

// A peer that says nothing and reads far too slowly for what it is sent (large connection metadata in
// its opening, and the application's large frames meanwhile) holds the server's writes to it; the
// first-message time-out closes it all the same, as the blocked write gives way to the closing.
TEST_F(SendServerGuard, TheFirstMessageTimeOutClosesAConnectionWhoseWritesAreBlocked) {
    server_options options;
    options.first_message_timeout_ms = static_cast<uint32_t>(scaled(250ms).count());
    start(options);
    const std::string note = "<note>" + std::string(8u << 20, 'x') + "</note>";
    srv->add_metadata_text(note.c_str(), 0, false, true);
    test_receiver stranger;
    stranger.set_receive_buffer(4096);
    ASSERT_TRUE(stranger.connect_without_reading(srv->port(), "127.0.0.2"));
    // Counted at its accept; the time-out may already have closed it again by the time this thread
    // looks, so what is asked is that it was counted, not that it still is.
    ASSERT_TRUE(owner.wait(
        [&] { return std::find(owner.counts.begin(), owner.counts.end(), 1u) != owner.counts.end(); }, scaled(10s)));
    // A trickle of reads keeps the window from staying shut, which would have the system end the
    // connection by itself after its user time-out.
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        uint8_t bytes[1024];
        while (!stop.load()) {
            const ssize_t got = ::recv(stranger.socket(), bytes, sizeof bytes, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
            std::this_thread::sleep_for(20ms);
        }
    });
    for (int i = 0; i < 3; ++i) send_frame("<frame>" + std::string(1u << 20, 'y') + "</frame>");
    EXPECT_TRUE(wait_connections(0));
    stop.store(true);
    trickle.join();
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

// A full server: a host that holds few connections takes the slot of the newest idle connection of
// the host that holds the most; that host cannot take it back, and gets nothing more.
TEST_F(SendServerGuard, AFullServerMakesRoomForAHostThatHoldsFewer) {
    server_options options;
    options.max_connections = 4;
    start(options);
    std::vector<std::unique_ptr<test_receiver>> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(std::make_unique<test_receiver>());
        ASSERT_TRUE(idle.back()->connect(srv->port(), "127.0.0.2"));
        ASSERT_TRUE(wait_connections(static_cast<uint32_t>(i + 1)));
    }
    test_receiver small;
    ASSERT_TRUE(small.connect(srv->port(), "127.0.0.3"));
    EXPECT_TRUE(small.wait_for_messages(2, scaled(5s)));
    EXPECT_TRUE(alive(small, true));
    EXPECT_TRUE(idle[3]->wait_for_close(scaled(5s)));  // the newest
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(idle[i]->closed_by_sender()) << i;
    // The big host, now holding three to the small host's one, is refused as before.
    test_receiver again;
    ASSERT_TRUE(again.connect(srv->port(), "127.0.0.2"));
    EXPECT_TRUE(again.wait_for_close(scaled(5s)));
    EXPECT_EQ(0u, again.message_count());
    EXPECT_TRUE(alive(small, false));
    EXPECT_TRUE(wait_connections(4));
}

// Receivers taking a stream are never pushed out: the big host's only idle connection goes, though it
// is its oldest; after that a newcomer finds nothing it may take and is refused.
TEST_F(SendServerGuard, AReceiverTakingAStreamIsNeverPushedOut) {
    server_options options;
    options.max_connections = 3;
    start(options);
    test_receiver idle, first, second;
    ASSERT_TRUE(idle.connect(srv->port(), "127.0.0.2"));
    ASSERT_TRUE(wait_connections(1));
    ASSERT_TRUE(first.connect(srv->port(), "127.0.0.2"));
    ASSERT_TRUE(first.send_opening(true, false));
    ASSERT_TRUE(second.connect(srv->port(), "127.0.0.2"));
    ASSERT_TRUE(second.send_opening(true, false));
    ASSERT_TRUE(wait_video_receivers(2));
    test_receiver newcomer;
    ASSERT_TRUE(newcomer.connect(srv->port(), "127.0.0.3"));
    EXPECT_TRUE(newcomer.wait_for_messages(2, scaled(5s)));
    EXPECT_TRUE(idle.wait_for_close(scaled(5s)));
    test_receiver late;
    ASSERT_TRUE(late.connect(srv->port(), "127.0.0.4"));
    EXPECT_TRUE(late.wait_for_close(scaled(5s)));
    EXPECT_EQ(0u, late.message_count());
    EXPECT_TRUE(alive(first, true));
    EXPECT_TRUE(alive(second, true));
    EXPECT_FALSE(first.closed_by_sender());
    EXPECT_FALSE(second.closed_by_sender());
    EXPECT_TRUE(wait_video_receivers(2));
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

// A receiver that begins a large message and stops is closed once the message has not advanced for
// the stall time-out, and its share of the budget comes back; a receiver quiet between messages for
// longer is not.
TEST_F(SendServerGuard, AMessageStoppedHalfWayIsClosedAndGivesItsBudgetBack) {
    payload_budget budget(8u << 20);
    server_options options;
    options.budget = &budget;
    options.message_stall_timeout_ms = static_cast<uint32_t>(scaled(300ms).count());
    start(options);
    test_receiver quiet;
    ASSERT_TRUE(quiet.connect(srv->port()));
    ASSERT_TRUE(alive(quiet, true));
    std::vector<std::unique_ptr<test_receiver>> stalled;
    const std::vector<uint8_t> big = wire_message("<zav_tally on_preview=\"true\"/>", 8, 16u << 20, 3, 2, true);
    const size_t sent = packet_header_size + 8 + (1u << 20);
    for (int i = 0; i < 2; ++i) {
        stalled.push_back(std::make_unique<test_receiver>());
        ASSERT_TRUE(stalled.back()->connect(srv->port(), i == 0 ? "127.0.0.2" : "127.0.0.3"));
        // A receiver first, then the beginning of a large message.
        ASSERT_TRUE(stalled.back()->send_text("<zav_version text=\"3\" video=\"6\" audio=\"4\"/>", 1));
        ASSERT_TRUE(stalled.back()->send_raw(big.data(), sent));
    }
    // Both hold a share (beyond the first 64 KiB each) until they are closed.
    ASSERT_TRUE(eventually_true([&] { return budget.used() > 0; }, 5s));
    for (auto& s : stalled) EXPECT_TRUE(s->wait_for_close(scaled(10s)));
    EXPECT_TRUE(eventually_true([&] { return budget.used() == 0; }, 5s));
    EXPECT_TRUE(alive(quiet, false));
    EXPECT_FALSE(quiet.closed_by_sender());
    EXPECT_TRUE(wait_connections(1));
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Lines that hold both texts.
size_t lines_with(const std::string& text, const std::string& one, const std::string& other) {
    size_t n = 0;
    for (size_t from = 0; from < text.size();) {
        size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + from, end - from);
        n += line.find(one) != std::string_view::npos && line.find(other) != std::string_view::npos ? 1 : 0;
        from = end + 1;
    }
    return n;
}

// Connections that end before they took a stream get one line per interval, which counts the others;
// a receiver that took a stream gets its lines however many strangers came before it.
TEST_F(SendServerGuard, EndsOfConnectionsThatTookNoStreamArePacedInTheLog) {
    file_logger log("send_guard_log");
    ASSERT_NE(nullptr, log.logger());
    start_with_counts_at_stop(log);
    const char request[] = "GET / HTTP/1.1\r\n\r\n";
    constexpr int strangers = 30;
    for (int i = 0; i < strangers; ++i) {
        test_receiver stranger;
        ASSERT_TRUE(stranger.connect(srv->port(), "127.0.0.2"));
        ASSERT_TRUE(stranger.send_raw(request, sizeof request - 1));
        ASSERT_TRUE(stranger.wait_for_close(scaled(5s))) << i;
    }
    test_receiver receiver;
    ASSERT_TRUE(receiver.connect(srv->port(), "127.0.0.3"));
    ASSERT_TRUE(receiver.send_opening(true, false));
    ASSERT_TRUE(wait_video_receivers(1));
    receiver.close();
    ASSERT_TRUE(wait_connections(0));
    srv->stop();
    const std::string summary =
        std::to_string(strangers - 1) + " more connections that took no stream ended since the last such line";
    ASSERT_TRUE(eventually_true([&] { return log.text().find(summary) != std::string::npos; }, 5s)) << log.text();
    const std::string text = log.text();
    EXPECT_EQ(1u, count_of(text, "127.0.0.2:")) << text;  // one stranger's line stands for all of them
    EXPECT_EQ(1u, count_of(text, "connection opened to 127.0.0.3:")) << text;
    // Its end, as either of its threads saw it first (the reader a close, the writer a failed write).
    EXPECT_LE(1u, lines_with(text, "127.0.0.3:", ": connection ended: ")) << text;
    EXPECT_EQ(1u, count_of(text, "connection closed to 127.0.0.3:")) << text;
}

// Peers that say a receiver's first words and then never read are cut off by the queue rule as a
// receiver that stops reading is; as they never took a stream, their cuts share one paced line (from
// three hosts here), with a summary that counts the others, instead of a line each.
TEST_F(SendServerGuard, QueueCutsOfPeersThatTookNoStreamArePacedInTheLog) {
    file_logger log("send_guard_queue_log");
    ASSERT_NE(nullptr, log.logger());
    start_with_counts_at_stop(log);
    const char* const hosts[] = {"127.0.0.2", "127.0.0.4", "127.0.0.5"};
    constexpr int per_host = 3;
    std::vector<std::unique_ptr<test_receiver>> peers;
    for (const char* host : hosts) {
        for (int i = 0; i < per_host; ++i) {
            auto peer = std::make_unique<test_receiver>();
            peer->set_receive_buffer(4096);
            ASSERT_TRUE(peer->connect_without_reading(srv->port(), host));
            ASSERT_TRUE(peer->send_text("<zav_version text=\"3\" video=\"6\" audio=\"4\"/>", 1));
            peers.push_back(std::move(peer));
        }
    }
    const uint32_t count = static_cast<uint32_t>(peers.size());
    ASSERT_TRUE(wait_connections(count));
    // The first frame is more than the sockets hold, so each send thread stays in its write; the
    // frames after it wait in the queues until the 17th cuts each peer off.
    send_frame("<frame>" + std::string(8u << 20, 'y') + "</frame>");
    for (size_t i = 0; i <= zav::reference::send::connection::max_frame_entries; ++i) send_frame("<f/>");
    ASSERT_TRUE(wait_connections(0));
    srv->stop();
    const std::string summary =
        "server closed " + std::to_string(count - 1) + " more connections since its last line by this rule";
    ASSERT_TRUE(eventually_true([&] { return log.text().find(summary) != std::string::npos; }, 5s)) << log.text();
    const std::string text = log.text();
    EXPECT_EQ(0u, count_of(text, "reached maximum send queue limit")) << text;
    EXPECT_EQ(1u, lines_with(text, "server closed a connection from 127.0.0.", "than its queue holds")) << text;
}

// What is held for a peer that has not spoken is bounded as the queue is, in messages and in bytes,
// stored messages held behind the frames included: the message that would pass either bound cuts it
// off by the queue rule, one paced line for the peers of every host; up to the bound nothing is lost,
// and a receiver that spoke is not touched by either.
TEST_F(SendServerGuard, WhatIsHeldForAPeerThatHasNotSpokenIsBounded) {
    using zav::reference::send::connection;
    struct held_case {
        const char* what;
        size_t frame_bytes;
        size_t frames;  // messages, the last one stored when last_stored
        bool cut;
        bool last_stored = false;  // connection metadata rather than a frame
    };
    // The bytes held are the server's setting (one largest metadata message by default); a small one
    // here keeps the test short.
    server_options options;
    options.closing_log_interval_ms = 3600000;
    options.max_held_bytes = 256 << 10;
    const size_t large = 64 << 10;
    const held_case cases[] = {
        {"as many messages as it holds", 16, connection::max_held_messages, false},
        {"one message more", 16, connection::max_held_messages + 1, true},
        {"up to its bytes", large, options.max_held_bytes / (large + 16), false},
        {"past its bytes", large, options.max_held_bytes / (large + 16) + 1, true},
        {"as many messages as it holds, the last one stored", 16, connection::max_held_messages, false, true},
        {"one message more, stored", 16, connection::max_held_messages + 1, true, true},
    };
    for (const held_case& c : cases) {
        SCOPED_TRACE(c.what);
        file_logger log("send_guard_held_log");
        ASSERT_NE(nullptr, log.logger());
        start(options, log.logger());
        test_receiver receiver;
        ASSERT_TRUE(receiver.connect(srv->port(), "127.0.0.3"));
        ASSERT_TRUE(alive(receiver, true));
        // Peers of three hosts share the line of the cuts; one shows that nothing up to the bound is lost.
        const char* const hosts[] = {"127.0.0.2", "127.0.0.4", "127.0.0.5"};
        const size_t host_count = c.cut ? std::size(hosts) : 1;
        std::vector<std::unique_ptr<test_receiver>> strangers;
        for (size_t h = 0; h < host_count; ++h) {
            strangers.push_back(std::make_unique<test_receiver>());
            ASSERT_TRUE(strangers.back()->connect(srv->port(), hosts[h]));
            ASSERT_TRUE(strangers.back()->wait_for_messages(2, scaled(5s)));
        }
        ASSERT_TRUE(wait_connections(1 + static_cast<uint32_t>(host_count)));
        const std::string filler(c.frame_bytes, 'y');
        auto tag = [](size_t i) { return "<f n=\"" + std::to_string(i) + "\""; };
        size_t read_from = receiver.message_count();
        for (size_t i = 0; i < c.frames; ++i) {
            const std::string text = tag(i) + ">" + filler + "</f>";
            if (c.last_stored && i + 1 == c.frames) {
                srv->add_metadata_text(text.c_str(), 0, false, true);
            } else {
                send_frame(text);
            }
            // The receiver keeps up: its queue never holds the frames that would cut it off.
            if (i % 8 == 7 || i + 1 == c.frames) {
                const int at = receiver.wait_for_text(tag(i), scaled(20s), read_from);
                ASSERT_GE(at, 0) << i;
                read_from = static_cast<size_t>(at);
            }
        }
        const std::string last = tag(c.frames - 1);
        if (c.cut) {
            for (auto& s : strangers) EXPECT_TRUE(s->wait_for_close(scaled(10s)));
            ASSERT_TRUE(wait_connections(1));
        } else {
            for (auto& s : strangers) {
                const size_t from = s->message_count();
                ASSERT_TRUE(s->send_text("<zav_version text=\"3\" video=\"6\" audio=\"4\"/>"));
                EXPECT_GE(s->wait_for_text(last, scaled(20s), from), 0);
                size_t next = 0;
                for (const received_message& m : s->messages()) {
                    if (m.text().rfind("<f n=", 0) != 0) continue;
                    EXPECT_EQ(0u, m.text().rfind(tag(next), 0));
                    ++next;
                }
                EXPECT_EQ(c.frames, next);
            }
        }
        EXPECT_TRUE(alive(receiver, false));
        EXPECT_FALSE(receiver.closed_by_sender());
        srv->stop();
        srv.reset();
        const std::string text = log.text();
        EXPECT_EQ(c.cut ? 1u : 0u, lines_with(text, "server closed a connection from 127.0.0.", "before it spoke"))
            << text;
        if (c.cut) {
            const std::string summary = "server closed 2 more connections since its last line by this rule";
            EXPECT_TRUE(eventually_true([&] { return log.text().find(summary) != std::string::npos; }, 5s))
                << log.text();
        }
        EXPECT_EQ(0u, count_of(text, "reached maximum send queue limit")) << text;
        owner.counts.clear();
    }
}

// Receivers' texts are parsed on their connections' threads, many at once. A text of too many nodes
// or nested too deeply (here from two hosts at once) is dropped before any node is built, as a text
// that does not parse is, own elements included, and its connection goes on; a text whose nodes would
// pass the process's parser budget is dropped too, while control messages, which fit a document's own
// memory, still act. Each drop by a guard is said in the log with its guard: one line per guard and
// interval, naming the connection of the first, and a summary line that counts the others; a text that
// does not parse is dropped without a word.
TEST_F(SendServerGuard, TextsAGuardRefusesAreDroppedWithAPacedLineAndTheConnectionGoesOn) {
    namespace lib = Processing::ZAV::Plugins::Lib;
    file_logger log("send_guard_drops");
    ASSERT_NE(nullptr, log.logger());
    start_with_counts_at_stop(log);
    std::string bomb = "<app>", own_bomb = "<zav_tally on_program=\"true\"", deep;
    for (uint64_t i = 0; i < lib::max_xml_nodes; ++i) {
        bomb += "<a/>";
        own_bomb += " a=''";
    }
    bomb += "</app>";
    own_bomb += "/>";
    for (int i = 0; i <= lib::max_xml_nesting; ++i) deep += "<a>";
    for (int i = 0; i <= lib::max_xml_nesting; ++i) deep += "</a>";
    const auto texts_arrived = [&](size_t n) {
        return owner.wait([&] { return owner.metadata.size() >= n; }, scaled(10s));
    };
    test_receiver a, b;
    ASSERT_TRUE(a.connect(srv->port(), "127.0.0.2"));
    ASSERT_TRUE(b.connect(srv->port(), "127.0.0.3"));
    for (test_receiver* rx : {&a, &b}) {
        for (const std::string& text : {bomb, own_bomb, deep, std::string("<app><"), std::string("<app n='after'/>")})
            ASSERT_TRUE(rx->send_text(text));
    }
    ASSERT_TRUE(texts_arrived(2));
    {
        std::lock_guard<std::mutex> lock(owner.mutex);
        ASSERT_EQ(2u, owner.metadata.size());
        for (const auto& m : owner.metadata) EXPECT_EQ("<app n='after'/>", m.text);
        EXPECT_TRUE(owner.tally.empty());  // the own element was not acted on
    }
    EXPECT_EQ(0u, lib::xml_parser_budget().used());

    // No parser memory to share: a text of more nodes than a document's own 64 KiB hold is dropped.
    std::string thousand = "<app>";
    for (int i = 0; i < 1000; ++i) thousand += "<a/>";
    thousand += "</app>";
    const uint64_t limit = lib::xml_parser_budget().limit();
    lib::xml_parser_budget().set_limit(0);
    const bool sent = a.send_text(thousand) && a.send_text("<app n='marker'/>");
    const bool acted = alive(a, true);
    lib::xml_parser_budget().set_limit(limit);
    ASSERT_TRUE(sent);
    EXPECT_TRUE(acted);
    ASSERT_TRUE(texts_arrived(3));
    ASSERT_TRUE(a.send_text(thousand));
    ASSERT_TRUE(texts_arrived(4));
    {
        std::lock_guard<std::mutex> lock(owner.mutex);
        EXPECT_EQ("<app n='marker'/>", owner.metadata[2].text);
        EXPECT_EQ(thousand, owner.metadata[3].text);
    }
    EXPECT_FALSE(a.closed_by_sender());
    EXPECT_FALSE(b.closed_by_sender());

    srv->stop();
    const std::string nodes_summary =
        "server dropped 3 more texts unread since its last line by this guard: more "
        "than 65536 nodes (elements, attributes and texts)";
    ASSERT_TRUE(eventually_true([&] { return log.text().find(nodes_summary) != std::string::npos; }, 5s)) << log.text();
    const std::string text = log.text();
    const std::string first = "server dropped a text from 127.0.0.";
    EXPECT_EQ(1u, lines_with(text, first, "unread: more than 65536 nodes (elements, attributes and texts)")) << text;
    EXPECT_EQ(1u, lines_with(text, first, "unread: nested more than 256 levels deep")) << text;
    EXPECT_EQ(1u, lines_with(text, "server dropped a text from 127.0.0.2:",
                             "unread: the 0 bytes of parser memory for receivers' texts were taken by other texts"))
        << text;
    EXPECT_EQ(1u, count_of(text,
                           "server dropped 1 more text unread since its last line by this guard: nested more "
                           "than 256 levels deep"))
        << text;
    EXPECT_EQ(5u, count_of(text, "server dropped ")) << text;  // the texts that do not parse are not among them
}

}  // namespace
}  // namespace zav::testing

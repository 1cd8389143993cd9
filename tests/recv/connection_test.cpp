/*
 * Exercises the receiver's connection against a fake_sender listening on loopback, with a
 * test_owner recording what the connection reports. Each test constructs a connection from the
 * owner, the sender's port and an empty adapter entry, calls connect() and waits for the sender to
 * accept it before any traffic. Messages this side sends appear in the sender's received list;
 * messages the sender writes reach the owner's packets, and a packet that is not present marks the
 * end of the connection. Settings reach the connection through the owner's configuration text.
 */
#include "recv/connection.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "recv/control_messages.h"
#include "tests/recv/fake_sender.h"
#include "tests/recv/receiver_support.h"
#include "tests/recv/recv_test_support.h"
#include "tests/support/emulation.h"

namespace zav::testing {
namespace {

using namespace zav::reference::recv;
namespace lib = Processing::ZAV::Plugins::Lib;

// The connection takes its address in network byte order; htonl turns the host-order
// INADDR_LOOPBACK into that form.
const uint32_t loopback = htonl(INADDR_LOOPBACK);

// An empty interface entry, passed as the adapter argument of every connection in these tests.
lib::interface_entry no_adapter() { return lib::interface_entry{}; }

TEST(Connection, LocalPortsAreMultiplesOfThree) {
    test_owner owner;
    fake_sender sender;
    // Fewer rounds under emulation, where each connect costs more; every round still checks the
    // port.
    const int connects = under_emulation() ? 15 : 50;
    for (int i = 0; i < connects; ++i) {
        connection c(owner, loopback, sender.port(), no_adapter());
        ASSERT_TRUE(c.connect());
        EXPECT_EQ(0, c.local_port() % 3);
        // Each connect is accepted before it is closed, so the sender has seen every one of them
        // by the final check.
        ASSERT_TRUE(sender.wait_accepted(i + 1));
        c.close();
    }
    // The same rule seen from the sender's side: each peer port it accepted is a multiple of
    // three.
    for (uint16_t port : sender.peer_ports()) EXPECT_EQ(0, port % 3);
}

TEST(Connection, MessagesBothWays) {
    test_owner owner;
    fake_sender sender;
    connection c(owner, loopback, sender.port(), no_adapter());
    ASSERT_TRUE(c.connect());
    ASSERT_TRUE(sender.wait_accepted(1));

    // Version argument 1 gives a header of version 1, checked on the sender's side below.
    packet_buffer* out = build_control_message(version_message_text, 0, 1);
    ASSERT_TRUE(c.send_packet(*out));
    out->release();
    ASSERT_TRUE(sender.wait_received(1));
    const auto got = sender.received()[0];
    EXPECT_EQ(1, got.header.version);
    EXPECT_EQ(packet_kind_metadata, got.header.kind);
    EXPECT_EQ(version_message_text, got.text());

    video_message_desc desc;
    desc.payload.assign(1000, 0);
    // A payload that is not all one byte, so bytes out of place would fail the comparison; byte 37
    // holds 259 mod 256, that is 3.
    for (size_t i = 0; i < desc.payload.size(); ++i) desc.payload[i] = static_cast<uint8_t>(i * 7);
    desc.metadata = "<frame/>";
    packet_buffer* in = make_video_message(desc);
    // Copied before release so the first part the owner receives can be compared with what was
    // sent.
    const std::vector<uint8_t> first(in->header_data(), in->header_data() + in->header_size());
    ASSERT_TRUE(sender.send(*in));
    in->release();
    ASSERT_TRUE(owner.wait_packets(1));
    const auto p = owner.packets()[0];
    EXPECT_EQ(transport_control, p.transport);
    // The owner gets version 6 without the scrambled flag the wire carries.
    EXPECT_EQ(6, p.header.version) << "unscrambled";
    EXPECT_EQ(first, p.first_part);
    EXPECT_EQ(desc.payload, p.payload);

    // The peer's close ends the reader at once.
    sender.close_connection();
    ASSERT_TRUE(owner.wait_packets(2));
    // The second packet is the end, reported as a packet with nothing present.
    EXPECT_FALSE(owner.packets()[1].present);
    EXPECT_FALSE(c.is_connected());
}

TEST(Connection, UnscrambledMessagesAreDropped) {
    test_owner owner;
    fake_sender sender;
    connection c(owner, loopback, sender.port(), no_adapter());
    ASSERT_TRUE(c.connect());
    ASSERT_TRUE(sender.wait_accepted(1));
    packet_buffer* plain = make_metadata_message("<plain/>");
    // The 12-byte wire header, the first part and the payload written as they are, without
    // scrambling.
    std::vector<uint8_t> bytes(plain->wire_header(), plain->wire_header() + 12);
    bytes.insert(bytes.end(), plain->header_data(), plain->header_data() + plain->header_size());
    bytes.insert(bytes.end(), plain->part_data(0), plain->part_data(0) + plain->part_size(0));
    plain->release();
    ASSERT_TRUE(sender.send_raw(bytes.data(), bytes.size()));
    packet_buffer* next = make_metadata_message("<next/>");
    ASSERT_TRUE(sender.send(*next));
    next->release();
    ASSERT_TRUE(owner.wait_packets(1));
    EXPECT_EQ(1u, owner.packets().size());
    // Index 1 of "<next/>" is 'n': the single packet delivered is the second message, the plain
    // one was dropped and the connection stayed up.
    EXPECT_EQ('n', owner.packets()[0].payload[1]);
    EXPECT_TRUE(c.is_connected());
}

TEST(Connection, UnknownKindsAndOversizedMetadataAreReadPast) {
    test_owner owner;
    fake_sender sender;
    connection c(owner, loopback, sender.port(), no_adapter());
    ASSERT_TRUE(c.connect());
    ASSERT_TRUE(sender.wait_accepted(1));
    // Kind 3, within limits.
    packet_header h{static_cast<uint16_t>(1 | packet_scrambled_bit), 3, 5, 7};
    // 24 bytes: the 12-byte header, a 5-byte first part and a 7-byte payload, all filled with
    // 0x5a.
    std::vector<uint8_t> bytes(12 + 5 + 7, 0x5a);
    h.write(bytes.data());
    ASSERT_TRUE(sender.send_raw(bytes.data(), bytes.size()));
    // Metadata of 16 MiB + 1.
    packet_header big{static_cast<uint16_t>(3 | packet_scrambled_bit), packet_kind_metadata, 8,
                      max_metadata_payload_bytes + 1};
    // The header, the 8-byte first part and 16 MiB + 1 of payload, all of which the reader must
    // read past.
    std::vector<uint8_t> huge(12 + 8 + big.payload_size, 'x');
    big.write(huge.data());
    std::thread writer([&] { sender.send_raw(huge.data(), huge.size()); });
    packet_buffer* next = make_metadata_message("<next/>");
    writer.join();
    ASSERT_TRUE(sender.send(*next));
    next->release();
    // Scaled, and longer than the default, since the reader has to consume over 16 MiB first.
    ASSERT_TRUE(owner.wait_packets(1, scaled(std::chrono::milliseconds(20000))));
    const auto packets = owner.packets();
    ASSERT_EQ(1u, packets.size());
    EXPECT_TRUE(packets[0].present);
    EXPECT_EQ(packet_kind_metadata, packets[0].header.kind);
    // The kept packet is the small "<next/>" message, not either of those read past.
    EXPECT_EQ(8u, packets[0].header.payload_size);
    EXPECT_TRUE(c.is_connected());
}

// A payload larger than its frame description can need is read past without being stored and reported;
// the connection stays and the next message arrives.
TEST(Connection, PayloadsPastWhatTheirFrameCanNeedAreReadPast) {
    test_owner owner;
    fake_sender sender;
    connection c(owner, loopback, sender.port(), no_adapter());
    ASSERT_TRUE(c.connect());
    ASSERT_TRUE(sender.wait_accepted(1));
    video_message_desc picture;  // 16 x 8
    // 2 MiB is past the video limit checked below: 16 × 8 × 9 + 1 MiB = 1,049,728 bytes.
    picture.payload.assign(2u << 20, 7);
    audio_message_desc samples;  // 4 samples of 2 channels
    // 512 KiB is past the audio limit: 4 × 2 × 4 + 256 KiB = 262,176 bytes.
    samples.payload.assign(512u << 10, 9);
    for (packet_buffer* m :
         {make_video_message(picture), make_audio_message(samples), make_video_message(video_message_desc{})}) {
        ASSERT_TRUE(sender.send(*m));
        m->release();
    }
    ASSERT_TRUE(owner.wait_packets(1, std::chrono::milliseconds(20000)));
    const auto packets = owner.packets();
    ASSERT_EQ(1u, packets.size());
    EXPECT_TRUE(packets[0].present);
    EXPECT_EQ(1u, packets[0].payload.size()) << "the small picture after them";
    // Each oversized message is reported to the owner with its kind, size, limit and transport,
    // instead of as a packet.
    const auto dropped = owner.oversized();
    ASSERT_EQ(2u, dropped.size());
    EXPECT_EQ(packet_kind_video, dropped[0].kind);
    EXPECT_EQ(2u << 20, dropped[0].payload_bytes);
    EXPECT_EQ(16u * 8 * 9 + (1u << 20), dropped[0].limit);
    EXPECT_EQ(transport_control, dropped[0].transport);
    EXPECT_EQ(packet_kind_audio, dropped[1].kind);
    EXPECT_EQ(4u * 2 * 4 + (256u << 10), dropped[1].limit);
    EXPECT_TRUE(c.is_connected());
}

// A sender that stops half-way through a message is given up after the stall setting, as a lost
// connection; a quiet connection between messages is not.
TEST(Connection, AMessageThatStopsHalfWayEndsTheConnection) {
    test_owner owner;
    // A 200 ms stall setting keeps the test short; the quiet spell and the half message below are
    // measured against it.
    owner.set_configuration(R"({"zav.recv.message_stall_timeout_ms":200})");
    fake_sender sender;
    connection c(owner, loopback, sender.port(), no_adapter());
    ASSERT_TRUE(c.connect());
    ASSERT_TRUE(sender.wait_accepted(1));
    // Quiet for longer than the setting, then a whole message.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_TRUE(c.is_connected());
    packet_buffer* whole = make_video_message(video_message_desc{});
    ASSERT_TRUE(sender.send(*whole));
    whole->release();
    ASSERT_TRUE(owner.wait_packets(1));
    // Then half of one: 1080p announcing 64 KiB, of which the header, first part and 1000 bytes come.
    video_message_desc half;
    half.width = 1920;
    half.height = 1080;
    half.payload.assign(64u << 10, 5);
    packet_buffer* m = make_video_message(half);
    // Only 1,069 of the 65,605 announced bytes arrive (12 header + 57 first part + 65,536
    // payload), so the reader stalls inside the message.
    ASSERT_TRUE(sender.send_part(*m, 12 + 57 + 1000));
    m->release();
    ASSERT_TRUE(owner.wait_packets(2));
    EXPECT_FALSE(owner.packets()[1].present) << "the end of the connection";
    EXPECT_FALSE(c.is_connected());
}

TEST(Connection, BadHeadersCloseTheConnection) {
    struct {
        const char* name;
        uint16_t kind;
        uint32_t first, payload;
    } const cases[] = {
        {"metadata first part 7", packet_kind_metadata, 7, 10},
        {"video first part 56", packet_kind_video, 56, 10},
        {"first part 1 MiB + 1", packet_kind_video, max_first_part_bytes + 1, 0},
        {"message 256 MiB + 1", packet_kind_video, 57, static_cast<uint32_t>(max_stream_message_bytes - 12 - 57 + 1)},
        {"payload 2^32 - 1", packet_kind_audio, 33, 0xffffffffu},
    };
    for (const auto& c : cases) {
        test_owner owner;
        fake_sender sender;
        connection conn(owner, loopback, sender.port(), no_adapter());
        ASSERT_TRUE(conn.connect());
        ASSERT_TRUE(sender.wait_accepted(1));
        uint8_t wire[12];
        // Version 3 with the scrambled flag, so only the kind and the two sizes make each header
        // bad.
        packet_header{static_cast<uint16_t>(3 | packet_scrambled_bit), c.kind, c.first, c.payload}.write(wire);
        ASSERT_TRUE(sender.send_raw(wire, sizeof wire));
        ASSERT_TRUE(owner.wait_packets(1)) << c.name;
        EXPECT_FALSE(owner.packets()[0].present) << c.name;
        EXPECT_FALSE(conn.is_connected()) << c.name;
    }
}

TEST(Connection, APeerThatStopsReadingFailsASend) {
    test_owner owner;
    fake_sender sender(fake_sender::mode::stop_reading);
    connection c(owner, loopback, sender.port(), no_adapter());
    ASSERT_TRUE(c.connect());
    ASSERT_TRUE(sender.wait_accepted(1));
    // More than every buffer on the way holds.
    packet_buffer* big = packet_buffer::create(packet_kind_video, 6, 0, 64u << 20, 0);
    ASSERT_NE(nullptr, big->append_payload(64u << 20));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(c.send_packet(*big));
    // The failing send returns only after waiting at least 450 ms, not at once, and leaves the
    // connection closed.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
    EXPECT_FALSE(c.is_connected());
    big->release();
}

// What an ending must wait for: nothing when nothing was written, nor for the receiver's own messages;
// an application's text inside the window; with no window, what the sender's host has not acknowledged
// yet (a stopped sender's host still does).
TEST(Connection, WhatTheSenderMayNotHaveReadYet) {
    test_owner owner;
    fake_sender sender(fake_sender::mode::stop_reading);
    connection c(owner, loopback, sender.port(), no_adapter());
    ASSERT_TRUE(c.connect());
    ASSERT_TRUE(sender.wait_accepted(1));
    constexpr int64_t hour_ns = 3600LL * 1000000000;
    // Nothing written yet: nothing may be unread, even with an hour's window.
    EXPECT_FALSE(c.may_be_unread(lib::clock_ns(), hour_ns));
    packet_buffer* own = build_control_message("<own/>", 0, 3);
    ASSERT_TRUE(c.send_packet(*own));
    own->release();
    // A send without the second argument counts as the receiver's own message and is not tracked.
    EXPECT_FALSE(c.may_be_unread(lib::clock_ns(), hour_ns));
    packet_buffer* text = build_control_message("<unread/>", 0, 3);
    // The true argument marks this as an application's text that an ending must wait for.
    ASSERT_TRUE(c.send_packet(*text, true));
    text->release();
    EXPECT_TRUE(c.may_be_unread(lib::clock_ns(), hour_ns));
    // With a zero window only bytes the sender's host has not acknowledged count, and the host
    // acknowledges them while the sender stops reading.
    EXPECT_TRUE(eventually([&] { return !c.may_be_unread(lib::clock_ns(), 0); }));
    // With the hour's window the text still counts, since it was sent within it.
    EXPECT_TRUE(c.may_be_unread(lib::clock_ns(), hour_ns));
}

// Whether a TCP socket bound to this local port waits for its connect's answer (SYN sent).
bool connect_waits(uint16_t local_port) {
    // Linux's table of IPv4 TCP sockets; each line holds a slot number, local and remote address
    // as hex IP:port, then the state in hex.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const size_t colon = local.find(':');
        // The port is hex after the colon, so "0100007F:1770" gives 6000; state 02 is SYN sent.
        if (colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == local_port &&
            state == "02")
            return true;
    }
    return false;
}

// A connect to a host that does not answer (its backlog full: the connect waits) ends at once when the
// attempt is aborted, before it begins or while it waits; it waits an hour otherwise.
TEST(Connection, AnAbortedAttemptEndsAtOnce) {
    for (const bool before : {true, false}) {
        SCOPED_TRACE(before ? "aborted before the connect" : "aborted while it waits");
        test_owner owner;
        fake_sender silent(fake_sender::mode::full_backlog);
        connection c(owner, loopback, silent.port(), no_adapter());
        // Aborting first checks that connect() ends at once when the abort came before it started.
        if (before) c.abort_attempt();
        std::atomic<bool> returned{false};
        // Both start opposite to what a returning connect() must set them to, so the checks show
        // it wrote them.
        bool connected = true, timed_out = true;
        std::thread attempt([&] {
            // An hour's limit, so within the 20 s below only the abort can end the attempt.
            connected = c.connect(&timed_out, std::chrono::hours(1));
            returned = true;
        });
        if (!before) {
            // Waits until the kernel lists the socket as SYN sent, so the abort lands while
            // connect() waits.
            EXPECT_TRUE(eventually([&] { return connect_waits(c.local_port()); }));
            c.abort_attempt();
        }
        const bool ended = eventually([&] { return returned.load(); }, std::chrono::seconds(20));
        attempt.join();
        EXPECT_TRUE(ended);
        EXPECT_FALSE(connected);
        EXPECT_FALSE(timed_out);
        EXPECT_FALSE(c.is_connected());
    }
}

// An ending the owner does not wait for: once let go, the owner hears nothing more (neither what the
// sender sends nor the end); the sender reads all that was written before this side's end, and the
// ending is told when the sender has ended its side too, or at once when the reading ended before.
TEST(Connection, AnEndingLetGoOfItsOwner) {
    for (const bool ended_first : {false, true}) {
        SCOPED_TRACE(ended_first ? "the sender ended first" : "the sender ends after");
        test_owner owner;
        fake_sender sender(fake_sender::mode::stop_reading);
        connection c(owner, loopback, sender.port(), no_adapter());
        ASSERT_TRUE(c.connect());
        ASSERT_TRUE(sender.wait_accepted(1));
        packet_buffer* text = build_control_message("<last/>", 0, 3);
        ASSERT_TRUE(c.send_packet(*text));
        text->release();
        c.let_go_of_owner();
        // Sent after the owner was let go; the owner's empty packets list at the end shows it
        // never arrived there.
        packet_buffer* late = make_metadata_message("<late/>", 0);
        ASSERT_TRUE(sender.send(*late));
        late->release();
        if (ended_first) {
            sender.close_connection();
            // The sender's close ends the reading side before end_writing() is called.
            ASSERT_TRUE(eventually([&] { return c.reading_ended(); }));
        }
        std::atomic<int> told{0};
        c.end_writing([&] { ++told; });
        if (ended_first) {
            // Reading had already ended, so end_writing() calls the callback before it returns.
            EXPECT_EQ(told.load(), 1);
        } else {
            EXPECT_FALSE(c.reading_ended());
            sender.resume_reading();
            // The callback comes only once the resumed sender has read the text and ended its
            // side.
            EXPECT_TRUE(eventually([&] { return told.load() == 1; }));
            EXPECT_TRUE(c.reading_ended());
            const auto texts = texts_of(sender.received(), 1);
            EXPECT_EQ(texts, std::vector<std::string>{"<last/>"});
        }
        c.close();
        // close() does not call the callback a second time.
        EXPECT_EQ(told.load(), 1);
        EXPECT_TRUE(owner.packets().empty());
    }
}

TEST(Connection, ConnectOutcomes) {
    test_owner owner;
    {
        fake_sender full(fake_sender::mode::full_backlog);
        connection c(owner, loopback, full.port(), no_adapter());
        bool timed_out = false;
        // A full backlog leaves the connect unanswered until its wait runs out, which is reported
        // as a time-out.
        EXPECT_FALSE(c.connect(&timed_out));
        EXPECT_TRUE(timed_out) << "a full backlog lets the connect wait run out";
    }
    {
        fake_sender closed(fake_sender::mode::closed_port);
        connection c(owner, loopback, closed.port(), no_adapter());
        bool timed_out = true;
        EXPECT_FALSE(c.connect(&timed_out));
        // timed_out starts true so the check shows a refused connect clears it.
        EXPECT_FALSE(timed_out) << "a refused connect is no time-out";
    }
}

std::atomic<int> signals_seen{0};
// Relaxed order suffices: the count is read only after the storm has stopped.
void count_signal(int) { signals_seen.fetch_add(1, std::memory_order_relaxed); }

TEST(Connection, SignalsInterruptNothing) {
    struct sigaction action {};
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: interrupted calls return EINTR
    struct sigaction previous {};
    ASSERT_EQ(0, sigaction(SIGUSR1, &action, &previous));

    test_owner owner;
    fake_sender sender;
    connection c(owner, loopback, sender.port(), no_adapter());
    ASSERT_TRUE(c.connect());
    ASSERT_TRUE(sender.wait_accepted(1));
    const int messages = under_emulation() ? 20 : 200;
    const pthread_t sending = pthread_self();
    // Signals go to both this thread, which sends, and the connection's reader thread.
    const pthread_t reading = c.read_thread_handle();
    std::atomic<bool> storm{true};
    std::thread stormer([&] {
        while (storm.load()) {
            pthread_kill(sending, SIGUSR1);
            pthread_kill(reading, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // The sender writes 20,000-byte metadata messages while this thread sends 100,000-byte control
    // messages, so both directions are busy under the signals.
    std::thread feeder([&] {
        for (int i = 0; i < messages; ++i) {
            packet_buffer* m = make_metadata_message(std::string(20000, 'a' + i % 26));
            sender.send(*m);
            m->release();
        }
    });
    const std::string text(100000, 'z');
    int sent = 0;
    for (int i = 0; i < messages; ++i) {
        packet_buffer* m = build_control_message(text, i, 3);
        // Counts successes rather than asserting, so a failure still lets the storm and feeder be
        // stopped below.
        sent += c.send_packet(*m) ? 1 : 0;
        m->release();
    }
    feeder.join();
    const bool all_in = owner.wait_packets(static_cast<size_t>(messages), scaled(std::chrono::milliseconds(20000)));
    const bool all_out = sender.wait_received(static_cast<size_t>(messages), scaled(std::chrono::milliseconds(20000)));
    storm = false;
    stormer.join();
    const bool still_connected = c.is_connected();
    // Taken before close(), whose reported end would otherwise be one more packet.
    const auto packets = owner.packets();  // the end that close() reports is not one of them
    // A signal sent to the reader just before the storm ended may still wait for that thread to run:
    // the reader ends before the default action (ending the process) comes back.
    c.close();
    // Restored only after close(), so no signal left pending for the reader meets the default
    // action.
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(messages, sent);
    EXPECT_TRUE(all_in);
    EXPECT_TRUE(all_out);
    EXPECT_GT(signals_seen.load(), 0);
    EXPECT_TRUE(still_connected);
    // No packet reported as absent: no signal ended the reader early.
    for (const auto& p : packets) EXPECT_TRUE(p.present);
}

TEST(Connection, MulticastPermission) {
    auto entry = [](const char* address, const char* mask) {
        lib::interface_entry e;
        e.address = asio::ip::make_address(address);
        e.netmask = asio::ip::make_address(mask);
        return e;
    };
    struct {
        const char* name;
        const char* sender;
        const char* json;
        bool allowed;
    } const cases[] = {
        {"same subnet", "192.168.7.20", nullptr, true},
        {"same subnet whatever the list says", "192.168.7.20", R"({"zav.multicast.recv.subnets":"10.0.0.0/8"})", true},
        {"disabled", "192.168.7.20", R"({"zav.multicast.recv.enable":false})", false},
        {"loopback", "127.0.0.5", nullptr, false},
        {"this machine", "192.168.7.1", nullptr, false},
        {"other subnet", "172.16.1.1", nullptr, false},
        {"other subnet listed", "172.16.1.1", R"({"zav.multicast.recv.subnets":"10.0.0.0/8,172.16.0.0/16"})", true},
        {"other subnet not listed", "172.17.1.1", R"({"zav.multicast.recv.subnets":"172.16.0.0/16"})", false},
    };
    for (const auto& c : cases) {
        test_owner owner;
        owner.set_interfaces({entry("192.168.7.1", "255.255.255.0"), entry("10.9.0.1", "255.255.0.0")});
        owner.set_configuration(c.json);
        in_addr a{};
        inet_pton(AF_INET, c.sender, &a);
        connection conn(owner, a.s_addr, 5961, no_adapter());
        EXPECT_EQ(c.allowed, conn.read_multicast_settings(owner.configuration())) << c.name;
    }
}

}  // namespace
}  // namespace zav::testing

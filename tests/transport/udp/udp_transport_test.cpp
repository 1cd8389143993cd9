// The UDP sender and receiver over real sockets, inside network namespaces: loopback and the
// machine's own addresses go without parity or probing, so paths with parity run over veth links.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <asio/ip/address.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "foundation/net_address.h"
#include "foundation/udp_segment.h"
#include "tests/support/emulation.h"
#include "tests/support/message_capture.h"
#include "tests/support/netns.h"
#include "tests/support/packet_sinks.h"
#include "transport/udp/udp_receiver.h"
#include "transport/udp/udp_sender.h"
#include "udp_test_support.h"

namespace udp_transport_test {

using namespace ZAV_multicast;
using namespace zav::testing;
using zav::testing::network_namespace;

namespace {

constexpr uint32_t stream = 0x0BADCAFE;
using udp_sender = ZAV_multicast::send;

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = zav::testing::scaled(
                                                            zav::testing::scaled(std::chrono::seconds(10)))) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

// Collects completion results and lets a test wait for them.
class completions {
public:
    udp_sender::completion_type make() {
        return [this](bool ok) {
            std::lock_guard<std::mutex> lock(mutex_);
            (ok ? ok_ : failed_)++;
            changed_.notify_all();
        };
    }
    bool wait_for(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, zav::testing::scaled(zav::testing::scaled(std::chrono::seconds(10))),
                                 [&] { return ok_ + failed_ >= n; });
    }
    size_t ok() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ok_;
    }
    size_t failed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return failed_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t ok_ = 0;
    size_t failed_ = 0;
};

void never_pause(receive& receiver) {
    receiver.set_idle_wait_for_test(zav::testing::scaled(std::chrono::seconds(60)).count());
}

// Two hosts joined by one veth link: a = 10.9.7.1, b = 10.9.7.2.
struct two_hosts {
    // A unicast receiver on b and a sender on a that sends to it. The receiver never takes the test's
    // own slowness for a pause in the stream, which would hide the losses the tests count.
    bool open_unicast(buffer_destination_t& sink) {
        return b.run_here([&] { receiver = receive::receive_unicast(ip("0.0.0.0"), 0, stream, {}, sink); }) &&
               !receiver->failed() && (never_pause(*receiver), true) && a.run_here([&] {
                   sender = udp_sender::send_unicast(ip("10.9.7.2"), receiver->local_port(), stream, {});
               }) &&
               !sender->failed();
    }

    network_namespace a{"ua"};
    network_namespace b{"ub"};
    bool ok = zav::testing::connect_veth(a, "10.9.7.1/24", b, "10.9.7.2/24");
    std::unique_ptr<receive> receiver;
    std::unique_ptr<udp_sender> sender;
};

// The sequence base of each message: the sender's counter starts at 0 and moves 16 per group.
struct sequence_book {
    uint16_t next = 0;
    uint16_t add(size_t length) {
        const uint16_t base = next;
        next = static_cast<uint16_t>(next + 16 * udp_cut_message(length).group_count);
        return base;
    }
};

// A plain UDP socket for crafted datagrams.
class raw_socket {
public:
    raw_socket() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {}
    ~raw_socket() { ::close(fd_); }
    bool send_to(const bytes& datagram, const asio::ip::udp::endpoint& to) const {
        return ::sendto(fd_, datagram.data(), datagram.size(), 0, to.data(), static_cast<socklen_t>(to.size())) ==
               static_cast<ssize_t>(datagram.size());
    }
    // Waits up to timeout_ms for a datagram; empty when none came.
    bytes receive(int timeout_ms) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return {};
        bytes buffer(2048);
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return buffer;
    }
    uint16_t bind_any() const {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

// A receiver alone in a namespace, fed by a plain socket there.
struct lone_receiver {
    lone_receiver(const std::string& tag, buffer_destination_t& sink) : host(tag) {
        ok = host.ok() && host.run_here([&] {
            receiver = receive::receive_unicast(ip("0.0.0.0"), 0, stream, {}, sink);
            peer = std::make_unique<raw_socket>();
        }) && !receiver->failed();
        if (ok) never_pause(*receiver);
        if (ok) to = {ip("127.0.0.1"), receiver->local_port()};
    }
    network_namespace host;
    std::unique_ptr<receive> receiver;
    std::unique_ptr<raw_socket> peer;
    asio::ip::udp::endpoint to;
    bool ok = false;
};

}  // namespace

TEST(UdpSender, BufferTargetsFollowTheTraffic) {
    udp_sender::buffer_targets targets;
    targets.update(100000);
    EXPECT_EQ(targets.high, 150000u);
    EXPECT_EQ(targets.low, 75000u);
    for (int i = 0; i < 119; ++i) targets.update(50000);
    EXPECT_EQ(targets.high, 150000u);
    targets.update(80000);  // within the band: the count starts again
    for (int i = 0; i < 119; ++i) targets.update(50000);
    EXPECT_EQ(targets.high, 150000u);
    targets.update(50000);
    EXPECT_EQ(targets.high, 75000u);
    EXPECT_EQ(targets.low, 37500u);
    targets.update(3000000000u);  // no 32-bit wrap to a tiny buffer
    EXPECT_EQ(targets.high, uint32_t{INT32_MAX});
}

TEST(UdpTransport, UnicastProbesRepairsEverySingleLossAndReportsDoubleLoss) {
    ZAV_REQUIRE_NETNS();
    completions done;             // outlives the senders, whose threads call it
    zav::testing::raw_sink sink;  // outlives the receiver, whose decoder writes into it
    two_hosts hosts;
    ASSERT_TRUE(hosts.ok);
    ASSERT_TRUE(hosts.open_unicast(sink));
    auto& receiver = hosts.receiver;
    auto& sender = hosts.sender;
    // One interface: a single socket on every address.
    ASSERT_EQ(receiver->socket_count(), 1u);
    EXPECT_TRUE(receiver->local_endpoints()[0].address().is_unspecified());
    EXPECT_TRUE(sender->parity_enabled());
    EXPECT_TRUE(sender->probing());
    // The receiver's echo opens a path from a's interface.
    ASSERT_TRUE(wait_until([&] { return sender->send_socket_count() == 1; }));
    // Both probes are answered; the second echo adds no socket.
    EXPECT_TRUE(wait_until([&] { return receiver->statistics().probes_answered.load() == 2; }));
    EXPECT_TRUE(wait_until([&] { return sender->statistics().echoes_accepted.load() == 2; }));
    EXPECT_EQ(sender->send_socket_count(), 1u);

    sequence_book book;
    std::set<uint16_t> dropped;
    sender->set_drop_hook([&](uint16_t sequence) { return dropped.count(sequence) != 0; });
    std::vector<bytes> sent;
    std::vector<bytes> lost;
    size_t transmitted = 0;
    // Sends one message and waits for it (when it is to arrive), so the receiver never lags behind.
    auto transmit = [&](const bytes& message, std::set<uint16_t> losses) {
        const uint16_t base = book.add(message.size());
        dropped.clear();
        for (uint16_t offset : losses) dropped.insert(static_cast<uint16_t>(base + offset));
        (*sender)(cut(message), {0, 0}, done.make());
        if (!done.wait_for(++transmitted)) return false;
        return losses.size() > 1 || sink.wait_for(sent.size(), zav::testing::scaled(std::chrono::seconds(10)));
    };
    for (size_t length : {size_t{1}, size_t{100}, size_t{21601}, size_t{43201}, size_t{200000}}) {
        sent.push_back(random_bytes(length, uint32_t(length)));
        ASSERT_TRUE(transmit(sent.back(), {}));
    }
    // Each slot of the first group lost in turn, the parity packet included.
    for (uint16_t slot = 0; slot < 16; ++slot) {
        sent.push_back(random_bytes(30000, 50 + slot));
        ASSERT_TRUE(transmit(sent.back(), {slot}));
    }
    ASSERT_TRUE(sink.wait_for(sent.size(), zav::testing::scaled(std::chrono::seconds(10))));
    std::vector<bytes> received;
    for (const auto& m : sink.messages()) received.push_back(m.bytes);
    EXPECT_EQ(received, sent);
    EXPECT_EQ(receiver->statistics().packets_recovered.load(), 15u);

    // Two losses in one group: the message is lost and reported when the next one completes.
    zav::testing::message_capture capture;
    lost.push_back(random_bytes(30000, 99));
    ASSERT_TRUE(transmit(lost.back(), {4, 9}));
    sent.push_back(random_bytes(500, 100));
    ASSERT_TRUE(transmit(sent.back(), {}));
    ASSERT_TRUE(sink.wait_for(sent.size(), zav::testing::scaled(std::chrono::seconds(10))));
    EXPECT_EQ(sink.messages().back().bytes, sent.back());
    EXPECT_EQ(sink.committed(), sent.size());
    EXPECT_EQ(receiver->statistics().event(udp_event::likely_packet_drop), 1u);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"[zav:udp] Likely packet drop.\n"});
    EXPECT_EQ(done.failed(), 0u);
    EXPECT_EQ(sender->statistics().datagrams_withheld.load(), 16u + 2);
    EXPECT_EQ(sender->statistics().sendmmsg_failures.load(), 0u);
}

TEST(UdpTransport, LoopbackAndOwnAddressesGoWithoutParityOrProbing) {
    ZAV_REQUIRE_NETNS();
    completions done;  // outlives the senders, whose threads call it
    two_hosts hosts;
    ASSERT_TRUE(hosts.ok);
    zav::testing::raw_sink sinks[2];
    std::unique_ptr<receive> receivers[2];
    std::unique_ptr<udp_sender> senders[2];
    ASSERT_TRUE(hosts.a.run_here([&] {
        receivers[0] = receive::receive_unicast(ip("0.0.0.0"), 0, stream, {}, sinks[0]);
        receivers[1] = receive::receive_unicast(ip("0.0.0.0"), 0, stream, {}, sinks[1]);
        senders[0] = udp_sender::send_unicast(ip("127.0.0.1"), receivers[0]->local_port(), stream, {});
        senders[1] = udp_sender::send_unicast(ip("10.9.7.1"), receivers[1]->local_port(), stream, {});
    }));
    for (auto& r : receivers) never_pause(*r);
    const bytes message = random_bytes(43201, 1);
    for (int i = 0; i < 2; ++i) {
        ASSERT_FALSE(receivers[i]->failed());
        udp_sender& sender = *senders[i];
        ASSERT_FALSE(sender.failed());
        EXPECT_FALSE(sender.parity_enabled());
        EXPECT_FALSE(sender.probing());
        EXPECT_EQ(sender.destination(), asio::ip::udp::endpoint(ip("127.0.0.1"), receivers[i]->local_port()));
        sender(cut(message), {0, 0}, done.make());
        ASSERT_TRUE(sinks[i].wait_for(1, zav::testing::scaled(std::chrono::seconds(10))));
        ASSERT_TRUE(done.wait_for(i + 1));  // the sender has let go of the message's bytes
        EXPECT_EQ(sinks[i].messages()[0].bytes, message);
        EXPECT_EQ(sender.statistics().probes_sent.load(), 0u);
        EXPECT_EQ(sender.statistics().datagrams_sent.load(), 3u * 15);
    }
    // The threads of both ends name themselves.
    std::set<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.insert(name);
    }
    for (const char* name : {"zav:udp-send", "zav:udp-dec", "zav:io"}) EXPECT_EQ(names.count(name), 1u) << name;
}

// A group's data datagrams go out in one segmented send where the system offers it, else through
// sendmmsg: both put the same datagrams on the wire in the same order, those the layout describes.
TEST(UdpTransport, SegmentedAndBatchedSendsPutTheSameDatagramsOnTheWire) {
    completions done;                              // outlives the senders, whose threads call it
    const bytes message = random_bytes(43201, 7);  // three groups, the last datagram short
    uint16_t sequence = 0;
    const std::vector<bytes> expected = datagrams_of(*cut(message), stream, sequence, false);
    size_t sends = 0;
    for (const bool segmented : {true, false}) {
        SCOPED_TRACE(segmented ? "segmented" : "sendmmsg");
        raw_socket capture;
        const uint16_t port = capture.bind_any();
        auto sender = udp_sender::send_unicast(ip("127.0.0.1"), port, stream, {});
        ASSERT_FALSE(sender->failed());
        sender->set_segmentation_for_test(segmented);
        (*sender)(cut(message), {0, 0}, done.make());
        std::vector<bytes> wire;
        while (wire.size() < expected.size()) {
            bytes d = capture.receive(static_cast<int>(scaled(std::chrono::milliseconds(5000)).count()));
            if (d.empty()) break;
            wire.push_back(std::move(d));
        }
        ASSERT_EQ(expected.size(), wire.size());
        for (size_t k = 0; k < wire.size(); ++k) EXPECT_TRUE(wire[k] == expected[k]) << k;
        // The counts are final once the message has completed, which may come after its datagrams.
        ASSERT_TRUE(done.wait_for(++sends));
        const bool offered = segmented && Processing::ZAV::Plugins::Lib::udp_segment_supported();
        EXPECT_EQ(offered ? 3u : 0u, sender->statistics().segmented_sends.load());
        EXPECT_EQ(expected.size(), sender->statistics().datagrams_sent.load());
    }
}

TEST(UdpTransport, MulticastInsideANamespace) {
    ZAV_REQUIRE_NETNS();
    completions done;  // outlives the senders, whose threads call it
    network_namespace host("um");
    network_namespace peer("up");
    // A link gives the host an interface, so its multicast sender keeps parity. Groups stay on lo;
    // with source 127.0.0.1 the looped datagrams are taken as local ones.
    ASSERT_TRUE(zav::testing::connect_veth(host, "10.9.8.1/24", peer, "10.9.8.2/24"));
    ASSERT_TRUE(host.ip("route add 224.0.0.0/4 dev lo src 127.0.0.1"));
    zav::testing::raw_sink sink;
    std::unique_ptr<receive> receiver;
    std::unique_ptr<udp_sender> sender;
    std::unique_ptr<udp_sender> filtered;
    const asio::ip::address group = ip("239.255.7.1");
    ASSERT_TRUE(host.run_here([&] {
        receiver = receive::receive_multicast(group, 0, stream, sink);
        sender = udp_sender::send_multicast(group, receiver->local_port(), stream, {}, 1);
        const auto elsewhere = Processing::ZAV::Plugins::Lib::parse_subnet_list("192.0.2.0/24");
        filtered = udp_sender::send_multicast(group, receiver->local_port(), stream, elsewhere, 1);
    }));
    ASSERT_FALSE(receiver->failed());
    never_pause(*receiver);
    ASSERT_FALSE(sender->failed());
    EXPECT_TRUE(sender->parity_enabled());
    EXPECT_FALSE(sender->probing());
    EXPECT_FALSE(filtered->parity_enabled());
    std::vector<bytes> sent;
    for (size_t length : {size_t{100}, size_t{21601}, size_t{100000}}) {
        sent.push_back(random_bytes(length, uint32_t(length)));
        (*sender)(cut(sent.back()), {0, 0}, done.make());
    }
    ASSERT_TRUE(sink.wait_for(sent.size(), zav::testing::scaled(std::chrono::seconds(10))));
    ASSERT_TRUE(done.wait_for(sent.size()));  // the sender has let go of the messages' bytes
    std::vector<bytes> received;
    for (const auto& m : sink.messages()) received.push_back(m.bytes);
    EXPECT_EQ(received, sent);
    EXPECT_EQ(sender->statistics().datagrams_sent.load(), 16u * (1 + 2 + 5));

    try {
        udp_sender::send_multicast(group, 5000, stream, {}, 256);
        ADD_FAILURE() << "TTL 256 accepted";
    } catch (const std::out_of_range& error) {
        EXPECT_STREQ(error.what(), "multicast hops value out of range");
    }
}

// Hosts without a default route or a route for the groups (only their link's own subnet), as on
// many isolated media networks: the system finds no interface for a group, so neither end opens on
// its own. Given the interface that reaches the other end, the receiver joins there and the sender
// sends there. What the interface cannot mend is refused with its reason: a host at its membership
// limit, an IPv6 group.
TEST(UdpTransport, MulticastWithoutARouteGoesOverTheNamedInterface) {
    ZAV_REQUIRE_NETNS();
    completions done;  // outlives the sender, whose thread calls it
    network_namespace a("uma");
    network_namespace b("umb");
    ASSERT_TRUE(zav::testing::connect_veth(a, "10.9.10.1/24", b, "10.9.10.2/24"));
    const asio::ip::address group = ip("239.255.10.1");
    zav::testing::raw_sink sink;
    std::unique_ptr<receive> receiver;
    std::unique_ptr<udp_sender> sender;
    ASSERT_TRUE(b.run_here([&] { receiver = receive::receive_multicast(group, 0, stream, sink); }));
    EXPECT_TRUE(receiver->failed());
    EXPECT_EQ(receiver->open_error(), std::errc::no_such_device);
    ASSERT_TRUE(a.run_here([&] { sender = udp_sender::send_multicast(group, 6010, stream, {}, 1); }));
    EXPECT_TRUE(sender->failed());
    EXPECT_EQ(sender->open_error(), std::errc::network_unreachable);

    ASSERT_TRUE(b.run_here([&] { receiver = receive::receive_multicast(group, 0, stream, sink, ip("10.9.10.2")); }));
    ASSERT_FALSE(receiver->failed()) << receiver->open_error().message();
    EXPECT_TRUE(receiver->joined_on_interface());
    never_pause(*receiver);
    ASSERT_TRUE(a.run_here(
        [&] { sender = udp_sender::send_multicast(group, receiver->local_port(), stream, {}, 1, ip("10.9.10.1")); }));
    ASSERT_FALSE(sender->failed()) << sender->open_error().message();
    EXPECT_TRUE(sender->sends_on_interface());
    const bytes message = random_bytes(30000, 10);
    (*sender)(cut(message), {0, 0}, done.make());
    ASSERT_TRUE(sink.wait_for(1, zav::testing::scaled(std::chrono::seconds(10))));
    ASSERT_TRUE(done.wait_for(1));
    EXPECT_EQ(sink.messages()[0].bytes, message);
    sender.reset();
    receiver.reset();

    struct refusal {
        const char* name;
        const char* group;
        const char* setting;  // a command run inside b first, or null
        std::errc error;
    };
    const refusal refusals[] = {
        {"IPv6 group", "ff15::10", nullptr, std::errc::address_family_not_supported},
        {"membership limit", "239.255.10.2", "sysctl -qw net.ipv4.igmp_max_memberships=0", std::errc::no_buffer_space},
    };
    for (const refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        if (r.setting != nullptr) {
            ASSERT_TRUE(b.exec(r.setting));
        }
        std::unique_ptr<receive> refused;
        ASSERT_TRUE(
            b.run_here([&] { refused = receive::receive_multicast(ip(r.group), 0, stream, sink, ip("10.9.10.2")); }));
        EXPECT_TRUE(refused->failed());
        EXPECT_EQ(refused->open_error(), r.error);
    }
}

TEST(UdpTransport, RelayWithRandomLossDeliversWhatParityCanRepair) {
    ZAV_REQUIRE_NETNS();
    completions done;  // outlives the senders, whose threads call it
    two_hosts hosts;
    ASSERT_TRUE(hosts.ok);
    zav::testing::raw_sink sink;
    zav::testing::message_capture capture;
    std::unique_ptr<receive> receiver;
    std::unique_ptr<udp_sender> sender;
    raw_socket* relay_in = nullptr;
    raw_socket* relay_out = nullptr;
    uint16_t relay_port = 0;
    ASSERT_TRUE(hosts.b.run_here([&] {
        receiver = receive::receive_unicast(ip("0.0.0.0"), 0, stream, {}, sink);
        relay_in = new raw_socket;
        relay_out = new raw_socket;
        relay_port = relay_in->bind_any();
        const int size = 8 << 20;
        ::setsockopt(relay_in->fd(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    }));
    std::unique_ptr<raw_socket> in_owner(relay_in);
    std::unique_ptr<raw_socket> out_owner(relay_out);
    ASSERT_FALSE(receiver->failed());
    never_pause(*receiver);

    // The relay forwards the sender's datagrams to the receiver, losing data packets at 0.5 %.
    std::atomic<bool> stop{false};
    std::atomic<bool> lossy{true};
    std::atomic<uint64_t> forwarded_data{0};
    std::mutex dropped_lock;
    std::set<uint16_t> dropped;
    const asio::ip::udp::endpoint target(ip("127.0.0.1"), receiver->local_port());
    std::thread relay_thread([&] {
        std::mt19937 random(2024);
        std::bernoulli_distribution lose(0.005);
        while (!stop) {
            const bytes datagram = relay_in->receive(50);
            if (datagram.size() < 7) continue;
            const auto header = udp_packet_header::read(datagram.data());
            if (header.type != udp_type_control) {
                if (lossy && lose(random)) {
                    std::lock_guard<std::mutex> lock(dropped_lock);
                    dropped.insert(header.sequence);
                } else {
                    relay_out->send_to(datagram, target);
                }
                ++forwarded_data;
            }
        }
    });
    struct joiner {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~joiner() {
            stop = true;
            thread.join();
        }
    } relay{stop, relay_thread};
    ASSERT_TRUE(hosts.a.run_here([&] { sender = udp_sender::send_unicast(ip("10.9.7.2"), relay_port, stream, {}); }));
    ASSERT_FALSE(sender->failed());
    ASSERT_TRUE(sender->parity_enabled());

    const size_t count = zav::testing::under_emulation() ? 150 : 400;
    const size_t length = 60000;  // three groups
    sequence_book book;
    std::vector<bytes> messages;
    std::vector<uint16_t> bases;
    // A message survives when every group lost at most one of its 16 packets.
    auto survives = [&](size_t m) {
        std::lock_guard<std::mutex> lock(dropped_lock);
        for (uint32_t g = 0; g < 3; ++g) {
            uint32_t losses = 0;
            for (uint16_t s = 0; s < 16; ++s) losses += dropped.count(static_cast<uint16_t>(bases[m] + 16 * g + s));
            if (losses > 1) return false;
        }
        return true;
    };
    std::vector<bytes> expected;
    size_t lost_runs = 0;
    bool previous_lost = false;
    for (size_t m = 0; m <= count; ++m) {
        if (m == count) lossy = false;  // a last clean message flushes any trailing loss report
        messages.push_back(random_bytes(length, uint32_t(1000 + m)));
        bases.push_back(book.add(length));
        (*sender)(cut(messages.back()), {0, 0}, done.make());
        // One message in flight at a time through the relay, and the receiver keeps up with it: every
        // survivor before this message is delivered first. So nothing but the relay loses packets.
        ASSERT_TRUE(done.wait_for(m + 1));  // all its datagrams are out
        ASSERT_TRUE(wait_until([&] { return forwarded_data.load() == sender->statistics().datagrams_sent.load(); }));
        const size_t due = expected.size();
        ASSERT_TRUE(wait_until([&] { return receiver->statistics().messages_delivered.load() >= due; }));
        if (survives(m)) expected.push_back(messages[m]);
        if (!survives(m) && !previous_lost) ++lost_runs;
        previous_lost = !survives(m);
    }
    ASSERT_TRUE(sink.wait_for(expected.size(), zav::testing::scaled(std::chrono::seconds(20))));
    ASSERT_TRUE(wait_until([&] { return receiver->statistics().messages_delivered.load() == expected.size(); }));

    std::vector<bytes> received;
    for (const auto& m : sink.messages()) received.push_back(m.bytes);
    EXPECT_TRUE(received == expected);
    EXPECT_EQ(received.back(), messages.back()) << "later messages keep arriving";
    const auto& statistics = receiver->statistics();
    EXPECT_EQ(statistics.event(udp_event::likely_packet_drop), lost_runs);
    EXPECT_EQ(statistics.event(udp_event::packet_error), 0u);
    EXPECT_EQ(statistics.event(udp_event::ring_full), 0u);
    size_t reports = 0;
    for (const std::string& line : capture.lines()) reports += line == "[zav:udp] Likely packet drop.\n";
    EXPECT_EQ(reports, lost_runs);

    // Against the binomial expectation: a group survives with P(at most 1 of 16 lost).
    const double p = 0.005;
    const double group_ok = std::pow(1 - p, 16) + 16 * p * std::pow(1 - p, 15);
    const double q = 1 - std::pow(group_ok, 3);
    const double mean = count * q;
    const double sigma = std::sqrt(count * q * (1 - q));
    const double lost_messages = double(count + 1 - expected.size());
    EXPECT_LE(std::abs(lost_messages - mean), 4 * sigma + 1) << "lost " << lost_messages << " expected " << mean;
    EXPECT_GT(dropped.size(), 0u);
    EXPECT_GT(statistics.packets_recovered.load(), 0u);
}

TEST(UdpTransport, SendErrorsAreCountedWhileCompletionsReportTrue) {
    ZAV_REQUIRE_NETNS();
    completions done;             // outlives the senders, whose threads call it
    zav::testing::raw_sink sink;  // outlives the receiver, whose decoder writes into it
    two_hosts hosts;
    ASSERT_TRUE(hosts.ok);
    ASSERT_TRUE(hosts.open_unicast(sink));
    auto& receiver = hosts.receiver;
    auto& sender = hosts.sender;
    ASSERT_TRUE(wait_until([&] { return sender->send_socket_count() == 1; }));
    const bytes message = random_bytes(5000, 1);
    (*sender)(cut(message), {0, 0}, done.make());
    ASSERT_TRUE(sink.wait_for(1, zav::testing::scaled(std::chrono::seconds(10))));
    // The path goes away: every send fails at once. The completions still report true, the sender
    // counts the failed calls and the datagrams they took with them.
    ASSERT_TRUE(hosts.a.ip("route add unreachable 10.9.7.2/32"));
    const bytes big = random_bytes(50000, 2);  // three groups: three failed calls
    (*sender)(cut(big), {0, 0}, done.make());
    ASSERT_TRUE(done.wait_for(2));
    EXPECT_EQ(sender->statistics().sendmmsg_failures.load(), 3u);
    EXPECT_EQ(sender->statistics().datagrams_dropped.load(), 3u * 16);
    ASSERT_TRUE(hosts.a.ip("route del unreachable 10.9.7.2/32"));
    // Later messages arrive again.
    (*sender)(cut(message), {0, 0}, done.make());
    ASSERT_TRUE(sink.wait_for(2, zav::testing::scaled(std::chrono::seconds(10))));
    ASSERT_TRUE(done.wait_for(3));
    EXPECT_EQ(done.ok(), 3u);
    EXPECT_EQ(done.failed(), 0u);
    EXPECT_EQ(sink.messages()[1].bytes, message);
    EXPECT_EQ(receiver->statistics().event(udp_event::likely_packet_drop), 1u);
}

TEST(UdpReceiver, DropsForeignAndMalformedDatagramsAndAnswersProbes) {
    ZAV_REQUIRE_NETNS();
    zav::testing::raw_sink sink;
    lone_receiver lone("ur", sink);
    ASSERT_TRUE(lone.ok);
    const uint16_t peer_port = lone.peer->bind_any();
    auto datagram = [](uint16_t sequence, uint8_t type, uint32_t id, size_t length) {
        bytes d(length);
        if (length >= 7) udp_packet_header{sequence, type, id}.write(d.data());
        return d;
    };
    // A probe of another stream gets no answer; one of this stream is echoed scrambled.
    ASSERT_TRUE(lone.peer->send_to(datagram(0x8000, 4, stream + 1, 7), lone.to));
    ASSERT_TRUE(lone.peer->send_to(datagram(0x8000, 4, stream, 7), lone.to));
    const bytes echo = lone.peer->receive(5000);
    ASSERT_EQ(echo.size(), 7u);
    EXPECT_TRUE(udp_is_echo(echo.data(), echo.size(), stream, 1234));
    uint8_t expected[7];
    udp_write_echo(expected, stream, peer_port);
    EXPECT_EQ(echo, bytes(expected, expected + 7));
    EXPECT_TRUE(lone.peer->receive(100).empty());

    const std::vector<bytes> junk = {
        datagram(0, 0, stream, 3),       // no header
        datagram(0, 1, stream + 1, 20),  // another stream
        datagram(0, 9, stream, 20),      // unknown type
        datagram(0, 255, stream, 7),     // never the stop signal from outside
        datagram(1, 0, stream, 1448),    // data packet too long
        datagram(15, 3, stream, 17),     // parity packet too short
        datagram(15, 3, stream, 1500),   // beyond any datagram of the format
        datagram(0x8000, 4, stream, 8),  // control packet of the wrong size
    };
    for (const bytes& d : junk) ASSERT_TRUE(lone.peer->send_to(d, lone.to));
    uint16_t sequence = 0x0500;
    const bytes message = random_bytes(3000, 5);
    for (const bytes& d : datagrams_of(*cut(message), stream, sequence)) ASSERT_TRUE(lone.peer->send_to(d, lone.to));
    ASSERT_TRUE(sink.wait_for(1, zav::testing::scaled(std::chrono::seconds(10))));
    EXPECT_EQ(sink.messages()[0].bytes, message);
    const auto& s = lone.receiver->statistics();
    ASSERT_TRUE(wait_until([&] { return s.datagrams.load() == 2 + junk.size() + 16; }));
    EXPECT_EQ(s.short_datagrams.load(), 1u);
    EXPECT_EQ(s.other_streams.load(), 2u);
    EXPECT_EQ(s.unknown_types.load(), 2u);
    EXPECT_EQ(s.bad_sizes.load(), 4u);
    EXPECT_EQ(s.probes_answered.load(), 1u);
}

TEST(UdpReceiver, FullRingDropsAndReports) {
    ZAV_REQUIRE_NETNS();
    // A sink that holds the decoder in its first message until released.
    class blocking_sink : public zav::testing::raw_sink {
    public:
        bool begin_message(uint64_t size) override {
            std::unique_lock<std::mutex> lock(gate_);
            entered_ = true;
            opened_.notify_all();
            opened_.wait(lock, [this] { return released_; });
            return raw_sink::begin_message(size);
        }
        bool wait_entered() {
            std::unique_lock<std::mutex> lock(gate_);
            return opened_.wait_for(lock, std::chrono::seconds(10), [this] { return entered_; });
        }
        void release() {
            std::lock_guard<std::mutex> lock(gate_);
            released_ = true;
            opened_.notify_all();
        }

    private:
        std::mutex gate_;
        std::condition_variable opened_;
        bool entered_ = false;
        bool released_ = false;
    } sink;
    lone_receiver lone("uf", sink);
    ASSERT_TRUE(lone.ok);
    uint16_t sequence = 0;
    // Without parity: the decoder enters the sink on the group's last packet and leaves the ring empty.
    for (const bytes& d : datagrams_of(*cut(random_bytes(20, 1)), stream, sequence, false))
        lone.peer->send_to(d, lone.to);
    ASSERT_TRUE(sink.wait_entered());
    // More packets than the ring holds, while the decoder waits in the sink.
    const auto filler = datagrams_of(*cut(random_bytes(20, 2)), stream, sequence);
    for (int i = 0; i < 1100; ++i) lone.peer->send_to(filler[i % 16], lone.to);
    ASSERT_TRUE(wait_until([&] { return lone.receiver->statistics().datagrams.load() == 15 + 1100; }));
    sink.release();
    ASSERT_TRUE(sink.wait_for(2, zav::testing::scaled(std::chrono::seconds(10))));
    EXPECT_EQ(lone.receiver->statistics().datagrams.load(), 15u + 1100);
    EXPECT_EQ(lone.receiver->statistics().event(udp_event::ring_full), 1100u - receive::ring_capacity);
}

// Datagrams are received many per call and the decoder takes all that wait at once: while it is held
// in the sink, a long message (more than one receive batch), a short one and another long one pile
// up, and every message still comes out whole and in order, whatever the batches' boundaries. The
// receiver counts as settled (what a receiver whose sender has gone waits for) only once every one of
// them has reached the sink.
TEST(UdpReceiver, BatchesStraddleMessages) {
    ZAV_REQUIRE_NETNS();
    class holding_sink : public zav::testing::raw_sink {
    public:
        bool begin_message(uint64_t size) override {
            std::unique_lock<std::mutex> lock(gate_);
            if (!entered_) {
                entered_ = true;
                opened_.notify_all();
                opened_.wait(lock, [this] { return released_; });
            }
            return raw_sink::begin_message(size);
        }
        bool wait_entered() {
            std::unique_lock<std::mutex> lock(gate_);
            return opened_.wait_for(lock, zav::testing::scaled(std::chrono::seconds(10)), [this] { return entered_; });
        }
        void release() {
            std::lock_guard<std::mutex> lock(gate_);
            released_ = true;
            opened_.notify_all();
        }

    private:
        std::mutex gate_;
        std::condition_variable opened_;
        bool entered_ = false;
        bool released_ = false;
    } sink;
    lone_receiver lone("ub", sink);
    ASSERT_TRUE(lone.ok);
    uint16_t sequence = 0;
    const std::vector<bytes> messages = {random_bytes(20, 1), random_bytes(100000, 2), random_bytes(30, 3),
                                         random_bytes(150000, 4)};
    size_t datagrams = 0;
    for (size_t m = 0; m < messages.size(); ++m) {
        for (const bytes& d : datagrams_of(*cut(messages[m]), stream, sequence)) {
            lone.peer->send_to(d, lone.to);
            ++datagrams;
        }
        if (m == 0) {
            ASSERT_TRUE(sink.wait_entered());
        }
    }
    ASSERT_GT(datagrams, 2u * receive::receive_batch);
    ASSERT_TRUE(wait_until([&] { return lone.receiver->statistics().datagrams.load() == datagrams; }));
    EXPECT_FALSE(lone.receiver->settled());
    sink.release();
    ASSERT_TRUE(wait_until([&] { return lone.receiver->settled(); }));
    EXPECT_EQ(sink.messages().size(), messages.size());
    ASSERT_TRUE(sink.wait_for(messages.size(), zav::testing::scaled(std::chrono::seconds(10))));
    const auto got = sink.messages();
    ASSERT_EQ(messages.size(), got.size());
    for (size_t m = 0; m < messages.size(); ++m) EXPECT_TRUE(got[m].bytes == messages[m]) << m;
    EXPECT_EQ(0u, lone.receiver->statistics().event(udp_event::ring_full));
}

TEST(UdpReceiver, IdlePauseDiscardsIncompleteGroups) {
    ZAV_REQUIRE_NETNS();
    zav::testing::raw_sink sink;
    lone_receiver lone("ui", sink);
    ASSERT_TRUE(lone.ok);
    // Short enough not to slow the test, long enough that the first burst is never taken for a pause.
    lone.receiver->set_idle_wait_for_test(zav::testing::scaled(std::chrono::milliseconds(200)).count());
    uint16_t sequence = 0x1230;
    const auto first = datagrams_of(*cut(random_bytes(100, 1)), stream, sequence);
    const bytes second = random_bytes(100, 2);
    const auto next = datagrams_of(*cut(second), stream, sequence);
    for (size_t i = 0; i < 8; ++i) lone.peer->send_to(first[i], lone.to);
    ASSERT_TRUE(wait_until([&] { return lone.receiver->statistics().datagrams.load() == 8; }));
    // The pause under test, waited for rather than slept: the receiver says when it saw one.
    ASSERT_TRUE(wait_until([&] { return lone.receiver->statistics().pauses.load() == 1; }));
    for (size_t i = 8; i < 16; ++i) lone.peer->send_to(first[i], lone.to);
    for (const bytes& d : next) lone.peer->send_to(d, lone.to);
    ASSERT_TRUE(sink.wait_for(1, zav::testing::scaled(std::chrono::seconds(10))));
    // The first message's group lost its first half in the pause; the window restarted seven groups
    // before the packet that ended the pause, so the second message is reported after a drop.
    EXPECT_EQ(sink.messages().size(), 1u);
    EXPECT_EQ(sink.messages()[0].bytes, second);
    EXPECT_EQ(lone.receiver->statistics().event(udp_event::likely_packet_drop), 1u);
}

TEST(UdpReceiver, UnicastSocketsPerInterfaceAndTakenPort) {
    ZAV_REQUIRE_NETNS();
    network_namespace host("uh");
    network_namespace peer("un");
    ASSERT_TRUE(zav::testing::connect_veth(host, "10.9.9.1/24", peer, "10.9.9.2/24"));
    ASSERT_TRUE(zav::testing::connect_veth(host, "10.9.10.1/24", peer, "10.9.10.2/24"));
    zav::testing::raw_sink sink;
    std::unique_ptr<receive> receiver;
    std::unique_ptr<receive> refused;
    std::unique_ptr<raw_socket> blocker;
    ASSERT_TRUE(host.run_here([&] {
        receiver = receive::receive_unicast(ip("0.0.0.0"), 0, stream, {}, sink);
        blocker = std::make_unique<raw_socket>();
        const uint16_t taken = blocker->bind_any();
        refused = receive::receive_unicast(ip("0.0.0.0"), taken, stream, {}, sink);
    }));
    ASSERT_FALSE(receiver->failed());
    const auto endpoints = receiver->local_endpoints();
    ASSERT_EQ(endpoints.size(), 3u);
    EXPECT_EQ(endpoints[0].address(), ip("127.0.0.1"));
    std::set<std::string> addresses;
    for (const auto& e : endpoints) {
        EXPECT_EQ(e.port(), receiver->local_port());
        addresses.insert(e.address().to_string());
    }
    EXPECT_EQ(addresses, (std::set<std::string>{"127.0.0.1", "10.9.9.1", "10.9.10.1"}));
    // 127.0.0.1 on a port held by another socket (bound to every address): the opening fails and the
    // object ends without a decoder to stop.
    EXPECT_TRUE(refused->failed());
    refused.reset();
}

}  // namespace udp_transport_test

// Multicast streams inside a network namespace whose multicast route stays on its loopback: one copy
// per frame for all receivers of a stream, receivers falling back to their next transport while the
// multicast senders cannot open (the failed attempts paced in the log), and the TTL clamp. Skipped
// without namespaces.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/logger.h"
#include "foundation/packet_buffer.h"
#include "send/server.h"
#include "tests/send/multicast_support.h"
#include "tests/send/send_fakes.h"
#include "tests/send/test_receiver.h"
#include "tests/support/emulation.h"
#include "tests/support/file_logger.h"
#include "tests/support/netns.h"
#include "tests/support/packet_sinks.h"
#include "transport/udp/udp_receiver.h"

namespace zav::testing {
namespace {

using namespace std::chrono_literals;
using zav::reference::send::server;
using zav::reference::send::server_options;

// Counts the occurrences of what in text. Each search restarts one character after the last hit,
// so overlapping hits count too: "aaa" holds "aa" twice.
size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Builds the server the way four of these tests do. Only the fake transports and the logger vary:
// fakes is null where no receiver needs a fallback. Without a logger it makes its own, so only the
// tests that read a log file pass theirs.
std::unique_ptr<server> make_multicast_server(fake_owner& owner, fake_transports* fakes,
                                              std::shared_ptr<Processing::ZAV::Config::logger> logger = nullptr) {
    if (!logger) logger = std::make_shared<Processing::ZAV::Config::logger>("send_test");
    return std::make_unique<server>(std::move(logger), &owner, false, "src", "HOST (src)", nullptr, true,
                                    server_options{256, fakes, 1000});
}

// Two proxy-quality receivers, and later a full-quality one, take their video over multicast. Each
// frame must reach each stream as exactly one message with the expected bytes, and none must reach
// a control connection.
TEST(SendMulticast, ProxyReceiversShareOneCopyPerFrame) {
    ZAV_REQUIRE_NETNS();
    // The true argument gives this namespace the loopback multicast route that the namespaces of
    // the failure tests lack, so the senders can open at construction.
    network_namespace ns("smc", true);
    ASSERT_TRUE(ns.ok());
    fake_owner owner;
    owner.multicast = true;
    // The groups come from this prefix, with ports counted from 6101 and ids from 7101, one stream
    // each for proxy video, full video and audio. The expected log lines of the second test show
    // this pattern for its own prefix.
    owner.set_multicast_streams("239.255.21", 6101, 7101);
    std::unique_ptr<server> srv;
    test_receiver receivers[3];
    // The server and its receivers are created inside the namespace so that their sockets belong
    // to it; srv is then driven from outside through its own threads.
    ASSERT_TRUE(inside(ns, [&] {
        srv = make_multicast_server(owner, nullptr);
        return srv->is_listening() && open_multicast_receiver(receivers[0], srv->port(), "low") &&
               open_multicast_receiver(receivers[1], srv->port(), "low");
    }));
    EXPECT_TRUE(srv->multicast_senders_ready());
    // Group, port and id are read from the announcement on the control connection, as a real
    // receiver does, not from the owner's configuration.
    const int at = receivers[0].wait_for_text("<zav_multicast_v2>", scaled(10s));
    ASSERT_GE(at, 0);
    const std::string announcement = receivers[0].messages()[at].text();
    announced_stream proxy_stream;
    announced_stream full_stream;
    ASSERT_TRUE(find_stream(announcement, "vmclq", proxy_stream)) << announcement;
    ASSERT_TRUE(find_stream(announcement, "vmchq", full_stream)) << announcement;
    assembling_sink proxy_sink;
    assembling_sink full_sink;
    std::unique_ptr<ZAV_multicast::receive> proxy_input;
    std::unique_ptr<ZAV_multicast::receive> full_input;
    // The group inputs join inside the namespace, where the multicast route lives.
    ASSERT_TRUE(inside(ns, [&] {
        proxy_input = ZAV_multicast::receive::receive_multicast(proxy_stream.group, proxy_stream.port, proxy_stream.id,
                                                                proxy_sink);
        full_input =
            ZAV_multicast::receive::receive_multicast(full_stream.group, full_stream.port, full_stream.id, full_sink);
        return proxy_input && !proxy_input->failed() && full_input && !full_input->failed();
    }));
    // Gives both inputs an idle wait of 60 s (scaled), so that they keep waiting across the slow
    // steps of the test.
    for (auto* input : {proxy_input.get(), full_input.get()}) input->set_idle_wait_for_test(scaled(60s).count());
    // The connections must be on multicast first: the owner's receiver counts only change after a
    // connection's state did, and here they must read 2 proxy and 0 full.
    ASSERT_TRUE(eventually([&] { return connections_where(*srv, on_multicast) == 2; }, scaled(10s)));
    ASSERT_TRUE(wait_video_receivers(owner, 2, 0));

    // Two proxy receivers, three frames: three proxy messages, none of full quality.
    for (uint8_t i = 0; i < 3; ++i) send_frame(*srv, static_cast<uint8_t>(i + 1), i == 0);
    // Three messages for three frames although two receivers listen: one multicast copy per frame,
    // not one per receiver.
    ASSERT_TRUE(proxy_sink.wait_for(3, scaled(10s)));
    // A full-quality receiver joins; the full-quality stream's first message is the next frame's, so
    // the earlier frames made no full-quality copy (one sender sends in order).
    ASSERT_TRUE(inside(ns, [&] { return open_multicast_receiver(receivers[2], srv->port(), "high"); }));
    // The third receiver asks for "high", so the owner must now count 2 proxy receivers and 1
    // full-quality receiver.
    ASSERT_TRUE(eventually([&] { return connections_where(*srv, on_multicast) == 3; }, scaled(10s)));
    ASSERT_TRUE(wait_video_receivers(owner, 2, 1));
    // Frame 4 is a delta frame: its proxy messages carry seed 4 and its full-quality ones seed
    // 104.
    send_frame(*srv, 4, false);
    ASSERT_TRUE(proxy_sink.wait_for(4, scaled(10s)));
    ASSERT_TRUE(full_sink.wait_for(1, scaled(10s)));
    const auto proxy_messages = proxy_sink.messages();
    ASSERT_EQ(proxy_messages.size(), 4u);
    // Message i belongs to frame i + 1; only frame 1 was a key frame, and proxy copies have the
    // stream word cleared.
    for (uint8_t i = 0; i < 4; ++i) EXPECT_EQ(proxy_messages[i], multicast_wire(i + 1, i == 0, true)) << int(i);
    const auto full_messages = full_sink.messages();
    ASSERT_GE(full_messages.size(), 1u);
    // The first full-quality message carries seed 104, from frame 4, so frames 1 to 3 sent no
    // full-quality copy.
    EXPECT_EQ(full_messages[0], multicast_wire(104, false, false));
    // Nothing for these receivers went over their control connections.
    for (auto& rx : receivers) {
        // Video kinds on a control connection would mean the server also sent the media over TCP.
        for (const auto& m : rx.messages()) EXPECT_NE(m.header.kind, packet_kind_video);
    }
    for (auto& rx : receivers) rx.close();
    srv->stop();
}

// A receiver that also offers multi-TCP on port 7001 is put on TCP while the senders cannot open.
// Adding the route lets the next accept create them, which puts the second receiver on multicast.
// The log must then show the failures paced.
TEST(SendMulticast, FailedSendersSendReceiversToTheirNextTransport) {
    ZAV_REQUIRE_NETNS();
    network_namespace ns("smf");  // no multicast route yet: the multicast senders cannot open
    ASSERT_TRUE(ns.ok());
    file_logger logs("send_mc");
    ASSERT_FALSE(logs.path().empty());
    const auto& logger = logs.logger();
    fake_owner owner;
    owner.multicast = true;
    owner.set_multicast_streams("239.255.22", 6201, 7201);
    fake_transports fakes;
    std::unique_ptr<server> srv;
    test_receiver first;
    ASSERT_TRUE(inside(ns, [&] {
        srv = make_multicast_server(owner, &fakes, logger);
        return srv->is_listening() && open_multicast_receiver(first, srv->port(), "high", "7001");
    }));
    // With no route, the attempt made when the server starts listening has already failed.
    EXPECT_FALSE(srv->multicast_senders_ready());
    // The first receiver falls back to the multi-TCP it offered: video is enabled and ready on
    // TCP, not multicast.
    ASSERT_TRUE(eventually(
        [&] {
            return connections_where(*srv, [](const auto& st) {
                       return st.video_enabled && st.video_ready && st.video_tcp && !st.video_multicast;
                   }) == 1;
        },
        scaled(10s)));

    // The route appears only now, so the senders are created at the next accept, not retried in
    // the background.
    ASSERT_TRUE(ns.ip("route add 224.0.0.0/4 dev lo src 127.0.0.1"));
    test_receiver second;
    ASSERT_TRUE(inside(ns, [&] { return open_multicast_receiver(second, srv->port(), "high", "7002"); }));
    // Exactly one connection is on multicast: the second one. The first stays on its TCP fallback.
    ASSERT_TRUE(eventually([&] { return connections_where(*srv, on_multicast) == 1; }, scaled(10s)));
    EXPECT_TRUE(srv->multicast_senders_ready());
    first.close();
    second.close();
    srv->stop();
    // Stops and destroys the server before the log is read. The read below still polls, allowing
    // lines to reach the file later.
    srv.reset();

    // Counts the same way as count_of, overlapping hits included.
    auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    std::string log;
    ASSERT_TRUE(eventually(
        [&] {
            log = logs.text();
            // Waits until the creation line is in the file, since the checks below depend on its
            // position.
            return count(log, "multicast senders created") > 0;
        },
        scaled(20s)))
        << log;
    // The stream lines once, at the first attempt; the failed attempts (listening, first accept) are
    // said once and counted before the accept after the route appeared creates the senders.
    EXPECT_EQ(count(log, "video multicast @ 239.255.22.1:6201 (7201) (lowQ)"), 1u) << log;
    EXPECT_EQ(count(log, "video multicast @ 239.255.22.2:6202 (7202) (highQ)"), 1u) << log;
    EXPECT_EQ(count(log, "audio multicast @ 239.255.22.3:6203 (7203)"), 1u) << log;
    // Two attempts failed (at listening and at the first accept), but the reason is logged once.
    EXPECT_EQ(count(log, "error creating multicast senders"), 1u) << log;
    // "1 more attempt" is the first accept: the attempt made at listening is the one that logged
    // the reason.
    const size_t summary = log.find("multicast senders could not be made at 1 more attempt since the last such line");
    EXPECT_NE(summary, std::string::npos) << log;
    EXPECT_EQ(count(log, "multicast senders created"), 1u) << log;
    // Order in the log: the error first, then the summary, then the creation of the senders.
    EXPECT_GT(log.find("multicast senders created"), summary) << log;
    EXPECT_GT(summary, log.find("error creating multicast senders")) << log;
}

// While the multicast senders cannot be made, every accept tries again: the connections a stranger
// opens must not repeat the warnings. The first attempt says why, and a summary line counts the others.
TEST(SendMulticast, FailedAttemptsArePacedInTheLog) {
    ZAV_REQUIRE_NETNS();
    network_namespace ns("smp");  // no multicast route: the multicast senders cannot open
    ASSERT_TRUE(ns.ok());
    file_logger logs("send_mp");
    ASSERT_FALSE(logs.path().empty());
    fake_owner owner;
    owner.multicast = true;
    owner.set_multicast_streams("239.255.25", 6501, 7501);
    fake_transports fakes;
    server_options options{256, &fakes, 1000};
    options.closing_log_interval_ms = 3600000;  // the count comes at the end
    // Eight connections that never send text: each accept still triggers one attempt to create the
    // senders.
    constexpr int strangers = 8;
    std::unique_ptr<server> srv;
    std::vector<std::unique_ptr<test_receiver>> connections;
    ASSERT_TRUE(inside(ns, [&] {
        srv = std::make_unique<server>(logs.logger(), &owner, false, "src", "HOST (src)", nullptr, true, options);
        // Stops early if the server stops listening, which then fails the test through the return
        // below.
        for (int i = 0; i < strangers && srv->is_listening(); ++i) {
            connections.push_back(std::make_unique<test_receiver>());
            if (!connections.back()->connect(srv->port())) return false;
        }
        return srv->is_listening();
    }));
    // Counted once its attempt is over.
    ASSERT_TRUE(owner.wait([&] { return !owner.counts.empty() && owner.counts.back() == strangers; }, scaled(10s)));
    EXPECT_FALSE(srv->multicast_senders_ready());
    for (auto& connection : connections) connection->close();
    srv->stop();
    srv.reset();
    // Expects 8 more attempts, one per stranger, and "attempts" in the plural. The long closing
    // interval means this summary comes only at the end, naming the last reason.
    const std::string summary = "multicast senders could not be made at " + std::to_string(strangers) +
                                " more attempts since the last such line (the last: 239.255.25.1:6501: ";
    std::string log;
    ASSERT_TRUE(eventually(
        [&] {
            log = logs.text();
            return log.find(summary) != std::string::npos;
        },
        scaled(20s)))
        << log;
    // With all eight repeats, the reason and the "cannot be sent" warning each appear once, and so
    // does the summary.
    EXPECT_EQ(count_of(log, "error creating multicast senders"), 1u) << log;
    EXPECT_EQ(count_of(log, "multicast cannot be sent (239.255.25.1:6501: "), 1u) << log;
    EXPECT_EQ(count_of(log, "multicast senders could not be made"), 1u) << log;
}

// The TTL of the first datagram that reaches a socket joined to the group.
class ttl_probe {
public:
    // Binds a UDP socket to the group's own address and port, joined on any interface. IP_RECVTTL
    // makes each received datagram carry its TTL as a control message. SO_REUSEADDR lets other
    // sockets bind the same group port. On failure fd_ stays set, and the destructor closes it.
    bool open(const asio::ip::address& group, uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(fd_, IPPROTO_IP, IP_RECVTTL, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        // to_v4 throws for a non-IPv4 address, so the probe only works with IPv4 groups such as
        // these.
        a.sin_addr.s_addr = htonl(group.to_v4().to_uint());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        ip_mreq join{};
        join.imr_multiaddr = a.sin_addr;
        join.imr_interface.s_addr = htonl(INADDR_ANY);
        return ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) == 0;
    }
    ~ttl_probe() {
        if (fd_ >= 0) ::close(fd_);
    }
    // -1 when nothing arrived in time.
    int first_ttl(std::chrono::milliseconds limit) {
        // Splits the limit into seconds and microseconds, e.g. 2500 ms gives 2 s and 500000 µs.
        const timeval tv{static_cast<time_t>(limit.count() / 1000),
                         static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // Large enough for any UDP datagram; only the control data is read.
        uint8_t datagram[65536];
        alignas(cmsghdr) uint8_t control[256];
        iovec piece{datagram, sizeof datagram};
        msghdr m{};
        m.msg_iov = &piece;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        // A timeout or any receive error gives -1.
        if (::recvmsg(fd_, &m, 0) < 0) return -1;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
            // The kernel tags the TTL that IP_RECVTTL asked for with type IP_TTL; only the first
            // such message is read.
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) {
                int ttl = 0;
                std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
                return ttl;
            }
        }
        return -1;
    }

private:
    int fd_ = -1;
};

// Configured TTLs above 255 must be clamped to 255 instead of being cut to 8 bits.
TEST(SendMulticast, TtlAbove255IsClamped) {
    ZAV_REQUIRE_NETNS();
    network_namespace ns("smt", true);
    ASSERT_TRUE(ns.ok());
    fake_owner owner;
    owner.multicast = true;
    owner.set_multicast_streams("239.255.23", 6301, 7301);
    // One TTL per stream, in the order proxy, full, audio: 256 and 1000 must become 255, and
    // audio's 255 is already in range.
    owner.multicast_ttls = {256, 1000, 255};
    std::unique_ptr<server> srv;
    test_receiver receivers[2];
    ttl_probe proxy_probe;
    ttl_probe full_probe;
    ASSERT_TRUE(inside(ns, [&] {
        srv = make_multicast_server(owner, nullptr);
        // The probes join before the receivers connect, so the first datagram of each video stream
        // (ports 6301 and 6302) is not missed.
        return srv->is_listening() && proxy_probe.open(owner.multicast_streams[0].address, 6301) &&
               full_probe.open(owner.multicast_streams[1].address, 6302) &&
               open_multicast_receiver(receivers[0], srv->port(), "low") &&
               open_multicast_receiver(receivers[1], srv->port(), "high");
    }));
    ASSERT_TRUE(eventually([&] { return connections_where(*srv, on_multicast) == 2; }, scaled(10s)));
    ASSERT_TRUE(wait_video_receivers(owner, 1, 1));
    // A single key frame gives each video stream its first datagram.
    send_frame(*srv, 1, true);
    // 256 cut to 8 bits would be 0, the system default of 1 hop.
    EXPECT_EQ(proxy_probe.first_ttl(scaled(10s)), 255);
    EXPECT_EQ(full_probe.first_ttl(scaled(10s)), 255);
    for (auto& rx : receivers) rx.close();
    srv->stop();
}

// A sender's host without a route for its groups, nor a default route (only its links' own subnets):
// the multicast senders cannot open when the server starts, which is logged with the reason, and the
// first receiver connecting through a link has them send on that link's interface, where its group
// input gets the stream. A receiver connected through another link, which the groups do not reach,
// takes its next transport.
TEST(SendMulticast, HostWithoutARouteSendsOnTheInterfaceOfItsReceivers) {
    // Three namespaces: the sender's (smr), one link where receivers can join the groups (near),
    // and one where they cannot (far).
    ZAV_REQUIRE_NETNS();
    network_namespace ns("smr");
    network_namespace near("smn");
    network_namespace far("smx");
    std::string near_link;
    ASSERT_TRUE(connect_veth(ns, "10.9.13.1/24", near, "10.9.13.2/24", nullptr, &near_link));
    ASSERT_TRUE(connect_veth(ns, "10.9.14.1/24", far, "10.9.14.2/24"));
    // Only near gets a multicast route, on its end of the link; the sender's namespace has none
    // and no default route.
    ASSERT_TRUE(near.ip("route add 224.0.0.0/4 dev " + near_link));
    file_logger logs("send_mr");
    ASSERT_FALSE(logs.path().empty());
    fake_owner owner;
    owner.multicast = true;
    owner.set_multicast_streams("239.255.24", 6401, 7401);
    fake_transports fakes;
    std::unique_ptr<server> srv;
    ASSERT_TRUE(inside(ns, [&] {
        srv = make_multicast_server(owner, &fakes, logs.logger());
        return srv->is_listening();
    }));
    // At startup there is no route for the groups, so the senders fail; the reason is checked in
    // the log at the end.
    EXPECT_FALSE(srv->multicast_senders_ready());

    const auto& full = owner.multicast_streams[1];
    assembling_sink sink;
    std::unique_ptr<ZAV_multicast::receive> input;
    test_receiver first;
    // The first receiver reaches the server through its address on the near link.
    first.set_sender("10.9.13.1");
    // The group input joins in near, where its route points at the link.
    ASSERT_TRUE(inside(near, [&] {
        input = ZAV_multicast::receive::receive_multicast(full.address, static_cast<uint16_t>(full.port),
                                                          full.stream_id, sink);
        return !input->failed() && open_multicast_receiver(first, srv->port(), "high", "7001");
    }));
    input->set_idle_wait_for_test(scaled(60s).count());
    ASSERT_TRUE(eventually([&] { return connections_where(*srv, on_multicast) == 1; }, scaled(10s)));
    ASSERT_TRUE(wait_video_receivers(owner, 0, 1));
    send_frame(*srv, 1, true);
    ASSERT_TRUE(sink.wait_for(1, scaled(10s)));
    // The full-quality message of key frame 1 carries seed 101.
    EXPECT_EQ(sink.messages()[0], multicast_wire(101, true, false));

    test_receiver other;
    other.set_sender("10.9.14.1");
    // far has no route for the groups, so this receiver must fall back to its multi-TCP offer.
    ASSERT_TRUE(inside(far, [&] { return open_multicast_receiver(other, srv->port(), "high", "7002"); }));
    EXPECT_TRUE(eventually(
        [&] {
            return connections_where(*srv, [](const auto& st) {
                       return st.video_enabled && st.video_ready && st.video_tcp && !st.video_multicast;
                   }) == 1;
        },
        scaled(10s)));
    first.close();
    other.close();
    srv->stop();
    srv.reset();
    std::string log;
    ASSERT_TRUE(eventually(
        [&] {
            log = logs.text();
            // The log names the chosen interface by the server's address on that link.
            return log.find("multicast sent on the interface of 10.9.13.1") != std::string::npos;
        },
        scaled(20s)))
        << log;
    // The reason logged at startup names the first stream's group and the system error.
    EXPECT_NE(log.find("multicast cannot be sent (239.255.24.1:6401: Network is unreachable); receivers get their "
                       "media by another transport"),
              std::string::npos)
        << log;
}

}  // namespace
}  // namespace zav::testing

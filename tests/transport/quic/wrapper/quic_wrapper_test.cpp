// The orv_quic wrapper: addresses, cores, connections, streams, the listener and the connection manager.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/emulation.h"
#include "tests/transport/quic/quic_layer_harness.h"
#include "transport/quic/wrapper/orv_quic_connection.h"
#include "transport/quic/wrapper/orv_quic_core.h"
#include "transport/quic/wrapper/orv_quic_listener.h"

namespace quic_wrapper_test {

namespace {

using namespace orv_quic;
using reason_type = orv_quic::connection_type::closed_reason_type;

// ---- addresses ----------------------------------------------------------------------------------------------

TEST(OrvQuicAddress, ParseTable) {
    struct row {
        const char* text;
        uint16_t start_port;
        bool ok;
        int family;
        uint16_t port;
    };
    const row rows[] = {
        {"*", 5960, true, AF_UNSPEC, 5960},
        {"10.0.0.5:6000", 1, true, AF_INET, 6000},
        {"10.0.0.5", 77, true, AF_INET, 77},
        {"10.0.0.5:70000", 0, true, AF_INET, 70000 % 65536},
        {"[fe80::1]:6000", 1, true, AF_INET6, 6000},
        {"fe80::1", 88, true, AF_INET6, 88},
        {"[fe80::1]", 1, false, 0, 0},
        {"example.com", 1, false, 0, 0},
        {"example.com:80", 1, false, 0, 0},
        {"", 1, false, 0, 0},
        {"[not-an-address]:5", 1, false, 0, 0},
    };
    for (const row& r : rows) {
        address a{};
        address_set_port(a, r.start_port);
        const address before = a;
        EXPECT_EQ(address_parse(r.text, a), r.ok) << r.text;
        if (!r.ok) {
            EXPECT_TRUE(address_equal(a, before)) << r.text;
            continue;
        }
        EXPECT_EQ(a.si_family, r.family) << r.text;
        EXPECT_EQ(address_port(a), r.port) << r.text;
    }
    address any{};
    ASSERT_TRUE(address_parse("*", any));
    EXPECT_TRUE(address_is_unspecified(any));
}

TEST(OrvQuicAddress, TextAndComparisons) {
    address v6{};
    ASSERT_TRUE(address_parse("fe80::1", v6));
    EXPECT_EQ(address_to_text(v6), "fe80::1");
    address_set_port(v6, 80);
    EXPECT_EQ(address_to_text(v6), "[fe80::1]:80");
    EXPECT_EQ(address_to_host_text(v6), "fe80::1");
    address v4{};
    ASSERT_TRUE(address_parse("192.168.1.2:5961", v4));
    EXPECT_EQ(address_to_text(v4), "192.168.1.2:5961");
    address other_port = v4;
    address_set_port(other_port, 5962);
    EXPECT_TRUE(address_same_host(v4, other_port));
    EXPECT_FALSE(address_equal(v4, other_port));
    EXPECT_TRUE(address_differs(v4, other_port));
    address copy{};
    address_copy_with_port(v4, copy, 9);
    EXPECT_EQ(address_port(copy), 9);
    address keep{};
    address_set_port(keep, 44);
    address_copy_keep_port(v4, keep);
    EXPECT_EQ(address_port(keep), 44);
    EXPECT_TRUE(address_same_host(keep, v4));
    address loop{};
    address_set_port(loop, 12);
    ASSERT_TRUE(address_resolve("localhost", loop));
    EXPECT_EQ(address_port(loop), 12);
}

// ---- one core, a listener and a client -------------------------------------------------------------------------

struct waiter {
    std::mutex mutex;
    std::condition_variable cv;
    template <class P>
    bool wait(P pred, std::chrono::milliseconds limit = zav::testing::scaled(std::chrono::seconds(20))) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, limit, pred);
    }
    void notify() {
        std::lock_guard<std::mutex> lock(mutex);
        cv.notify_all();
    }
};

class OrvQuic : public ::testing::Test {
protected:
    void SetUp() override {
        core_ = core(make_alpn_list("ZAV_SDK_v5"));
        ASSERT_TRUE(core_.valid());
        server_manager_ = connection_manager(core_);
        client_manager_ = connection_manager(core_);
        listener_info info;
        info.set_encryption(false);
        listener_ = listener_type(core_, info);
        ASSERT_TRUE(listener_->start(server_manager_));
        port_ = address_port(listener_.info().address_ref());
        ASSERT_NE(port_, 0);
        // Peer streams are adopted inside the event, as the library requires.
        server_manager_->set_new_stream_callback([this](orv_quic::stream_type& s) {
            auto holder = std::make_shared<orv_quic::stream_type>(std::move(s));
            std::weak_ptr<orv_quic::stream_type> weak = holder;
            (*holder)->open(nullptr, [this, weak](const uint8_t* d, uint32_t n) -> uint32_t {
                std::lock_guard<std::mutex> lock(data_mutex_);
                return peer_data_ ? peer_data_(weak, d, n) : 0xFFFFFFFFu;
            });
            std::lock_guard<std::mutex> lock(w_.mutex);
            peer_streams_.push_back(holder);
            w_.cv.notify_all();
        });
    }
    void TearDown() override {
        set_peer_data(nullptr);
        // Destroyed outside the test's lock: closing takes the stream's callback lock, under which
        // the data callbacks take the test's lock.
        std::vector<std::shared_ptr<orv_quic::stream_type>> streams;
        {
            std::lock_guard<std::mutex> lock(w_.mutex);
            streams.swap(peer_streams_);
        }
        streams.clear();
        listener_ = listener_type();
        client_manager_ = connection_manager();
        server_manager_ = connection_manager();
        core_ = core();
    }

    connection_info destination(uint8_t scheduling = 0) const {
        connection_info info;
        address_parse("127.0.0.1", info.remote_address());
        address_set_port(info.remote_address(), port_);
        info.set_encryption(false);
        info.set_stream_scheduling(scheduling);
        return info;
    }

    core core_;
    connection_manager server_manager_;
    connection_manager client_manager_;
    listener_type listener_;
    uint16_t port_ = 0;
    waiter w_;
    using peer_data_type =
        std::function<uint32_t(const std::weak_ptr<orv_quic::stream_type>&, const uint8_t*, uint32_t)>;
    void set_peer_data(peer_data_type f) {
        std::lock_guard<std::mutex> lock(data_mutex_);
        peer_data_ = std::move(f);
    }
    std::mutex data_mutex_;
    peer_data_type peer_data_;
    std::vector<std::shared_ptr<orv_quic::stream_type>> peer_streams_;
};

TEST_F(OrvQuic, StreamsToOneDestinationShareAConnection) {
    orv_quic::stream_type a = client_manager_->acquire_stream(destination());
    orv_quic::stream_type b = client_manager_->acquire_stream(destination());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(client_manager_->connection_count(), 1u);
    EXPECT_EQ(a.info().alpn(), "ZAV_SDK_v5");
    EXPECT_NE(address_port(a.info().local_address()), 0);  // learned when connected
    orv_quic::stream_type c = client_manager_->acquire_stream(destination(1));
    ASSERT_TRUE(c);
    EXPECT_EQ(client_manager_->connection_count(), 2u);
    // Nothing without a port, and nothing is started for it.
    connection_info no_port = destination();
    connection_info unmatched;
    address_parse("127.0.0.2", unmatched.remote_address());
    EXPECT_FALSE(client_manager_->acquire_stream(unmatched));
    EXPECT_EQ(client_manager_->connection_count(), 2u);
    address_set_port(no_port.remote_address(), 0);
    EXPECT_TRUE(client_manager_->acquire_stream(no_port).valid());  // matches the existing host

    // After the last stream of a connection goes, the next acquire starts a new one.
    a = orv_quic::stream_type();
    b = orv_quic::stream_type();
    orv_quic::stream_type d = client_manager_->acquire_stream(destination());
    EXPECT_TRUE(d);
}

TEST_F(OrvQuic, StreamBytesCallbacksAndPartialTakes) {
    orv_quic::stream_type s = client_manager_->acquire_stream(destination());
    ASSERT_TRUE(s);
    std::atomic<int> closed{0};
    ASSERT_TRUE(s->open([&] { ++closed; }, [](const uint8_t*, uint32_t) { return 0xFFFFFFFFu; }));
    const std::vector<uint8_t> body(100, 7);
    const uint8_t* parts[1] = {body.data()};
    const uint32_t lengths[1] = {100};
    std::atomic<int> completions{0};
    // A callback that takes 10 bytes at a time is called again with the rest, in the same event.
    std::vector<uint32_t> offered;
    std::vector<uint8_t> got;
    set_peer_data([&](const std::weak_ptr<orv_quic::stream_type>&, const uint8_t* d, uint32_t n) -> uint32_t {
        std::lock_guard<std::mutex> lock(w_.mutex);
        offered.push_back(n);
        const uint32_t take = n < 10 ? n : 10;
        got.insert(got.end(), d, d + take);
        w_.cv.notify_all();
        return take;
    });
    ASSERT_TRUE(s->send(1, parts, lengths, [&](bool ok) {
        completions += ok ? 1 : 100;
        w_.notify();
    }));
    // Opening again only replaces the callbacks.
    ASSERT_TRUE(s->open([&] { ++closed; }, [](const uint8_t*, uint32_t) { return 0xFFFFFFFFu; }));
    ASSERT_TRUE(w_.wait([&] { return got.size() == 100; }));
    {
        std::lock_guard<std::mutex> lock(w_.mutex);
        ASSERT_GE(offered.size(), 10u);
        for (size_t i = 1; i < offered.size(); ++i) {
            if (offered[i - 1] > 10) {
                EXPECT_EQ(offered[i], offered[i - 1] - 10);
            }
        }
    }
    EXPECT_EQ(got, body);
    ASSERT_TRUE(w_.wait([&] { return completions.load() == 1; }));
    s = orv_quic::stream_type();  // closes: graceful shutdown, waits for the sending side
    EXPECT_EQ(closed.load(), 1);
    set_peer_data(nullptr);
}

TEST_F(OrvQuic, SendWithoutAHandleCompletesFalseOnce) {
    orv_quic::stream_type s = client_manager_->acquire_stream(destination());
    ASSERT_TRUE(s);
    const uint8_t byte = 1;
    const uint8_t* parts[1] = {&byte};
    const uint32_t lengths[1] = {1};
    int calls = 0;
    bool result = true;
    // Never opened: there is no table handle yet.
    EXPECT_FALSE(s->send(1, parts, lengths, [&](bool ok) {
        ++calls;
        result = ok;
    }));
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(result);
}

TEST_F(OrvQuic, StreamClosedFromInsideItsOwnDataCallback) {
    orv_quic::stream_type s = client_manager_->acquire_stream(destination());
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->open(nullptr, [](const uint8_t*, uint32_t) { return 0xFFFFFFFFu; }));
    const std::vector<uint8_t> body(10, 3);
    const uint8_t* parts[1] = {body.data()};
    const uint32_t lengths[1] = {10};
    std::atomic<bool> closed_inside{false};
    set_peer_data([&](const std::weak_ptr<orv_quic::stream_type>& weak, const uint8_t*, uint32_t) -> uint32_t {
        if (auto holder = weak.lock()) closed_inside = (*holder)->close();  // at once, not waiting for itself
        w_.notify();
        return 0xFFFFFFFFu;
    });
    ASSERT_TRUE(s->send(1, parts, lengths, nullptr));
    ASSERT_TRUE(w_.wait([&] { return closed_inside.load(); }));
    set_peer_data(nullptr);
}

TEST_F(OrvQuic, PeerShutdownReachesTheClosedCallbackWithOrigin2) {
    std::shared_ptr<details::connection_type> accepted;
    bool server_connected = false;
    listener_ = listener_type();
    listener_info info;
    info.set_encryption(false);
    listener_ = listener_type(core_, info);
    ASSERT_TRUE(listener_->start([&](orv_quic::connection_type& c) {
        // Opened outside the test's lock, which the connected callback takes under the connection's.
        std::shared_ptr<details::connection_type> taken = c.take();
        taken->open(
            [&] {
                std::lock_guard<std::mutex> inner(w_.mutex);
                server_connected = true;
                w_.cv.notify_all();
            },
            nullptr, nullptr);
        std::lock_guard<std::mutex> lock(w_.mutex);
        accepted = std::move(taken);
        w_.cv.notify_all();
    }));
    port_ = address_port(listener_.info().address_ref());
    orv_quic::connection_type client(core_, destination());
    reason_type reason;
    bool closed = false;
    bool connected = false;
    ASSERT_TRUE(client->open(
        [&] {
            std::lock_guard<std::mutex> lock(w_.mutex);
            connected = true;
            w_.cv.notify_all();
        },
        [&](const reason_type& why) {
            std::lock_guard<std::mutex> lock(w_.mutex);
            reason = why;
            closed = true;
            w_.cv.notify_all();
        },
        nullptr));
    // Both ends past the handshake (a close during it is a transport close).
    ASSERT_TRUE(w_.wait([&] { return connected && server_connected; }));
    // The accepting side closes with its application error code 0: the client learns it from the peer.
    std::shared_ptr<details::connection_type> server = accepted;
    server->close();
    ASSERT_TRUE(w_.wait([&] { return closed; }));
    EXPECT_EQ(reason.origin, 2u);
    EXPECT_EQ(reason.error_code, 0u);
    EXPECT_EQ(reason.status, 0u);
    std::lock_guard<std::mutex> lock(w_.mutex);
    accepted.reset();
}

TEST_F(OrvQuic, ListenerThatDoesNotTakeAConnectionRefusesIt) {
    listener_ = listener_type();
    listener_info info;
    info.set_encryption(false);
    listener_ = listener_type(core_, info);
    ASSERT_TRUE(listener_->start([](orv_quic::connection_type&) {}));
    port_ = address_port(listener_.info().address_ref());
    orv_quic::connection_type client(core_, destination());
    reason_type reason;
    bool closed = false;
    ASSERT_TRUE(client->open(
        nullptr,
        [&](const reason_type& why) {
            std::lock_guard<std::mutex> lock(w_.mutex);
            reason = why;
            closed = true;
            w_.cv.notify_all();
        },
        nullptr));
    ASSERT_TRUE(w_.wait([&] { return closed; }));
    EXPECT_EQ(reason.origin, 1u);
    EXPECT_EQ(reason.status, QUIC_STATUS_CONNECTION_REFUSED);
}

TEST_F(OrvQuic, ListenerPortInUseReportsTheFlag) {
    listener_info info;
    address_set_port(info.address_ref(), port_);
    listener_type second(core_, info);
    bool in_use = false;
    EXPECT_FALSE(second->start([](orv_quic::connection_type&) {}, &in_use));
    EXPECT_TRUE(in_use);
    EXPECT_EQ(address_port(second.info().address_ref()), port_);
}

TEST_F(OrvQuic, LocalAddressChoices) {
    // Unspecified address with a port: the source address towards the peer, on that port.
    const uint16_t free_port = zav::testing::loopback_udp_port();
    connection_info info = destination();
    address_set_port(info.local_address(), free_port);
    orv_quic::stream_type s = client_manager_->acquire_stream(info);
    ASSERT_TRUE(s);
    EXPECT_EQ(address_port(s.info().local_address()), free_port);
    // A specified local address is bound exactly.
    connection_manager fresh(core_);
    connection_info specified = destination();
    ASSERT_TRUE(address_parse("127.0.0.1", specified.local_address()));
    orv_quic::stream_type t = fresh->acquire_stream(specified);
    ASSERT_TRUE(t);
    EXPECT_EQ(address_to_host_text(t.info().local_address()), "127.0.0.1");
}

TEST(OrvQuicCore, TwoCoresEachWithTheirOwnRegistration) {
    core first(make_alpn_list("ZAV_SDK_v5"));
    core second(make_alpn_list("ZAV_SDK_v5"));
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->registration, second->registration);
    EXPECT_NE(first->server_configuration, second->server_configuration);
    ASSERT_EQ(first->alpn_buffers.size(), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(first->alpn_buffers[0].Buffer), first->alpn_buffers[0].Length),
              "ZAV_SDK_v5");
    EXPECT_FALSE(first->server_credential->failed());
    EXPECT_EQ(first->server_credential->config()->Flags, 0x54u);
    EXPECT_EQ(first->client_credential->config()->Flags, 0x55u);
    EXPECT_FALSE(connection_type(core(), connection_info()).valid());
    EXPECT_FALSE(connection_manager(core()).valid());
}

}  // namespace

}  // namespace quic_wrapper_test

// The orv_quic wrapper: addresses, cores, connections, streams, the listener and the connection manager.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/emulation.h"
#include "tests/transport/quic/quic_layer_harness.h"
#include "tests/transport/quic/quic_test_settings.h"
#include "transport/quic/lib/quic_library.h"
#include "transport/quic/wrapper/orv_quic_connection.h"
#include "transport/quic/wrapper/orv_quic_core.h"
#include "transport/quic/wrapper/orv_quic_listener.h"

namespace quic_wrapper_test {

namespace {

using namespace orv_quic;
using reason_type = orv_quic::connection_type::closed_reason_type;

// A close waits until nobody owns its handle. The last owner may be another thread's short-lived copy
// (a send, a statistics call) that lets go after the slot's own release, and wakes nobody as it does:
// the wait must still end.
TEST(OrvQuicHandleSlot, AWaitForTheHandleEndsWhenAnotherThreadsCopyGoesLast) {
    details::handle_slot slot;
    auto handle = std::make_shared<details::table_handle>(nullptr, nullptr, false);
    const std::weak_ptr<details::table_handle> weak = handle;
    slot.set(std::move(handle));
    std::shared_ptr<details::table_handle> copy = slot.get();
    slot.release();  // the slot's reference goes while the copy is still held
    std::atomic<bool> waiting{false}, done{false};
    std::thread closer([&] {
        waiting = true;
        slot.wait_released(weak);
        done = true;
    });
    while (!waiting.load()) std::this_thread::yield();
    // Most likely asleep in its wait by then (the test passes either way once the wait is sound).
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    copy.reset();
    const bool ended = zav::testing::eventually_true([&] { return done.load(); });
    if (!ended) slot.release();  // wakes a wait that missed it, so that the failing run still ends
    closer.join();
    EXPECT_TRUE(ended);
}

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

// What is sent through one side of an established stream, and what the other side received of it.
struct sent_record {
    std::mutex mutex;
    std::vector<uint8_t> received;
    int completions = 0;
    int failed_completions = 0;
    int closed = 0;

    // Opens a stream this end started, counting its closed callback here; what the peer sends back is
    // dropped.
    bool open(orv_quic::stream_type& s) {
        return s && s->open(
                        [this] {
                            std::lock_guard<std::mutex> lock(mutex);
                            ++closed;
                        },
                        [](const uint8_t*, uint32_t) { return 0xFFFFFFFFu; });
    }
};

// One stream's sends of a whole body in pieces, each piece a heap block of its own that the send's
// completion frees: AddressSanitizer then reports any read the library makes of a piece after that.
struct piece_sender {
    std::mutex mutex;
    std::vector<uint8_t> received;  // what the peer received
    size_t sent = 0;
    size_t completed = 0;
    size_t failed = 0;
    size_t failed_bytes = 0;

    // The peer's side: records what arrives.
    uint32_t take(const uint8_t* d, uint32_t n) {
        std::lock_guard<std::mutex> lock(mutex);
        received.insert(received.end(), d, d + n);
        return 0xFFFFFFFFu;
    }
    bool send_all(orv_quic::stream_type& s, const std::vector<uint8_t>& body, uint32_t piece, waiter& w) {
        for (size_t at = 0; at < body.size(); at += piece) {
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(piece, body.size() - at));
            auto* block = new uint8_t[n];
            std::memcpy(block, body.data() + at, n);
            const uint8_t* parts[1] = {block};
            const uint32_t lengths[1] = {n};
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++sent;
            }
            const bool started = s->send(1, parts, lengths, [this, block, n, &w](bool ok) {
                delete[] block;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    ++completed;
                    if (!ok) {
                        ++failed;
                        failed_bytes += n;
                    }
                }
                w.notify();
            });
            if (!started) return false;
        }
        return true;
    }
    size_t completions() {
        std::lock_guard<std::mutex> lock(mutex);
        return completed;
    }
};

// A body whose bytes differ with their position.
std::vector<uint8_t> patterned_body(size_t n) {
    std::vector<uint8_t> body(n);
    for (size_t i = 0; i < n; ++i) body[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
    return body;
}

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

    // A stream this end started to the listener through path, opened with record; what its peer side
    // receives goes to pieces. Invalid when it could not be opened.
    orv_quic::stream_type stream_through(const zav::testing::udp_relay& path, piece_sender& pieces,
                                         sent_record& record) {
        connection_info through = destination();
        address_set_port(through.remote_address(), path.port());
        set_peer_data([&pieces](const std::weak_ptr<orv_quic::stream_type>&, const uint8_t* d, uint32_t n) {
            return pieces.take(d, n);
        });
        orv_quic::stream_type s = client_manager_->acquire_stream(through);
        if (!record.open(s)) return orv_quic::stream_type();
        return s;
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

// ---- closing towards a peer that is gone -------------------------------------------------------------------

// Runs close on a thread of its own; true when it returned within the limit. When it did not, the path
// is restored, so that the peer's acknowledgement ends the close and the test can go on to fail.
bool returns_in_time(const std::function<void()>& close, zav::testing::udp_relay& path) {
    waiter done;
    bool returned = false;
    std::thread closing([&] {
        close();
        std::lock_guard<std::mutex> lock(done.mutex);
        returned = true;
        done.cv.notify_all();
    });
    const bool in_time = done.wait([&] { return returned; }, zav::testing::scaled(std::chrono::seconds(10)));
    if (!in_time) path.restore();
    closing.join();
    return in_time;
}

// A close from outside the callbacks, with the path between the two ends cut both ways: a stream this
// end started (a sender's), a stream the peer started (a receiver's) and a connection each return after a
// short bound, however long the library would wait for the peer. The stream's sends still waiting for
// the peer complete as failed, and its closed callback runs.
TEST_F(OrvQuic, CloseReturnsWhenThePathIsCut) {
    zav::testing::long_library_time_outs time_outs(core_->api);
    enum class what { own_stream, peer_stream, connection };
    struct row {
        const char* name;
        what closed;
    };
    const row rows[] = {{"a stream this end started", what::own_stream},
                        {"a stream the peer started", what::peer_stream},
                        {"a connection", what::connection}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        zav::testing::udp_relay path(port_);
        connection_info through = destination();
        address_set_port(through.remote_address(), path.port());
        if (r.closed == what::connection) {
            orv_quic::connection_type client(core_, through);
            bool connected = false;
            ASSERT_TRUE(client->open(
                [&] {
                    std::lock_guard<std::mutex> lock(w_.mutex);
                    connected = true;
                    w_.cv.notify_all();
                },
                nullptr, nullptr));
            ASSERT_TRUE(w_.wait([&] { return connected; }));
            path.cut();
            EXPECT_TRUE(returns_in_time([&] { client->close(); }, path));
            continue;
        }

        sent_record record;
        set_peer_data([&](const std::weak_ptr<orv_quic::stream_type>&, const uint8_t* d, uint32_t n) -> uint32_t {
            {
                std::lock_guard<std::mutex> lock(record.mutex);
                record.received.insert(record.received.end(), d, d + n);
            }
            w_.notify();  // after the record's lock, which the waits take under the waiter's
            return 0xFFFFFFFFu;
        });
        orv_quic::stream_type s = client_manager_->acquire_stream(through);
        ASSERT_TRUE(record.open(s));
        const std::vector<uint8_t> body(1000, 5);
        const uint8_t* parts[1] = {body.data()};
        const uint32_t lengths[1] = {static_cast<uint32_t>(body.size())};
        auto count = [&](bool ok) {
            {
                std::lock_guard<std::mutex> lock(record.mutex);
                ++record.completions;
                if (!ok) ++record.failed_completions;
            }
            w_.notify();
        };
        ASSERT_TRUE(s->send(1, parts, lengths, count));
        ASSERT_TRUE(w_.wait([&] {
            std::lock_guard<std::mutex> lock(record.mutex);
            return record.received.size() == body.size() && record.completions == 1;
        }));
        std::shared_ptr<orv_quic::stream_type> peer;
        {
            std::lock_guard<std::mutex> lock(w_.mutex);
            ASSERT_FALSE(peer_streams_.empty());
            peer = peer_streams_.back();
        }
        path.cut();
        if (r.closed == what::own_stream) {
            // Sent after the cut: it waits for an acknowledgement that never comes.
            ASSERT_TRUE(s->send(1, parts, lengths, count));
            const bool in_time = returns_in_time([&] { s->close(); }, path);
            EXPECT_TRUE(in_time);
            {
                std::lock_guard<std::mutex> lock(record.mutex);
                EXPECT_EQ(record.closed, 1);
                // The library still holds the send's bytes (it would send them again): its completion
                // comes once it lets go of them, not while the path is cut.
                if (in_time) {
                    EXPECT_EQ(record.completions, 1);
                }
            }
            path.restore();
            EXPECT_TRUE(w_.wait([&] {
                std::lock_guard<std::mutex> lock(record.mutex);
                return record.completions == 2;
            }));
        } else {
            EXPECT_TRUE(returns_in_time([&] { (*peer)->close(); }, path));
        }
        // What is left lets go over a live path.
        path.restore();
        s = orv_quic::stream_type();
        set_peer_data(nullptr);
    }
}

// A close to a live peer stays graceful: every byte sent before it is delivered and acknowledged (each
// send completes as done) before the close returns. The grace is lengthened only so that a slow machine
// cannot outlast it; the next test keeps the default.
TEST_F(OrvQuic, CloseToALivePeerDeliversEveryByteSentBeforeIt) {
    zav::testing::close_grace_for_scope grace(zav::testing::scaled(std::chrono::seconds(20)));
    sent_record record;
    set_peer_data([&](const std::weak_ptr<orv_quic::stream_type>&, const uint8_t* d, uint32_t n) -> uint32_t {
        std::lock_guard<std::mutex> lock(record.mutex);
        record.received.insert(record.received.end(), d, d + n);
        return 0xFFFFFFFFu;
    });
    orv_quic::stream_type s = client_manager_->acquire_stream(destination());
    ASSERT_TRUE(record.open(s));
    std::vector<uint8_t> data(1 << 20);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
    constexpr uint32_t piece = 64 * 1024;
    for (size_t at = 0; at < data.size(); at += piece) {
        const uint8_t* parts[1] = {data.data() + at};
        const uint32_t lengths[1] = {piece};
        ASSERT_TRUE(s->send(1, parts, lengths, [&](bool ok) {
            std::lock_guard<std::mutex> lock(record.mutex);
            ++record.completions;
            if (!ok) ++record.failed_completions;
        }));
    }
    s->close();  // at once, with the sends still on their way
    std::lock_guard<std::mutex> lock(record.mutex);
    EXPECT_EQ(record.closed, 1);
    EXPECT_EQ(record.completions, static_cast<int>(data.size() / piece));
    EXPECT_EQ(record.failed_completions, 0);
    EXPECT_TRUE(record.received == data);
}

// A live peer further away than the grace (a 300 ms round trip through a relay, against the 250 ms
// default): the close waits for a few of the round trips it measured, so the peer's acknowledgements
// still arrive and the sends complete as done rather than cut short.
TEST_F(OrvQuic, CloseToAFarLivePeerWaitsForItsRoundTrips) {
    ASSERT_LT(close_grace(), std::chrono::milliseconds(300));
    zav::testing::udp_relay path(port_, std::chrono::milliseconds(150));
    connection_info through = destination();
    address_set_port(through.remote_address(), path.port());
    sent_record record;
    orv_quic::stream_type s = client_manager_->acquire_stream(through);
    ASSERT_TRUE(record.open(s));
    const std::vector<uint8_t> body(4000, 9);
    const uint8_t* parts[1] = {body.data()};
    const uint32_t lengths[1] = {static_cast<uint32_t>(body.size())};
    ASSERT_TRUE(s->send(1, parts, lengths, [&](bool ok) {
        std::lock_guard<std::mutex> lock(record.mutex);
        ++record.completions;
        if (!ok) ++record.failed_completions;
    }));
    s->close();
    std::lock_guard<std::mutex> lock(record.mutex);
    EXPECT_EQ(record.closed, 1);
    EXPECT_EQ(record.completions, 1);
    EXPECT_EQ(record.failed_completions, 0);
}

// A close that gives up on a peer frees nothing the library still reads. The library hands a send's
// bytes to the QUIC state machine, which sends lost ones again even after the stream was reset, until
// the peer acknowledges them or the stream or the connection ends; a send completes (and its owner
// frees its bytes) only then. Rows: the path cut before the sends and the close and restored after it
// (the abandoned bytes go out again on the restored path); a live path 20 ms each way that loses 2 %
// of the datagrams (the close waits for that peer, which keeps acknowledging); and the same path with a
// close limited to its wait for a silent peer, so that it gives up while the peer still takes data.
// Another stream keeps the connection, so only the stream's own end lets go of the bytes.
TEST_F(OrvQuic, AnAbandonedSendsBytesStayValidUntilTheLibraryLetsGo) {
    zav::testing::long_library_time_outs time_outs(core_->api);
    struct row {
        const char* name;
        std::chrono::milliseconds one_way;
        uint32_t loss_per_mille;
        bool cut;      // cut before the sends, restored once the close returned
        bool limited;  // the close's limit is its start
        size_t bytes;
    };
    const row rows[] = {
        {"the path cut, then restored", std::chrono::milliseconds(0), 0, true, false, 1 << 20},
        {"a live path with loss", std::chrono::milliseconds(20), 20, false, false, 256 << 10},
        {"a live path with loss, a limited close", std::chrono::milliseconds(20), 20, false, true, 1 << 20},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        zav::testing::close_grace_for_scope grace(std::chrono::milliseconds(50));
        zav::testing::udp_relay path(port_, r.one_way, r.loss_per_mille);
        piece_sender pieces;
        sent_record record;
        orv_quic::stream_type keeper = stream_through(path, pieces, record);
        orv_quic::stream_type s = stream_through(path, pieces, record);
        ASSERT_TRUE(keeper && s);
        const std::vector<uint8_t> body = patterned_body(r.bytes);
        if (r.cut) path.cut();
        ASSERT_TRUE(pieces.send_all(s, body, 64 * 1024, w_));
        const size_t total = (body.size() + 64 * 1024 - 1) / (64 * 1024);
        // Some of the bytes are in the library's hands (sent into the cut) before the close.
        if (r.cut) {
            ASSERT_TRUE(zav::testing::eventually_true([&] { return path.dropped_while_cut() >= 4; }));
        }
        if (r.limited) {
            s->close(std::chrono::steady_clock::now());
        } else {
            s->close();
        }
        if (r.cut) {
            // The bytes handed over before the cut are the library's until it lets go of them.
            EXPECT_LT(pieces.completions(), total);
            path.restore();
        }
        EXPECT_TRUE(w_.wait([&] { return pieces.completions() == total; }));
        s = orv_quic::stream_type();
        keeper = orv_quic::stream_type();
        set_peer_data(nullptr);
        std::lock_guard<std::mutex> lock(pieces.mutex);
        EXPECT_EQ(pieces.completed, total);
        // What arrived is the body's beginning, in order.
        ASSERT_LE(pieces.received.size(), body.size());
        EXPECT_TRUE(std::equal(pieces.received.begin(), pieces.received.end(), body.begin()));
    }
}

// A close gives a live peer that still takes a backlog all of it: the wait for the peer counts from
// its last acknowledgement, not from the close. Rows as a sender meets them: 2 MiB queued at 20 ms one
// way, 1 MiB at 50 ms, 4 MiB at 5 ms, each with the default close grace. The close's limit is set far
// out only so that a slow machine (qemu) cannot outlast the default one.
TEST_F(OrvQuic, CloseToALivePeerTakingABacklogDeliversAllOfIt) {
    struct row {
        size_t bytes;
        std::chrono::milliseconds one_way;
    };
    const row rows[] = {{2 << 20, std::chrono::milliseconds(20)},
                        {1 << 20, std::chrono::milliseconds(50)},
                        {4 << 20, std::chrono::milliseconds(5)}};
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.bytes) + " bytes at " + std::to_string(r.one_way.count()) + " ms one way");
        zav::testing::udp_relay path(port_, r.one_way);
        piece_sender pieces;
        sent_record record;
        orv_quic::stream_type s = stream_through(path, pieces, record);
        ASSERT_TRUE(s);
        const std::vector<uint8_t> body = patterned_body(r.bytes);
        ASSERT_TRUE(pieces.send_all(s, body, 64 * 1024, w_));
        s->close(std::chrono::steady_clock::now() + zav::testing::scaled(std::chrono::seconds(60)));  // at once
        {
            std::lock_guard<std::mutex> lock(pieces.mutex);
            EXPECT_EQ(pieces.completed, pieces.sent);
            EXPECT_EQ(pieces.failed, 0u);
        }
        s = orv_quic::stream_type();
        set_peer_data(nullptr);
        std::lock_guard<std::mutex> lock(pieces.mutex);
        EXPECT_TRUE(pieces.received == body);
    }
}

// A close's limit bounds its wait for a live peer however long the peer would go on taking data: a
// backlog far beyond what 300 ms carries over a 100 ms round trip stops there, what was not
// acknowledged is reported failed, and the rest arrived in order.
TEST_F(OrvQuic, CloseGivesALivePeerNoMoreThanItsLimit) {
    zav::testing::udp_relay path(port_, std::chrono::milliseconds(50));
    piece_sender pieces;
    sent_record record;
    orv_quic::stream_type s = stream_through(path, pieces, record);
    ASSERT_TRUE(s);
    const std::vector<uint8_t> body = patterned_body(16 << 20);
    ASSERT_TRUE(pieces.send_all(s, body, 256 * 1024, w_));
    s->close(std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
    ASSERT_TRUE(w_.wait([&] { return pieces.completions() == pieces.sent; }));
    s = orv_quic::stream_type();
    set_peer_data(nullptr);
    std::lock_guard<std::mutex> lock(pieces.mutex);
    EXPECT_GT(pieces.failed, 0u);
    ASSERT_LT(pieces.received.size(), body.size());
    EXPECT_GE(pieces.failed_bytes, body.size() - pieces.received.size());
    EXPECT_TRUE(std::equal(pieces.received.begin(), pieces.received.end(), body.begin()));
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

// ---- closes on the library's thread -----------------------------------------------------------------------

// The steps of closes_on_the_worker, each with its own exit code so that a failure says where it stopped.
enum worker_close_step : int {
    closed_there = 0,
    no_listener = 10,
    not_connected,
    no_stream,
    not_delivered,
    peer_stream_lives,
    peer_connection_lives,
    connection_handle_kept,
    completions_wrong,
};

// A stream's and a connection's close made on the library's thread outside their own callbacks (another
// object's callback, or work the library runs there). The library's end of them is that thread's own
// work, so they wait for nothing: the stream lets its handle go at once (the library ends it abortively
// both ways, and the peer hears of it), the connection asks for the graceful close (the peer is told, so
// it ends its side at once rather than at its idle time-out) and lets its handle go when the library has
// finished; a send the stream was given completes exactly once all the same. In a child of its own: a
// close that waited there would stop every QUIC object of the process.
int closes_on_the_worker() {
    const auto limit = zav::testing::scaled(std::chrono::seconds(5));
    core c(make_alpn_list("ZAV_SDK_v5"));
    listener_info where;
    where.set_encryption(false);
    listener_type listener(c, where);
    waiter w;
    std::shared_ptr<details::connection_type> accepted;
    std::vector<std::shared_ptr<orv_quic::stream_type>> peer_streams;
    size_t received = 0;
    bool peer_stream_ended = false;
    bool peer_connection_ended = false;
    reason_type peer_reason;
    auto take_stream = [&](orv_quic::stream_type& s) {
        auto holder = std::make_shared<orv_quic::stream_type>(std::move(s));
        (*holder)->open(
            [&] {
                std::lock_guard<std::mutex> lock(w.mutex);
                peer_stream_ended = true;
                w.cv.notify_all();
            },
            [&](const uint8_t*, uint32_t n) -> uint32_t {
                std::lock_guard<std::mutex> lock(w.mutex);
                received += n;
                w.cv.notify_all();
                return 0xFFFFFFFFu;
            });
        std::lock_guard<std::mutex> lock(w.mutex);
        peer_streams.push_back(holder);
    };
    const bool listening = c && listener->start([&](orv_quic::connection_type& offered) {
        std::shared_ptr<details::connection_type> taken = offered.take();
        taken->open(
            nullptr,
            [&](const reason_type& why) {
                std::lock_guard<std::mutex> lock(w.mutex);
                peer_reason = why;
                peer_connection_ended = true;
                w.cv.notify_all();
            },
            take_stream);
        std::lock_guard<std::mutex> lock(w.mutex);
        accepted = std::move(taken);
    });
    if (!listening) return no_listener;

    connection_info to;
    address_parse("127.0.0.1", to.remote_address());
    address_set_port(to.remote_address(), address_port(listener.info().address_ref()));
    to.set_encryption(false);
    orv_quic::connection_type client(c, to);
    bool connected = false;
    client->open(
        [&] {
            std::lock_guard<std::mutex> lock(w.mutex);
            connected = true;
            w.cv.notify_all();
        },
        nullptr, nullptr);
    if (!w.wait([&] { return connected; }, limit)) return not_connected;
    orv_quic::stream_type s(std::make_shared<details::stream_type>(client.impl(), nullptr));
    if (!s->open(nullptr, [](const uint8_t*, uint32_t) { return 0xFFFFFFFFu; })) return no_stream;
    const std::vector<uint8_t> first(100, 1), second(100, 2);
    int completions = 0;
    for (const auto* bytes : {&first, &second}) {
        const uint8_t* parts[1] = {bytes->data()};
        const uint32_t lengths[1] = {static_cast<uint32_t>(bytes->size())};
        s->send(1, parts, lengths, [&](bool) {
            std::lock_guard<std::mutex> lock(w.mutex);
            ++completions;
            w.cv.notify_all();
        });
        // The first arrives before the second is sent; the second may be anywhere at the close.
        if (bytes == &first && !w.wait([&] { return received == first.size(); }, limit)) return not_delivered;
    }

    quic_lib::worker& worker = quic_lib::library::get()->pick_worker();
    worker.run_sync([&] { s->close(); });
    if (!w.wait([&] { return peer_stream_ended; }, limit)) return peer_stream_lives;
    worker.run_sync([&] { client->close(); });
    // Told by the peer (a silent end would show as the transport's, at the earliest a second later).
    if (!w.wait([&] { return peer_connection_ended; }, limit) || peer_reason.origin != 2) {
        return peer_connection_lives;
    }
    if (!zav::testing::eventually_true([&] { return client->handle() == nullptr; }, limit)) {
        return connection_handle_kept;
    }
    if (!w.wait([&] { return completions == 2; }, limit) || completions != 2) return completions_wrong;

    std::vector<std::shared_ptr<orv_quic::stream_type>> streams;
    std::shared_ptr<details::connection_type> server;
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        streams.swap(peer_streams);
        server = std::move(accepted);
    }
    streams.clear();
    server.reset();
    return closed_there;
}

TEST(OrvQuicOnTheWorker, ClosesThereWaitForNothing) {
    if (zav::testing::quic_threads_run()) GTEST_SKIP() << "QUIC threads already run here; run it alone, as ctest does";
    const zav::testing::child_end end = zav::testing::end_in_child([] { return closes_on_the_worker(); },
                                                                   zav::testing::scaled(std::chrono::seconds(10)));
    EXPECT_TRUE(end.ended) << "still running after " << end.took.count() << " us";
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.exit_code, closed_there);
}

}  // namespace

}  // namespace quic_wrapper_test

// The QUIC stream dispatcher's end: where its last reference goes on the QUIC worker (inside one of its
// own callbacks) nothing there waits for that worker, and the process's QUIC goes on working; and an
// older dispatcher's end leaves a newer one's streams alone.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/emulation.h"
#include "tests/transport/quic/quic_layer_harness.h"
#include "transport/quic/quic_receiver.h"
#include "transport/quic/quic_server.h"
#include "transport/quic/quic_stream_prefix.h"

namespace {

using ZAV_quic::derive_id;
using ZAV_quic::stream_prefix;
using ZAV_quic::details::receiver_impl_type;

// A raw client of the process's QUIC server, as a sender of another system would be: one connection,
// streams on it that send what they are given.
struct client {
    std::deque<std::vector<uint8_t>> sent;  // the library sends from them: they outlive the layer
    zav::testing::layer layer;
    std::shared_ptr<zav::testing::connection_state> connection;

    bool connect(uint16_t port) {
        if (!layer.open()) return false;
        connection = layer.connect("127.0.0.1", port);
        return connection && connection->wait([&] { return connection->connected || connection->shutdown_complete; }) &&
               connection->connected;
    }
    // A stream that sends the bytes (not its end): null when it could not start.
    std::shared_ptr<zav::testing::stream_state> stream_sending(const std::vector<uint8_t>& bytes) {
        auto s = layer.open_stream(*connection);
        if (!s) return nullptr;
        s->close_on_send_shutdown = false;
        const std::vector<uint8_t>& kept = sent.emplace_back(bytes);
        QUIC_BUFFER b{static_cast<uint32_t>(kept.size()), const_cast<uint8_t*>(kept.data())};
        if (QUIC_FAILED(layer.api->StreamSend(s->handle, &b, 1, QUIC_SEND_FLAG_NONE, nullptr))) return nullptr;
        return s;
    }
};

std::vector<uint8_t> bytes_of(const stream_prefix& prefix) { return {prefix.begin(), prefix.end()}; }

// Fewer than a prefix's 16 bytes: the stream waits in the dispatcher for the rest.
const std::vector<uint8_t> part_of_a_prefix = {1, 2, 3};

// Where the test's last strong reference to the dispatcher goes, on the worker.
enum class last_reference {
    in_the_consumer,    // the consumer of a completed prefix, inside the stream's data callback
    in_the_new_stream,  // the new-stream callback of the connection manager, as a stream arrives
};

// The steps of the child, each with its own exit code so that a failure says where it stopped.
enum child_step : int {
    ok = 0,
    no_server = 10,
    no_client,
    not_pending,
    no_second_stream,
    dispatcher_lives,
    pending_not_ended,
    no_new_dispatcher,
    new_dispatcher_gets_nothing,
};

// In a child of its own: QUIC's worker is process-wide, and one that waits for itself stops the process.
int end_on_the_worker(last_reference where) {
    const auto limit = zav::testing::scaled(std::chrono::seconds(5));
    // The streams that wait for their prefix stay waiting until the dispatcher's end.
    receiver_impl_type::set_prefix_timeout(std::chrono::hours(1));
    auto server = ZAV_quic::details::get_server();
    if (server->has_failed()) return no_server;

    std::mutex mutex;
    std::shared_ptr<receiver_impl_type> held = ZAV_quic::details::get_receiver();
    const std::weak_ptr<receiver_impl_type> weak = held;
    // Runs on the worker while the callback that called it holds a reference of its own: that one is
    // then the last.
    auto drop_the_test_reference = [&] {
        std::shared_ptr<receiver_impl_type> dropped;
        std::lock_guard<std::mutex> lock(mutex);
        dropped = std::move(held);
    };

    client c;
    if (!c.connect(server->port())) return no_client;
    auto pending = c.stream_sending(part_of_a_prefix);
    const auto one_pending = [&] {
        auto d = weak.lock();
        return d && d->pending_count() == 1;
    };
    if (!pending || !zav::testing::eventually_true(one_pending, limit)) return not_pending;

    std::shared_ptr<zav::testing::stream_state> second;
    if (where == last_reference::in_the_consumer) {
        const stream_prefix prefix = derive_id(41);
        // Leaves the stream, which the dispatcher then shuts down.
        weak.lock()->register_consumer(prefix, [&](orv_quic::stream_type&) { drop_the_test_reference(); });
        second = c.stream_sending(bytes_of(prefix));
    } else {
        // What the dispatcher's own new-stream callback does, with the test's reference dropped while it
        // holds its own.
        server->device->connection_manager->set_new_stream_callback(
            [weak, &drop_the_test_reference](orv_quic::stream_type& stream) {
                if (auto self = weak.lock()) {
                    drop_the_test_reference();
                    self->on_stream_incoming(stream);
                }
            });
        // Waits for its prefix in the dispatcher being ended.
        second = c.stream_sending(part_of_a_prefix);
    }
    if (!second) return no_second_stream;
    if (!zav::testing::eventually_true([&] { return weak.expired(); }, limit)) return dispatcher_lives;

    // Every stream still waiting was ended, and the peer hears of it.
    for (const auto& s : {pending, second}) {
        if (!s->wait([&] { return s->shutdown_complete; }, limit)) return pending_not_ended;
    }

    // The worker goes on: a new dispatcher gets its streams.
    auto fresh = ZAV_quic::details::get_receiver();
    if (!fresh || fresh->has_failed()) return no_new_dispatcher;
    zav::testing::recorder taken;
    bool arrived = false;
    const stream_prefix prefix = derive_id(42);
    fresh->register_consumer(prefix, [&](orv_quic::stream_type&) {
        std::lock_guard<std::mutex> lock(taken.mutex);
        arrived = true;
        taken.notify();
    });
    if (!c.stream_sending(bytes_of(prefix)) || !taken.wait([&] { return arrived; }, limit)) {
        return new_dispatcher_gets_nothing;
    }
    c.layer.teardown();
    return ok;
}

TEST(QuicDispatcherEnd, OnTheWorkerWaitsForNothingAndTheProcessGoesOn) {
    if (zav::testing::quic_threads_run()) GTEST_SKIP() << "QUIC threads already run here; run it alone, as ctest does";
    struct row {
        const char* label;
        last_reference where;
    };
    for (const row& r : {row{"last reference in the consumer", last_reference::in_the_consumer},
                         row{"last reference in the new-stream callback", last_reference::in_the_new_stream}}) {
        SCOPED_TRACE(r.label);
        // Its exit runs every static end too (the server's, the device's): none may wait for ever.
        const zav::testing::child_end end = zav::testing::end_in_child([&] { return end_on_the_worker(r.where); },
                                                                       zav::testing::scaled(std::chrono::seconds(10)));
        EXPECT_TRUE(end.ended) << "still running after " << end.took.count() << " us";
        EXPECT_TRUE(end.exited);
        EXPECT_EQ(end.exit_code, ok);
    }
}

// The end of a dispatcher may come after the next one started (the last reference goes on the worker,
// or on another thread, once the process's dispatcher was made anew): it takes only its own new-stream
// callback off the connection manager.
TEST(QuicDispatcherEnd, AnOlderDispatchersEndLeavesTheNewerOnesStreams) {
    auto server = ZAV_quic::details::get_server();
    ASSERT_FALSE(server->has_failed());
    auto older = std::make_shared<receiver_impl_type>();
    older->start();
    auto newer = std::make_shared<receiver_impl_type>();
    newer->start();
    zav::testing::recorder taken;
    bool arrived = false;
    const stream_prefix prefix = derive_id(43);
    newer->register_consumer(prefix, [&](orv_quic::stream_type&) {
        std::lock_guard<std::mutex> lock(taken.mutex);
        arrived = true;
        taken.notify();
    });
    older.reset();

    client c;
    ASSERT_TRUE(c.connect(server->port()));
    ASSERT_TRUE(c.stream_sending(bytes_of(prefix)));
    EXPECT_TRUE(taken.wait([&] { return arrived; }));
    c.layer.teardown();
}

}  // namespace

#include "recv/connection_endings.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/library_context.h"
#include "recv/connection.h"
#include "recv/control_messages.h"
#include "tests/recv/fake_sender.h"
#include "tests/recv/receiver_support.h"

namespace zav::testing {
namespace {

using namespace std::chrono_literals;
using rcv::connection;
using rcv::connection_endings;

// A connection to the sender with one text written on it, its owner let go, as a receiver hands it over.
std::unique_ptr<connection> written_to(test_owner& owner, fake_sender& sender, const std::string& text) {
    auto c = std::make_unique<connection>(owner, htonl(INADDR_LOOPBACK), sender.port(),
                                          Processing::ZAV::Plugins::Lib::interface_entry{});
    // Accepted before anything else: a sender told to read again reads the connections it has.
    if (!c->connect() || !sender.wait_accepted(1)) return nullptr;
    packet_buffer* m = rcv::build_control_message(text.c_str(), 0, 3);
    const bool sent = c->send_packet(*m);
    m->release();
    if (!sent) return nullptr;
    c->let_go_of_owner();
    return c;
}

// Each ending closes when its sender has ended its side, or when its time is up, whichever comes
// first, and never before: a sender that reads again late still gets the text.
TEST(ConnectionEndings, EachClosesWhenItsSenderEndsOrItsTimeIsUp) {
    connection_endings endings;
    test_owner owner;
    fake_sender answering(fake_sender::mode::stop_reading), silent(fake_sender::mode::stop_reading);
    auto a = written_to(owner, answering, "<to answering/>");
    auto b = written_to(owner, silent, "<to silent/>");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const auto now = std::chrono::steady_clock::now();
    endings.adopt(std::move(a), now + 1h);
    endings.adopt(std::move(b), now);  // its time is up already
    EXPECT_TRUE(eventually([&] { return endings.pending() == 1; }));
    answering.resume_reading();
    EXPECT_TRUE(eventually([&] { return endings.pending() == 0; }));
    EXPECT_EQ(texts_of(answering.received(), 1), std::vector<std::string>{"<to answering/>"});
    endings.finish();
    EXPECT_TRUE(owner.packets().empty());
}

// The library's end finishes the endings that go on after their callers returned: the last share of
// the context returns only once they are closed. The ending waits an hour for its sender, which reads
// again only once the context has begun to end: an end that did not wait for it would return first.
TEST(ConnectionEndings, TheLibraryEndFinishesThem) {
    if (zavlib_init::context::is_alive()) GTEST_SKIP() << "another holder keeps the library context alive";
    connection_endings& endings = connection_endings::instance();
    endings.finish();
    auto library = std::make_unique<zavlib_init>();
    test_owner owner;
    fake_sender stopped(fake_sender::mode::stop_reading);
    auto c = written_to(owner, stopped, "<last/>");
    ASSERT_NE(c, nullptr);
    endings.adopt(std::move(c), std::chrono::steady_clock::now() + 1h);
    ASSERT_EQ(endings.pending(), 1u);
    size_t after = 1;
    std::thread last_holder([&] {
        library.reset();
        after = endings.pending();
    });
    ASSERT_TRUE(eventually([] { return !zavlib_init::context::is_alive(); }));
    stopped.resume_reading();
    last_holder.join();
    EXPECT_EQ(after, 0u);
    EXPECT_EQ(texts_of(stopped.received(), 1), std::vector<std::string>{"<last/>"});
}

}  // namespace
}  // namespace zav::testing

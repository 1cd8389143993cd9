#include "recv/connection_endings.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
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
#include "tests/support/child_process.h"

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

// The end of a library started again while the last one was ending (another thread's receivers, their
// endings) is not the earlier end's to wait for: that returns once its own ending closed, while the later
// one still waits for its sender. Both wait an hour for their senders; an end that waited for the later
// one would hold its caller for the hour.
TEST(ConnectionEndings, TheLibraryEndWaitsOnlyForItsOwn) {
    if (zavlib_init::context::is_alive()) GTEST_SKIP() << "another holder keeps the library context alive";
    connection_endings& endings = connection_endings::instance();
    endings.finish();
    auto library = std::make_unique<zavlib_init>();
    test_owner owner;
    fake_sender first(fake_sender::mode::stop_reading), second(fake_sender::mode::stop_reading);
    auto before = written_to(owner, first, "<before/>");
    auto after = written_to(owner, second, "<after/>");
    ASSERT_NE(before, nullptr);
    ASSERT_NE(after, nullptr);
    endings.adopt(std::move(before), std::chrono::steady_clock::now() + 1h);
    std::atomic<bool> ended{false};
    std::thread last_holder([&] {
        library.reset();
        ended = true;
    });
    // The end has begun waiting; then a library of another thread starts and one of its receivers ends.
    ASSERT_TRUE(eventually([&] { return endings.finishing() == 1; }));
    auto again = std::make_unique<zavlib_init>();
    endings.adopt(std::move(after), std::chrono::steady_clock::now() + 1h);
    first.resume_reading();
    const bool returned = eventually([&] { return ended.load(); }, 20s);
    if (returned) {
        EXPECT_EQ(endings.pending(), 1u);
    }
    second.resume_reading();  // releases an end that waited for it, before failing
    last_holder.join();
    EXPECT_TRUE(returned) << "the library's end waited for an ending adopted after it began";
    again.reset();
    EXPECT_EQ(endings.pending(), 0u);
    EXPECT_EQ(texts_of(first.received(), 1), std::vector<std::string>{"<before/>"});
    EXPECT_EQ(texts_of(second.received(), 1), std::vector<std::string>{"<after/>"});
}

// A child forked while an ending is pending inherits it but not the thread that serves it: the child's
// end returns at once, and the ending stays the parent's (the child closed only its copy of the socket,
// so the sender still reads the text when it reads again, and the parent's ending closes behind it).
TEST(ConnectionEndings, AForkedChildLeavesThemToItsParent) {
    connection_endings& endings = connection_endings::instance();
    endings.finish();
    test_owner owner;
    fake_sender stopped(fake_sender::mode::stop_reading);
    auto c = written_to(owner, stopped, "<parent's/>");
    ASSERT_NE(c, nullptr);
    endings.adopt(std::move(c), std::chrono::steady_clock::now() + 1h);
    ASSERT_EQ(endings.pending(), 1u);
    const child_result child = run_in_child([] {
        // A child whose end waited would be ended by the alarm instead of returning.
        alarm(static_cast<unsigned>(scaled(std::chrono::seconds(20)).count() / 1000));
        connection_endings& inherited = connection_endings::instance();
        const size_t pending = inherited.pending();
        inherited.finish();
        return std::to_string(pending);
    });
    EXPECT_TRUE(child.exited) << "the child's end waited for its parent's ending";
    EXPECT_EQ(child.output, "0");
    EXPECT_EQ(endings.pending(), 1u);
    stopped.resume_reading();
    EXPECT_TRUE(eventually([&] { return endings.pending() == 0; }));
    EXPECT_EQ(texts_of(stopped.received(), 1), std::vector<std::string>{"<parent's/>"});
}

}  // namespace
}  // namespace zav::testing

// A pulled cable between a receiver and its sender, on two hosts (network namespaces joined by a veth
// pair): packets dropped both ways, or the sender's link set down. A sender gives a silent receiver up
// within seconds and says so with an end the cut swallows; the receiver hears nothing either way, so it
// must notice the silence itself, count no connection meanwhile, and connect again once the link is
// back. A cut shorter than its bound loses nothing. The keep-alive rule is shortened here (first probe
// after 1 s, then every second, given up after 2 s without an answer; 3 s for the short cut), so no
// case waits long for the kernel's timers.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "foundation/packet_buffer.h"
#include "recv/receiver_wrapper.h"
#include "tests/recv/fake_sender.h"
#include "tests/recv/receiver_support.h"
#include "tests/support/netns.h"

namespace zav::testing {
namespace {

using namespace std::chrono_literals;
using rcv::receiver_wrapper;

constexpr const char* sender_address = "10.66.0.1";

enum class cut_shape { dropped_both_ways, sender_link_down };

class link {
public:
    link() : sender_("lcs"), receiver_("lcr") {
        ok_ = sender_.ok() && receiver_.ok() &&
              connect_veth(sender_, std::string(sender_address) + "/24", receiver_, "10.66.0.2/24", &sender_end_);
    }
    bool ok() const { return ok_; }
    const network_namespace& sender_host() const { return sender_; }
    const network_namespace& receiver_host() const { return receiver_; }

    bool cut(cut_shape shape) {
        if (shape == cut_shape::sender_link_down) return sender_.ip("link set " + sender_end_ + " down");
        // Arriving packets vanish on both hosts; each host's own sends still leave without an error.
        const auto drop = [](const network_namespace& host) {
            return host.exec("nft add table inet zavcut") &&
                   host.exec("nft add chain inet zavcut in '{ type filter hook input priority 0; policy drop; }'");
        };
        return drop(sender_) && drop(receiver_);
    }
    bool restore(cut_shape shape) {
        if (shape == cut_shape::sender_link_down) return sender_.ip("link set " + sender_end_ + " up");
        return sender_.exec("nft delete table inet zavcut") && receiver_.exec("nft delete table inet zavcut");
    }

private:
    network_namespace sender_, receiver_;
    std::string sender_end_;
    bool ok_ = false;
};

bool send_text(fake_sender& sender, const std::string& text) {
    packet_buffer* m = make_metadata_message(text, 0);
    const bool ok = sender.send(*m);
    m->release();
    return ok;
}

// Captures until a text arrives; true when it is `expected`.
bool captures(receiver_wrapper& w, const std::string& expected) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(10s);
    while (std::chrono::steady_clock::now() < deadline) {
        ZAVlib_metadata_frame_t m{};
        if (w.capture_v3(nullptr, nullptr, &m, 100) == 3) {
            const std::string text = m.text != nullptr ? m.text : "";
            w.free_metadata(&m);
            return text == expected;
        }
    }
    return false;
}

TEST(ReceiverLinkCut, ASenderBehindAPulledCableIsLeftAndFoundAgain) {
    ZAV_REQUIRE_NETNS();
    const struct {
        const char* what;
        cut_shape shape;
        bool longer_than_the_bound;
    } rows[] = {
        {"dropped both ways", cut_shape::dropped_both_ways, true},
        {"the sender's link set down", cut_shape::sender_link_down, true},
        {"dropped both ways, shorter than the bound", cut_shape::dropped_both_ways, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        link cable;
        ASSERT_TRUE(cable.ok());
        // Each connection read on its own: the first one stays open at this end, as a sender's does until
        // it gives the receiver up.
        std::unique_ptr<fake_sender> sender;
        ASSERT_TRUE(cable.sender_host().run_here(
            [&] { sender = std::make_unique<fake_sender>(fake_sender::mode::concurrent, 0, "", sender_address); }));
        const std::string url = std::string(sender_address) + ":" + std::to_string(sender->port());
        const rcv::codec_services codecs = double_services();
        auto w = std::make_unique<receiver_wrapper>(nullptr, nullptr, "{}", rcv::capture_settings{}, nullptr, &codecs);
        rcv::keep_alive_rule& rule = w->shared_settings().keep_alive;
        rule.idle_s = 1;
        rule.interval_s = 1;
        rule.user_timeout_ms = row.longer_than_the_bound ? 2000 : 3000;
        const ZAVlib_source_t source{nullptr, url.c_str()};
        // The receiver's threads, and so its sockets, live on the receiver's host.
        ASSERT_TRUE(cable.receiver_host().run_here([&] { w->open_receiver(&source); }));
        ASSERT_TRUE(sender->wait_accepted(1));
        ASSERT_TRUE(eventually([&] { return w->get_no_connections() == 1; }));
        ASSERT_TRUE(send_text(*sender, "<before/>"));
        ASSERT_TRUE(captures(*w, "<before/>"));

        ASSERT_TRUE(cable.cut(row.shape));
        if (row.longer_than_the_bound) {
            // No word comes from the sender: the receiver notices the silence and says it has no connection.
            EXPECT_TRUE(eventually([&] { return w->get_no_connections() == 0; }, 20s))
                << "the receiver still counts a connection to a sender it cannot reach";
        } else {
            std::this_thread::sleep_for(300ms);
        }
        ASSERT_TRUE(cable.restore(row.shape));

        if (row.longer_than_the_bound) {
            // Back with the link: a new connection, and what the sender sends on it arrives.
            EXPECT_TRUE(sender->wait_accepted(2, 20s));
            EXPECT_TRUE(eventually([&] { return w->get_no_connections() == 1; }, 20s));
        }
        ASSERT_TRUE(send_text(*sender, "<after/>"));
        EXPECT_TRUE(captures(*w, "<after/>"));
        EXPECT_EQ(sender->accepted(), row.longer_than_the_bound ? 2 : 1);
        w.reset();
        sender.reset();
    }
}

}  // namespace
}  // namespace zav::testing

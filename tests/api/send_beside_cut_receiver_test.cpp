// A source with two receivers on two hosts, one of whose links is cut (every packet dropped both ways):
// no send call waits for the cut receiver, on QUIC and on multi-TCP, synchronous or asynchronous, and
// the healthy receiver keeps getting frames. The frames are caller-compressed H.264 pass-through; the
// receivers never decode them (their performance count counts a frame as it arrives).
//
// Hosts are network namespaces joined to the source's by veth pairs. The source lives in this process;
// each receiver in a child forked before anything here starts a thread, so the child's QUIC library
// starts its threads (and makes its sockets) on the receiver's own host. The children take their orders
// and report their counts through a shared page. Every wait is for an event; only the bound on a send
// call (and on a completion) is a time, scaled for slow builds, and well below what a receiver holding the
// caller's blocks would cost: seconds for a call, half a second for a completion.
//
// Each row prints the longest send call (and completion), and the healthy receiver's frames and rate
// while the other was cut.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/send_context_sender.h"
#include "api/send_handle.h"
#include "tests/api/send_fixture.h"
#include "tests/support/emulation.h"
#include "tests/support/netns.h"
#include "zav/zav.h"

namespace zav::testing {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

enum class medium { quic, multi_tcp };
enum class call { synchronous, asynchronous, with_completion };

struct row {
    medium by;
    call how;
};

// What the parent asks of a receiver host and what the host reports, in memory both processes share.
struct receiver_page {
    enum order : int { open_tcp, open_quic, close, quit };
    std::atomic<int> asked{0};  // bumped by the parent for each order
    std::atomic<int> done{0};   // the order the child carried out last
    std::atomic<int> what{close};
    char address[64] = {};
    std::atomic<int64_t> frames{0};
    std::atomic<int> connections{0};
    std::atomic<bool> carried{false};  // the row's media transport carries something
};

// A counter of this host's network stack (/proc/thread-self/net/snmp), or 0.
// The child: a receiver on its host, opened, reported on and closed as the parent asks.
[[noreturn]] void serve_receiver(const network_namespace& host, receiver_page& page) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!host.enter()) _exit(1);
    ZAVlib_recv_handle_t r = nullptr;
    int done = 0;
    for (;;) {
        const int asked = page.asked.load();
        if (asked != done) {
            if (r != nullptr) ZAVlib_recv_destroy(r);
            r = nullptr;
            page.frames = 0;
            page.connections = 0;
            page.carried = false;
            const int what = page.what.load();
            if (what == receiver_page::quit) {
                page.done = asked;
                _exit(0);
            }
            if (what != receiver_page::close) {
                const bool quic = what == receiver_page::open_quic;
                const std::string json = std::string(R"({"zav.tcp.recv.enable": )") + (quic ? "false" : "true") +
                                         R"(, "zav.rudp.recv.enable": )" + (quic ? "true" : "false") +
                                         R"(, "zav.unicast.recv.enable": false, "zav.multicast.recv.enable": false})";
                ZAVlib_recv_create_v3_t settings = ZAVLIB_RECV_CREATE_DEFAULTS;
                settings.source = {nullptr, page.address};
                settings.receiver_name = "Cut Receiver";
                r = ZAVlib_recv_create_v4(&settings, json.c_str());
            }
            done = asked;
            page.done = asked;
        }
        if (r != nullptr) {
            ZAVlib_recv_performance_t total{};
            ZAVlib_recv_get_performance(r, &total, nullptr);
            page.frames = total.video_frames;
            page.connections = ZAVlib_recv_get_no_connections(r);
            // QUIC datagrams, or multi-TCP connections beside the control connection.
            page.carried = page.what.load() == receiver_page::open_quic
                               ? namespace_snmp_counter("Udp", "InDatagrams") > 0
                               : namespace_snmp_counter("Tcp", "CurrEstab") > 1;
        }
        std::this_thread::sleep_for(5ms);
    }
}

// A receiver on a host of its own, in a child process.
class receiver_host {
public:
    explicit receiver_host(const network_namespace& host) {
        void* shared = mmap(nullptr, sizeof(receiver_page), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) return;
        page_ = new (shared) receiver_page;
        pid_ = fork();
        if (pid_ == 0) serve_receiver(host, *page_);
    }
    ~receiver_host() {
        if (pid_ > 0) {
            order(receiver_page::quit, "", 5s);
            const auto deadline = steady::now() + scaled(10s);
            int status = 0;
            while (waitpid(pid_, &status, WNOHANG) == 0) {
                if (steady::now() > deadline) {
                    kill(pid_, SIGKILL);
                    waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(5ms);
            }
        }
        if (page_ != nullptr) munmap(page_, sizeof(receiver_page));
    }
    receiver_host(const receiver_host&) = delete;
    receiver_host& operator=(const receiver_host&) = delete;

    bool ok() const { return page_ != nullptr && pid_ > 0; }
    // Carried out by the child within the (scaled) limit.
    bool order(receiver_page::order what, const std::string& address, std::chrono::milliseconds limit = 20s) {
        std::snprintf(page_->address, sizeof page_->address, "%s", address.c_str());
        page_->what = what;
        const int asked = page_->asked.fetch_add(1) + 1;
        return eventually_true([&] { return page_->done.load() == asked; }, limit);
    }
    int64_t frames() const { return page_->frames.load(); }
    bool connected_and_carried() const { return page_->connections.load() == 1 && page_->carried.load(); }

private:
    receiver_page* page_ = nullptr;
    pid_t pid_ = -1;
};

// Completions, timed as they come (one stream: in the order of the calls).
struct completion_times {
    std::mutex mutex;
    std::vector<steady::time_point> at;
    static void call(void* opaque, const ZAVlib_video_frame_v2_t*) {
        auto* self = static_cast<completion_times*>(opaque);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->at.push_back(steady::now());
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return at.size();
    }
};

std::string row_name(const row& r) {
    std::string name = r.by == medium::quic ? "Quic" : "MultiTcp";
    switch (r.how) {
        case call::synchronous: return name + "Synchronous";
        case call::asynchronous: return name + "Asynchronous";
        case call::with_completion: return name + "AsynchronousWithCompletion";
    }
    return name;
}

void PrintTo(const row& r, std::ostream* os) { *os << row_name(r); }

constexpr const char* source_side = "10.74.1.1";      // towards the healthy receiver
constexpr const char* source_cut_side = "10.74.2.1";  // towards the receiver whose link is cut

class SendBesideACutReceiver : public ::testing::TestWithParam<row> {};

TEST_P(SendBesideACutReceiver, NoSendCallWaitsForIt) {
    ZAV_REQUIRE_NETNS();
    const row param = GetParam();
    // The children must start their QUIC library themselves, each on its own host.
    if (param.by == medium::quic && quic_threads_run())
        GTEST_SKIP() << "QUIC threads already run here, started by an earlier test; run it alone, as ctest does";
    network_namespace source_host("sws"), healthy_host("swa"), cut_host("swb");
    ASSERT_TRUE(source_host.ok() && healthy_host.ok() && cut_host.ok());
    std::string source_cut_end, cut_end;
    ASSERT_TRUE(connect_veth(source_host, std::string(source_side) + "/24", healthy_host, "10.74.1.2/24"));
    ASSERT_TRUE(connect_veth(source_host, std::string(source_cut_side) + "/24", cut_host, "10.74.2.2/24",
                             &source_cut_end, &cut_end));
    receiver_host healthy(healthy_host), cut(cut_host);
    ASSERT_TRUE(healthy.ok() && cut.ok());
    const auto drop = [](const network_namespace& host, const std::string& end) {
        return host.exec("nft add table inet zavcut") &&
               host.exec("nft add chain inet zavcut in '{ type filter hook input priority 0; }'") &&
               host.exec("nft add rule inet zavcut in iifname " + end + " drop");
    };

    // Frames of a typical 1080p H.264 stream's size (smaller under emulation), 30 a second: a cut
    // receiver that held the caller's blocks would be cut off by its send queue's bound (16 frames)
    // only after half a second.
    const size_t frame_bytes = under_emulation() ? 16 * 1024 : 128 * 1024;
    constexpr auto frame_interval = std::chrono::microseconds(33333);
    constexpr int frames_in_cut = 60;
    std::vector<std::vector<uint8_t>> blocks;
    for (int i = 0; i < 8; ++i) blocks.push_back(h264_block(frame_bytes, true));
    int sent = 0;
    const auto frame_of = [&](std::vector<uint8_t>& block) {
        ZAVlib_video_frame_v2_t f = compressed_frame(ZAVlib_fourcc_H264, block);
        f.rate_num = 30;
        f.rate_den = 1;
        return f;
    };
    completion_times completions;

    const bool previous_registration = zav::api::set_source_list_registration(false);
    ASSERT_TRUE(source_host.run_here([&] {
        const std::string name = "Send wait " + row_name(param) + " " + std::to_string(getpid());
        ZAVlib_send_create_t settings = ZAVLIB_SEND_CREATE_DEFAULTS;
        settings.name = name.c_str();
        settings.pace_video = false;
        const bool quic = param.by == medium::quic;
        const std::string json = std::string(R"({"zav.tcp.send.enable": )") + (quic ? "false" : "true") +
                                 R"(, "zav.rudp.send.enable": )" + (quic ? "true" : "false") +
                                 R"(, "zav.unicast.send.enable": false, "zav.multicast.send.enable": false})";
        std::unique_ptr<ZAVlib_send_handle_type, void (*)(ZAVlib_send_handle_t)> sender(
            ZAVlib_send_create_v2(&settings, json.c_str()), ZAVlib_send_destroy);
        ZAVlib_send_handle_t s = sender.get();
        ASSERT_NE(s, nullptr);
        const std::string port = std::to_string(send_handle_impl_of(s)->context->sender->port());
        const auto open = quic ? receiver_page::open_quic : receiver_page::open_tcp;
        ASSERT_TRUE(healthy.order(open, std::string(source_side) + ":" + port));
        ASSERT_TRUE(cut.order(open, std::string(source_cut_side) + ":" + port));

        const auto send = [&] {
            ZAVlib_video_frame_v2_t f = frame_of(blocks[static_cast<size_t>(sent++) % blocks.size()]);
            if (param.how == call::synchronous) {
                ZAVlib_send_send_video_v2(s, &f);
            } else {
                ZAVlib_send_send_video_async_v2(s, &f);
            }
        };
        // Both receivers take frames over the row's transport.
        ASSERT_TRUE(eventually_true([&] {
            send();
            std::this_thread::sleep_for(frame_interval);
            return healthy.connected_and_carried() && cut.connected_and_carried() && healthy.frames() >= 3 &&
                   cut.frames() >= 3;
        })) << "healthy: "
            << healthy.frames() << " frames, cut: " << cut.frames() << " frames";
        ZAVlib_send_send_video_v2(s, nullptr);
        if (param.how == call::with_completion)
            ZAVlib_send_set_video_async_completion(s, &completions, completions.call);

        ASSERT_TRUE(drop(source_host, source_cut_end) && drop(cut_host, cut_end));
        // One frame every 1/30 s, as an application would send them, each call timed.
        const int64_t healthy_before = healthy.frames();
        std::vector<steady::time_point> called;
        steady::duration longest_call{0};
        const auto start = steady::now();
        for (int i = 0; i < frames_in_cut; ++i) {
            std::this_thread::sleep_until(start + i * frame_interval);
            const auto before = steady::now();
            called.push_back(before);
            send();
            longest_call = std::max(longest_call, steady::now() - before);
        }
        const auto sent_for = steady::now() - start;
        // The healthy receiver got (most of) them; counted, not timed.
        const bool healthy_kept_up =
            eventually_true([&] { return healthy.frames() - healthy_before >= frames_in_cut / 2; });
        // For the figures: the rest, unless some were thinned out.
        eventually_true([&] { return healthy.frames() - healthy_before >= frames_in_cut; }, 1s);
        const double seconds = std::chrono::duration<double>(sent_for).count();
        steady::duration longest_completion{0};
        if (param.how == call::with_completion) {
            EXPECT_TRUE(eventually_true([&] { return completions.count() >= static_cast<size_t>(frames_in_cut); }));
            std::lock_guard<std::mutex> lock(completions.mutex);
            for (size_t i = 0; i < called.size() && i < completions.at.size(); ++i)
                longest_completion = std::max(longest_completion, completions.at[i] - called[i]);
        }
        const auto ms = [](steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
        std::printf(
            "[ figures  ] %s: longest call %.1f ms, longest completion %.1f ms; healthy receiver: %lld of "
            "%d frames in %.2f s (%.1f frames/s)\n",
            row_name(param).c_str(), ms(longest_call), ms(longest_completion),
            static_cast<long long>(healthy.frames() - healthy_before), frames_in_cut, seconds,
            static_cast<double>(healthy.frames() - healthy_before) / seconds);

        // A call copies one frame and hands it to the transports: well under this.
        const auto bound = scaled(100ms);
        EXPECT_LT(longest_call, bound) << "a send call waited for the cut receiver";
        if (param.how == call::with_completion) {
            EXPECT_LT(longest_completion, bound) << "a completion waited for the cut receiver";
        }
        EXPECT_TRUE(healthy_kept_up) << "the healthy receiver got " << healthy.frames() - healthy_before << " of "
                                     << frames_in_cut << " frames";

        ZAVlib_send_set_video_async_completion(s, nullptr, nullptr);
        source_host.exec("nft delete table inet zavcut");
        cut_host.exec("nft delete table inet zavcut");
        healthy.order(receiver_page::close, "");
        cut.order(receiver_page::close, "");
    }));
    zav::api::set_source_list_registration(previous_registration);
}

INSTANTIATE_TEST_SUITE_P(Rows, SendBesideACutReceiver,
                         ::testing::Values(row{medium::quic, call::synchronous}, row{medium::quic, call::asynchronous},
                                           row{medium::quic, call::with_completion},
                                           row{medium::multi_tcp, call::synchronous},
                                           row{medium::multi_tcp, call::asynchronous},
                                           row{medium::multi_tcp, call::with_completion}),
                         [](const ::testing::TestParamInfo<row>& info) { return row_name(info.param); });

}  // namespace
}  // namespace zav::testing

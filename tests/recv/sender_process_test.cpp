// The receive side against the real sender in another process, over loopback: for each media
// transport (the control connection, multi-TCP, UDP and QUIC, one offered at a time) a receiver handle
// captures a moving picture the sender compresses, each frame close to its source and carrying its own
// text, and the sender's numbered metadata complete and in order. A sender restarted with fewer
// transports each time is followed onto the best one left, frames still matching.
// Every test forks first thing, while the process has no thread: the child is the sender.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/config.h"
#include "foundation/logger.h"
#include "recv/fourcc.h"
#include "recv/receiver_wrapper.h"
#include "send/connection.h"
#include "send/receiver_message.h"
#include "send/sender.h"
#include "tests/recv/quiet_publication.h"
#include "tests/recv/receiver_support.h"
#include "tests/support/child_process.h"
#include "tests/support/emulation.h"
#include "tests/support/netns.h"

namespace zav::testing {
namespace {

using namespace std::chrono_literals;
using zav::reference::send::sender;

constexpr int W = 320;
constexpr int H = 180;
constexpr int frames = 6;
// Tervik at its default quality on a smooth picture stays well above this.
constexpr double psnr_floor = 34.0;

// The transports a sender offers; every_one and tcp_and_udp offer several, of which the receiver takes
// QUIC before multi-TCP before UDP.
enum class medium { control, tcp, udp, quic, every_one, tcp_and_udp };

// Every sender calls itself "PROC (proc)", the name the receiver is given and finds it under.
const char* sender_json(medium m) {
    switch (m) {
        case medium::tcp:
            return R"({"zav.machinename": "PROC", "zav.tcp.send.enable": true, )"
                   R"("zav.unicast.send.enable": false, "zav.rudp.send.enable": false})";
        case medium::udp:
            return R"({"zav.machinename": "PROC", "zav.tcp.send.enable": false, )"
                   R"("zav.unicast.send.enable": true, "zav.rudp.send.enable": false})";
        case medium::quic:
            return R"({"zav.machinename": "PROC", "zav.tcp.send.enable": false, )"
                   R"("zav.unicast.send.enable": false, "zav.rudp.send.enable": true})";
        case medium::every_one:
            return R"({"zav.machinename": "PROC", "zav.tcp.send.enable": true, )"
                   R"("zav.unicast.send.enable": true, "zav.rudp.send.enable": true})";
        case medium::tcp_and_udp:
            return R"({"zav.machinename": "PROC", "zav.tcp.send.enable": true, )"
                   R"("zav.unicast.send.enable": true, "zav.rudp.send.enable": false})";
        default:
            return R"({"zav.machinename": "PROC", "zav.tcp.send.enable": false, )"
                   R"("zav.unicast.send.enable": false, "zav.rudp.send.enable": false})";
    }
}

int media_slot(medium m) {
    using namespace zav::reference::send;
    switch (m) {
        case medium::tcp:
        case medium::tcp_and_udp: return slot_video_tcp;
        case medium::udp: return slot_video_udp;
        default: return slot_video_quic;
    }
}

// A smooth picture that moves with the frame number.
std::vector<uint8_t> pattern(int n) {
    std::vector<uint8_t> p(static_cast<size_t>(2 * W * H));
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            uint8_t* at = &p[static_cast<size_t>(2 * (y * W + x))];
            at[1] = static_cast<uint8_t>(128 + 80 * std::sin((x + 7 * n) / 23.0) * std::cos((y + 3 * n) / 17.0));
            at[0] = static_cast<uint8_t>((x & 1) == 0 ? 128 + 40 * std::sin((y + n) / 31.0) : 128 - y / 4);
        }
    }
    return p;
}

double psnr_uyvy(const uint8_t* a, int stride, const std::vector<uint8_t>& b) {
    double sum = 0;
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < 2 * W; ++x) {
            const double d = double(a[y * stride + x]) - b[static_cast<size_t>(y * 2 * W + x)];
            sum += d * d;
        }
    }
    return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * 2.0 * W * H / sum);
}

class quiet_owner : public zav::reference::send::callbacks {};

bool read_byte(int fd, char& c, std::chrono::milliseconds limit) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(limit.count())) <= 0) return false;
    return ::read(fd, &c, 1) == 1;
}

// One sender life in the child: listens, waits until a receiver takes media on the expected transport,
// then sends `frames` pictures with their texts and numbered metadata, numbered from `first`.
std::string serve(medium m, int first, int to_parent, int from_parent) {
    Processing::ZAV::Config::config configuration(sender_json(m), true);
    quiet_publication publication;
    quiet_owner owner;
    zav::reference::send::sender_environment environment;
    environment.publication = &publication;
    auto s = sender::create(configuration, std::make_shared<Processing::ZAV::Config::logger>("sender"), "proc", &owner,
                            0, nullptr, true, false, nullptr, false, environment);
    if (s == nullptr) return "no sender";
    const uint16_t port = static_cast<uint16_t>(s->port());
    if (::write(to_parent, &port, sizeof port) != sizeof port) return "pipe";
    const auto deadline = std::chrono::steady_clock::now() + scaled(30s);
    for (bool settled = false; !settled;) {
        s->send_server()->for_each_connection([&](zav::reference::send::connection& c) {
            const auto st = c.state_snapshot();
            settled = settled || (st.video_enabled && st.video_ready &&
                                  (m == medium::control || c.has_media_sender(media_slot(m))));
        });
        if (std::chrono::steady_clock::now() > deadline) return "the receiver did not settle";
        std::this_thread::sleep_for(2ms);
    }
    for (int i = first; i < first + frames; ++i) {
        std::vector<uint8_t> picture = pattern(i);
        zav::reference::send::video_frame f;
        f.parts = {{picture.data(), 2 * W}};
        f.width = W;
        f.height = H;
        f.frame_rate_n = 60;
        f.frame_rate_d = 1;
        f.timecode = 1 + i;
        const std::string text = "<f n=\"" + std::to_string(i) + "\"/>";
        s->send_metadata(("<m n=\"" + std::to_string(i) + "\"/>").c_str(), 1 + i);
        s->send_video(f, zav::reference::colorspace_uyvy, text.c_str());
        // A frame period: a burst could overrun the datagram transport's socket under load.
        std::this_thread::sleep_for(16ms);
    }
    char next = 0;
    if (!read_byte(from_parent, next, scaled(60s))) return "the parent did not answer";
    s.reset();
    return next == 'r' ? "restart" : "ok";
}

struct capture_result {
    std::string failures;
    std::vector<int> video;  // frame numbers as captured
    std::vector<int> texts;  // metadata numbers as captured
};

int number_in(const char* text, const char* element) {
    const std::string open = std::string("<") + element + " n=\"";
    if (text == nullptr || std::strncmp(text, open.c_str(), open.size()) != 0) return -1;
    return std::atoi(text + open.size());
}

// Captures until frames numbered first .. first + frames - 1 and their metadata came (or time ran out).
void capture_run(zav::reference::recv::receiver_wrapper& w, int first, capture_result& r) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(30s);
    const size_t texts_before = r.texts.size();
    const auto done = [&] {
        return r.texts.size() >= texts_before + frames && !r.video.empty() && r.video.back() >= first + frames - 1;
    };
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        ZAVlib_video_frame_v2_t v{};
        ZAVlib_metadata_frame_t m{};
        switch (w.capture_v3(&v, nullptr, &m, 50)) {
            case ZAVlib_frame_type_video: {
                const int n = number_in(v.metadata, "f");
                if (n >= first) {
                    r.video.push_back(n);
                    if (v.width != W || v.height != H || v.fourcc_code != rcv::fourcc_UYVY) {
                        r.failures += "picture format; ";
                    } else if (psnr_uyvy(v.data, v.stride_bytes, pattern(n)) < psnr_floor) {
                        r.failures += "picture " + std::to_string(n) + " below the PSNR floor; ";
                    }
                }
                w.free_video_v2(&v, false);
                break;
            }
            case ZAVlib_frame_type_metadata: {
                const int n = number_in(m.text, "m");
                if (n >= first) r.texts.push_back(n);
                w.free_metadata(&m);
                break;
            }
            default: break;
        }
    }
}

std::string check_run(const capture_result& r, int first, size_t texts_before) {
    std::string failures = r.failures;
    std::vector<int> texts(r.texts.begin() + static_cast<std::ptrdiff_t>(texts_before), r.texts.end());
    std::vector<int> expected;
    for (int i = first; i < first + frames; ++i) expected.push_back(i);
    if (texts != expected) failures += "metadata incomplete or out of order; ";
    int last = -1;
    size_t seen = 0;
    for (int n : r.video) {
        if (n < first) continue;
        if (n <= last) failures += "frames out of order; ";
        last = n;
        ++seen;
    }
    // Frames come on the wire of a live stream: the newest ones are never lost.
    if (seen == 0 || last != first + frames - 1) failures += "frames missing; ";
    return failures;
}

bool read_port(int fd, uint16_t& port) {
    pollfd pfd{fd, POLLIN, 0};
    return ::poll(&pfd, 1, static_cast<int>(scaled(30s).count())) > 0 && ::read(fd, &port, sizeof port) == sizeof port;
}

// Runs the sender lives in a forked child and the receiver here. Empty when everything matched. A
// restarted sender listens on the same port unless the old one's connections still hold it; the
// receiver, opened by name and address, then finds it through its finder as it would on a network.
std::string run_rows(const std::vector<medium>& lives) {
    int to_parent[2], to_child[2];
    if (::pipe(to_parent) != 0 || ::pipe(to_child) != 0) return "pipe";
    const pid_t pid = ::fork();
    if (pid < 0) return "fork";
    if (pid == 0) {
        ::close(to_parent[0]);
        ::close(to_child[1]);
        std::string result;
        for (size_t i = 0; i < lives.size(); ++i) {
            result = serve(lives[i], static_cast<int>(i) * 100, to_parent[1], to_child[0]);
            if (result != (i + 1 < lives.size() ? "restart" : "ok")) break;
        }
        (void)!::write(to_parent[1], result.data(), result.size());
        ::_exit(0);
    }
    ::close(to_parent[1]);
    ::close(to_child[0]);
    std::string failures;
    uint16_t port = 0;
    if (!read_port(to_parent[0], port)) {
        failures = "no port from the sender; ";
    } else {
        // Receivers use the media transports over loopback only when told to.
        const char* json =
            R"({"zav.tcp.recv.loopback": true, "zav.unicast.recv.loopback": true, "zav.rudp.recv.loopback": true})";
        zav::reference::recv::capture_settings settings;
        settings.video_format = 0;  // UYVY
        settings.video_format_alpha = 0;
        const std::string address = loopback_url(port);
        const ZAVlib_source_t source{"PROC (proc)", address.c_str()};
        auto finder = std::make_unique<finder_double>();
        finder_double* listed = finder.get();
        listed->set(source.name, address);
        zav::reference::recv::receiver_wrapper w(&source, nullptr, json, settings, std::move(finder));
        capture_result r;
        for (size_t i = 0; i < lives.size(); ++i) {
            const int first = static_cast<int>(i) * 100;
            if (i > 0) {
                if (!read_port(to_parent[0], port)) {
                    failures += "no port from the restarted sender; ";
                    break;
                }
                listed->set(source.name, loopback_url(port));
            }
            const size_t texts_before = r.texts.size();
            capture_run(w, first, r);
            const std::string f = check_run(r, first, texts_before);
            if (!f.empty()) failures += "life " + std::to_string(i) + ": " + f;
            r.failures.clear();
            const char next = i + 1 < lives.size() ? 'r' : 'd';
            (void)!::write(to_child[1], &next, 1);
            if (!f.empty()) break;
        }
    }
    ::close(to_child[1]);
    std::string child;
    char buffer[256];
    for (ssize_t n; (n = ::read(to_parent[0], buffer, sizeof buffer)) > 0;)
        child.append(buffer, static_cast<size_t>(n));
    ::close(to_parent[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (child != "ok") failures += "sender: " + child;
    return failures;
}

// ctest runs every test in a process of its own, so each forks before it has threads; a run of the
// whole binary skips the rows once another test started the QUIC library.
#define REQUIRE_FRESH_PROCESS() \
    if (quic_threads_run()) GTEST_SKIP() << "QUIC threads already run here; run it alone, as ctest does"

class ReceiverFromSenderProcess : public ::testing::TestWithParam<medium> {};

TEST_P(ReceiverFromSenderProcess, FramesAndMetadataArriveAsSent) {
    REQUIRE_FRESH_PROCESS();
    EXPECT_EQ(run_rows({GetParam()}), "");
}

INSTANTIATE_TEST_SUITE_P(Transports, ReceiverFromSenderProcess,
                         ::testing::Values(medium::control, medium::tcp, medium::udp, medium::quic),
                         [](const ::testing::TestParamInfo<medium>& info) {
                             switch (info.param) {
                                 case medium::tcp: return std::string("MultiTcp");
                                 case medium::udp: return std::string("Udp");
                                 case medium::quic: return std::string("Quic");
                                 default: return std::string("SingleTcp");
                             }
                         });

// A sender restarted with one transport fewer each time: the receiver follows it onto the best one left,
// down to the control connection. It runs in a network namespace of its own where one can be made:
// between two lives the port is free, and on the shared loopback another test's sender (every sender
// counts up from the same port) could take it, so that this receiver reconnected to that sender.
TEST(ReceiverFromSenderProcess, FollowsASenderRestartedWithFewerTransports) {
    REQUIRE_FRESH_PROCESS();
    const auto lives = [] { return run_rows({medium::every_one, medium::tcp_and_udp, medium::udp, medium::control}); };
    if (!netns_unavailable_reason().empty()) {
        EXPECT_EQ(lives(), "");  // without root: on the shared loopback
        return;
    }
    network_namespace ns("rst");
    ASSERT_TRUE(ns.ok());
    const child_result result = ns.run(lives);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.output, "");
}

}  // namespace
}  // namespace zav::testing

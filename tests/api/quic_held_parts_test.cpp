// A source ended while the QUIC library still holds what it sent. Two sources of this process send
// over QUIC to one receiving process, so they share one QUIC connection; the receiver's UDP is cut
// (every arriving datagram dropped, in a network namespace of the test's own), the first source sends
// a little more and is destroyed. The QUIC library keeps the pieces of what the receiver did not
// acknowledge until it lets go of them, which is after the source's end: when the connection times
// out, when the path comes back, when the other source ends (with or without the library's end after
// it). Nothing of the ended source may be read then (its memory pools, its handle, the application's
// buffers, which it frees as soon as its completions ran), and every completion of an asynchronous
// frame is run by the time ZAVlib_send_destroy returns. Faults show as sanitizer reports and as
// completions still owed.
//
// The receivers run in a forked child (QUIC does not work in a child forked after this process started
// it, so the fork comes first); the sources run here on a thread inside the namespace, where the QUIC
// library's threads then make their sockets. Every wait is for an event, bounded by a scaled margin.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "send/server.h"
#include "tests/api/flat_picture.h"
#include "tests/api/send_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/emulation.h"
#include "tests/support/netns.h"
#include "tests/transport/quic/quic_test_settings.h"
#include "transport/quic/lib/quic_api.h"
#include "transport/quic/quic_device.h"
#include "transport/quic/wrapper/orv_quic_connection.h"
#include "zav/zav.h"

namespace zav::testing {
namespace {

using namespace std::chrono_literals;

constexpr int32_t picture_width = 64, picture_height = 36;
constexpr int after_the_cut = 5;  // frames the first source sends into the cut

const char* const source_json =
    R"({"zav.networks.ips": "127.0.0.1", "zav.tcp.send.enable": false, "zav.unicast.send.enable": false, )"
    R"("zav.multicast.send.enable": false, "zav.rudp.send.enable": true})";
const char* const receiver_json =
    R"({"zav.networks.ips": "127.0.0.1", "zav.tcp.recv.enable": false, "zav.unicast.recv.enable": false, )"
    R"("zav.multicast.recv.enable": false, "zav.rudp.recv.enable": true, "zav.rudp.recv.loopback": true})";

enum class released_by { time_out, restored_path, other_source_end, library_end };
enum class media { video, audio, h264_async };

struct row {
    const char* name;
    released_by release;
    media sent;
};

// Each fault once: the time-out, the path and the sources' ends release alike, what differs is what the
// pieces point into (the video and audio pools, the application's H.264 blocks and its completions).
const row rows[] = {
    {"TimeOutVideo", released_by::time_out, media::video},
    {"RestoredPathH264WithCompletions", released_by::restored_path, media::h264_async},
    {"OtherSourceEndAudio", released_by::other_source_end, media::audio},
    {"LibraryEndVideo", released_by::library_end, media::video},
};

// The QUIC connections this process holds (none once the device is gone).
size_t quic_connections() {
    const auto device = ZAV_quic::details::get_device();
    return device->connection_manager ? device->connection_manager->connection_count() : 0;
}

// ---------------------------------------------------------------------------------------------------------
// The receiving process: a receiver per source, captured without pause; asked, it reports what each got,
// and it ends them when the parent closes its end of the commands.

struct received_counts {
    uint32_t video[2] = {};
    uint32_t audio[2] = {};
};

bool write_all(int fd, const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        const ssize_t done = ::write(fd, p, n);
        if (done <= 0) return false;
        p += done;
        n -= static_cast<size_t>(done);
    }
    return true;
}

void receive_in_child(int from_parent, int to_parent) {
    std::string names[2];
    for (std::string& name : names) {
        uint32_t n = 0;
        if (!read_exact(from_parent, &n, sizeof n, 600s) || n > 1024) return;
        name.assign(n, '\0');
        if (!read_exact(from_parent, name.data(), n, 60s)) return;
    }
    ZAVlib_recv_handle_t receivers[2] = {};
    for (int i = 0; i < 2; ++i) {
        ZAVlib_recv_create_v3_t settings = ZAVLIB_RECV_CREATE_DEFAULTS;
        settings.source = {names[i].c_str(), nullptr};
        settings.receiver_name = "Held Parts Receiver";
        receivers[i] = ZAVlib_recv_create_v4(&settings, receiver_json);
    }
    received_counts counts;
    for (bool running = true; running;) {
        for (int i = 0; i < 2; ++i) {
            ZAVlib_video_frame_v2_t v{};
            ZAVlib_audio_frame_v3_t a{};
            ZAVlib_metadata_frame_t m{};
            switch (ZAVlib_recv_capture_v3(receivers[i], &v, &a, &m, 5)) {
                case ZAVlib_frame_type_video:
                    ++counts.video[i];
                    ZAVlib_recv_free_video_v2(receivers[i], &v);
                    break;
                case ZAVlib_frame_type_audio:
                    ++counts.audio[i];
                    ZAVlib_recv_free_audio_v3(receivers[i], &a);
                    break;
                case ZAVlib_frame_type_metadata: ZAVlib_recv_free_metadata(receivers[i], &m); break;
                default: break;
            }
        }
        pollfd pfd{from_parent, POLLIN, 0};
        if (::poll(&pfd, 1, 0) <= 0) continue;
        char command = 0;
        // The parent closing its end ends the receivers.
        running =
            ::read(from_parent, &command, 1) == 1 && (command != 'c' || write_all(to_parent, &counts, sizeof counts));
    }
    for (ZAVlib_recv_handle_t r : receivers) ZAVlib_recv_destroy(r);
    const char done = 'd';
    write_all(to_parent, &done, 1);
}

class receiving_process {
public:
    explicit receiving_process(const network_namespace& ns) {
        int up[2], down[2];
        if (::pipe(up) != 0) return;
        if (::pipe(down) != 0) {
            ::close(up[0]);
            ::close(up[1]);
            return;
        }
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(up[0]);
            ::close(down[1]);
            if (ns.enter()) receive_in_child(down[0], up[1]);
            ::_exit(0);  // no leak check: a forked child cannot see what the parent's threads held
        }
        ::close(up[1]);
        ::close(down[0]);
        from_child_ = up[0];
        to_child_ = down[1];
        if (pid_ < 0) {
            ::close(from_child_);
            ::close(to_child_);
        }
    }
    ~receiving_process() { end(); }

    bool ok() const { return pid_ > 0; }
    bool open(const std::string& first, const std::string& second) {
        for (const std::string* name : {&first, &second}) {
            const uint32_t n = static_cast<uint32_t>(name->size());
            if (!write_all(to_child_, &n, sizeof n) || !write_all(to_child_, name->data(), n)) return false;
        }
        return true;
    }
    bool counts(received_counts& out) {
        const char command = 'c';
        return write_all(to_child_, &command, 1) && read_exact(from_child_, &out, sizeof out, scaled(10s));
    }
    // Ends the receivers (the end of the commands) and the process; true when they ended in order.
    bool end() {
        if (pid_ <= 0) return false;
        ::close(to_child_);
        char done = 0;
        const bool ended = read_exact(from_child_, &done, 1, scaled(30s));
        ::close(from_child_);
        int status = 0;
        if (!ended) ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    pid_t pid_ = -1;
    int from_child_ = -1;
    int to_child_ = -1;
};

// ---------------------------------------------------------------------------------------------------------
// What the sources send.

void send_picture(ZAVlib_send_handle_t s, int luma) { send_flat_picture(s, picture_width, picture_height, luma); }

void send_sound(ZAVlib_send_handle_t s) {
    std::vector<float> samples(2 * 480, 0.25f);
    ZAVlib_audio_frame_v3_t audio{};
    audio.rate_hz = 48000;
    audio.channels = 2;
    audio.samples = 480;
    audio.timecode = ZAVLIB_SEND_TIMECODE_SYNTHESIZE;
    audio.fourcc_code = ZAVlib_fourcc_FLTp;
    audio.data = reinterpret_cast<uint8_t*>(samples.data());
    audio.stride_bytes = 480 * 4;
    ZAVlib_send_send_audio_v3(s, &audio);
}

// The application's H.264 frames: blocks it owns until their completion has run, counted.
struct h264_frames {
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> blocks;  // a moved block keeps its bytes where they are
    std::atomic<int> handed{0};
    std::atomic<int> done{0};

    static void completion(void* opaque, const ZAVlib_video_frame_v2_t*) {
        static_cast<h264_frames*>(opaque)->done.fetch_add(1);
    }
    void send(ZAVlib_send_handle_t s, size_t bytes) {
        std::vector<uint8_t> block = h264_block(bytes, true);
        const ZAVlib_video_frame_v2_t f = compressed_frame(ZAVlib_fourcc_H264, block);
        {
            std::lock_guard<std::mutex> lock(mutex);
            blocks.push_back(std::move(block));
        }
        handed.fetch_add(1);
        ZAVlib_send_send_video_async_v2(s, &f);
    }
    // The application frees what it handed over, as its completions allow.
    void free_all() {
        std::lock_guard<std::mutex> lock(mutex);
        blocks.clear();
    }
};

using send_handle = std::unique_ptr<ZAVlib_send_handle_type, void (*)(ZAVlib_send_handle_t)>;

send_handle make_source(const std::string& name) {
    ZAVlib_send_create_t settings = ZAVLIB_SEND_CREATE_DEFAULTS;
    settings.name = name.c_str();
    settings.pace_video = false;
    settings.pace_audio = false;
    return send_handle(ZAVlib_send_create_v2(&settings, source_json), ZAVlib_send_destroy);
}

class QuicHeldParts : public ::testing::TestWithParam<row> {};

TEST_P(QuicHeldParts, OutliveTheSourceThatSentThem) {
    ZAV_REQUIRE_NETNS();
    if (quic_threads_run()) GTEST_SKIP() << "QUIC threads already run here; run it alone, as ctest does";
    const row& r = GetParam();
    network_namespace ns("qhp");
    ASSERT_TRUE(ns.ok());
    receiving_process receivers(ns);
    ASSERT_TRUE(receivers.ok());

    ASSERT_TRUE(ns.run_here([&] {
        ASSERT_TRUE(ZAVlib_initialize());
        bool library_started = true;
        // The connection's time-out, where it is the release, outlasts the first source's end: the
        // connection's drain bound and a close wait, and a margin for the rest. Elsewhere the time-outs
        // never decide.
        const auto source_end = std::chrono::milliseconds(zav::reference::send::server_options{}.drain_ms) +
                                orv_quic::close_grace() + scaled(500ms);
        const opened_library_time_outs time_outs(
            r.release == released_by::time_out ? static_cast<uint32_t>(source_end.count()) : 3600000u, 3600000u);
        ASSERT_TRUE(time_outs.ok());

        const std::string stem = std::string("Held ") + std::to_string(getpid()) + " ";
        send_handle first = make_source(stem + "first");
        send_handle second = make_source(stem + "second");
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        ASSERT_TRUE(receivers.open(ZAVlib_send_get_source_name(first.get())->name,
                                   ZAVlib_send_get_source_name(second.get())->name));
        ASSERT_TRUE(eventually_true([&] {
            return ZAVlib_send_get_no_connections(first.get(), 20) == 1 &&
                   ZAVlib_send_get_no_connections(second.get(), 20) == 1;
        }));

        // Both sources' video and audio reach their receivers over QUIC (datagrams come in), on the one
        // connection the two share.
        const uint64_t datagrams_before = namespace_snmp_counter("Udp", "InDatagrams");
        received_counts got;
        const auto both_carried = [&] {
            for (ZAVlib_send_handle_t s : {first.get(), second.get()}) {
                send_picture(s, 60);
                send_sound(s);
            }
            if (!receivers.counts(got)) return false;
            return got.video[0] > 0 && got.audio[0] > 0 && got.video[1] > 0 && got.audio[1] > 0 &&
                   namespace_snmp_counter("Udp", "InDatagrams") > datagrams_before + 20;
        };
        ASSERT_TRUE(eventually_true(both_carried))
            << "video " << got.video[0] << "/" << got.video[1] << ", audio " << got.audio[0] << "/" << got.audio[1];
        ASSERT_EQ(quic_connections(), 1u);

        // The receiver's UDP is cut: what the first source sends now stays unacknowledged in QUIC's hands.
        ASSERT_TRUE(ns.exec("nft add table inet zavheld") &&
                    ns.exec("nft add chain inet zavheld in '{ type filter hook input priority 0; }'") &&
                    ns.exec("nft add rule inet zavheld in meta l4proto udp drop"));
        h264_frames h264;
        if (r.sent == media::h264_async) {
            ZAVlib_send_set_video_async_completion(first.get(), &h264, &h264_frames::completion);
        }
        for (int i = 0; i < after_the_cut; ++i) {
            switch (r.sent) {
                case media::video: send_picture(first.get(), 100 + 10 * i); break;
                case media::audio: send_sound(first.get()); break;
                case media::h264_async: h264.send(first.get(), 6000); break;
            }
        }
        ZAVlib_send_destroy(first.release());
        if (r.sent == media::h264_async) {
            EXPECT_EQ(h264.done.load(), h264.handed.load()) << "completions still owed after ZAVlib_send_destroy";
            h264.free_all();
        }
        // The other source keeps the connection: the first source's pieces are released only later.
        EXPECT_EQ(quic_connections(), 1u) << "the connection ended with the first source: nothing was released late";

        const auto restore = [&] { ns.exec("nft delete table inet zavheld"); };
        const auto connection_gone = [] { return quic_connections() == 0; };
        switch (r.release) {
            case released_by::time_out:
                EXPECT_TRUE(eventually_true(connection_gone)) << "the connection did not time out";
                break;
            case released_by::restored_path: {
                received_counts cut_off;
                ASSERT_TRUE(receivers.counts(cut_off));
                restore();
                // The connection carries the other source's frames again: the acknowledgements that let
                // the library forget the first source's stream have come through.
                EXPECT_TRUE(eventually_true([&] {
                    received_counts now;
                    send_picture(second.get(), 200);
                    return receivers.counts(now) && now.video[1] > cut_off.video[1];
                })) << "the path did not come back";
                break;
            }
            case released_by::other_source_end:
                second.reset();
                EXPECT_TRUE(eventually_true(connection_gone));
                break;
            case released_by::library_end:
                second.reset();
                ZAVlib_destroy();
                library_started = false;
                EXPECT_TRUE(eventually_true(connection_gone));
                break;
        }
        second.reset();
        EXPECT_TRUE(eventually_true(connection_gone));
        restore();
        if (library_started) ZAVlib_destroy();
    }));
    EXPECT_TRUE(receivers.end());
}

INSTANTIATE_TEST_SUITE_P(Releases, QuicHeldParts, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zav::testing

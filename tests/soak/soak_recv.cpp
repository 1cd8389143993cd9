// soak_recv: one of the soak's receivers. Takes frames from one source, checks each against the
// picture its number stands for (soak_common.h) and counts what was delivered, lost, corrupted and
// out of order.
//
// usage: soak_recv --url ADDRESS [--name NAME] [--id ID] [--config JSON] [--color N] [--start N]
//                  [--last N] [--seconds S] [--audio 1] [--join-late 1] [--rate-from S]
//                  [--also ADDRESS]
//
// --also opens a second receiver in the same process, on another source by address (a hostile one, for
// the soak): it takes whatever video, audio and metadata come, on a thread of its own, checks nothing,
// and its counts join the closing line (also_video, also_audio, also_metadata, also_dropped: the
// library's own drop count of its video).
// Frames numbered below --start are warm-up frames: each is answered (at most every 200 ms) with
// <soak_ready id="ID"/> so the sender knows this receiver is taking frames. A number more than 500000
// above the previous one starts a new run of the source (a restarted sender): the gap is not loss.
// Prints "delivered N restarts R lost L t=T" four times a second (the soak waits on it; T: the wall
// clock in seconds, so that a rate over any window can be read from two lines). Metadata frames are
// captured and counted. Exits when frame --last arrived, after --seconds, or on SIGINT/SIGTERM, printing
// one line "done ..."
// with the counts, latency p50/p99 (wall clock at capture minus the frame's time stamp, so sender and
// receiver must share a clock), the longest wait between two frames, the library's own drop count, its
// CPU time in per cent of one core, and its peak RSS, descriptors and threads. With --color 300 and up the frames arrive compressed: the
// numbers are checked, the pictures are not. --audio 1 captures audio too and counts its frames;
// --join-late 1 counts from the first frame that arrives (a source already running); the done line
// then also gives the times to the first video and audio frame and the video frames/s from --rate-from
// seconds after the start (default 3) to the end. Frames out of order include repeats of the previous
// frame, which the done line also counts on their own.
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/soak/soak_common.h"
#include "zav/zav.h"

namespace {

volatile sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }

double now_seconds(clockid_t clock = CLOCK_MONOTONIC) {
    timespec ts;
    clock_gettime(clock, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

double percentile(std::vector<double>& v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The --also receiver's capture loop, until stop.
struct other_receiver {
    std::atomic<long long> video{0}, audio{0}, metadata{0};

    void run(ZAVlib_recv_handle_t receiver, const std::atomic<bool>& stop) {
        while (!stop.load()) {
            ZAVlib_video_frame_v2_t v{};
            ZAVlib_audio_frame_v3_t a{};
            ZAVlib_metadata_frame_t m{};
            switch (ZAVlib_recv_capture_v3(receiver, &v, &a, &m, 100)) {
                case ZAVlib_frame_type_video:
                    ++video;
                    ZAVlib_recv_free_video_v2(receiver, &v);
                    break;
                case ZAVlib_frame_type_audio:
                    ++audio;
                    ZAVlib_recv_free_audio_v3(receiver, &a);
                    break;
                case ZAVlib_frame_type_metadata:
                    ++metadata;
                    ZAVlib_recv_free_metadata(receiver, &m);
                    break;
                default: break;
            }
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::string url, name, id = "r", also;
    const char* config = nullptr;
    int color = ZAVlib_recv_color_format_UYVY_UYVA;
    long long start = 0, last = -1;
    double seconds = 0, rate_from = 3;
    bool audio = false, join_late = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) {
            std::fprintf(stderr, "soak_recv: %s needs a value\n", a.c_str());
            return 64;
        }
        const char* v = argv[++i];
        if (a == "--url")
            url = v;
        else if (a == "--name")
            name = v;
        else if (a == "--id")
            id = v;
        else if (a == "--config")
            config = v;
        else if (a == "--color")
            color = std::atoi(v);
        else if (a == "--start")
            start = std::atoll(v);
        else if (a == "--last")
            last = std::atoll(v);
        else if (a == "--seconds")
            seconds = std::atof(v);
        else if (a == "--audio")
            audio = std::atoi(v) != 0;
        else if (a == "--join-late")
            join_late = std::atoi(v) != 0;
        else if (a == "--rate-from")
            rate_from = std::atof(v);
        else if (a == "--also")
            also = v;
        else {
            std::fprintf(stderr, "soak_recv: unknown argument %s\n", a.c_str());
            return 64;
        }
    }
    zav::soak::catch_stop_signals(on_signal);

    if (!ZAVlib_initialize()) return 1;
    ZAVlib_recv_create_v3_t settings = {{name.empty() ? nullptr : name.c_str(), url.empty() ? nullptr : url.c_str()},
                                        static_cast<ZAVlib_recv_color_format_e>(color),
                                        ZAVlib_recv_bandwidth_highest,
                                        false,
                                        id.c_str()};
    ZAVlib_recv_handle_t receiver = ZAVlib_recv_create_v4(&settings, config);
    if (!receiver) {
        std::fprintf(stderr, "soak_recv: cannot create the receiver\n");
        ZAVlib_destroy();
        return 1;
    }
    ZAVlib_recv_handle_t other = nullptr;
    other_receiver other_counts;
    std::atomic<bool> other_stop{false};
    std::thread other_thread;
    if (!also.empty()) {
        ZAVlib_recv_create_v3_t other_settings = settings;
        other_settings.source = {nullptr, also.c_str()};
        other_settings.receiver_name = "also";
        other = ZAVlib_recv_create_v4(&other_settings, config);
        if (!other) {
            std::fprintf(stderr, "soak_recv: cannot create the receiver of %s\n", also.c_str());
            ZAVlib_recv_destroy(receiver);
            ZAVlib_destroy();
            return 1;
        }
        other_thread = std::thread([&] { other_counts.run(other, other_stop); });
    }
    const bool compressed = color >= ZAVlib_recv_color_format_passthrough_video_1;
    const std::string ready_text = "<soak_ready id=\"" + id + "\"/>";
    long long delivered = 0, lost = 0, corrupted = 0, out_of_order = 0, restarts = 0, prev = start - 1, first = -1;
    bool seen_real = false;
    double last_ready = 0, last_frame_time = 0, max_gap = 0;
    std::vector<double> latency_ms;
    long long audio_frames = 0, late_frames = 0, repeated = 0, metadata_frames = 0;
    double first_video = -1, first_audio = -1;
    const double began = now_seconds();
    const double end = seconds > 0 ? began + seconds : 0;
    double last_progress = now_seconds();
    while (!stop_requested && (end == 0 || now_seconds() < end)) {
        ZAVlib_video_frame_v2_t video{};
        ZAVlib_audio_frame_v3_t sound{};
        ZAVlib_metadata_frame_t text{};
        const ZAVlib_frame_type_e type = ZAVlib_recv_capture_v3(receiver, &video, audio ? &sound : nullptr, &text, 100);
        if (now_seconds() - last_progress >= 0.25) {
            last_progress = now_seconds();
            std::printf("delivered %lld restarts %lld lost %lld t=%.3f\n", delivered, restarts, lost,
                        now_seconds(CLOCK_REALTIME));
            std::fflush(stdout);
        }
        if (type == ZAVlib_frame_type_metadata) {
            ++metadata_frames;
            ZAVlib_recv_free_metadata(receiver, &text);
            continue;
        }
        if (type == ZAVlib_frame_type_audio) {
            if (first_audio < 0) first_audio = now_seconds() - began;
            ++audio_frames;
            ZAVlib_recv_free_audio_v3(receiver, &sound);
            continue;
        }
        if (type != ZAVlib_frame_type_video) continue;
        if (first_video < 0) first_video = now_seconds() - began;
        if (now_seconds() - began >= rate_from) ++late_frames;
        const double captured_wall = now_seconds(CLOCK_REALTIME);
        long long n = 0;
        const char* p = video.metadata ? std::strstr(video.metadata, "<soak frame=\"") : nullptr;
        const bool numbered = p && std::sscanf(p, "<soak frame=\"%lld\"", &n) == 1;
        if (!numbered) {
            ++corrupted;  // every frame of the soak carries its number
        } else if (n < start) {
            if (now_seconds() - last_ready > 0.2) {
                last_ready = now_seconds();
                ZAVlib_metadata_frame_t m = {0, ZAVLIB_SEND_TIMECODE_SYNTHESIZE, ready_text.c_str()};
                ZAVlib_recv_send_metadata(receiver, &m);
            }
        } else {
            const double t = now_seconds();
            if (seen_real) max_gap = std::max(max_gap, t - last_frame_time);
            last_frame_time = t;
            if (first < 0 && join_late) prev = n - 1;
            if (first < 0) first = n;
            seen_real = true;
            bool good = true;
            if (compressed) {
                good = video.data != nullptr && video.stride_bytes > 0;
            } else {
                good = video.data != nullptr && video.fourcc_code == ZAVlib_fourcc_UYVY &&
                       zav::soak::bad_blocks(video.data, video.width, video.height, video.stride_bytes, n) == 0;
            }
            if (!good) ++corrupted;
            if (n > prev + 500000) {
                ++restarts;
            } else if (n <= prev) {
                ++out_of_order;
                if (n == prev) ++repeated;
            } else {
                lost += n - prev - 1;
            }
            if (n > prev) prev = n;
            ++delivered;
            if (video.timestamp > 0) latency_ms.push_back((captured_wall - video.timestamp / 1e7) * 1000.0);
        }
        ZAVlib_recv_free_video_v2(receiver, &video);
        if (last >= 0 && prev >= last) break;
    }
    ZAVlib_recv_performance_t total{}, dropped{};
    ZAVlib_recv_get_performance(receiver, &total, &dropped);
    std::string also_counts;
    if (other) {
        other_stop = true;
        other_thread.join();
        ZAVlib_recv_performance_t other_total{}, other_dropped{};
        ZAVlib_recv_get_performance(other, &other_total, &other_dropped);
        also_counts = " also_video=" + std::to_string(other_counts.video.load()) +
                      " also_audio=" + std::to_string(other_counts.audio.load()) +
                      " also_metadata=" + std::to_string(other_counts.metadata.load()) +
                      " also_dropped=" + std::to_string(other_dropped.video_frames);
    }
    // The process's CPU time over the run, in per cent of one core (decoding is most of it).
    const double cpu_s = zav::soak::process_cpu_seconds();
    const double wall_s = now_seconds() - began;
    std::printf(
        "done id=%s delivered=%lld first=%lld last=%lld lost=%lld corrupted=%lld out_of_order=%lld restarts=%lld "
        "max_gap_ms=%.0f p50_ms=%.1f p99_ms=%.1f library_dropped=%lld cpu_pct=%.0f audio=%lld first_video_ms=%.0f "
        "first_audio_ms=%.0f rate_fps=%.1f repeated=%lld metadata=%lld%s %s\n",
        id.c_str(), delivered, first, prev, lost, corrupted, out_of_order, restarts, max_gap * 1000.0,
        percentile(latency_ms, 0.5), percentile(latency_ms, 0.99), static_cast<long long>(dropped.video_frames),
        wall_s > 0 ? 100.0 * cpu_s / wall_s : 0.0, audio_frames, first_video < 0 ? -1.0 : first_video * 1000.0,
        first_audio < 0 ? -1.0 : first_audio * 1000.0,
        wall_s > rate_from ? static_cast<double>(late_frames) / (wall_s - rate_from) : 0.0, repeated, metadata_frames,
        also_counts.c_str(), zav::soak::process_figures().c_str());
    std::fflush(stdout);
    if (other) ZAVlib_recv_destroy(other);
    ZAVlib_recv_destroy(receiver);
    ZAVlib_destroy();
    return 0;
}

// soak_send: the soak's source. Sends frames numbered from --start, each a picture the receiver can
// check (soak_common.h) with <soak frame="N"/> as its metadata, paced on the monotonic clock.
//
// usage: soak_send --name NAME [--width W] [--height H] [--fps F] [--frames N] [--start N]
//                  [--config JSON] [--ready K] [--ready-timeout S] [--linger S] [--audio 1]
//                  [--connection-metadata TEXT] [--metadata-bytes B] [--metadata-rate R]
//
// --audio 1 sends a frame of stereo planar float audio (48 kHz) with every video frame;
// --connection-metadata gives every receiver TEXT when it connects (as a peer's sender could say it).
// --metadata-bytes: from SIGUSR1 to SIGUSR2, a thread of its own sends a metadata frame of B bytes (an
// XML text of B - 1 characters and its NUL) R times a second (default 2), beside the video, as an
// application sending large metadata would. It prints "metadata on" at SIGUSR1 and, at SIGUSR2,
// "metadata off sent=K slowest_ms=S mean_ms=M" (the send calls' times). The signals are taken by that
// thread alone: the video thread's pacing is never cut short by them.
//
// With --ready K it first sends warm-up frames (negative numbers) until K different receivers have
// answered <soak_ready id="..."/>, so that frame 0 goes out only once every receiver is connected on its
// transport: a frame missing at a receiver is then lost, never "not yet connected". Prints
// "source: <name>", "ready <K>", a "sent ... connections ..." line once a second and, at the end,
// "done sent=<frames> ..." with its peak RSS, descriptors and threads. Runs until --frames are sent or
// SIGINT/SIGTERM; --linger keeps the sender for S seconds after the last frame (printing "finished
// sent=<frames>" when it starts; a signal ends it).
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/soak/soak_common.h"
#include "zav/zav.h"

namespace {

volatile sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }

double now_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

void sleep_until(double t) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(t);
    ts.tv_nsec = static_cast<long>((t - ts.tv_sec) * 1e9);
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
}

// The large metadata frames of --metadata-bytes: switched on by SIGUSR1 and off by SIGUSR2, both
// waited for here (they are blocked in every other thread), until stop.
void send_large_metadata(ZAVlib_send_handle_t sender, size_t bytes, double rate, const std::atomic<bool>& stop) {
    // <soak_metadata n="0000000000">xx...x</soak_metadata>: the number changes from frame to frame.
    const std::string open = "<soak_metadata n=\"0000000000\">", end = "</soak_metadata>";
    std::string text = open;
    if (bytes > open.size() + end.size() + 1) text.append(bytes - 1 - open.size() - end.size(), 'x');
    text += end;
    const size_t number_at = open.find('"') + 1;
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGUSR2);
    bool on = false;
    long long sent = 0;
    double slowest = 0, total = 0, next = 0;
    while (!stop.load()) {
        // Waits for a signal until the next frame is due (at most 100 ms, so that stop is seen).
        const double wait = on ? std::clamp(next - now_seconds(), 0.0, 0.1) : 0.1;
        timespec ts{static_cast<time_t>(wait), static_cast<long>((wait - static_cast<time_t>(wait)) * 1e9)};
        const int signal_number = sigtimedwait(&signals, nullptr, &ts);
        if (signal_number == SIGUSR1 && !on) {
            on = true;
            sent = 0;
            slowest = total = 0;
            next = now_seconds();
            std::printf("metadata on\n");
            std::fflush(stdout);
        } else if (signal_number == SIGUSR2 && on) {
            on = false;
            std::printf("metadata off sent=%lld slowest_ms=%.1f mean_ms=%.1f\n", sent, slowest * 1000,
                        sent > 0 ? total * 1000 / static_cast<double>(sent) : 0.0);
            std::fflush(stdout);
        }
        if (!on || now_seconds() < next) continue;
        next += 1.0 / rate;
        if (now_seconds() - next > 1.0) next = now_seconds();  // fell far behind: do not burst
        char number[11];
        std::snprintf(number, sizeof number, "%010llu", static_cast<unsigned long long>(sent) % 10000000000ULL);
        text.replace(number_at, 10, number);
        ZAVlib_metadata_frame_t frame = {static_cast<int32_t>(text.size() + 1), ZAVLIB_SEND_TIMECODE_SYNTHESIZE,
                                         text.c_str()};
        const double began = now_seconds();
        ZAVlib_send_send_metadata(sender, &frame);
        const double took = now_seconds() - began;
        slowest = std::max(slowest, took);
        total += took;
        ++sent;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string name = "Soak";
    const char* config = nullptr;
    int width = 320, height = 180, fps = 60, ready = 0;
    double ready_timeout = 120, linger = 0;
    long long frames = -1, start = 0;
    bool audio = false;
    const char* connection_metadata = nullptr;
    size_t metadata_bytes = 0;
    double metadata_rate = 2;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) {
            std::fprintf(stderr, "soak_send: %s needs a value\n", a.c_str());
            return 64;
        }
        const char* v = argv[++i];
        if (a == "--name")
            name = v;
        else if (a == "--width")
            width = std::atoi(v) & ~1;
        else if (a == "--height")
            height = std::atoi(v);
        else if (a == "--fps")
            fps = std::atoi(v);
        else if (a == "--frames")
            frames = std::atoll(v);
        else if (a == "--start")
            start = std::atoll(v);
        else if (a == "--config")
            config = v;
        else if (a == "--ready")
            ready = std::atoi(v);
        else if (a == "--ready-timeout")
            ready_timeout = std::atof(v);
        else if (a == "--linger")
            linger = std::atof(v);
        else if (a == "--audio")
            audio = std::atoi(v) != 0;
        else if (a == "--connection-metadata")
            connection_metadata = v;
        else if (a == "--metadata-bytes")
            metadata_bytes = static_cast<size_t>(std::max(0LL, std::atoll(v)));
        else if (a == "--metadata-rate")
            metadata_rate = std::atof(v);
        else {
            std::fprintf(stderr, "soak_send: unknown argument %s\n", a.c_str());
            return 64;
        }
    }
    if (width < 16 || height < 16 || fps < 1 || metadata_rate <= 0) return 64;
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // SIGUSR1 and SIGUSR2 are for the metadata thread's sigtimedwait alone: blocked here, before any
    // thread starts, so that every thread (the library's too) inherits the block.
    sigset_t metadata_signals;
    sigemptyset(&metadata_signals);
    sigaddset(&metadata_signals, SIGUSR1);
    sigaddset(&metadata_signals, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &metadata_signals, nullptr);

    if (!ZAVlib_initialize()) return 1;
    ZAVlib_send_create_t settings = {name.c_str(), nullptr, false, false};
    ZAVlib_send_handle_t sender = ZAVlib_send_create_v2(&settings, config);
    if (!sender) {
        std::fprintf(stderr, "soak_send: cannot create the sender \"%s\"\n", name.c_str());
        ZAVlib_destroy();
        return 1;
    }
    if (connection_metadata != nullptr) {
        ZAVlib_metadata_frame_t m = {0, ZAVLIB_SEND_TIMECODE_SYNTHESIZE, connection_metadata};
        ZAVlib_send_add_connection_metadata(sender, &m);
    }
    std::atomic<bool> metadata_stop{false};
    std::thread metadata_thread;
    if (metadata_bytes > 0)
        metadata_thread =
            std::thread([&] { send_large_metadata(sender, metadata_bytes, metadata_rate, metadata_stop); });
    const ZAVlib_source_t* source = ZAVlib_send_get_source_name(sender);
    std::printf("source: %s\n", source && source->name ? source->name : name.c_str());
    std::fflush(stdout);

    const int stride = 2 * width;
    std::vector<uint8_t> picture(static_cast<size_t>(stride) * height);
    const double period = 1.0 / fps;
    double next = now_seconds();
    char text[64];
    // A quiet tone: the audio is counted, not checked.
    const int audio_samples = 48000 / fps;
    std::vector<float> samples(static_cast<size_t>(2 * audio_samples));
    for (int i = 0; i < audio_samples; ++i)
        samples[static_cast<size_t>(i)] = samples[static_cast<size_t>(audio_samples + i)] =
            0.01f * static_cast<float>(i % 64) / 64.0f;
    auto send_one = [&](long long number) {
        zav::soak::draw_picture(picture.data(), width, height, stride, number);
        std::snprintf(text, sizeof text, "<soak frame=\"%lld\"/>", number);
        ZAVlib_video_frame_v2_t video = {width,
                                         height,
                                         ZAVlib_fourcc_UYVY,
                                         fps,
                                         1,
                                         0.0f,
                                         ZAVlib_frame_format_type_progressive,
                                         ZAVLIB_SEND_TIMECODE_SYNTHESIZE,
                                         picture.data(),
                                         stride,
                                         text,
                                         0};
        sleep_until(next);
        next += period;
        if (now_seconds() - next > 1.0) next = now_seconds();  // fell far behind: do not burst
        ZAVlib_send_send_video_v2(sender, &video);
        if (audio) {
            ZAVlib_audio_frame_v2_t sound = {48000,          2,
                                             audio_samples,  ZAVLIB_SEND_TIMECODE_SYNTHESIZE,
                                             samples.data(), static_cast<int32_t>(audio_samples * sizeof(float)),
                                             nullptr,        0};
            ZAVlib_send_send_audio_v2(sender, &sound);
        }
    };

    // Warm-up until every expected receiver says it is taking frames.
    if (ready > 0) {
        std::set<std::string> ids;
        const double give_up = now_seconds() + ready_timeout;
        long long warm = -1000000;
        while (!stop_requested && static_cast<int>(ids.size()) < ready && now_seconds() < give_up) {
            send_one(warm++);
            ZAVlib_metadata_frame_t m{};
            while (ZAVlib_send_capture(sender, &m, 0) == ZAVlib_frame_type_metadata) {
                const char* p = m.text ? std::strstr(m.text, "soak_ready id=\"") : nullptr;
                if (p) {
                    p += std::strlen("soak_ready id=\"");
                    const char* e = std::strchr(p, '"');
                    if (e) ids.insert(std::string(p, e));
                }
                ZAVlib_send_free_metadata(sender, &m);
            }
        }
        std::printf("ready %zu\n", ids.size());
        std::fflush(stdout);
        if (static_cast<int>(ids.size()) < ready) {
            std::fprintf(stderr, "soak_send: only %zu of %d receivers became ready\n", ids.size(), ready);
            metadata_stop = true;
            if (metadata_thread.joinable()) metadata_thread.join();
            ZAVlib_send_destroy(sender);
            ZAVlib_destroy();
            return 3;
        }
    }

    long long sent = 0;
    double last_report = now_seconds();
    for (long long n = start; !stop_requested && (frames < 0 || n < start + frames); ++n) {
        send_one(n);
        ++sent;
        ZAVlib_metadata_frame_t m{};
        while (ZAVlib_send_capture(sender, &m, 0) == ZAVlib_frame_type_metadata) ZAVlib_send_free_metadata(sender, &m);
        if (now_seconds() - last_report >= 1.0) {
            last_report = now_seconds();
            std::printf("sent %lld connections %d t=%.3f\n", sent, ZAVlib_send_get_no_connections(sender, 0),
                        zav::soak::wall_seconds());
            std::fflush(stdout);
        }
    }
    ZAVlib_send_send_video_v2(sender, nullptr);  // every frame handed over before the figures
    std::printf("finished sent=%lld\n", sent);
    std::fflush(stdout);
    // The linger ends early on SIGINT/SIGTERM: the soak stops the sender as soon as every receiver
    // has its last frame.
    const double linger_end = now_seconds() + linger;
    while (!stop_requested && now_seconds() < linger_end) sleep_until(std::min(linger_end, now_seconds() + 0.05));
    std::printf("done sent=%lld first=%lld last=%lld %s\n", sent, start, start + sent - 1,
                zav::soak::process_figures().c_str());
    std::fflush(stdout);
    metadata_stop = true;
    if (metadata_thread.joinable()) metadata_thread.join();
    ZAVlib_send_destroy(sender);
    ZAVlib_destroy();
    return 0;
}

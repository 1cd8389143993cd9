// cut_figures: the measuring side of scripts/cut-figures. What leaving a source, ending a sender and
// ending the library cost when a link is cut, and how long the picture takes to come back once the link
// is, through the public C interface only, so that any libzav.so can be measured by pointing
// LD_LIBRARY_PATH at it (the first line printed names the library actually loaded).
//
// usage: cut_figures MODE [options]; every mode prints "library PATH VERSION" first and its figures as
// "result key=value ..." lines (milliseconds unless the key says otherwise). The script does the cuts
// (nftables in a bridge namespace, or a link set down) and tells the processes with signals: SIGUSR1 "the
// link is cut now", SIGUSR2 "the link is back now"; a process that must be cut first prints "ready".
//
//   library                                  prints that first line only
//   find --name NAME --at IP                 prints the address the source list of IP gives for NAME
//   send --name NAME [--fps F] [--width W --height H] [--config JSON] [--texts 1] [--end-after-cut S]
//        a source numbering its frames (<cut_frame n="N"/>, time stamp = wall clock). --texts 1 prints
//        each text a receiver sends ("text TEXT"). --end-after-cut S: S seconds after SIGUSR1 the
//        sending stops and ZAVlib_send_destroy is timed (result send_destroy_ms)
//   watch --url A --name N [--config J]      a receiver that counts frames, gaps and pauses, overall and
//        from SIGUSR1 on; ends at SIGTERM, or 3 s after its frames stopped once it had some
//   leave --url A --name N --receivers K --op destroy|disconnect|switch [--other-url A --other-name N]
//        K receivers, a frame each, "ready"; at SIGUSR1 + 1 s each is destroyed, connected to nothing
//        or connected to the other source, one after another, each call timed; then the library's end
//   peer-close --tcp IP:PORT --udp IP:PORT   the same for a plain TCP and a plain UDP socket (bytes
//        written after the cut stay unacknowledged); sink --port P is their peer
//   connecting --url A --receivers K --after MS --op destroy|disconnect
//        K receivers of an address that never answers, each left MS after they were created
//   resume --url A --name N [--config J] [--limit S]
//        one receiver: "ready" once frames flow; records when ZAVlib_recv_get_no_connections changes,
//        and after SIGUSR2 the seconds until the first frame is captured and until the first frame sent
//        after the restore is captured; ends S seconds (default 60) after the restore at the latest
//   fork-ending --url A --name N --sender-pid P --variant exit|destroy
//        a text to a sender then stopped (SIGSTOP), the receiver destroyed, then fork: how long the
//        child's exit(0), or its ZAVlib_destroy(), takes (killed after 5 s: "hung")
//   thread-ending --url A --name N --sender-pid P --seconds S
//        thread A ends the library while an ending is pending; thread B initialises it again 100 ms
//        later and for S seconds makes a receiver, sends a text and destroys it every 200 ms
//   quick-leave --url A --name N [--runs R] [--after MS]  a receiver destroyed as soon as it is
//        connected to a live sender (or MS later; at once, connected or not, for MS < 0), then the library's end, timed (R runs)
//   last-texts --url A --name N [--count C] [--tag T]  C receivers, each sending a text just before its destroy
//        (<cut_last t="T" n="I"/>; the sender prints them with --texts 1)
//
// Limits: the measuring is wall-clock time of the calls on this machine; the cuts are the script's.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zav/zav.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

std::atomic<bool> stop_requested{false};
std::atomic<int> cut_signals{0}, restore_signals{0};

// The signals are blocked in every thread (the library's included, which start later and inherit the
// mask, so none of their calls is cut short) and taken by one thread of their own.
void take_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        for (;;) {
            int s = 0;
            if (sigwait(&set, &s) != 0) continue;
            if (s == SIGUSR1)
                ++cut_signals;
            else if (s == SIGUSR2)
                ++restore_signals;
            else
                stop_requested = true;
        }
    }).detach();
}

double ms_since(clock_type::time_point t) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

double wall_seconds() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void sleep_ms(double ms) { std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms)); }

// Options as "--key value" pairs.
struct options {
    std::map<std::string, std::string> values;
    std::string get(const std::string& key, const std::string& fallback = {}) const {
        const auto it = values.find(key);
        return it == values.end() ? fallback : it->second;
    }
    double number(const std::string& key, double fallback) const {
        const auto it = values.find(key);
        return it == values.end() ? fallback : std::atof(it->second.c_str());
    }
};

// Which libzav.so this process runs: the file that holds ZAVlib_version, and the version it reports.
void print_library() {
    Dl_info info{};
    const char* path = "?";
    if (dladdr(reinterpret_cast<void*>(&ZAVlib_version), &info) != 0 && info.dli_fname != nullptr)
        path = info.dli_fname;
    char resolved[PATH_MAX];
    if (realpath(path, resolved) != nullptr) path = resolved;
    std::printf("library %s %s\n", path, ZAVlib_version());
    std::fflush(stdout);
}

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}

// Per-call figures of one kind: "first", "max", "mean" and "total" in ms.
std::string summary(const std::string& key, const std::vector<double>& calls) {
    if (calls.empty()) return key + "_calls=0";
    double total = 0, slowest = 0;
    for (double c : calls) {
        total += c;
        slowest = std::max(slowest, c);
    }
    char text[256];
    std::snprintf(text, sizeof text, "%s_first=%.1f %s_max=%.1f %s_mean=%.1f %s_total=%.1f", key.c_str(), calls[0],
                  key.c_str(), slowest, key.c_str(), total / static_cast<double>(calls.size()), key.c_str(), total);
    return text;
}

// The number a frame of `send` carries, or -1.
long long frame_number(const char* metadata) {
    const char* p = metadata != nullptr ? std::strstr(metadata, "<cut_frame n=\"") : nullptr;
    long long n = -1;
    if (p == nullptr || std::sscanf(p, "<cut_frame n=\"%lld\"", &n) != 1) return -1;
    return n;
}

ZAVlib_recv_handle_t make_receiver(const std::string& url, const std::string& name, const std::string& config,
                                   const char* receiver_name = "cut_figures") {
    ZAVlib_recv_create_v3_t settings = ZAVLIB_RECV_CREATE_DEFAULTS;
    settings.source = {name.empty() ? nullptr : name.c_str(), url.empty() ? nullptr : url.c_str()};
    settings.color_request = ZAVlib_recv_color_format_UYVY_BGRA;
    settings.bandwidth_request = ZAVlib_recv_bandwidth_highest;
    settings.receiver_name = receiver_name;
    return ZAVlib_recv_create_v4(&settings, config.empty() ? nullptr : config.c_str());
}

// Takes frames until one arrives or the limit passes; the number of the frame, -1 for none.
long long wait_frame(ZAVlib_recv_handle_t r, double limit_ms) {
    const auto start = clock_type::now();
    while (ms_since(start) < limit_ms && !stop_requested) {
        ZAVlib_video_frame_v2_t video{};
        ZAVlib_metadata_frame_t text{};
        const auto type = ZAVlib_recv_capture_v3(r, &video, nullptr, &text, 100);
        if (type == ZAVlib_frame_type_video) {
            const long long n = frame_number(video.metadata);
            ZAVlib_recv_free_video_v2(r, &video);
            return n < 0 ? 0 : n;
        }
        if (type == ZAVlib_frame_type_metadata) ZAVlib_recv_free_metadata(r, &text);
    }
    return -1;
}

bool wait_connected(ZAVlib_recv_handle_t r, double limit_ms) {
    const auto start = clock_type::now();
    while (ms_since(start) < limit_ms) {
        if (ZAVlib_recv_get_no_connections(r) > 0) return true;
        sleep_ms(1);
    }
    return false;
}

void wait_signal(const std::atomic<int>& counter, int at_least) {
    while (counter.load() < at_least && !stop_requested) sleep_ms(1);
}

// ---------------------------------------------------------------------------------------------------
int run_find(const options& o) {
    ZAVlib_find_create_t settings = ZAVLIB_FIND_CREATE_DEFAULTS;
    const std::string at = o.get("--at");
    settings.extra_addresses = at.c_str();
    ZAVlib_find_handle_t finder = ZAVlib_find_create_v2(&settings);
    if (finder == nullptr) return 1;
    const std::string name = o.get("--name");
    std::string address;
    const auto start = clock_type::now();
    while (address.empty() && ms_since(start) < o.number("--wait", 20) * 1000) {
        uint32_t count = 0;
        const ZAVlib_source_t* sources = ZAVlib_find_get_sources(finder, &count, 500);
        for (uint32_t i = 0; i < count && sources != nullptr; ++i) {
            const std::string full = sources[i].name != nullptr ? sources[i].name : "";
            // The full name is "MACHINE (NAME)": NAME alone is enough here.
            if ((full == name || full.find("(" + name + ")") != std::string::npos) && sources[i].address != nullptr)
                address = sources[i].address;
        }
    }
    ZAVlib_find_destroy(finder);
    const size_t scheme = address.find("://");
    if (scheme != std::string::npos) address = address.substr(scheme + 3);
    if (address.empty()) return 1;
    say("address %s\n", address.c_str());
    return 0;
}

// ---------------------------------------------------------------------------------------------------
int run_send(const options& o) {
    const int width = static_cast<int>(o.number("--width", 640)), height = static_cast<int>(o.number("--height", 360));
    const double fps = o.number("--fps", 30);
    const std::string name = o.get("--name", "cut");
    const std::string config = o.get("--config");
    const double end_after_cut = o.number("--end-after-cut", -1);
    ZAVlib_send_create_t settings = ZAVLIB_SEND_CREATE_DEFAULTS;
    settings.name = name.c_str();
    settings.pace_video = false;
    ZAVlib_send_handle_t sender = ZAVlib_send_create_v2(&settings, config.empty() ? nullptr : config.c_str());
    if (sender == nullptr) {
        std::fprintf(stderr, "cut_figures: cannot create the sender %s\n", name.c_str());
        return 1;
    }
    const ZAVlib_source_t* source = ZAVlib_send_get_source_name(sender);
    say("source: %s\n", source != nullptr && source->name != nullptr ? source->name : name.c_str());

    std::atomic<bool> sending{true};
    std::atomic<long long> last_sent{-1};
    std::thread video([&] {
        std::vector<uint8_t> picture(static_cast<size_t>(width) * height * 2);
        const auto start = clock_type::now();
        for (long long n = 0; sending.load(); ++n) {
            const auto due = start + std::chrono::duration_cast<clock_type::duration>(
                                         std::chrono::duration<double>(static_cast<double>(n) / fps));
            std::this_thread::sleep_until(due);
            if (!sending.load()) break;
            // A moving band, so every frame differs.
            for (int y = 0; y < height; ++y) {
                uint8_t* row = picture.data() + static_cast<size_t>(y) * width * 2;
                const uint8_t luma = ((y + n) / 16) % 2 ? 200 : 40;
                for (int x = 0; x < width * 2; x += 2) {
                    row[x] = 128;
                    row[x + 1] = luma;
                }
            }
            const std::string text = "<cut_frame n=\"" + std::to_string(n) + "\"/>";
            ZAVlib_video_frame_v2_t frame{};
            frame.width = width;
            frame.height = height;
            frame.fourcc_code = ZAVlib_fourcc_UYVY;
            frame.rate_num = static_cast<int32_t>(fps * 1000);
            frame.rate_den = 1000;
            frame.field_mode = ZAVlib_frame_format_type_progressive;
            frame.timecode = ZAVLIB_SEND_TIMECODE_SYNTHESIZE;
            frame.data = picture.data();
            frame.stride_bytes = width * 2;
            frame.metadata = text.c_str();
            frame.timestamp = static_cast<int64_t>(wall_seconds() * 1e7);
            ZAVlib_send_send_video_v2(sender, &frame);
            last_sent = n;
        }
    });
    std::thread texts;
    if (o.number("--texts", 0) != 0) {
        texts = std::thread([&] {
            while (sending.load()) {
                ZAVlib_metadata_frame_t m{};
                if (ZAVlib_send_capture(sender, &m, 100) == ZAVlib_frame_type_metadata) {
                    if (m.text != nullptr) say("text %s\n", m.text);
                    ZAVlib_send_free_metadata(sender, &m);
                }
            }
        });
    }
    double cut_at_ms = -1;
    auto last_count = clock_type::now();
    const auto began = clock_type::now();
    while (!stop_requested) {
        sleep_ms(10);
        if (cut_signals.load() > 0 && cut_at_ms < 0) cut_at_ms = ms_since(began);
        if (end_after_cut >= 0 && cut_at_ms >= 0 && ms_since(began) - cut_at_ms >= end_after_cut * 1000) break;
        if (ms_since(last_count) >= 1000) {
            last_count = clock_type::now();
            say("connections %d sent %lld\n", ZAVlib_send_get_no_connections(sender, 0), last_sent.load());
        }
    }
    sending = false;
    video.join();
    if (texts.joinable()) texts.join();
    const long long sent = last_sent.load();
    const auto start = clock_type::now();
    ZAVlib_send_destroy(sender);
    const double destroy_ms = ms_since(start);
    say("result send_destroy_ms=%.1f last_sent=%lld\n", destroy_ms, sent);
    return 0;
}

// ---------------------------------------------------------------------------------------------------
int run_watch(const options& o) {
    ZAVlib_recv_handle_t r = make_receiver(o.get("--url"), o.get("--name"), o.get("--config"), "cut_watch");
    if (r == nullptr) return 1;
    long long first = -1, prev = -1, gaps = 0, lost = 0, out_of_order = 0, frames = 0;
    long long after_cut_frames = 0, after_cut_lost = 0;
    double longest_pause_after_cut = 0;
    auto last_frame = clock_type::now();
    bool ready = false;
    while (!stop_requested) {
        ZAVlib_video_frame_v2_t video{};
        ZAVlib_metadata_frame_t text{};
        const auto type = ZAVlib_recv_capture_v3(r, &video, nullptr, &text, 50);
        const bool cut = cut_signals.load() > 0;
        if (type == ZAVlib_frame_type_metadata) ZAVlib_recv_free_metadata(r, &text);
        if (type != ZAVlib_frame_type_video) {
            if (frames > 0 && ms_since(last_frame) > 3000) break;
            continue;
        }
        const long long n = frame_number(video.metadata);
        ZAVlib_recv_free_video_v2(r, &video);
        if (cut) longest_pause_after_cut = std::max(longest_pause_after_cut, ms_since(last_frame));
        last_frame = clock_type::now();
        ++frames;
        if (!ready && frames >= 5) {
            ready = true;
            say("ready\n");
        }
        if (first < 0) first = n;
        if (prev >= 0 && n <= prev) ++out_of_order;
        if (prev >= 0 && n > prev + 1) {
            ++gaps;
            lost += n - prev - 1;
            if (cut) after_cut_lost += n - prev - 1;
        }
        if (cut) ++after_cut_frames;
        prev = std::max(prev, n);
    }
    ZAVlib_recv_destroy(r);
    say("result frames=%lld first=%lld last=%lld lost=%lld gaps=%lld out_of_order=%lld after_cut_frames=%lld "
        "after_cut_lost=%lld longest_pause_after_cut_ms=%.0f\n",
        frames, first, prev, lost, gaps, out_of_order, after_cut_frames, after_cut_lost, longest_pause_after_cut);
    return 0;
}

// ---------------------------------------------------------------------------------------------------
int run_leave(const options& o) {
    const int count = static_cast<int>(o.number("--receivers", 1));
    const std::string op = o.get("--op", "destroy");
    const std::string config = o.get("--config");
    ZAVlib_initialize();
    std::vector<ZAVlib_recv_handle_t> receivers;
    for (int i = 0; i < count; ++i) receivers.push_back(make_receiver(o.get("--url"), o.get("--name"), config));
    for (ZAVlib_recv_handle_t r : receivers)
        if (r == nullptr || wait_frame(r, 20000) < 0) {
            say("result error=no_frame\n");
            for (ZAVlib_recv_handle_t h : receivers) ZAVlib_recv_destroy(h);
            ZAVlib_destroy();
            return 1;
        }
    say("ready\n");
    wait_signal(cut_signals, 1);
    // The cut must have been felt: frames stop, nothing is acknowledged any more.
    sleep_ms(1000);
    const std::string other_url = o.get("--other-url"), other_name = o.get("--other-name");
    const ZAVlib_source_t other = {other_name.empty() ? nullptr : other_name.c_str(),
                                   other_url.empty() ? nullptr : other_url.c_str()};
    std::vector<double> calls;
    for (ZAVlib_recv_handle_t r : receivers) {
        const auto start = clock_type::now();
        if (op == "destroy")
            ZAVlib_recv_destroy(r);
        else if (op == "disconnect")
            ZAVlib_recv_connect(r, nullptr);
        else
            ZAVlib_recv_connect(r, &other);
        calls.push_back(ms_since(start));
    }
    // A receiver switched to the live source takes its frames from it.
    std::string switched;
    if (op == "switch") {
        int framed = 0;
        const auto start = clock_type::now();
        for (ZAVlib_recv_handle_t r : receivers)
            if (wait_frame(r, 10000) >= 0) ++framed;
        char text[96];
        std::snprintf(text, sizeof text, " switched_framed=%d switched_frames_ms=%.0f", framed, ms_since(start));
        switched = text;
    }
    double rest_ms = 0;
    if (op != "destroy") {
        const auto start = clock_type::now();
        for (ZAVlib_recv_handle_t r : receivers) ZAVlib_recv_destroy(r);
        rest_ms = ms_since(start);
    }
    const auto start = clock_type::now();
    ZAVlib_destroy();
    const double library_ms = ms_since(start);
    say("result %s then_destroy_total=%.1f library_destroy_ms=%.1f%s\n", summary(op, calls).c_str(), rest_ms,
        library_ms, switched.c_str());
    return 0;
}

// ---------------------------------------------------------------------------------------------------
bool parse_address(const std::string& text, sockaddr_in& a) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::atoi(text.c_str() + colon + 1)));
    return inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr) == 1;
}

int run_sink(const options& o) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(o.number("--port", 7100)));
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const int datagrams = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 16) != 0 ||
        ::bind(datagrams, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("cut_figures sink");
        return 1;
    }
    say("listening\n");
    std::vector<std::thread> readers;
    std::thread udp([&] {
        char buffer[65536];
        while (!stop_requested) {
            pollfd p{datagrams, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) (void)::recv(datagrams, buffer, sizeof buffer, 0);
        }
    });
    while (!stop_requested) {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        readers.emplace_back([fd] {
            char buffer[65536];
            while (!stop_requested) {
                pollfd q{fd, POLLIN, 0};
                if (::poll(&q, 1, 100) <= 0) continue;
                if (::recv(fd, buffer, sizeof buffer, 0) <= 0) break;
            }
            ::close(fd);
        });
    }
    udp.join();
    for (auto& t : readers) t.join();
    return 0;
}

int run_peer_close(const options& o) {
    sockaddr_in tcp_at{}, udp_at{};
    if (!parse_address(o.get("--tcp"), tcp_at) || !parse_address(o.get("--udp"), udp_at)) return 64;
    const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (::connect(tcp, reinterpret_cast<sockaddr*>(&tcp_at), sizeof tcp_at) != 0 ||
        ::connect(udp, reinterpret_cast<sockaddr*>(&udp_at), sizeof udp_at) != 0) {
        say("result error=connect\n");
        return 1;
    }
    std::vector<char> bytes(16384, 'x');
    for (int i = 0; i < 10; ++i) {
        (void)::send(tcp, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        (void)::send(udp, bytes.data(), 1200, MSG_NOSIGNAL);
    }
    say("ready\n");
    wait_signal(cut_signals, 1);
    // Written after the cut: never acknowledged, as a receiver's last messages to a gone sender.
    for (int i = 0; i < 4; ++i) {
        (void)::send(tcp, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)::send(udp, bytes.data(), 1200, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    sleep_ms(1000);
    auto start = clock_type::now();
    ::close(tcp);
    const double tcp_ms = ms_since(start);
    start = clock_type::now();
    ::close(udp);
    const double udp_ms = ms_since(start);
    say("result tcp_close_ms=%.3f udp_close_ms=%.3f\n", tcp_ms, udp_ms);
    return 0;
}

// ---------------------------------------------------------------------------------------------------
int run_connecting(const options& o) {
    const int count = static_cast<int>(o.number("--receivers", 8));
    const double after = o.number("--after", 100);
    const std::string op = o.get("--op", "destroy");
    ZAVlib_initialize();
    std::vector<ZAVlib_recv_handle_t> receivers;
    std::vector<double> calls;
    // Each receiver is left `after` ms after it was created, one after another.
    for (int i = 0; i < count; ++i) {
        ZAVlib_recv_handle_t r = make_receiver(o.get("--url"), "", o.get("--config"));
        sleep_ms(after);
        const auto start = clock_type::now();
        if (op == "destroy")
            ZAVlib_recv_destroy(r);
        else
            ZAVlib_recv_connect(r, nullptr);
        calls.push_back(ms_since(start));
        if (op != "destroy") receivers.push_back(r);
    }
    for (ZAVlib_recv_handle_t r : receivers) ZAVlib_recv_destroy(r);
    const auto start = clock_type::now();
    ZAVlib_destroy();
    say("result %s library_destroy_ms=%.1f\n", summary(op, calls).c_str(), ms_since(start));
    return 0;
}

// ---------------------------------------------------------------------------------------------------
int run_resume(const options& o) {
    const double limit_s = o.number("--limit", 60);
    ZAVlib_recv_handle_t r = make_receiver(o.get("--url"), o.get("--name"), o.get("--config"));
    if (r == nullptr || wait_frame(r, 20000) < 0) {
        say("result error=no_frame\n");
        return 1;
    }
    // Steady flow first.
    for (int i = 0; i < 15; ++i) wait_frame(r, 1000);
    say("ready\n");
    double cut_wall = -1, restore_wall = -1;
    auto cut_at = clock_type::now(), restore_at = clock_type::now();
    double zero_after_cut_s = -1, one_after_restore_s = -1, last_frame_after_cut_s = -1, first_frame_s = -1,
           first_live_s = -1;
    long long frames_during_cut = 0, before_cut = -1, first_after_restore = -1;
    int connections = ZAVlib_recv_get_no_connections(r);
    while (!stop_requested) {
        if (cut_wall < 0 && cut_signals.load() > 0) {
            cut_wall = wall_seconds();
            cut_at = clock_type::now();
        }
        if (cut_wall >= 0 && restore_wall < 0 && restore_signals.load() > 0) {
            restore_wall = wall_seconds();
            restore_at = clock_type::now();
        }
        if (restore_wall >= 0 && ms_since(restore_at) > limit_s * 1000) break;
        if (first_live_s >= 0 && first_frame_s >= 0 && (connections > 0 || ms_since(restore_at) > 15000)) break;
        const int now_connections = ZAVlib_recv_get_no_connections(r);
        if (now_connections != connections) {
            // The first loss of the connection after the cut began (during the cut or after the restore),
            // and its return, counted from the restore.
            if (cut_wall >= 0 && now_connections == 0 && zero_after_cut_s < 0)
                zero_after_cut_s = ms_since(cut_at) / 1000;
            if (restore_wall >= 0 && zero_after_cut_s >= 0 && now_connections > 0 && one_after_restore_s < 0)
                one_after_restore_s = ms_since(restore_at) / 1000;
            say("connections %d at %.3f s after the cut\n", now_connections, ms_since(cut_at) / 1000);
            connections = now_connections;
        }
        ZAVlib_video_frame_v2_t video{};
        ZAVlib_metadata_frame_t text{};
        const auto type = ZAVlib_recv_capture_v3(r, &video, nullptr, &text, 20);
        if (type == ZAVlib_frame_type_metadata) ZAVlib_recv_free_metadata(r, &text);
        if (type != ZAVlib_frame_type_video) continue;
        const long long n = frame_number(video.metadata);
        const double sent_wall = static_cast<double>(video.timestamp) / 1e7;
        ZAVlib_recv_free_video_v2(r, &video);
        if (cut_wall < 0) {
            before_cut = n;
        } else if (restore_wall < 0) {
            ++frames_during_cut;
            last_frame_after_cut_s = ms_since(cut_at) / 1000;
        } else {
            if (first_frame_s < 0) {
                first_frame_s = ms_since(restore_at) / 1000;
                first_after_restore = n;
            }
            if (first_live_s < 0 && sent_wall >= restore_wall) first_live_s = ms_since(restore_at) / 1000;
        }
    }
    const double cut_length = restore_wall >= 0 ? restore_wall - cut_wall : -1;
    const auto destroy_start = clock_type::now();
    ZAVlib_recv_destroy(r);
    say("result cut_s=%.1f frame_s=%.2f live_s=%.2f zero_s=%.2f reconnected_s=%.2f frames_in_cut=%lld "
        "last_in_cut_s=%.2f last_before=%lld first_after=%lld destroy_ms=%.1f\n",
        cut_length, first_frame_s, first_live_s, zero_after_cut_s, one_after_restore_s, frames_during_cut,
        last_frame_after_cut_s, before_cut, first_after_restore, ms_since(destroy_start));
    return 0;
}

// ---------------------------------------------------------------------------------------------------
// A receiver of the sender, with a frame; the sender then stopped (SIGSTOP) and sent a text; the
// receiver destroyed, so that its ending is pending (the sender read nothing of the text).
bool leave_pending_ending(const options& o, pid_t sender, double* destroy_ms) {
    ZAVlib_recv_handle_t r = make_receiver(o.get("--url"), o.get("--name"), o.get("--config"));
    if (r == nullptr || wait_frame(r, 20000) < 0) {
        if (r != nullptr) ZAVlib_recv_destroy(r);
        return false;
    }
    ::kill(sender, SIGSTOP);
    sleep_ms(50);
    ZAVlib_metadata_frame_t text = {0, ZAVLIB_SEND_TIMECODE_SYNTHESIZE, "<cut_text n=\"1\"/>"};
    const bool sent = ZAVlib_recv_send_metadata(r, &text);
    const auto start = clock_type::now();
    ZAVlib_recv_destroy(r);
    *destroy_ms = ms_since(start);
    return sent;
}

int run_fork_ending(const options& o) {
    const pid_t sender = static_cast<pid_t>(o.number("--sender-pid", 0));
    const bool destroy_variant = o.get("--variant", "exit") == "destroy";
    if (sender <= 0) return 64;
    ZAVlib_initialize();
    double destroy_ms = 0;
    const bool sent = leave_pending_ending(o, sender, &destroy_ms);
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return 1;
    const auto forked = clock_type::now();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        if (destroy_variant) {
            const auto start = clock_type::now();
            ZAVlib_destroy();
            const double ms = ms_since(start);
            (void)!::write(pipe_fds[1], &ms, sizeof ms);
            _exit(0);
        }
        std::exit(0);
    }
    ::close(pipe_fds[1]);
    // The child's call, or its exit: killed after 5 s.
    double child_ms = -1;
    bool hung = false;
    const auto deadline = forked + std::chrono::seconds(5);
    if (destroy_variant) {
        pollfd p{pipe_fds[0], POLLIN, 0};
        const int wait_ms = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count());
        if (::poll(&p, 1, std::max(wait_ms, 0)) > 0 &&
            ::read(pipe_fds[0], &child_ms, sizeof child_ms) == sizeof child_ms) {
        } else {
            hung = true;
        }
    }
    int status = 0;
    pid_t reaped = 0;
    while ((reaped = ::waitpid(child, &status, WNOHANG)) == 0 && clock_type::now() < deadline) sleep_ms(0.2);
    const double exit_ms = ms_since(forked);
    if (reaped == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        if (!destroy_variant) hung = true;
    } else if (!destroy_variant) {
        child_ms = exit_ms;
    }
    ::close(pipe_fds[0]);
    ::kill(sender, SIGCONT);
    const auto start = clock_type::now();
    ZAVlib_destroy();
    say("result variant=%s text_sent=%d recv_destroy_ms=%.1f child_ms=%.1f hung=%d parent_library_destroy_ms=%.1f\n",
        destroy_variant ? "destroy" : "exit", sent ? 1 : 0, destroy_ms, child_ms, hung ? 1 : 0, ms_since(start));
    return 0;
}

int run_thread_ending(const options& o) {
    const pid_t sender = static_cast<pid_t>(o.number("--sender-pid", 0));
    const double seconds = o.number("--seconds", 3);
    if (sender <= 0) return 64;
    ZAVlib_initialize();
    double destroy_ms = 0;
    const bool sent = leave_pending_ending(o, sender, &destroy_ms);
    std::atomic<double> a_ms{-1};
    int b_texts = 0, b_rounds = 0;
    double b_destroy_ms = -1;
    std::thread a([&] {
        const auto start = clock_type::now();
        ZAVlib_destroy();
        a_ms = ms_since(start);
    });
    std::thread b([&] {
        sleep_ms(100);
        ZAVlib_initialize();
        const auto start = clock_type::now();
        while (ms_since(start) < seconds * 1000) {
            const auto round = clock_type::now();
            ZAVlib_recv_handle_t r = make_receiver(o.get("--url"), o.get("--name"), o.get("--config"));
            if (r != nullptr) {
                wait_connected(r, 150);
                ZAVlib_metadata_frame_t text = {0, ZAVLIB_SEND_TIMECODE_SYNTHESIZE, "<cut_text n=\"2\"/>"};
                if (ZAVlib_recv_send_metadata(r, &text)) ++b_texts;
                ZAVlib_recv_destroy(r);
            }
            ++b_rounds;
            const double left = 200 - ms_since(round);
            if (left > 0) sleep_ms(left);
        }
        const auto end = clock_type::now();
        ZAVlib_destroy();
        b_destroy_ms = ms_since(end);
    });
    a.join();
    b.join();
    ::kill(sender, SIGCONT);
    say("result seconds=%.0f text_sent=%d recv_destroy_ms=%.1f a_library_destroy_ms=%.1f b_rounds=%d b_texts=%d "
        "b_library_destroy_ms=%.1f\n",
        seconds, sent ? 1 : 0, destroy_ms, a_ms.load(), b_rounds, b_texts, b_destroy_ms);
    return 0;
}

int run_quick_leave(const options& o) {
    const int runs = static_cast<int>(o.number("--runs", 5));
    const double after_ms = o.number("--after", 0);
    std::vector<double> library_ms, destroy_ms;
    for (int i = 0; i < runs; ++i) {
        ZAVlib_initialize();
        ZAVlib_recv_handle_t r = make_receiver(o.get("--url"), o.get("--name"), o.get("--config"));
        // --after below 0: destroyed at once, connected or not.
        if (r == nullptr || (after_ms >= 0 && !wait_connected(r, 10000))) {
            say("result error=not_connected\n");
            return 1;
        }
        if (after_ms > 0) sleep_ms(after_ms);
        auto start = clock_type::now();
        ZAVlib_recv_destroy(r);
        destroy_ms.push_back(ms_since(start));
        start = clock_type::now();
        ZAVlib_destroy();
        library_ms.push_back(ms_since(start));
    }
    say("result %s %s\n", summary("recv_destroy", destroy_ms).c_str(), summary("library_destroy", library_ms).c_str());
    return 0;
}

int run_last_texts(const options& o) {
    const int count = static_cast<int>(o.number("--count", 40));
    ZAVlib_initialize();
    int accepted = 0;
    std::vector<double> destroy_ms;
    for (int i = 0; i < count; ++i) {
        ZAVlib_recv_handle_t r = make_receiver(o.get("--url"), o.get("--name"), o.get("--config"));
        if (r == nullptr || wait_frame(r, 10000) < 0) {
            if (r != nullptr) ZAVlib_recv_destroy(r);
            continue;
        }
        const std::string body = "<cut_last t=\"" + o.get("--tag", "-") + "\" n=\"" + std::to_string(i) + "\"/>";
        ZAVlib_metadata_frame_t text = {0, ZAVLIB_SEND_TIMECODE_SYNTHESIZE, body.c_str()};
        if (ZAVlib_recv_send_metadata(r, &text)) ++accepted;
        const auto start = clock_type::now();
        ZAVlib_recv_destroy(r);
        destroy_ms.push_back(ms_since(start));
    }
    const auto start = clock_type::now();
    ZAVlib_destroy();
    say("result count=%d accepted=%d %s library_destroy_ms=%.1f\n", count, accepted,
        summary("recv_destroy", destroy_ms).c_str(), ms_since(start));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: cut_figures MODE [--option value]... (see the header of cut_figures.cpp)\n");
        return 64;
    }
    const std::string mode = argv[1];
    options o;
    for (int i = 2; i + 1 < argc; i += 2) o.values[argv[i]] = argv[i + 1];
    if ((argc - 2) % 2 != 0) {
        std::fprintf(stderr, "cut_figures: %s needs a value\n", argv[argc - 1]);
        return 64;
    }
    take_signals();
    setvbuf(stdout, nullptr, _IOLBF, 0);
    print_library();
    if (mode == "library") return 0;
    if (mode == "find") return run_find(o);
    if (mode == "send") return run_send(o);
    if (mode == "watch") return run_watch(o);
    if (mode == "leave") return run_leave(o);
    if (mode == "sink") return run_sink(o);
    if (mode == "peer-close") return run_peer_close(o);
    if (mode == "connecting") return run_connecting(o);
    if (mode == "resume") return run_resume(o);
    if (mode == "fork-ending") return run_fork_ending(o);
    if (mode == "thread-ending") return run_thread_ending(o);
    if (mode == "quick-leave") return run_quick_leave(o);
    if (mode == "last-texts") return run_last_texts(o);
    std::fprintf(stderr, "cut_figures: unknown mode %s\n", mode.c_str());
    return 64;
}

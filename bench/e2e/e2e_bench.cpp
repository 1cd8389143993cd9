// End-to-end benchmarks: 1080p60 UYVY from a sender in another process to receivers in this one, over
// each transport, against the bare codec over a plain socket and the bare codec alone.
//
// The sender is the zav_send_pattern example started with posix_spawn, so the two sides share nothing
// but loopback and no fork happens once threads exist. It stamps every frame with the wall clock just
// before its send call and numbers it in the frame's metadata; a receiver's latency is its wall clock
// at capture minus that stamp (one machine, one clock), and a frame number that never reaches the
// application is a drop (queue drops included). Each side's configuration text turns on exactly one
// transport; after the run the receiver's "receiving via" log line (logging on, in a temporary
// directory) must name that transport, otherwise the case is reported as an error (QUIC without
// UDP_SEGMENT, for example).
//
// Each case runs once with manual time: 1 s warm-up once every receiver has a frame, then 5 s measured.
// Limits: latency needs the sender on this machine; figures from a loaded machine are noisy.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zav/zav.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/e2e/sender_process.h"
#include "codec/tervik/tvk_decoder.h"
#include "codec/tervik/tvk_encoder.h"
#include "codec/tervik/tvk_fetch.h"
#include "foundation/job_thread.h"
#include "send/video_compressor.h"

namespace {

using zav_bench::sender_process;

constexpr int width = 1920, height = 1080, fps = 60;
constexpr int64_t pixels = int64_t{width} * height;
constexpr double warm_up_seconds = 1.0, measured_seconds = 5.0;
constexpr auto first_frame_limit = std::chrono::seconds(15);

int64_t wall_clock_100ns() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t{ts.tv_sec} * 10000000 + ts.tv_nsec / 100;
}

// This run's own directory for the log files (the sender's too), removed at the end.
std::string log_directory() {
    static const std::string dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "zav_bench_e2e_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("bench_e2e: mkdtemp");
            std::exit(1);
        }
        return pattern;
    }();
    return dir;
}

// ---------------------------------------------------------------------------------------------------
// Transports and their configuration texts.

enum class transport { single_tcp, tcp, udp, quic };

const char* logged_name(transport t) {
    switch (t) {
        case transport::single_tcp: return "single-TCP";
        case transport::tcp: return "multi-TCP";
        case transport::udp: return "UDP unicast";
        case transport::quic: return "QUIC";
    }
    return "";
}

const char* flag(bool on) { return on ? "true" : "false"; }

std::string sender_config(transport t) {
    std::ostringstream s;
    s << "{\"zav.tcp.send.enable\": " << flag(t == transport::tcp)
      << ", \"zav.unicast.send.enable\": " << flag(t == transport::udp)
      << ", \"zav.rudp.send.enable\": " << flag(t == transport::quic) << ", \"zav.multicast.send.enable\": false}";
    return s.str();
}

// The loopback keys let a receiver use a separate-connection transport to a source on this machine;
// with all of them off it takes the video over the control connection.
std::string receiver_config(transport t) {
    const bool tcp = t == transport::tcp, udp = t == transport::udp, quic = t == transport::quic;
    std::ostringstream s;
    s << "{\"zav.networks.ips\": \"127.0.0.1\", \"zav.multicast.recv.enable\": false"
      << ", \"zav.tcp.recv.enable\": " << flag(tcp) << ", \"zav.tcp.recv.loopback\": " << flag(tcp)
      << ", \"zav.unicast.recv.enable\": " << flag(udp) << ", \"zav.unicast.recv.loopback\": " << flag(udp)
      << ", \"zav.rudp.recv.enable\": " << flag(quic) << ", \"zav.rudp.recv.loopback\": " << flag(quic) << "}";
    return s.str();
}

// Empty when every "receiving via" line for the source names the expected transport, else what was
// found instead. The log is written in batches; waits for the line up to a few seconds.
std::string check_transport(const std::string& source, transport t) {
    const std::string path = log_directory() + "/zav_log_" + std::to_string(getpid()) + ".txt";
    const std::string key = source + " receiving via ";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(7);
    for (;;) {
        std::ifstream in(path);
        std::string line, other;
        bool found = false;
        while (std::getline(in, line)) {
            const size_t at = line.find(key);
            if (at == std::string::npos) continue;
            const std::string via = line.substr(at + key.size());
            if (via.rfind(logged_name(t), 0) == 0)
                found = true;
            else
                other = via;
        }
        if (!other.empty()) return "frames came via " + other + ", not " + logged_name(t);
        if (found) return {};
        if (std::chrono::steady_clock::now() > deadline) return std::string("no \"receiving via\" line in ") + path;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

// ---------------------------------------------------------------------------------------------------
// What one receiver saw in the measured window.

enum phase : int { warming_up, measuring, finished };

struct receiver_record {
    std::atomic<bool> has_frame{false};
    std::vector<int64_t> latencies_100ns;
    std::vector<int64_t> numbers;
    int64_t frames = 0;

    void add(int64_t stamp_100ns, int64_t number, int phase_now) {
        has_frame.store(true, std::memory_order_relaxed);
        if (phase_now != measuring) return;
        latencies_100ns.push_back(wall_clock_100ns() - stamp_100ns);
        if (number >= 0) numbers.push_back(number);
        ++frames;
    }
    // Frame numbers between the first and last seen that never arrived.
    int64_t drops() const {
        if (numbers.empty()) return 0;
        std::vector<int64_t> n = numbers;
        std::sort(n.begin(), n.end());
        n.erase(std::unique(n.begin(), n.end()), n.end());
        return (n.back() - n.front() + 1) - static_cast<int64_t>(n.size());
    }
};

int64_t frame_number(const char* metadata) {
    if (metadata == nullptr) return -1;
    const char* at = std::strstr(metadata, "<zav_demo frame=\"");
    return at ? std::strtoll(at + 17, nullptr, 10) : -1;
}

struct summary {
    double slowest_fps = 0;
    double p50_us = 0, p99_us = 0, max_us = 0;
    int64_t drops = 0, frames = 0;
};

summary summarise(const std::vector<std::unique_ptr<receiver_record>>& records) {
    summary s;
    std::vector<int64_t> all;
    s.slowest_fps = 1e9;
    for (const auto& r : records) {
        all.insert(all.end(), r->latencies_100ns.begin(), r->latencies_100ns.end());
        s.slowest_fps = std::min(s.slowest_fps, r->frames / measured_seconds);
        s.drops += r->drops();
        s.frames += r->frames;
    }
    if (records.empty()) s.slowest_fps = 0;
    std::sort(all.begin(), all.end());
    if (!all.empty()) {
        const size_t n = all.size();
        s.p50_us = all[n / 2] / 10.0;
        s.p99_us = all[std::min(n - 1, n * 99 / 100)] / 10.0;
        s.max_us = all.back() / 10.0;
    }
    return s;
}

void report(benchmark::State& state, const summary& s, bool fanout) {
    state.SetIterationTime(measured_seconds);
    state.SetItemsProcessed(s.frames * pixels);
    state.counters["fps"] = s.slowest_fps;
    state.counters["latency_p99_us"] = s.p99_us;
    state.counters["drops"] = static_cast<double>(s.drops);
    if (!fanout) {
        state.counters["latency_p50_us"] = s.p50_us;
        state.counters["latency_max_us"] = s.max_us;
    }
}

// Runs the warm-up and the measured window once every record has a frame; false when one never does.
bool run_window(std::atomic<int>& phase_now, const std::vector<std::unique_ptr<receiver_record>>& records,
                double* sender_cpu_pct = nullptr, const sender_process* sender = nullptr) {
    const auto limit = std::chrono::steady_clock::now() + first_frame_limit;
    for (const auto& r : records) {
        while (!r->has_frame.load(std::memory_order_relaxed)) {
            if (std::chrono::steady_clock::now() > limit) {
                phase_now = finished;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(warm_up_seconds));
    const double cpu_before = sender ? sender->cpu_seconds() : 0;
    phase_now = measuring;
    std::this_thread::sleep_for(std::chrono::duration<double>(measured_seconds));
    phase_now = finished;
    if (sender_cpu_pct && sender) *sender_cpu_pct = 100.0 * (sender->cpu_seconds() - cpu_before) / measured_seconds;
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Ours: the pattern sender and N receivers.

void bm_zav(benchmark::State& state, transport t, int receiver_count, ZAVlib_recv_color_format_e colour) {
    static int case_number = 0;
    const std::string name = "e2e-" + std::to_string(getpid()) + "-" + std::to_string(++case_number);
    for (auto _ : state) {
        sender_process sender(name, sender_config(t));
        if (!sender.error().empty()) {
            state.SkipWithError(sender.error().c_str());
            break;
        }
        const std::string config = receiver_config(t);
        std::atomic<int> phase_now{warming_up};
        std::vector<std::unique_ptr<receiver_record>> records;
        std::vector<std::thread> threads;
        std::atomic<int> create_failures{0};
        for (int i = 0; i < receiver_count; ++i) {
            records.push_back(std::make_unique<receiver_record>());
            threads.emplace_back([&, r = records.back().get()] {
                ZAVlib_recv_create_v3_t settings = ZAVLIB_RECV_CREATE_DEFAULTS;
                settings.source.name = sender.source().c_str();
                settings.color_request = colour;
                settings.receiver_name = "bench_e2e";
                ZAVlib_recv_handle_t receiver = ZAVlib_recv_create_v4(&settings, config.c_str());
                if (!receiver) {
                    ++create_failures;
                    return;
                }
                while (phase_now.load() != finished) {
                    ZAVlib_video_frame_v2_t video;
                    ZAVlib_audio_frame_v3_t audio;
                    ZAVlib_metadata_frame_t metadata;
                    switch (ZAVlib_recv_capture_v3(receiver, &video, &audio, &metadata, 100)) {
                        case ZAVlib_frame_type_video:
                            r->add(video.timestamp, frame_number(video.metadata), phase_now.load());
                            ZAVlib_recv_free_video_v2(receiver, &video);
                            break;
                        case ZAVlib_frame_type_audio: ZAVlib_recv_free_audio_v3(receiver, &audio); break;
                        case ZAVlib_frame_type_metadata: ZAVlib_recv_free_metadata(receiver, &metadata); break;
                        default: break;
                    }
                }
                ZAVlib_recv_destroy(receiver);
            });
        }
        double cpu_pct = 0;
        const bool ran = run_window(phase_now, records, &cpu_pct, &sender);
        for (auto& th : threads) th.join();
        if (create_failures > 0) {
            state.SkipWithError("a receiver could not be created");
            break;
        }
        if (!ran) {
            state.SkipWithError("no frame arrived");
            break;
        }
        if (const std::string wrong = check_transport(sender.source(), t); !wrong.empty()) {
            state.SkipWithError(wrong.c_str());
            break;
        }
        report(state, summarise(records), receiver_count > 1 || colour != ZAVlib_recv_color_format_UYVY_BGRA);
        if (receiver_count > 1 || colour != ZAVlib_recv_color_format_UYVY_BGRA)
            state.counters["sender_cpu_pct"] = cpu_pct;
    }
}

// ---------------------------------------------------------------------------------------------------
// Peers: the same frames through the bare codec with the sender's settings.

// The pattern zav_send_pattern sends: 75% bars over a white band moving 8 pixels a frame.
class pattern {
public:
    pattern() : bar_row_(2 * width), band_row_(4 * width), picture_(2 * pixels) {
        static const double bars[8][3] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                                          {191, 0, 191},   {191, 0, 0},   {0, 0, 191},   {0, 0, 0}};
        for (int i = 0; i < 8; ++i) fill(bar_row_.data(), i * width / 8, width / 8, bars[i][0], bars[i][1], bars[i][2]);
        fill(band_row_.data(), 0, 2 * width, 0, 0, 0);
        fill(band_row_.data(), 0, band_width, 255, 255, 255);
        fill(band_row_.data(), width, band_width, 255, 255, 255);
        for (int y = 0; y < band_top; ++y) std::memcpy(&picture_[size_t(y) * 2 * width], bar_row_.data(), 2 * width);
    }
    const uint8_t* frame(int64_t n) {
        const int shift = static_cast<int>((n * 8) % width) & ~1;
        for (int y = band_top; y < height; ++y)
            std::memcpy(&picture_[size_t(y) * 2 * width], &band_row_[2 * size_t(width - shift)], 2 * width);
        return picture_.data();
    }

private:
    static constexpr int band_top = 720, band_width = 96;
    static void fill(uint8_t* row, int first, int count, double r, double g, double b) {
        const double ly = 0.2126 * r + 0.7152 * g + 0.0722 * b;
        const auto y = static_cast<uint8_t>(std::lround(16.0 + ly * 219.0 / 255.0));
        const auto u = static_cast<uint8_t>(std::lround(128.0 + (b - ly) / 1.8556 * 224.0 / 255.0));
        const auto v = static_cast<uint8_t>(std::lround(128.0 + (r - ly) / 1.5748 * 224.0 / 255.0));
        for (int x = first; x < first + count; x += 2) {
            uint8_t* p = row + 2 * x;
            p[0] = u, p[1] = y, p[2] = v, p[3] = y;
        }
    }
    std::vector<uint8_t> bar_row_, band_row_, picture_;
};

// The encoder as the sender sets it up for 1080p60 UYVY: its starting quality, four job threads and
// its target and largest picture sizes.
class bare_encoder {
public:
    bare_encoder() : output_(static_cast<size_t>(zav::reference::send::tvk_buffer_size(width, height, false))) {
        namespace s = zav::reference::send;
        for (auto& t : threads_) t = job_thread_create(0, "tvkc");
        encoder_ = tvk_encoder_create();
        const uint32_t flags = (tvk_encoder_simd_enabled() ? tvk_flag_simd : 0) | (tvk_encoder_simd2_enabled() ? 3 : 0);
        tvk_encoder_init(encoder_, width, height, 98, 0, 0, tvk_source_uyvy, 2, flags,
                         static_cast<int>(std::size(threads_)), threads_);
        const int64_t rate =
            s::tvk_target_bit_rate(width, height, fps, s::tvk_fourcc_for_picture(width, height, false, false));
        const s::tvk_picture_sizes sizes = s::tvk_sizes_for_rate(rate, fps, true);
        tvk_encoder_set_max_size(encoder_, sizes.maximum);
        tvk_encoder_set_target_size(encoder_, sizes.target);
    }
    ~bare_encoder() {
        tvk_encoder_destroy(encoder_);
        for (auto* t : threads_) job_thread_destroy(t);
    }
    // The coded picture, valid until the next call.
    std::pair<const uint8_t*, size_t> encode(const uint8_t* uyvy) {
        tvk_encoder_picture picture{};
        picture.width = width;
        picture.height = height;
        picture.planes[0] = uyvy;
        picture.strides[0] = 2 * width;
        const size_t size = tvk_encoder_encode_progressive(encoder_, &picture, output_.data(), output_.size());
        return {output_.data(), size};
    }

private:
    job_thread* threads_[zav::reference::send::video_compressor::thread_count] = {};
    tvk_encoder* encoder_ = nullptr;
    std::vector<uint8_t> output_;
};

class bare_decoder {
public:
    bare_decoder() : picture_(2 * pixels) { tvk_decoder_init(decoder_.get(), 2, width, height, false, true); }
    ~bare_decoder() { tvk_decoder_destroy(decoder_.get()); }
    // `data` holds tvk_decoder_input_padding readable bytes past `size`.
    bool decode(const uint8_t* data, size_t size) {
        return tvk_decoder_decode_picture(decoder_.get(), data, size, picture_.data(), 2 * width, nullptr, 0, nullptr,
                                          0, tvk_output_uyvy);
    }

private:
    std::unique_ptr<tvk_decoder> decoder_ = std::make_unique<tvk_decoder>();
    std::vector<uint8_t> picture_;
};

// Paces a loop at 60 frames per second on the monotonic clock.
class pacer {
public:
    pacer() { clock_gettime(CLOCK_MONOTONIC, &next_); }
    void wait() {
        next_.tv_nsec += 1000000000L / fps;
        while (next_.tv_nsec >= 1000000000L) next_.tv_nsec -= 1000000000L, ++next_.tv_sec;
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next_, nullptr) != 0) {}
    }

private:
    timespec next_{};
};

// A connected pair of loopback TCP sockets (writer, reader).
bool loopback_pair(int* writer, int* reader) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener >= 0) close(listener);
        return false;
    }
    *writer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool ok = *writer >= 0 && connect(*writer, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    (*reader = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;
    close(listener);
    const int one = 1;
    if (ok) setsockopt(*writer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return ok;
}

bool write_all(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        p += n, size -= static_cast<size_t>(n);
    }
    return true;
}

bool read_all(int fd, void* data, size_t size) {
    auto* p = static_cast<uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = recv(fd, p, size, 0);
        if (n <= 0) return false;
        p += n, size -= static_cast<size_t>(n);
    }
    return true;
}

// Length-prefixed record: payload size, time stamp, frame number.
struct record_header {
    uint64_t size;
    int64_t stamp_100ns;
    int64_t number;
};

// Frames encoded by one paced thread, written whole to each socket in turn; each reader reads them
// whole and, when `decode` is set, decodes them.
void bm_tcp_socket(benchmark::State& state, int reader_count, bool decode) {
    for (auto _ : state) {
        std::vector<int> writers(reader_count, -1), readers(reader_count, -1);
        bool connected = true;
        for (int i = 0; i < reader_count; ++i) connected = connected && loopback_pair(&writers[i], &readers[i]);
        if (!connected) {
            state.SkipWithError("cannot connect a loopback socket pair");
            break;
        }
        std::atomic<int> phase_now{warming_up};
        std::vector<std::unique_ptr<receiver_record>> records;
        std::vector<std::thread> threads;
        for (int i = 0; i < reader_count; ++i) {
            records.push_back(std::make_unique<receiver_record>());
            threads.emplace_back([&, i, r = records.back().get()] {
                std::unique_ptr<bare_decoder> decoder = decode ? std::make_unique<bare_decoder>() : nullptr;
                std::vector<uint8_t> payload;
                record_header header;
                while (read_all(readers[i], &header, sizeof header)) {
                    payload.resize(header.size + tvk_decoder_input_padding);
                    if (!read_all(readers[i], payload.data(), header.size)) break;
                    std::memset(payload.data() + header.size, 0, tvk_decoder_input_padding);
                    if (decoder && !decoder->decode(payload.data(), header.size)) continue;
                    r->add(header.stamp_100ns, header.number, phase_now.load());
                }
            });
        }
        std::thread writer([&] {
            pattern frames;
            bare_encoder encoder;
            pacer pace;
            for (int64_t n = 0; phase_now.load() != finished; ++n) {
                const uint8_t* picture = frames.frame(n);
                const int64_t stamp = wall_clock_100ns();
                const auto [data, size] = encoder.encode(picture);
                const record_header header{size, stamp, n};
                for (int fd : writers) {
                    write_all(fd, &header, sizeof header);
                    write_all(fd, data, size);
                }
                pace.wait();
            }
            for (int fd : writers) shutdown(fd, SHUT_WR);
        });
        const bool ran = run_window(phase_now, records);
        writer.join();
        for (auto& th : threads) th.join();
        for (int fd : writers) close(fd);
        for (int fd : readers) close(fd);
        if (!ran) {
            state.SkipWithError("no frame arrived");
            break;
        }
        report(state, summarise(records), !decode);
    }
}

// The same encode and decode on one paced thread, without a socket.
void bm_codec_only(benchmark::State& state) {
    for (auto _ : state) {
        std::atomic<int> phase_now{warming_up};
        std::vector<std::unique_ptr<receiver_record>> records;
        records.push_back(std::make_unique<receiver_record>());
        std::thread worker([&, r = records.back().get()] {
            pattern frames;
            bare_encoder encoder;
            bare_decoder decoder;
            std::vector<uint8_t> copy;
            pacer pace;
            for (int64_t n = 0; phase_now.load() != finished; ++n) {
                const uint8_t* picture = frames.frame(n);
                const int64_t stamp = wall_clock_100ns();
                const auto [data, size] = encoder.encode(picture);
                copy.assign(data, data + size);
                copy.resize(size + tvk_decoder_input_padding, 0);
                if (decoder.decode(copy.data(), size)) r->add(stamp, n, phase_now.load());
                pace.wait();
            }
        });
        run_window(phase_now, records);
        worker.join();
        report(state, summarise(records), false);
    }
}

void register_benchmarks() {
    struct named {
        const char* name;
        transport t;
    };
    const named transports[] = {{"zav_single_tcp", transport::single_tcp},
                                {"zav_tcp", transport::tcp},
                                {"zav_udp", transport::udp},
                                {"zav_quic", transport::quic}};
    auto configure = [](benchmark::internal::Benchmark* b) {
        b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    };
    for (const named& n : transports) {
        configure(benchmark::RegisterBenchmark((std::string("e2e_latency_1080p60/") + n.name).c_str(), bm_zav, n.t, 1,
                                               ZAVlib_recv_color_format_UYVY_BGRA));
    }
    configure(benchmark::RegisterBenchmark("e2e_latency_1080p60/tcp_socket", bm_tcp_socket, 1, true));
    configure(benchmark::RegisterBenchmark("e2e_latency_1080p60/codec_only", bm_codec_only));
    for (int receivers : {1, 4, 16}) {
        const std::string group = "fanout_1080p60_n" + std::to_string(receivers) + "/";
        for (const named& n : transports) {
            configure(benchmark::RegisterBenchmark((group + n.name).c_str(), bm_zav, n.t, receivers,
                                                   ZAVlib_recv_color_format_passthrough_video_1));
        }
        configure(benchmark::RegisterBenchmark((group + "tcp_socket").c_str(), bm_tcp_socket, receivers, false));
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Process-wide logging, read once when the library starts: the transport check reads its lines.
    setenv("zav.log.enable", "true", 1);
    setenv("zav.log.dir", log_directory().c_str(), 1);
    register_benchmarks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!ZAVlib_initialize()) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ZAVlib_destroy();
    std::error_code ignored;
    std::filesystem::remove_all(log_directory(), ignored);
    return 0;
}

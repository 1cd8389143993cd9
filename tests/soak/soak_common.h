// Shared by the soak's helper programs: the picture every frame carries, the process figures each
// program reports, the monotonic clock, option lists and the stop signals.
//
// The picture of frame n is a grid of flat 16 x 16 blocks whose luma is a hash of (n, block), so a
// receiver can rebuild what frame n must look like and tell a corrupted, mixed or stale picture from a
// good one through a lossy intra codec: it compares the mean luma of each block's inner 8 x 8 pixels,
// which survives compression within a few steps. Limits: partial blocks at the right and bottom edges
// are not checked; UYVY only.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace zav::soak {

// Seconds on the monotonic clock.
inline double monotonic_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Seconds on the wall clock: times that another process compares with its own.
inline double wall_seconds() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// SIGINT and SIGTERM call the handler (it sets a flag); without SA_RESTART, so that a blocking call
// returns on the signal and the program sees the flag.
inline void catch_stop_signals(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// The process's CPU time so far (user and system), in seconds.
inline double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

// "A,B,...": the items of a helper's option, empty items skipped.
inline std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> items;
    std::stringstream s(text);
    std::string item;
    while (std::getline(s, item, ','))
        if (!item.empty()) items.push_back(item);
    return items;
}

// "P,P,...": the ports of a helper's option.
inline std::vector<int> parse_port_list(const std::string& text) {
    std::vector<int> ports;
    for (const std::string& item : split_list(text)) ports.push_back(std::atoi(item.c_str()));
    return ports;
}

constexpr int block = 16;
constexpr int luma_tolerance = 20;

inline uint8_t block_luma(int64_t frame, int bx, int by) {
    uint64_t h = static_cast<uint64_t>(frame) * 0x9E3779B97F4A7C15ull ^ (static_cast<uint64_t>(bx) << 32) ^
                 static_cast<uint64_t>(by) * 0xC2B2AE3D27D4EB4Full;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    return static_cast<uint8_t>(32 + h % 192);
}

inline void draw_picture(uint8_t* picture, int width, int height, int stride, int64_t frame) {
    for (int y = 0; y < height; ++y) {
        uint8_t* row = picture + static_cast<size_t>(y) * stride;
        for (int x = 0; x < width; x += 2) {
            const uint8_t l = block_luma(frame, x / block, y / block);
            row[2 * x] = 128;
            row[2 * x + 1] = l;
            row[2 * x + 2] = 128;
            row[2 * x + 3] = l;
        }
    }
}

// Number of full blocks whose inner mean luma is off by more than the tolerance.
inline int bad_blocks(const uint8_t* picture, int width, int height, int stride, int64_t frame) {
    int bad = 0;
    for (int by = 0; by < height / block; ++by)
        for (int bx = 0; bx < width / block; ++bx) {
            int sum = 0;
            for (int y = by * block + 4; y < by * block + 12; ++y)
                for (int x = bx * block + 4; x < bx * block + 12; ++x)
                    sum += picture[static_cast<size_t>(y) * stride + 2 * x + 1];
            const int mean = sum / 64;
            const int want = block_luma(frame, bx, by);
            if (mean - want > luma_tolerance || want - mean > luma_tolerance) ++bad;
        }
    return bad;
}

inline long status_field(const char* key) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long value = -1;
    const size_t n = std::strlen(key);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, key, n) == 0 && line[n] == ':') {
            value = std::strtol(line + n + 1, nullptr, 10);
            break;
        }
    std::fclose(f);
    return value;
}

inline int open_descriptors() {
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    int count = 0;
    while (readdir(d)) ++count;
    closedir(d);
    return count - 3;  // ".", ".." and the directory's own descriptor
}

// "rss_kib=... fds=... threads=..." for the closing line of each program.
inline std::string process_figures() {
    return "peak_rss_kib=" + std::to_string(status_field("VmHWM")) + " fds=" + std::to_string(open_descriptors()) +
           " threads=" + std::to_string(status_field("Threads"));
}

}  // namespace zav::soak

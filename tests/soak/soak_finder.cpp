// soak_finder: the soak's long-lived finder. Lists the sources every --interval seconds, as an
// application that shows a source list does, and prints what it saw, so the soak can judge how many
// sources a peer got listed and what the finder's process holds meanwhile.
//
// usage: soak_finder [--interval S] [--count IP,IP...] [--find NAME] [--seconds S]
//
// The finder reads its networks from the configuration (zav.networks.ips, zav.networks.discovery in the
// environment). Prints, once a listing, "listed <n> total=<sources> found=<1|0> <IP>=<sources at that
// address>... ms=<listing time> rss_kib=<VmRSS> cpu_ms=<process CPU time>", where found says whether
// --find (a full name) is listed. Runs until --seconds pass or SIGINT/SIGTERM, then prints "done ...".
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/soak/soak_common.h"
#include "zav/zav.h"

namespace {

volatile sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }

using zav::soak::monotonic_seconds;

}  // namespace

int main(int argc, char** argv) {
    double interval = 0.5, seconds = 0;
    std::vector<std::string> counted;
    std::string wanted;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--interval") {
            interval = std::atof(v.c_str());
        } else if (a == "--count") {
            size_t from = 0;
            for (size_t comma; (comma = v.find(',', from)) != std::string::npos; from = comma + 1)
                if (comma > from) counted.push_back(v.substr(from, comma - from));
            if (from < v.size()) counted.push_back(v.substr(from));
        } else if (a == "--find") {
            wanted = v;
        } else if (a == "--seconds") {
            seconds = std::atof(v.c_str());
        } else {
            std::fprintf(stderr, "soak_finder: unknown argument %s\n", a.c_str());
            return 64;
        }
    }
    zav::soak::catch_stop_signals(on_signal);
    if (!ZAVlib_initialize()) return 1;
    const ZAVlib_find_create_t settings = ZAVLIB_FIND_CREATE_DEFAULTS;
    ZAVlib_find_handle_t finder = ZAVlib_find_create_v2(&settings);
    if (!finder) {
        std::fprintf(stderr, "soak_finder: cannot create the finder\n");
        ZAVlib_destroy();
        return 1;
    }
    const double began = monotonic_seconds();
    long listings = 0;
    while (!stop_requested && (seconds <= 0 || monotonic_seconds() - began < seconds)) {
        const double at = monotonic_seconds();
        uint32_t count = 0;
        const ZAVlib_source_v2_t* sources = ZAVlib_find_get_current_sources_v2(finder, &count);
        std::vector<long> per_address(counted.size(), 0);
        bool found = false;
        for (uint32_t i = 0; i < count; ++i) {
            const char* name = sources[i].name ? sources[i].name : "";
            const char* address = sources[i].address ? sources[i].address : "";
            if (!wanted.empty() && wanted == name) found = true;
            for (size_t k = 0; k < counted.size(); ++k) {
                const std::string& ip = counted[k];
                if (std::strncmp(address, ip.c_str(), ip.size()) == 0 && address[ip.size()] == ':') ++per_address[k];
            }
        }
        std::string line = "listed " + std::to_string(++listings) + " total=" + std::to_string(count) +
                           " found=" + (found ? "1" : "0");
        for (size_t k = 0; k < counted.size(); ++k) line += " " + counted[k] + "=" + std::to_string(per_address[k]);
        std::printf("%s ms=%.0f rss_kib=%ld cpu_ms=%.0f\n", line.c_str(), (monotonic_seconds() - at) * 1e3,
                    zav::soak::status_field("VmRSS"), zav::soak::process_cpu_seconds() * 1e3);
        std::fflush(stdout);
        const double next = at + interval;
        while (!stop_requested && monotonic_seconds() < next) usleep(20000);
    }
    std::printf("done listings=%ld %s\n", listings, zav::soak::process_figures().c_str());
    std::fflush(stdout);
    ZAVlib_find_destroy(finder);
    ZAVlib_destroy();
    return 0;
}

// Cost of one log call seen by the calling thread, 8 threads at once. Peers on the same line: formatting
// alone into a stack buffer (the floor every logger pays), and fprintf to /dev/null (stdio's locked
// stream). Counters: heap allocations per line (whole process, writer included) and lines dropped.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "allocation_counter.h"
#include "foundation/logger.h"
#include "foundation/process_info.h"

using namespace Processing::ZAV::Config;

namespace {

constexpr const char* line_format = "frame %d sent to %s over %s: %zu bytes in %.3f ms";

struct log_fixture {
    std::string dir;
    std::unique_ptr<logger> log;
    log_fixture() {
        dir = Processing::ZAV::Plugins::Lib::temp_directory() + "zav_bench_XXXXXX";
        if (mkdtemp(dir.data()) == nullptr) dir.clear();
        log_settings s;
        s.enable = true;
        s.directory = dir;
        log = std::make_unique<logger>("zavs|BENCH (Source 1)", s);
    }
    ~log_fixture() {
        log.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

log_fixture* fixture = nullptr;
uint64_t allocations_before = 0;

void BM_log_line_zav(benchmark::State& state) {
    if (state.thread_index() == 0) {
        fixture = new log_fixture;
        // Warm the text pool and the record queue, then count from a steady state.
        for (int i = 0; i < 2000; ++i)
            fixture->log->printf(log_info, line_format, i, "receiver", "tcp", size_t{1234}, 1.5);
        usleep(100000);
        allocations_before = zav_bench::allocations();
    }
    int i = 0;
    for (auto _ : state) {
        fixture->log->printf(log_info, line_format, i++, "receiver", "tcp", size_t{1234}, 1.5);
    }
    if (state.thread_index() == 0) {
        const uint64_t allocated = zav_bench::allocations() - allocations_before;
        state.counters["allocs_per_line"] = benchmark::Counter(
            static_cast<double>(allocated) / static_cast<double>(state.iterations() * state.threads()));
        delete fixture;
        fixture = nullptr;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_log_line_snprintf(benchmark::State& state) {
    char buffer[8192];
    int i = 0;
    for (auto _ : state) {
        const int n = std::snprintf(buffer, sizeof buffer, line_format, i++, "receiver", "tcp", size_t{1234}, 1.5);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

FILE* devnull = nullptr;

void BM_log_line_fprintf(benchmark::State& state) {
    if (state.thread_index() == 0) devnull = std::fopen("/dev/null", "w");
    int i = 0;
    for (auto _ : state) {
        std::fprintf(devnull, line_format, i++, "receiver", "tcp", size_t{1234}, 1.5);
    }
    if (state.thread_index() == 0) {
        std::fclose(devnull);
        devnull = nullptr;
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_log_line_zav)->Name("log_line_8_threads/zav")->Threads(8)->UseRealTime();
BENCHMARK(BM_log_line_snprintf)->Name("log_line_8_threads/snprintf")->Threads(8)->UseRealTime();
BENCHMARK(BM_log_line_fprintf)->Name("log_line_8_threads/fprintf_devnull")->Threads(8)->UseRealTime();

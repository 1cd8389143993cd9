// The cost of the finder's non-backtracking name filter against the default regex executor: 1,000
// realistic source names through a typical studio pattern.
// libstdc++ 12 warns about its own regex internals (std::function in the automaton states).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <benchmark/benchmark.h>

#include <regex>
#include <string>
#include <vector>

#include "api/source_filter.h"

namespace {

constexpr const char* pattern = R"(STUDIO .*\(CAM [0-9]+\))";

// Names like those a studio network lists: a third match the pattern, the rest differ early or late.
std::vector<std::string> names() {
    std::vector<std::string> n;
    n.reserve(1000);
    for (int i = 0; i < 1000; ++i) {
        switch (i % 3) {
            case 0: n.push_back("STUDIO B-" + std::to_string(i) + " (CAM " + std::to_string(i % 40) + ")"); break;
            case 1: n.push_back("GALLERY-" + std::to_string(i) + " (Playout " + std::to_string(i % 8) + ")"); break;
            default: n.push_back("STUDIO C-" + std::to_string(i) + " (Audio " + std::to_string(i % 16) + ")"); break;
        }
    }
    return n;
}

void source_filter_1000_names_zav(benchmark::State& state) {
    const auto list = names();
    zav::api::source_filter filter;
    filter.set(pattern);
    for (auto _ : state) {
        int kept = 0;
        for (const auto& name : list) kept += filter.matches(name);
        benchmark::DoNotOptimize(kept);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(list.size()));
}
BENCHMARK(source_filter_1000_names_zav)->Name("source_filter_1000_names/zav");

void source_filter_1000_names_std_regex_default(benchmark::State& state) {
    const auto list = names();
    const std::regex expression(pattern, std::regex_constants::ECMAScript);
    for (auto _ : state) {
        int kept = 0;
        for (const auto& name : list) kept += std::regex_match(name, expression);
        benchmark::DoNotOptimize(kept);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(list.size()));
}
BENCHMARK(source_filter_1000_names_std_regex_default)->Name("source_filter_1000_names/std_regex_default");

}  // namespace

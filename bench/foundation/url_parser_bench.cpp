// Parse time of typical source and plug-in addresses. Peer: the RFC 3986 appendix B regular expression
// through std::regex, which only splits the components (no validation, decoding or normalisation).
#include <benchmark/benchmark.h>

#include <regex>
#include <string>
#include <vector>

#include "foundation/url_parser.h"

using Processing::ZAV::Plugins::Lib::URL::parser;

namespace {

// A function-local static built on the first call. Its four addresses cover percent escapes, user
// info with dot segments, a bracketed IPv6 host and a plug-in scheme.
const std::vector<std::string>& urls() {
    static const std::vector<std::string> list = {
        "zav://192.168.1.10:5961/STUDIO%20(Camera%201)?transport=udp&stream=high",
        "https://User@Cam1.example.com/api/v1/./ptz/../zoom?level=0.5&speed=1#top",
        "zav://[fe80::1]:5961/source",
        "plugin://ZAV-YV-1/device/3?format=uyvy",
    };
    return list;
}

void BM_url_parse_zav(benchmark::State& state) {
    size_t bytes = 0;
    for (auto _ : state) {
        // One iteration parses all four addresses, which is why the item count is iterations times
        // the list size.
        for (const std::string& u : urls()) {
            parser p(u);
            p.parse();
            benchmark::DoNotOptimize(p.host().data());
            // The byte total adds the real length of each address parsed, so the throughput
            // reflects the mix of lengths.
            bytes += u.size();
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(urls().size()));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_url_parse_std_regex(benchmark::State& state) {
    // The pattern is compiled once as a static; capture group 4 is the authority, the counterpart
    // of host().
    static const std::regex rfc3986(R"(^(([^:/?#]+):)?(//([^/?#]*))?([^?#]*)(\?([^#]*))?(#(.*))?)");
    size_t bytes = 0;
    for (auto _ : state) {
        for (const std::string& u : urls()) {
            std::smatch m;
            // Every group in the pattern is optional, so regex_match succeeds on any of these
            // strings and the timing never takes a failure path.
            std::regex_match(u, m, rfc3986);
            benchmark::DoNotOptimize(m[4].first);
            bytes += u.size();
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(urls().size()));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

}  // namespace

BENCHMARK(BM_url_parse_zav)->Name("url_parse/zav");
BENCHMARK(BM_url_parse_std_regex)->Name("url_parse/std_regex");

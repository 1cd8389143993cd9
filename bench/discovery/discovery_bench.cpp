// Discovery's four costs against their floors, on the same records in the same run:
// - finder_merge_1000: a finder merging the 1,000 records it collected from three origins (two
//   source-list clients fed over loopback, each list sorted, and a plug-in double) into its list's
//   order, against std::sort of the same records; each iteration's input is copied outside the timed
//   region;
// - source_list_push_64: one change until 64 loopback clients hold the new document, against
//   writing the same bytes to 64 plain sockets and reading them back;
// - source_list_parse_1000: reading a 1,000-service document into sorted records, against a bare
//   rapidxml parse of the same text;
// - tdns_add_source_100k: a discovery-server query applying 100,000 additions of new names (its
//   bound raised above them), against bare rapidxml parses of the same replies: the work an addition
//   adds beyond parsing stays flat as the list grows.
#include <benchmark/benchmark.h>
#include <poll.h>

#include <algorithm>
#include <string>
#include <vector>

#include "discovery/discovery_server.h"
#include "discovery/finder.h"
#include "discovery/source_list_document.h"
#include "discovery/tdns_client.h"
#include "foundation/guarded_sort.h"
#include "tests/discovery/discovery_fakes.h"

namespace {

using Processing::ZAV::Config::config;
using namespace zav::reference::mdns;

std::vector<finder_source> services(size_t n, const std::string& prefix) {
    std::vector<finder_source> out(n);
    for (size_t i = 0; i < n; ++i) {
        out[i].name = "MACHINE " + std::to_string(i % 37) + " (" + prefix + " " + std::to_string(i) + ")";
        out[i].port = static_cast<uint16_t>(6000 + i);
        out[i].groups = {"public"};
    }
    return out;
}

class plugin_list : public ZAV_plugin_interface_v2::find_interface {
public:
    explicit plugin_list(size_t n) {
        for (size_t i = 0; i < n; ++i) names.push_back("PLUGIN (" + std::to_string(i) + ")");
        for (const auto& s : names) list.push_back({s.c_str(), "plug://x"});
    }
    void add_listener(find_changed_interface*) override {}
    void remove_listener(find_changed_interface*) override {}
    const ZAV_plugin_source_t* get_sources(uint32_t* count) override {
        if (count != nullptr) *count = static_cast<uint32_t>(list.size());
        return list.data();
    }
    void release_sources() override {}
    std::vector<std::string> names;
    std::vector<ZAV_plugin_source_t> list;
};

void finder_merge(benchmark::State& state, bool ours) {
    zav::testing::fake_tcp_server a, b;
    plugin_list plugins(334);
    zav_plugin_handler::set_test_interfaces(&plugins, nullptr);
    config c("{}", true);
    finder f(c, "_zav._tcp", false, "public", true,
             "127.0.0.1:" + std::to_string(a.port()) + ",127.0.0.1:" + std::to_string(b.port()), true, true, true,
             false);
    a.wait_connections(1);
    b.wait_connections(1);
    a.send(*discovery_server::build_document(services(333, "a")));
    b.send(*discovery_server::build_document(services(333, "b")));
    while (f.get_current_sources().size() < 1000) f.wait_for_change(100);
    std::vector<finder_source> collected;
    finder::source_runs collected_runs;
    f.collect_sources(collected, collected_runs);
    if (collected.size() != 1000) {
        state.SkipWithError("the finder did not collect 1,000 records");
        zav_plugin_handler::set_test_interfaces(nullptr, nullptr);
        return;
    }
    std::vector<finder_source> records;
    finder::source_runs runs;
    for (auto _ : state) {
        // The merge works in place: a fresh input each time, copied untimed. The pause adds about
        // 1.4 us (3 %); inputs copied ahead in batches would leave the caches cold for all but the
        // last, which the finder's own merge, right after its collection, does not meet.
        state.PauseTiming();
        records = collected;
        runs = collected_runs;
        state.ResumeTiming();
        if (ours) {
            finder::merge_sources(records, runs);
        } else {
            std::sort(records.begin(), records.end(), finder_source_order);
        }
        benchmark::DoNotOptimize(records.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
    zav_plugin_handler::set_test_interfaces(nullptr, nullptr);
}

int free_port() {
    zav::testing::fake_tcp_server probe(1, false);
    return probe.port();
}

int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

// Reads until `documents` NUL bytes arrived on every socket.
void read_documents(std::vector<int>& fds, std::vector<size_t>& seen, size_t documents) {
    std::vector<char> buffer(1 << 16);
    for (size_t i = 0; i < fds.size(); ++i) {
        while (seen[i] < documents) {
            pollfd p{fds[i], POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) return;
            const ssize_t n = ::recv(fds[i], buffer.data(), buffer.size(), 0);
            if (n <= 0) return;
            seen[i] += static_cast<size_t>(std::count(buffer.data(), buffer.data() + n, '\0'));
        }
    }
}

void source_list_push(benchmark::State& state, bool ours) {
    config c("{}", true);
    source_list_server_settings s;
    s.port = free_port();
    discovery_server server(c, s);
    std::vector<int> clients;
    for (int i = 0; i < 64; ++i) clients.push_back(connect_to(s.port));
    while (server.connection_count() < 64) benchmark::DoNotOptimize(server.connection_count());
    std::vector<size_t> seen(64, 0);
    const auto doc = discovery_server::build_document(services(10, "s"));
    // The plain-socket peer: 64 loopback TCP connections.
    std::vector<int> writers, readers;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 64);
    socklen_t length = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
    for (int i = 0; i < 64; ++i) {
        readers.push_back(connect_to(ntohs(a.sin_port)));
        writers.push_back(::accept(listener, nullptr, nullptr));
    }
    ::close(listener);
    std::vector<size_t> plain_seen(64, 0);
    size_t round = 0;
    int id = -1;
    for (auto _ : state) {
        ++round;
        if (ours) {
            if (id >= 0) server.remove_service(id);
            id = server.add_service("M (" + std::to_string(round) + ")", 6001, {"public"}, false, false);
            // Changes that arrive while a document is built collapse; wait for this one.
            std::vector<char> buffer(1 << 16);
            const std::string marker = "M (" + std::to_string(round) + ")";
            for (int fd : clients) {
                std::string tail;
                for (;;) {
                    pollfd p{fd, POLLIN, 0};
                    if (::poll(&p, 1, 5000) <= 0) break;
                    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
                    if (n <= 0) break;
                    tail.append(buffer.data(), static_cast<size_t>(n));
                    const size_t end = tail.rfind('\0');
                    if (end != std::string::npos && tail.find(marker) != std::string::npos && tail.find(marker) < end)
                        break;
                    if (tail.size() > 8192) tail.erase(0, tail.size() - 4096);
                }
            }
        } else {
            for (int fd : writers) ::send(fd, doc->data(), doc->size(), MSG_NOSIGNAL);
            read_documents(readers, plain_seen, round);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 64);
    for (int fd : clients) ::close(fd);
    for (int fd : writers) ::close(fd);
    for (int fd : readers) ::close(fd);
}

void source_list_parse(benchmark::State& state, bool ours) {
    const auto doc = discovery_server::build_document(services(1000, "p"));
    const std::string_view text(doc->data(), doc->size() - 1);
    source_list_reader reader;
    reader.server_ipv4 = 0x0100007f;
    for (auto _ : state) {
        if (ours) {
            std::vector<finder_source> records;
            read_source_list_document(text, reader, records);
            Processing::ZAV::Plugins::Lib::guarded_sort(records, finder_source_order);
            benchmark::DoNotOptimize(records);
        } else {
            std::string copy(text);
            rapidxml::xml_document<> parsed;
            parsed.parse<0>(copy.data());
            benchmark::DoNotOptimize(parsed.first_node());
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
}

void tdns_additions(benchmark::State& state, bool ours) {
    constexpr int additions = 100000;
    std::vector<std::string> replies;
    for (int i = 0; i < additions; ++i) {
        replies.push_back("<add_source><source><name>MACHINE (flood " + std::to_string(i) +
                          ")</name><address>10.0.0.1</address><port>6000</port></source></add_source>");
    }
    for (auto _ : state) {
        if (ours) {
            ZAV_tdns::client::query q(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 1), nullptr, {},
                                      2 * additions);
            for (const std::string& r : replies) q.on_message(r.c_str());
            benchmark::DoNotOptimize(q.lock().size());
            q.unlock();
        } else {
            for (const std::string& r : replies) {
                std::string copy(r);
                rapidxml::xml_document<> parsed;
                parsed.parse<0>(copy.data());
                benchmark::DoNotOptimize(parsed.first_node());
            }
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * additions);
}

const bool registered = [] {
    benchmark::RegisterBenchmark("finder_merge_1000/zav", finder_merge, true);
    benchmark::RegisterBenchmark("finder_merge_1000/std_sort", finder_merge, false);
    benchmark::RegisterBenchmark("source_list_push_64/zav", source_list_push, true)->UseRealTime();
    benchmark::RegisterBenchmark("source_list_push_64/tcp_socket", source_list_push, false)->UseRealTime();
    benchmark::RegisterBenchmark("source_list_parse_1000/zav", source_list_parse, true);
    benchmark::RegisterBenchmark("source_list_parse_1000/rapidxml", source_list_parse, false);
    benchmark::RegisterBenchmark("tdns_add_source_100k/zav", tdns_additions, true)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("tdns_add_source_100k/rapidxml", tdns_additions, false)->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace

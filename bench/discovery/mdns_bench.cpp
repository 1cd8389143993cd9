// mDNS through a private avahi-daemon (one sandbox per benchmark process), ours against a bare
// libavahi-client on the same daemon as the floor:
// - mdns_publish_to_listed: a new publication until a browser that is already running lists it resolved;
// - mdns_withdraw_to_gone: a withdrawal until that browser no longer lists it;
// - mdns_find_existing_20: a new browser until 20 existing services are listed resolved.
// Each runs 20 times; latency_p50_us and latency_p99_us count single runs. Needs root (skipped
// otherwise). Most of each figure is the daemon's own probing and announcement delays.
#include <avahi-client/lookup.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/config.h"
#include "tests/discovery/mdns_support.h"
#include "tests/support/mdns_sandbox.h"

namespace {

using Processing::ZAV::Config::config;
using zav::reference::mdns::finder;
using zav::testing::publisher_ptr;
using zav::testing::raw_service;
using namespace std::chrono_literals;

// Every benchmark is registered with this many iterations, so `report` gets at most 20 samples per
// benchmark.
constexpr int runs = 20;
// This is the longest any single wait may take. When a wait runs out, its benchmark is skipped
// with an error instead of hanging.
constexpr auto limit = 10s;

// One sandbox for the process: libdbus keeps the first system bus address it is given.
zav::testing::mdns_sandbox* sandbox(std::string* why) {
    // The reason is computed once per process. An empty reason means the sandbox may be tried.
    static std::string reason = zav::testing::mdns_sandbox_unavailable_reason();
    // The lambda runs once. `box` stays null if a reason already exists, or if start or use_bus
    // fails. In that failure case `reason` is overwritten, so every later call skips with the same
    // text.
    static std::unique_ptr<zav::testing::mdns_sandbox> box = [] {
        std::unique_ptr<zav::testing::mdns_sandbox> b;
        if (!reason.empty()) return b;
        b = std::make_unique<zav::testing::mdns_sandbox>("b");
        if (!b->start() || !b->use_bus()) {
            reason = "the mDNS sandbox did not start";
            b.reset();
        }
        return b;
    }();
    *why = reason;
    return box.get();
}

// A bare browser: resolves every service it sees and keeps the resolved labels.
class raw_browser {
public:
    // If the client cannot be made, the constructor returns early. The browser is then null and
    // the poll thread never starts, so `wait` only returns false after `limit`.
    raw_browser() {
        poll_ = avahi_threaded_poll_new();
        int error = 0;
        client_ =
            avahi_client_new(avahi_threaded_poll_get(poll_), static_cast<AvahiClientFlags>(0), on_client, this, &error);
        if (client_ == nullptr) return;
        browser_ = avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, "_zav._tcp", nullptr,
                                             static_cast<AvahiLookupFlags>(0), on_browse, this);
        avahi_threaded_poll_start(poll_);
    }
    ~raw_browser() {
        // The poll thread is stopped before the frees below, so no callback runs while the
        // resolvers, browser and client are released. It was only started when `client_` was made.
        if (client_ != nullptr) avahi_threaded_poll_stop(poll_);
        for (auto& [name, r] : resolvers_) avahi_service_resolver_free(r);
        if (browser_ != nullptr) avahi_service_browser_free(browser_);
        if (client_ != nullptr) avahi_client_free(client_);
        avahi_threaded_poll_free(poll_);
    }
    // The predicate is evaluated under `lock_` against `resolved_`. It is rechecked on every
    // notify, and the result is false if it still fails after `limit`.
    bool wait(const std::function<bool(const std::set<std::string>&)>& pred) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, limit, [&] { return pred(resolved_); });
    }

private:
    // Client state changes are ignored, so a daemon failure only shows up as a wait that times
    // out.
    static void on_client(AvahiClient*, AvahiClientState, void*) {}
    static void on_browse(AvahiServiceBrowser* b, AvahiIfIndex interface, AvahiProtocol protocol,
                          AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                          AvahiLookupResultFlags, void* user_data) {
        auto* self = static_cast<raw_browser*>(user_data);
        std::lock_guard<std::mutex> guard(self->lock_);
        // Resolvers are keyed by name alone. A second NEW event for the same name, for example
        // from another interface, starts no second resolver.
        if (event == AVAHI_BROWSER_NEW && !self->resolvers_.count(name)) {
            AvahiServiceResolver* r =
                avahi_service_resolver_new(avahi_service_browser_get_client(b), interface, protocol, name, type, domain,
                                           AVAHI_PROTO_INET, static_cast<AvahiLookupFlags>(0), on_resolve, self);
            if (r != nullptr) self->resolvers_[name] = r;
        } else if (event == AVAHI_BROWSER_REMOVE) {
            auto it = self->resolvers_.find(name);
            if (it != self->resolvers_.end()) {
                avahi_service_resolver_free(it->second);
                self->resolvers_.erase(it);
            }
            self->resolved_.erase(name);
            self->changed_.notify_all();
        }
    }
    static void on_resolve(AvahiServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                           const char* name, const char*, const char*, const char*, const AvahiAddress*, uint16_t,
                           AvahiStringList*, AvahiLookupResultFlags, void* user_data) {
        auto* self = static_cast<raw_browser*>(user_data);
        // Only FOUND counts. A failed resolve leaves the name out, so a wait for it to be listed
        // times out.
        if (event != AVAHI_RESOLVER_FOUND) return;
        std::lock_guard<std::mutex> guard(self->lock_);
        // `resolved_` is a set, so repeated FOUND events for one name count it once.
        self->resolved_.insert(name);
        self->changed_.notify_all();
    }

    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiServiceBrowser* browser_ = nullptr;
    std::mutex lock_;
    std::condition_variable changed_;
    std::set<std::string> resolved_;
    std::map<std::string, AvahiServiceResolver*> resolvers_;
};

// Our finder or the bare browser behind one interface.
class watcher {
public:
    // Exactly one of `finder_` and `raw_` is set, and each wait method branches on `raw_`.
    explicit watcher(bool ours) {
        if (ours) {
            finder_ = std::make_unique<finder>(config_, "_zav._tcp", false, "", false, "", true, true, false, false);
        } else {
            raw_ = std::make_unique<raw_browser>();
        }
    }
    // `rfind(prefix, 0) == 0` is a starts-with test. For example, with prefix "EXISTING (" and n =
    // 20, the wait succeeds once 20 or more listed names begin with the prefix.
    bool wait_count(size_t n, const std::string& prefix) {
        if (raw_) {
            return raw_->wait([&](const std::set<std::string>& s) {
                return static_cast<size_t>(std::count_if(
                           s.begin(), s.end(), [&](const std::string& x) { return x.rfind(prefix, 0) == 0; })) >= n;
            });
        }
        return zav::testing::wait_for_list(
            *finder_,
            [&](const zav::testing::source_list& l) {
                return static_cast<size_t>(std::count_if(l.begin(), l.end(), [&](const finder_source& x) {
                           return x.name.rfind(prefix, 0) == 0;
                       })) >= n;
            },
            limit);
    }
    // `want` true waits until the name is present, and false waits until it is absent. The same
    // call therefore serves both publication and withdrawal.
    bool wait_listed(const std::string& name, bool want) {
        if (raw_) return raw_->wait([&](const std::set<std::string>& s) { return (s.count(name) > 0) == want; });
        return zav::testing::wait_for_list(
            *finder_,
            [&](const zav::testing::source_list& l) {
                return (zav::testing::source_named(l, name) != nullptr) == want;
            },
            limit);
    }

private:
    config config_{"{}", true};
    std::unique_ptr<finder> finder_;
    std::unique_ptr<raw_browser> raw_;
};

// A publication by our publisher or by a bare entry group.
struct publication {
    // Destroying a publication is what `publish_to_listed` uses as the withdrawal. The bare
    // variant carries the single TXT entry "groups=public".
    publication(bool ours, const std::string& name, uint16_t port) {
        if (ours) {
            mine = zav::testing::publish_source(name, port);
        } else {
            bare = std::make_unique<raw_service>();
            bare->add(name, port, {"groups=public"});
        }
    }
    publisher_ptr mine;
    std::unique_ptr<raw_service> bare;
};

// With no samples, no counters are set. The p50 is the element at index size/2: for 20 sorted
// samples that is index 10. The p99 index is min(19, 20*99/100 = 19) = 19, so with 20 runs it is
// the slowest run.
void report(benchmark::State& state, std::vector<double> micros) {
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    state.counters["latency_p50_us"] = micros[micros.size() / 2];
    state.counters["latency_p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    // Items processed equals the number of successful runs, which can be fewer than `runs` after
    // an early skip.
    state.SetItemsProcessed(static_cast<int64_t>(micros.size()));
}

double since_us(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// With `withdraw` false, the time from creating the publication to its listing is recorded. With
// true, the publishing is paused out of the framework's timer and only the reset-to-gone time is
// recorded.
void publish_to_listed(benchmark::State& state, bool ours, bool withdraw) {
    std::string why;
    if (sandbox(&why) == nullptr) {
        state.SkipWithError(why.c_str());
        return;
    }
    // The serial is shared by all benchmarks in the process, so each publication gets a fresh name
    // such as "BENCH (3)". This keeps a name from an earlier run that may still be listed from
    // satisfying the wait.
    static int serial = 0;
    watcher w(ours);
    std::vector<double> micros;
    for (auto _ : state) {
        const std::string name = "BENCH (" + std::to_string(++serial) + ")";
        if (withdraw) state.PauseTiming();
        const auto start = std::chrono::steady_clock::now();
        auto p = std::make_unique<publication>(ours, name, 6000);
        // On timeout the loop stops, but the samples gathered so far are still reported.
        if (!w.wait_listed(name, true)) {
            state.SkipWithError("the publication was not listed");
            break;
        }
        if (withdraw) {
            state.ResumeTiming();
            const auto gone_start = std::chrono::steady_clock::now();
            p.reset();
            if (!w.wait_listed(name, false)) {
                state.SkipWithError("the withdrawal was not seen");
                break;
            }
            micros.push_back(since_us(gone_start));
        } else {
            micros.push_back(since_us(start));
            // In the publish case the withdrawal is untimed and not awaited. The next iteration's
            // new name keeps a lingering entry from counting.
            state.PauseTiming();
            p.reset();
            state.ResumeTiming();
        }
    }
    report(state, micros);
}

void find_existing(benchmark::State& state, bool ours) {
    std::string why;
    if (sandbox(&why) == nullptr) {
        state.SkipWithError(why.c_str());
        return;
    }
    // All 20 publications share port 6100 and live for the whole benchmark.
    std::vector<std::unique_ptr<publication>> existing;
    for (int i = 0; i < 20; ++i)
        existing.push_back(std::make_unique<publication>(ours, "EXISTING (" + std::to_string(i) + ")", 6100));
    {
        // This untimed watcher waits until all 20 are resolved, so the daemon's probing of them
        // stays out of the samples. It is destroyed before the timed loop begins.
        watcher ready(ours);
        if (!ready.wait_count(20, "EXISTING (")) {
            state.SkipWithError("the 20 services were not listed");
            return;
        }
    }
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // Each run times a brand-new watcher from construction until all 20 are resolved. Its
        // teardown is paused out of the timing.
        auto w = std::make_unique<watcher>(ours);
        if (!w->wait_count(20, "EXISTING (")) {
            state.SkipWithError("a new browser did not list the 20 services");
            break;
        }
        micros.push_back(since_us(start));
        state.PauseTiming();
        w.reset();
        state.ResumeTiming();
    }
    report(state, micros);
}

// This runs during static initialisation and registers six benchmarks: three kinds for each of
// "zav" and "avahi_client". Real time is used because the runs mostly wait on other threads and
// the daemon.
const bool registered = [] {
    for (const bool ours : {true, false}) {
        const std::string floor = ours ? "zav" : "avahi_client";
        benchmark::RegisterBenchmark(("mdns_publish_to_listed/" + floor).c_str(), publish_to_listed, ours, false)
            ->Iterations(runs)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("mdns_withdraw_to_gone/" + floor).c_str(), publish_to_listed, ours, true)
            ->Iterations(runs)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("mdns_find_existing_20/" + floor).c_str(), find_existing, ours)
            ->Iterations(runs)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace

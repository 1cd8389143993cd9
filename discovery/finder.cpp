/*
 * Gathers sources from the mDNS entries, tdns, source-list clients, a plugin find interface and
 * configured applications into one list capped at limits_.total, then sorts it run by run and
 * merges the runs. Each origin reports changes through on_changed, which raises a generation
 * counter, drops the cached merged list and wakes any waiters. current_sources returns the cached
 * list, or builds one and caches it only if no change came during the build. The constructor
 * starts mDNS and then the other networks; the destructor sets stopping, stops the networks, and
 * tears mDNS down last.
 */
#include "discovery/finder.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

#include "discovery/finder_tdns.h"
#include "foundation/fork_locks.h"
#include "foundation/guarded_sort.h"
#include "foundation/ipv4_utils.h"
#include "foundation/logger.h"
#include "foundation/string_utils.h"
#include "foundation/url_parser.h"

namespace zav::reference::mdns {

namespace {

namespace lib = Processing::ZAV::Plugins::Lib;
using Processing::ZAV::Config::config;

// client_timing is one process-wide value that each finder copies when it starts its source-list
// clients. set_client_timing therefore affects only finders made afterwards.
std::mutex timing_lock;
discovery_client::timing client_timing;
// Held only to copy the timing: a fork holds it, so a forked child can make finders.
[[maybe_unused]] const bool timing_lock_forks =
    lib::hold_lock_across_fork<timing_lock>(lib::fork_lock_rank::finder_timing);

bool equal_nocase(const std::string& a, const std::string& b) {
    // Checking the sizes first makes strncasecmp compare the whole of both strings.
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// The "zav-app:" URL of a listed application name; empty when the URL would not name it exactly.
std::string application_url(const std::string& name) {
    // Builds the URL and then parses it back. The URL is returned only if the scheme and path come
    // back unchanged; any exception gives an empty string.
    try {
        lib::URL::parser builder;
        builder.set_scheme("zav-app");
        builder.set_path(name);
        const std::string url = builder.build();
        if (url.empty()) return {};
        lib::URL::parser back(url);
        back.parse();
        if (back.scheme() != "zav-app" || back.path() != name) return {};
        return url;
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

void finder::set_client_timing(const discovery_client::timing& t) {
    std::lock_guard<std::mutex> guard(timing_lock);
    client_timing = t;
}

finder::finder(const config& configuration, const std::string& service_type, bool filter_by_groups,
               const std::string& groups, bool source_list_clients, const std::string& extra_addresses, bool show_local,
               bool show_remote, bool plugin_sources, bool applications)
    : configuration_(configuration),
      mdns_(this),
      plugin_sources_(plugin_sources),
      limits_(source_limits::from(configuration)) {
    // The local addresses are read once. start_networks passes tdns the address of this member, so
    // it belongs to this finder.
    mdns_.local_addresses = lib::list_ipv4_interfaces();
    mdns_.filter_by_groups = filter_by_groups;
    mdns_.receive_groups = read_receive_groups(groups);
    mdns_.service_type = service_type;
    mdns_.show_local = show_local;
    mdns_.show_remote = show_remote;
    // Every mDNS setting is assigned before start() is called.
    mdns_.start();
    start_networks(source_list_clients, extra_addresses, filter_by_groups, mdns_.receive_groups, show_local,
                   show_remote, applications, mdns_.local_addresses);
}

finder::~finder() {
    // Stopping is flagged first, and the networks go before mDNS teardown. stop_networks removes
    // this finder as a listener before destroying tdns.
    mdns_.stopping.store(true);
    stop_networks();
    mdns_.teardown();
}

std::vector<std::string> finder::read_receive_groups(const std::string& groups) const {
    // An empty argument falls back to "zav.groups.recv"; an empty result becomes the single group
    // "public".
    std::vector<std::string> list =
        lib::split_string_list(groups.empty() ? configuration_.get_string("zav.groups.recv") : groups, "");
    if (list.empty()) list.push_back("public");
    return list;
}

void finder::list_applications() {
    auto send_config = config::from_json_text(nullptr);
    std::vector<std::string> send_groups =
        Processing::ZAV::Plugins::Lib::split_quoted_list(send_config->get_string("zav.groups.send"));
    if (send_groups.empty()) send_groups.push_back("public");
    // Applications are listed only if some receive group is also a send group, ignoring case. The
    // return after the first shared group adds them once. Example: receive {"A", "public"} and
    // send {"public"}: "A" is skipped, "public" matches, the applications are listed, and the
    // function returns.
    for (const std::string& group : mdns_.receive_groups) {
        if (std::none_of(send_groups.begin(), send_groups.end(),
                         [&](const std::string& s) { return equal_nocase(s, group); })) {
            continue;
        }
        const std::string machine = configuration_.machine_name();
        for (auto& entry : configuration_.get_json_array("zav.networks.apps")) {
            auto name = entry.find("name");
            if (name == entry.end() || name->second.empty()) continue;
            // Example: machine "studio" and name "cam" give "studio (cam)", which becomes both the
            // listed name and the path of the URL.
            const std::string listed = lib::format_string("%s (%s)", machine.c_str(), name->second.c_str());
            const std::string url = application_url(listed);
            if (url.empty()) {
                // A URL that no receiver could open back to this name would list a dead entry.
                Processing::ZAV::Config::logger::get("zav_discovery")
                    ->printf(Processing::ZAV::Config::log_warning,
                             "application \"%s\" left out: its name makes no zav-app URL", name->second.c_str());
                continue;
            }
            name->second = listed;
            entry["url"] = url;
            applications_.push_back(std::move(entry));
        }
        // A change is signalled only if at least one application was listed.
        if (!applications_.empty()) on_changed();
        return;
    }
}

void finder::start_networks(bool source_list_clients, const std::string& extra_addresses, bool filter_by_groups,
                            const std::vector<std::string>& groups, bool show_local, bool show_remote,
                            bool applications, const std::vector<uint32_t>& local_addresses) {
    if (applications) list_applications();

    tdns_ = std::make_unique<tdns>(configuration_, filter_by_groups, groups, show_local, show_remote, &local_addresses);
    tdns_->add_listener(this);
    // tdns may already hold sources when it is made; this signal makes the first build see them.
    if (tdns_->count_sources() > 0) on_changed();

    if (plugin_sources_) {
        // Plugin sources stay on only if the receive groups include "public". Otherwise the flag
        // is cleared, so collect and stop_networks ignore plugin_find_.
        plugin_sources_ = false;
        for (const std::string& group : groups) {
            if (!equal_nocase(group, "public")) continue;
            plugin_sources_ = true;
            plugin_find_ = plugins_.get_find_interface();
            if (plugin_find_ != nullptr) {
                plugin_find_->add_listener(this);
                if (!plugin_source_array(plugin_find_).empty()) on_changed();
            }
            break;
        }
    }

    if (source_list_clients) {
        discovery_client::timing t;
        {
            std::lock_guard<std::mutex> guard(timing_lock);
            // The timing is copied under the lock and the clients are created outside it.
            t = client_timing;
        }
        clients_ = discovery_client::create_all(this, configuration_, extra_addresses, filter_by_groups, groups, t);
    }
}

void finder::stop_networks() {
    // Clients are destroyed first. Listeners are removed before tdns is reset, so no callback
    // reaches a half-destroyed finder.
    discovery_client::destroy_all(clients_);
    if (plugin_sources_ && plugin_find_ != nullptr) plugin_find_->remove_listener(this);
    if (tdns_) {
        tdns_->remove_listener(this);
        tdns_.reset();
    }
}

// Returns the generation read under change_lock_, so build_sources can tell whether a change
// arrived while it ran. The counts taken before the locks only size the reserve.
uint64_t finder::collect(std::vector<finder_source>& out, source_runs& runs) {
    const size_t server_count = tdns_ ? tdns_->count_sources() : 0;
    plugin_source_array plugin_list(plugin_sources_ ? plugin_find_ : nullptr);

    out.clear();
    // Each client's records and the discovery servers' come sorted.
    runs.assign(1, {0, false});
    std::scoped_lock both(list_lock_, change_lock_);
    const uint64_t generation = generation_;
    size_t client_count = 0;
    for (const auto& c : clients_) client_count += c->count_sources();
    out.reserve(std::min(limits_.total, mdns_.count_sources() + plugin_list.size() + server_count + client_count +
                                            applications_.size()));
    // Origins in order; what passes the bound is left out.
    uint64_t dropped = 0;
    // Each call trims past limits_.total, then opens the next origin's run at out.size(). Example:
    // mDNS 3, tdns 2 and one client 4 give runs (0,false), (3,true), (5,true), (9,false).
    const auto run = [&](bool sorted) {
        if (out.size() > limits_.total) {
            dropped += out.size() - limits_.total;
            out.resize(limits_.total);
        }
        // An origin that added nothing leaves no run: the next one starts where it would have.
        if (runs.back().first == out.size()) {
            runs.back().second = sorted;
        } else {
            runs.emplace_back(out.size(), sorted);
        }
    };
    mdns_.collect_sources(out);
    run(true);
    if (tdns_) tdns_->get_sources(out);
    for (const auto& c : clients_) {
        run(true);
        c->get_sources(out);
    }
    run(false);
    for (const ZAV_plugin_source_t& source : plugin_list) {
        finder_source record;
        record.name = source.name != nullptr ? source.name : "";
        record.address = source.url != nullptr ? source.url : "";
        record.url = record.address;
        out.push_back(std::move(record));
    }
    const size_t before_applications = out.size();
    for (const auto& app : applications_) {
        const std::string& name = app.at("name");
        // An application is skipped if a record before the applications already has its name,
        // ignoring case; applications are not compared with one another.
        const bool taken = std::any_of(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(before_applications),
                                       [&](const finder_source& s) { return equal_nocase(s.name, name); });
        if (taken) continue;
        finder_source record;
        record.name = name;
        record.url = app.at("url");
        out.push_back(std::move(record));
    }
    // Applies the cap to the plugin and application records as well.
    run(false);
    note_dropped_sources(total_note_, "finder", dropped, limits_.total);
    return generation;
}

void finder::collect_sources(std::vector<finder_source>& out, source_runs& runs) { collect(out, runs); }

void finder::merge_sources(std::vector<finder_source>& records, source_runs& runs) {
    // Sort the runs that need it, then merge them: the sorted ones (nearly all records on a large
    // site) are not sorted again. Names from other hosts can break the order's transitivity, which the
    // standard algorithms may not meet; these stay within the list and keep every record whatever.
    lib::guarded_sort_runs(records, runs, finder_source_order);
}

std::shared_ptr<const std::vector<finder_source>> finder::build_sources() {
    auto out = std::make_shared<std::vector<finder_source>>();
    source_runs runs;
    const uint64_t generation = collect(*out, runs);
    merge_sources(*out, runs);
    // Converted to a const pointer before sharing, so readers cannot change a cached list.
    std::shared_ptr<const std::vector<finder_source>> built = std::move(out);
    // Kept until the next change; a change during the build leaves it unkept.
    std::lock_guard<std::mutex> guard(change_lock_);
    // Example: collect read generation 5; an on_changed during the build makes it 6, so the list
    // is not cached and the next current_sources builds again. The caller gets the list either
    // way.
    if (generation_ == generation) merged_ = built;
    return built;
}

std::shared_ptr<const std::vector<finder_source>> finder::current_sources() {
    {
        std::lock_guard<std::mutex> guard(change_lock_);
        // Readers share the cached vector until the next change drops it.
        if (merged_) return merged_;
    }
    return build_sources();
}

// Returns a copy, so the caller may move from or change it freely.
std::vector<finder_source> finder::get_current_sources() { return *current_sources(); }

// Returns the first case-insensitive match in list order; a null name gives false.
bool finder::find_source(const char* name, finder_source& out) {
    if (name == nullptr) return false;
    const auto list = current_sources();
    // A walk, not a search: names equal without regard to case need not lie together in the natural
    // order (it is not transitive), so only the first such name in the list is sure to be the one.
    const size_t length = std::strlen(name);
    for (const finder_source& s : *list) {
        if (s.name.size() == length && strncasecmp(s.name.c_str(), name, length) == 0) {
            out = s;
            return true;
        }
    }
    return false;
}

bool finder::wait_for_change(int64_t timeout_ms) { return wait_changed_or_stopped(timeout_ms, nullptr); }

bool finder::wait_for_change(int64_t timeout_ms, const std::atomic<bool>& stop) {
    return wait_changed_or_stopped(timeout_ms, &stop);
}

void finder::wake_waiters() {
    // Under the lock: a waiter between its look at the stop and its sleep cannot miss the wake.
    { std::lock_guard<std::mutex> guard(change_lock_); }
    change_condition_.notify_all();
}

bool finder::wait_changed_or_stopped(int64_t timeout_ms, const std::atomic<bool>* stop) {
    std::unique_lock<std::mutex> guard(change_lock_);
    const auto stopped = [stop] { return stop != nullptr && stop->load(std::memory_order_acquire); };
    const auto ready = [&] { return changed_ || stopped(); };
    // A negative timeout becomes 0: no wait at all, only a read and clear of the flag.
    if (timeout_ms < 0) timeout_ms = 0;
    const auto now = std::chrono::steady_clock::now();
    const int64_t room =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - now)
            .count();
    // Waits without a time-out when the timeout is the maximum, or when now plus the timeout would
    // exceed steady_clock's range.
    if (timeout_ms == std::numeric_limits<int64_t>::max() || timeout_ms >= room) {
        change_condition_.wait(guard, ready);
    } else if (timeout_ms > 0) {
        change_condition_.wait_until(guard, now + std::chrono::milliseconds(timeout_ms), ready);
    }
    // Stopping wins over a change and leaves changed_ set for the next waiter.
    if (stopped()) return false;
    const bool was = changed_;
    // The flag is cleared on reading, so several changes between two waits are reported once.
    changed_ = false;
    return was;
}

void finder::on_changed() {
    std::shared_ptr<const std::vector<finder_source>> stale;
    {
        std::lock_guard<std::mutex> guard(change_lock_);
        changed_ = true;
        // Every change raises the generation, which keeps a build already under way from being
        // cached.
        ++generation_;
        stale.swap(merged_);
    }
    // The kept list goes before the waiters read the new one (unless a reader still holds it).
    stale.reset();
    change_condition_.notify_all();
}

void finder::on_discovery_update(discovery_client*) { on_changed(); }

void finder::set_test_mdns_services(const std::vector<finder_source>& services) {
    {
        std::lock_guard<std::mutex> guard(list_lock_);
        // Entries the browser made always name an interface; those made here name none.
        auto& entries = mdns_.entries;
        // Each call replaces the previous call's entries and keeps the ones the browser made.
        entries.erase(
            std::remove_if(entries.begin(), entries.end(), [](const auto& e) { return e->interfaces.empty(); }),
            entries.end());
        for (const finder_source& service : services) {
            auto entry = std::make_unique<discovered_source>();
            static_cast<finder_source&>(*entry) = service;
            entry->is_local = std::find(mdns_.local_addresses.begin(), mdns_.local_addresses.end(), service.ipv4) !=
                              mdns_.local_addresses.end();
            // An entry is visible unless group filtering is on and it shares no group with the
            // receive groups.
            entry->visible = !mdns_.filter_by_groups || lib::groups_intersect(mdns_.receive_groups, service.groups);
            entries.push_back(std::move(entry));
        }
    }
    on_changed();
}

}  // namespace zav::reference::mdns

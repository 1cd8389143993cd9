/*
 * Turns the "zav.networks.discovery" setting into shared per-server query contexts and, for one
 * finder, merges those servers' current lists into filtered, de-duplicated and sorted records. A
 * process-wide registry maps each endpoint to a weak context, so finders that name the same server
 * share one query while any of them holds it. Each query calls its context's notify on a change,
 * which walks the listeners under the context's shared lock, while add_listener and
 * remove_listener edit that list under its exclusive lock. get_sources locks each query in turn,
 * filters the entries, then drops repeats and sorts once.
 */
#include "discovery/finder_tdns.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <numeric>

#include "discovery/peer_limits.h"
#include "foundation/fork_locks.h"
#include "foundation/guarded_sort.h"
#include "foundation/ipv4_utils.h"
#include "foundation/net_address.h"
#include "foundation/string_utils.h"

namespace zav::reference::mdns {

namespace {

namespace lib = Processing::ZAV::Plugins::Lib;
constexpr uint16_t discovery_server_default_port = 5959;

// Entries hold weak references and are never erased here: an expired one is refilled by the next
// constructor that names its endpoint. The timing is read only when a context is created, so
// set_connection_timing reaches only contexts made afterwards.
struct registry_type {
    std::shared_mutex lock;
    std::map<asio::ip::tcp::endpoint, std::weak_ptr<finder::tdns::context>> contexts;
    ZAV_tdns::connection::timing timing;
};

registry_type& registry() {
    static registry_type r;
    return r;
}

std::shared_mutex& query_registry_lock() { return registry().lock; }
// Held while a query is made (its connection starts on a thread of its own; the servers' names are
// resolved before): a fork holds it, so a forked child can make finders.
[[maybe_unused]] const bool query_registry_forks =
    lib::hold_lock_across_fork<query_registry_lock>(lib::fork_lock_rank::discovery_server_queries);

// Copies the raw network-order address bytes into asio's byte array and turns the port into host
// order; any family other than AF_INET6 is read as IPv4.
asio::ip::tcp::endpoint to_endpoint(const lib::socket_address& a) {
    if (a.base.sa_family == AF_INET6) {
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &a.v6.sin6_addr, 16);
        return {asio::ip::address_v6(bytes, a.v6.sin6_scope_id), ntohs(a.v6.sin6_port)};
    }
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &a.v4.sin_addr, 4);
    return {asio::ip::address_v4(bytes), ntohs(a.v4.sin_port)};
}

// Keeps the first record of each source that several servers list (same address, port and name, byte
// for byte), in the order given. Found by a sort on that exact key, not by neighbours in the natural
// order: that order is not transitive, and copies of one name need not end next to each other in it.
void drop_repeated_sources(std::vector<finder_source>& records) {
    // Sorts indices rather than records, so the final tie-break on index puts the earliest copy
    // first in each run of equal keys. With records 0, 1 and 2, where 0 and 2 share address, port
    // and name, the order becomes 0, 2, 1 (or 1, 0, 2), so only 2 is marked as a repeat.
    std::vector<size_t> by_source(records.size());
    std::iota(by_source.begin(), by_source.end(), size_t{0});
    std::sort(by_source.begin(), by_source.end(), [&](size_t a, size_t b) {
        const finder_source& x = records[a];
        const finder_source& y = records[b];
        if (x.ipv4 != y.ipv4) return x.ipv4 < y.ipv4;
        if (x.port != y.port) return x.port < y.port;
        const int names = x.name.compare(y.name);
        if (names != 0) return names < 0;
        return a < b;
    });
    std::vector<bool> repeated(records.size(), false);
    for (size_t i = 1; i < by_source.size(); ++i) {
        const finder_source& first = records[by_source[i - 1]];
        const finder_source& next = records[by_source[i]];
        if (first.ipv4 == next.ipv4 && first.port == next.port && first.name == next.name)
            repeated[by_source[i]] = true;
    }
    // Compacts in place, keeping the survivors in their input order.
    size_t kept = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        if (repeated[i]) continue;
        if (kept != i) records[kept] = std::move(records[i]);
        ++kept;
    }
    records.erase(records.begin() + static_cast<std::ptrdiff_t>(kept), records.end());
}

}  // namespace

finder::tdns::context::context(const asio::ip::tcp::endpoint& server, const ZAV_tdns::connection::timing& t,
                               size_t max_sources) {
    // The query's callback holds this context, so the query has to end before the context does.
    query = std::make_unique<ZAV_tdns::client::query>(
        server, [this] { notify(); }, t, max_sources);
}

// Ends the query inside the destructor body, before any member is destroyed, so its callback
// cannot run against listeners or lock once they are gone.
finder::tdns::context::~context() { query.reset(); }

void finder::tdns::context::notify() {
    // Shared, so notifications may overlap; remove_listener takes this lock exclusively and so
    // waits until a running notification is done before it returns.
    std::shared_lock<std::shared_mutex> guard(lock);
    for (auto* listener : listeners) listener->on_changed();
}

void finder::tdns::set_connection_timing(const ZAV_tdns::connection::timing& t) {
    std::unique_lock<std::shared_mutex> guard(registry().lock);
    registry().timing = t;
}

std::vector<asio::ip::tcp::endpoint> finder::tdns::parse_servers(const std::string& text) {
    std::vector<asio::ip::tcp::endpoint> endpoints;
    // Items that resolve to an unspecified address or to port 0 are skipped. The sort and unique
    // steps give endpoint order and collapse repeats, so "a, a" yields one endpoint.
    for (const std::string& item : Processing::ZAV::Plugins::Lib::split_quoted_list(text)) {
        const asio::ip::tcp::endpoint e = to_endpoint(lib::resolve_endpoint(item, discovery_server_default_port));
        if (e.address().is_unspecified() || e.port() == 0) continue;
        endpoints.push_back(e);
    }
    std::sort(endpoints.begin(), endpoints.end());
    endpoints.erase(std::unique(endpoints.begin(), endpoints.end()), endpoints.end());
    return endpoints;
}

finder::tdns::tdns(const Processing::ZAV::Config::config& configuration, bool filter_by_groups,
                   std::vector<std::string> groups, bool show_local, bool show_remote,
                   const std::vector<uint32_t>* local_addresses)
    : filter_by_groups_(filter_by_groups),
      groups_(std::move(groups)),
      show_local_(show_local),
      show_remote_(show_remote),
      local_addresses_(local_addresses != nullptr ? *local_addresses : lib::list_ipv4_interfaces()) {
    const std::string text = configuration.get_string("zav.networks.discovery");
    // An empty setting, or one with no usable endpoint, leaves no contexts: count_sources then
    // gives 0 and get_sources adds nothing.
    if (text.empty()) return;
    const auto endpoints = parse_servers(text);
    if (endpoints.empty()) return;
    // This bound takes effect only for contexts this constructor creates; a context that already
    // lives keeps its own bound.
    const size_t max_sources = source_limits::from(configuration).per_peer;
    registry_type& r = registry();
    std::unique_lock<std::shared_mutex> guard(r.lock);
    for (const auto& e : endpoints) {
        // operator[] inserts an empty weak reference for a new endpoint, and lock() on it gives
        // null, so that endpoint gets a fresh context.
        std::shared_ptr<context> c = r.contexts[e].lock();
        if (!c) {
            c = std::make_shared<context>(e, r.timing, max_sources);
            r.contexts[e] = c;
        }
        contexts_.push_back(std::move(c));
    }
}

finder::tdns::~tdns() {
    // The last reference ends a context outside the registry lock: its query joins a thread whose
    // handlers never take that lock, but there is no need to hold it.
    contexts_.clear();
}

void finder::tdns::add_listener(ZAV_plugin_interface_v2::find_interface::find_changed_interface* listener) {
    // There is no check for duplicates: a listener added twice is woken twice, and each
    // remove_listener call takes away one occurrence per context.
    for (auto& c : contexts_) {
        std::unique_lock<std::shared_mutex> guard(c->lock);
        c->listeners.push_back(listener);
    }
}

void finder::tdns::remove_listener(ZAV_plugin_interface_v2::find_interface::find_changed_interface* listener) {
    for (auto& c : contexts_) {
        std::unique_lock<std::shared_mutex> guard(c->lock);
        auto it = std::find(c->listeners.begin(), c->listeners.end(), listener);
        if (it != c->listeners.end()) c->listeners.erase(it);
    }
}

size_t finder::tdns::count_sources() {
    size_t n = 0;
    for (auto& c : contexts_) {
        // Each lock() has to be paired with unlock(). The count is of raw entries before any
        // filtering, so it can exceed what get_sources yields.
        n += c->query->lock().size();
        c->query->unlock();
    }
    return n;
}

void finder::tdns::get_sources(std::vector<finder_source>& out) {
    // Gathered apart from out so that de-duplication and sorting touch only these records; they
    // are appended after whatever out already holds.
    std::vector<finder_source> collected;
    for (auto& c : contexts_) {
        const ZAV_tdns::source_list& list = c->query->lock();
        collected.reserve(collected.size() + list.size());
        for (const tdns_source& entry : list) {
            // Entries with an IPv6 address are not listed.
            if (!entry.address.is_v4()) continue;
            const auto bytes = entry.address.to_v4().to_bytes();
            uint32_t ipv4 = 0;
            std::memcpy(&ipv4, bytes.data(), 4);
            const bool local =
                std::find(local_addresses_.begin(), local_addresses_.end(), ipv4) != local_addresses_.end();
            // A local entry is kept only when show_local is set, and a remote one only when
            // show_remote is set.
            if (local ? !show_local_ : !show_remote_) continue;
            if (filter_by_groups_ && !lib::groups_intersect(entry.groups, groups_)) continue;
            finder_source record;
            record.name = entry.name;
            // The address text and the url are both the dotted address, a colon and the decimal
            // port.
            record.address = entry.address.to_string() + ":" + std::to_string(entry.port);
            record.url = record.address;
            record.metadata = entry.metadata;
            record.ipv4 = ipv4;
            record.port = entry.port;
            record.groups = entry.groups;
            collected.push_back(std::move(record));
        }
        c->query->unlock();
    }
    drop_repeated_sources(collected);
    // De-duplication comes first, so the sort sees each source once and the appended records form
    // one sorted run.
    lib::guarded_sort(collected, finder_source_order);
    out.insert(out.end(), std::make_move_iterator(collected.begin()), std::make_move_iterator(collected.end()));
}

}  // namespace zav::reference::mdns

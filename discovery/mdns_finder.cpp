/*
 * Browses one service type over IPv4 through an Avahi threaded poll, keeping one entry per full
 * service name together with its resolved address, port and TXT data. Callbacks run on the poll's
 * thread. Each change to the entries is made under the owning finder's list lock, and the finder's
 * on_changed is called only after that lock is released, when a listed record appeared, changed or
 * went. teardown stops the poll thread before it frees the browser, resolvers and client, and the
 * stopping flag makes every callback return at once. When the daemon disconnects, the entries are
 * dropped and a new client is made on the poll's thread.
 */
#include "discovery/mdns_finder.h"

#include <avahi-common/address.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>

#include <algorithm>
#include <mutex>

#include "discovery/avahi_entry.h"
#include "discovery/finder.h"
#include "discovery/mdns_txt.h"
#include "foundation/logger.h"
#include "foundation/string_utils.h"

namespace zav::reference::mdns {

namespace {

namespace cfg = Processing::ZAV::Config;

constexpr size_t full_name_size = 1014;

void log(int32_t level, const char* what, int error) {
    cfg::logger::get("zav_discovery")->printf(level, "mDNS browsing: %s (%s)", what, avahi_strerror(error));
}

}  // namespace

mdns_finder::~mdns_finder() { teardown(); }

void mdns_finder::start() {
    // Before anything of Avahi: a forked child may inherit its D-Bus locks held.
    if (!enter_avahi()) {
        cfg::logger::get("zav_discovery")
            ->printf(cfg::log_warning,
                     "mDNS browsing: off: %s; sources are still found through discovery servers and at given "
                     "addresses",
                     avahi_refusal_reason);
        return;
    }
    poll = avahi_threaded_poll_new();
    if (poll == nullptr) return;
    int error = 0;
    // May call client_callback on this thread before it returns.
    client = avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL, client_callback, this, &error);
    // The poll exists here but was never started: running stays false, so teardown skips the stop
    // and only frees the poll.
    if (client == nullptr) {
        log(cfg::log_debug, "no Avahi client, nothing is browsed", error);
        return;
    }
    // Set before the thread starts. Callbacks that run during avahi_client_new run on the caller's
    // thread while running is false, so quit_poll leaves the poll alone then.
    running.store(true);
    avahi_threaded_poll_start(poll);
}

void mdns_finder::teardown() {
    if (poll == nullptr) return;
    // Joins the poll thread: no callback runs after this.
    if (running.load()) avahi_threaded_poll_stop(poll);
    // No callback can run any more, so the browser, resolvers and client are freed without the
    // list lock.
    if (browser != nullptr) avahi_service_browser_free(browser);
    browser = nullptr;
    for (auto& entry : entries) {
        if (entry->resolver != nullptr) avahi_service_resolver_free(entry->resolver);
    }
    entries.clear();
    if (client != nullptr) avahi_client_free(client);
    client = nullptr;
    avahi_threaded_poll_free(poll);
    poll = nullptr;
}

bool mdns_finder::listed(const discovered_source& entry) const {
    // An entry is listed only once it has resolved (its address is set), passes the group filter,
    // and lies on a side that is shown. For example, a local entry is never listed while
    // show_local is false.
    return !entry.address.empty() && entry.visible && (entry.is_local ? show_local : show_remote);
}

void mdns_finder::quit_poll() {
    // Only the poll's own thread may quit it; before running is set the caller is inside start.
    if (running.load()) avahi_threaded_poll_quit(poll);
}

// A linear search by full name; every caller in this file holds the list lock.
discovered_source* mdns_finder::find_entry(const std::string& full_name) const {
    for (const auto& entry : entries) {
        if (entry->full_name == full_name) return entry.get();
    }
    return nullptr;
}

void mdns_finder::collect_sources(std::vector<finder_source>& out) const {
    for (const auto& entry : entries) {
        if (!listed(*entry)) continue;
        // Copies the finder_source part of the entry; the url is the address, and a name read from
        // TXT data, when present, replaces the browsed name.
        finder_source record = static_cast<const finder_source&>(*entry);
        record.url = entry->address;
        if (!entry->txt_name.empty()) record.name = entry->txt_name;
        out.push_back(std::move(record));
    }
}

void mdns_finder::drop_entries() {
    bool had_entries = false;
    {
        std::lock_guard<std::mutex> guard(owner->list_lock_);
        // The finder is woken only when there were entries to drop, and only after the lock is
        // released.
        had_entries = !entries.empty();
        for (auto& entry : entries) {
            if (entry->resolver != nullptr) avahi_service_resolver_free(entry->resolver);
        }
        entries.clear();
    }
    if (had_entries) owner->on_changed();
}

void mdns_finder::make_client() {
    int error = 0;
    // Cleared first because client_callback stores the pointer it is given, possibly before
    // avahi_client_new returns; the returned value is then assigned again.
    client = nullptr;
    // May call client_callback on this (the poll's) thread before it returns.
    AvahiClient* fresh =
        avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL, client_callback, this, &error);
    client = fresh;
    if (fresh == nullptr) {
        log(cfg::log_warning, "no new Avahi client after the daemon went away", error);
        quit_poll();
    }
}

void mdns_finder::client_callback(AvahiClient* c, AvahiClientState state, void* user_data) {
    auto* self = static_cast<mdns_finder*>(user_data);
    // Stored on every call, since the first callback can arrive before avahi_client_new has
    // returned the pointer.
    self->client = c;
    if (self->stopping.load()) return;
    switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            // Only one browser exists per running state; a repeated running state does not make a
            // second one.
            if (self->browser == nullptr) {
                self->browser =
                    avahi_service_browser_new(c, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, self->service_type.c_str(), nullptr,
                                              static_cast<AvahiLookupFlags>(0), browse_callback, self);
                if (self->browser == nullptr) {
                    log(cfg::log_warning, "no service browser", avahi_client_errno(c));
                    self->quit_poll();
                }
            }
            break;
        case AVAHI_CLIENT_S_REGISTERING:
            // Created again at the next running state; the entries stay.
            if (self->browser != nullptr) {
                avahi_service_browser_free(self->browser);
                self->browser = nullptr;
            }
            break;
        case AVAHI_CLIENT_FAILURE: {
            const int error = avahi_client_errno(c);
            // Only a lost daemon is recovered from; any other failure quits the poll, and the
            // entries are kept as they are.
            if (error != AVAHI_ERR_DISCONNECTED) {
                log(cfg::log_warning, "the Avahi client failed, nothing more is browsed", error);
                self->quit_poll();
                break;
            }
            // The daemon went away: its services are gone with it.
            self->drop_entries();
            if (self->browser != nullptr) avahi_service_browser_free(self->browser);
            self->browser = nullptr;
            // The old client is freed here, on the poll's thread, before its replacement is
            // created.
            avahi_client_free(c);
            self->make_client();
            break;
        }
        default: break;
    }
}

void mdns_finder::browse_callback(AvahiServiceBrowser* b, AvahiIfIndex interface, AvahiProtocol protocol,
                                  AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                                  AvahiLookupResultFlags, void* user_data) {
    auto* self = static_cast<mdns_finder*>(user_data);
    // Stored because this can be called before avahi_service_browser_new has returned the pointer.
    self->browser = b;
    if (self->stopping.load()) return;
    // Other browser events, such as the end of the cached list or a failure, change nothing.
    if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) return;
    if (name == nullptr || type == nullptr || domain == nullptr) return;
    char joined[full_name_size];
    // A name that cannot be joined into the buffer is ignored, so that service never gets an
    // entry.
    if (avahi_service_name_join(joined, sizeof joined, name, type, domain) < 0) return;
    const std::string full_name(joined);
    bool notify = false;
    {
        std::lock_guard<std::mutex> guard(self->owner->list_lock_);
        if (event == AVAHI_BROWSER_NEW) {
            self->on_new(b, interface, protocol, name, type, domain, full_name);
        } else {
            notify = self->on_remove(b, interface, protocol, full_name);
        }
    }
    if (notify) self->owner->on_changed();
}

void mdns_finder::on_new(AvahiServiceBrowser* b, AvahiIfIndex interface, AvahiProtocol protocol, const char* name,
                         const char* type, const char* domain, const std::string& full_name) {
    // One service seen on several interfaces or protocols is a single entry that records every
    // pair it was seen on; a repeated NEW for a known pair changes nothing.
    const std::pair<AvahiIfIndex, AvahiProtocol> pair{interface, protocol};
    if (discovered_source* entry = find_entry(full_name)) {
        if (std::find(entry->interfaces.begin(), entry->interfaces.end(), pair) == entry->interfaces.end()) {
            entry->interfaces.push_back(pair);
        }
        return;
    }
    auto entry = std::make_unique<discovered_source>();
    entry->name = name;
    entry->type = type;
    entry->full_name = full_name;
    entry->domain = domain;
    entry->interfaces.push_back(pair);
    entry->resolver =
        avahi_service_resolver_new(avahi_service_browser_get_client(b), interface, protocol, name, type, domain,
                                   AVAHI_PROTO_INET, static_cast<AvahiLookupFlags>(0), resolve_callback, this);
    // When no resolver can be made, the entry is not kept, so a later NEW event for the same name
    // tries again.
    if (entry->resolver == nullptr) return;
    entry->resolver_pair = pair;
    // An unresolved entry is not listed: nobody is woken yet.
    entries.push_back(std::move(entry));
}

// Returns whether a listed record went away. With an entry seen on interfaces 2 and 3 and resolved
// through 2, removing 2 keeps the entry, still listed with its last address, and starts a resolver
// on 3; nobody is woken.
bool mdns_finder::on_remove(AvahiServiceBrowser* b, AvahiIfIndex interface, AvahiProtocol protocol,
                            const std::string& full_name) {
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const std::unique_ptr<discovered_source>& e) { return e->full_name == full_name; });
    if (it == entries.end()) return false;
    discovered_source& entry = **it;
    const std::pair<AvahiIfIndex, AvahiProtocol> pair{interface, protocol};
    entry.interfaces.erase(std::remove(entry.interfaces.begin(), entry.interfaces.end(), pair), entry.interfaces.end());
    if (entry.interfaces.empty()) {
        const bool was_listed = listed(entry);
        if (entry.resolver != nullptr) avahi_service_resolver_free(entry.resolver);
        entries.erase(it);
        return was_listed;
    }
    if (entry.resolver == nullptr || entry.resolver_pair == pair) {
        // Still reachable elsewhere: keep the record and follow it there.
        if (entry.resolver != nullptr) avahi_service_resolver_free(entry.resolver);
        entry.resolver_pair = entry.interfaces.front();
        entry.resolver = avahi_service_resolver_new(avahi_service_browser_get_client(b), entry.resolver_pair.first,
                                                    entry.resolver_pair.second, entry.name.c_str(), entry.type.c_str(),
                                                    entry.domain.c_str(), AVAHI_PROTO_INET,
                                                    static_cast<AvahiLookupFlags>(0), resolve_callback, this);
    }
    return false;
}

void mdns_finder::resolve_callback(AvahiServiceResolver* r, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                                   const char* name, const char* type, const char* domain, const char*,
                                   const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                                   AvahiLookupResultFlags, void* user_data) {
    auto* self = static_cast<mdns_finder*>(user_data);
    if (self->stopping.load()) return;
    // Only IPv4 results that were found count; failures leave the entry as it was.
    if (event != AVAHI_RESOLVER_FOUND || address == nullptr || address->proto != AVAHI_PROTO_INET) return;
    if (name == nullptr || type == nullptr || domain == nullptr) return;
    char joined[full_name_size];
    if (avahi_service_name_join(joined, sizeof joined, name, type, domain) < 0) return;
    char printed[AVAHI_ADDRESS_STR_MAX] = {};
    if (avahi_address_snprint(printed, sizeof printed, address) == nullptr) return;
    // The TXT data is parsed before the lock is taken, keeping the locked section short.
    const mdns_txt_record read = read_mdns_txt(txt);
    const uint32_t ipv4 = address->data.ipv4.address;
    bool notify = false;
    {
        std::lock_guard<std::mutex> guard(self->owner->list_lock_);
        discovered_source* entry = self->find_entry(joined);
        // Removed meanwhile, or a resolver that was replaced.
        if (entry == nullptr || entry->resolver != r) return;
        const bool was_listed = self->listed(*entry);
        entry->txt_name = read.txt_name;
        entry->ipv4 = ipv4;
        entry->port = port;
        entry->address = Processing::ZAV::Plugins::Lib::format_string("%s:%u", printed, static_cast<unsigned>(port));
        // Avahi gives the IPv4 address in network byte order, and it is compared as it is against
        // the local address list.
        entry->is_local =
            std::find(self->local_addresses.begin(), self->local_addresses.end(), ipv4) != self->local_addresses.end();
        entry->groups = read.groups;
        entry->routing = read.routing ? 1 : 0;
        entry->routing_server = read.routing_server ? 1 : 0;
        entry->visible = !self->filter_by_groups ||
                         Processing::ZAV::Plugins::Lib::groups_intersect(self->receive_groups, entry->groups);
        // Waking on either side catches both a record that appears and one that becomes hidden,
        // for example when its groups stop matching the filter.
        notify = was_listed || self->listed(*entry);
    }
    if (notify) self->owner->on_changed();
}

}  // namespace zav::reference::mdns

// A finder's multicast-DNS state: browses the finder's service type over the Avahi daemon (IPv4),
// resolves every service it sees, and keeps one entry per full service name until the service is
// withdrawn. The finder's merge copies the resolved entries that pass its group filter and its
// local/remote choice.
//
// A service seen on several interfaces is announced once per interface; the entry remembers each
// (interface, protocol) pair and goes only when the last one is withdrawn, and its resolver moves to
// a remaining pair when its own goes. Waiters are woken whenever an entry was listed before a change
// or is listed after it, so a source that drops out of the filter is announced too.
// Callbacks run on the Avahi poll thread; entries are guarded by the finder's list lock. Without a
// reachable daemon nothing is listed, and browsing starts once the daemon appears or comes back. In a
// forked child of a process whose library had entered the Avahi client (avahi_entry.h), start touches
// nothing of Avahi: nothing is browsed, no thread runs, and a warning says why.
// Limits: TXT entries and labels are unauthenticated; any host on the link can announce any name.
#pragma once

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/thread-watch.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/finder_source.h"

namespace zav::reference::mdns {

class finder;

struct discovered_source : finder_source {
    AvahiServiceResolver* resolver = nullptr;  // kept for the entry's life; moves between pairs
    bool is_local = false;
    bool visible = false;                                            // passed the group filter at the last resolution
    std::string txt_name;                                            // "n": the full name when the label is a hash
    std::string domain;                                              // to restart the resolver on another interface
    std::vector<std::pair<AvahiIfIndex, AvahiProtocol>> interfaces;  // pairs that reported the service
    std::pair<AvahiIfIndex, AvahiProtocol> resolver_pair{AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC};
};

class mdns_finder {
public:
    explicit mdns_finder(finder* owner) : owner(owner) {}
    ~mdns_finder();
    mdns_finder(const mdns_finder&) = delete;
    mdns_finder& operator=(const mdns_finder&) = delete;

    // The poll, a client that waits for the daemon, then the poll thread.
    void start();
    // Appends the listable entries; the caller holds the finder's list lock.
    void collect_sources(std::vector<finder_source>& out) const;
    // All entries, listable or not; the caller holds the finder's list lock.
    size_t count_sources() const { return entries.size(); }
    // After the stopping flag was set and the other origins were stopped.
    void teardown();

    static void client_callback(AvahiClient* client, AvahiClientState state, void* user_data);
    static void browse_callback(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                                AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                                AvahiLookupResultFlags flags, void* user_data);
    static void resolve_callback(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol protocol,
                                 AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                                 const char* host_name, const AvahiAddress* address, uint16_t port,
                                 AvahiStringList* txt, AvahiLookupResultFlags flags, void* user_data);

    finder* owner;
    std::string service_type;
    std::vector<std::string> receive_groups;
    bool filter_by_groups = false;
    bool show_local = true;
    bool show_remote = true;
    std::vector<std::unique_ptr<discovered_source>> entries;
    std::vector<uint32_t> local_addresses;
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiServiceBrowser* browser = nullptr;
    std::atomic<bool> stopping{false};
    std::atomic<bool> running{false};

private:
    bool listed(const discovered_source& entry) const;
    void quit_poll();
    void drop_entries();
    void make_client();
    void on_new(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol, const char* name,
                const char* type, const char* domain, const std::string& full_name);
    bool on_remove(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                   const std::string& full_name);
    discovered_source* find_entry(const std::string& full_name) const;
};

}  // namespace zav::reference::mdns

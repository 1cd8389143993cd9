// The finder: the merged, sorted list of sources one user of discovery can see, from multicast DNS,
// discovery servers, source-list clients, plug-ins and the configured applications, with a wait for
// changes and a lookup by name. The finder handle, the source-list server and every receiver handle
// create one, each choosing its origins and filters.
// Limits: the local address list is taken once; no duplicates are removed across origins; the merged
// list holds at most "zav.discovery.max_sources" records, in origin order (the excess is logged,
// rate-limited), and each source-list or discovery server contributes at most
// "zav.discovery.max_sources_per_peer" of them (peer_limits.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "discovery/discovery_client.h"
#include "discovery/i_discovery_update.h"
#include "discovery/mdns_finder.h"
#include "discovery/peer_limits.h"
#include "foundation/config.h"
#include "foundation/finder_source.h"
#include "plugins/zav_plugin_handler.h"

namespace zav::reference::mdns {

class finder : public ZAV_plugin_interface_v2::find_interface::find_changed_interface, public i_discovery_update {
public:
    class tdns;

    finder(const Processing::ZAV::Config::config& configuration, const std::string& service_type, bool filter_by_groups,
           const std::string& groups, bool source_list_clients, const std::string& extra_addresses, bool show_local,
           bool show_remote, bool plugin_sources, bool applications);
    void on_changed() override;
    virtual ~finder();
    void on_discovery_update(discovery_client* client) override;

    finder(const finder&) = delete;
    finder& operator=(const finder&) = delete;

    std::vector<finder_source> get_current_sources();
    // The same list, shared: built on the first call after a change and kept until the next change,
    // so callers that read without a change in between share one copy.
    std::shared_ptr<const std::vector<finder_source>> current_sources();
    // Where each origin's records begin in the collected list and whether they come sorted; the last
    // entry marks the end.
    using source_runs = std::vector<std::pair<size_t, bool>>;
    // The two steps of a build, apart so that a benchmark times the merge alone: every origin's records
    // in origin order, cut at the bound (out is replaced), then their merge into the list's order
    // (runs is spent).
    void collect_sources(std::vector<finder_source>& out, source_runs& runs);
    static void merge_sources(std::vector<finder_source>& records, source_runs& runs);
    // The first source in sorted order whose name equals `name` without regard to case; a walk of
    // the kept list.
    bool find_source(const char* name, finder_source& out);
    // True when a change was signalled (the flag is cleared); false at the time-out. INT64_MAX, and
    // any time-out whose deadline would overflow, waits without limit; a negative one acts as 0.
    bool wait_for_change(int64_t timeout_ms);
    // The same, ending early (false) once `stop` is set and wake_waiters was called after that; a
    // change signalled meanwhile is left to the other waiters.
    bool wait_for_change(int64_t timeout_ms, const std::atomic<bool>& stop);
    // Has every waiter look at its stop again; those whose stop is set return, the others wait on.
    void wake_waiters();

    const std::vector<std::string>& receive_groups() const { return mdns_.receive_groups; }

    // Delays of the source-list clients of finders created from now on (tests shorten them).
    static void set_client_timing(const discovery_client::timing& t);
    // For tests without a daemon: the mDNS services listed from now on beside any the daemon gave, as
    // their resolvers would have left them (local by address, group filter applied); replaces the
    // services an earlier call set.
    void set_test_mdns_services(const std::vector<finder_source>& services);

private:
    friend class mdns_finder;  // its callbacks take the list lock

    std::vector<std::string> read_receive_groups(const std::string& groups) const;
    void start_networks(bool source_list_clients, const std::string& extra_addresses, bool filter_by_groups,
                        const std::vector<std::string>& groups, bool show_local, bool show_remote, bool applications,
                        const std::vector<uint32_t>& local_addresses);
    void stop_networks();
    void list_applications();
    // collect_sources, giving the count of changes it saw.
    uint64_t collect(std::vector<finder_source>& out, source_runs& runs);
    std::shared_ptr<const std::vector<finder_source>> build_sources();
    bool wait_changed_or_stopped(int64_t timeout_ms, const std::atomic<bool>* stop);

    const Processing::ZAV::Config::config& configuration_;
    mdns_finder mdns_;
    std::unique_ptr<tdns> tdns_;
    bool plugin_sources_;
    zav_plugin_handler plugins_;
    ZAV_plugin_interface_v2::find_interface* plugin_find_ = nullptr;
    std::mutex list_lock_;
    std::mutex change_lock_;
    std::condition_variable change_condition_;
    bool changed_ = false;
    uint64_t generation_ = 0;                                   // changes so far, under the change lock
    std::shared_ptr<const std::vector<finder_source>> merged_;  // the kept list, under the change lock
    discovery_client::client_list clients_;
    std::vector<std::map<std::string, std::string>> applications_;
    source_limits limits_;
    drop_note total_note_;  // under the list lock
};

}  // namespace zav::reference::mdns

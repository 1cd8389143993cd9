// The discovery-server side of a finder. One context per configured server endpoint, shared by every
// finder of the process through a registry of weak references: it owns the query (one connection)
// and wakes its listening finders after each reply. A finder's holder keeps its contexts and its
// filters, and turns the servers' entries into sorted, de-duplicated records.
// Limits: a context takes its per-server source bound from the configuration of the finder that
// created it; finders that share it later share that bound.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "discovery/finder.h"
#include "discovery/tdns_client.h"
#include "foundation/config.h"

namespace zav::reference::mdns {

class finder::tdns {
public:
    class context {
    public:
        // `max_sources`: the sources this server may list, for every finder that shares the context.
        context(const asio::ip::tcp::endpoint& server, const ZAV_tdns::connection::timing& t, size_t max_sources);
        ~context();
        context(const context&) = delete;
        context& operator=(const context&) = delete;

        // The query's change callback: wakes every listener, in order.
        void notify();

        std::shared_mutex lock;
        std::vector<ZAV_plugin_interface_v2::find_interface::find_changed_interface*> listeners;
        std::unique_ptr<ZAV_tdns::client::query> query;
    };

    tdns(const Processing::ZAV::Config::config& configuration, bool filter_by_groups, std::vector<std::string> groups,
         bool show_local, bool show_remote, const std::vector<uint32_t>* local_addresses);
    ~tdns();

    void add_listener(ZAV_plugin_interface_v2::find_interface::find_changed_interface* listener);
    void remove_listener(ZAV_plugin_interface_v2::find_interface::find_changed_interface* listener);
    size_t count_sources();
    void get_sources(std::vector<finder_source>& out);

    // The distinct endpoints of a "zav.networks.discovery" text, in registry order (for tests).
    static std::vector<asio::ip::tcp::endpoint> parse_servers(const std::string& text);
    size_t context_count() const { return contexts_.size(); }

    // Reconnect delays of queries created from now on (tests shorten them).
    static void set_connection_timing(const ZAV_tdns::connection::timing& t);

private:
    std::vector<std::shared_ptr<context>> contexts_;
    bool filter_by_groups_;
    std::vector<std::string> groups_;
    bool show_local_;
    bool show_remote_;
    std::vector<uint32_t> local_addresses_;
};

}  // namespace zav::reference::mdns

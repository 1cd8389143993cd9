// A finder's multicast-DNS state. For now it holds the finder's settings and browses nothing: it
// starts, lists and counts no entries. The browser over the Avahi client replaces its insides.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/finder_source.h"

namespace zav::reference::mdns {

class finder;

class mdns_finder {
public:
    explicit mdns_finder(finder* owner) : owner(owner) {}
    mdns_finder(const mdns_finder&) = delete;
    mdns_finder& operator=(const mdns_finder&) = delete;

    void start() {}
    // Appends the listable entries; the caller holds the finder's list lock.
    void collect_sources(std::vector<finder_source>&) const {}
    size_t count_sources() const { return 0; }
    // After the stopping flag was set and the other origins were stopped.
    void teardown() {}

    finder* owner;
    std::string service_type;
    std::vector<std::string> receive_groups;
    bool filter_by_groups = false;
    bool show_local = true;
    bool show_remote = true;
    std::vector<uint32_t> local_addresses;
    std::atomic<bool> stopping{false};
};

}  // namespace zav::reference::mdns

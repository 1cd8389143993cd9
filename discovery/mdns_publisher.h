// Announces one local source as a DNS-SD service over multicast DNS (IPv4), through the Avahi daemon
// on the machine, with TXT entries for the source's groups, its full name when the service label had
// to be shortened, the port of the process's source-list server and the routing flag. A sender makes
// one when no discovery server is configured and destroys it when it shuts down.
//
// Creation never fails: without a reachable Avahi daemon the publisher exists and announces nothing,
// and it registers once the daemon appears or comes back. A registration that fails (a name that
// collides, a TXT entry over 255 bytes) is not renamed or retried: the source stays off mDNS and a
// warning goes to the "zav_discovery" logger. In a forked child of a process whose library had
// entered the Avahi client (avahi_entry.h), creation touches nothing of Avahi: the publisher exists,
// runs no thread and announces nothing (gave_up()), and a warning says why.
// Limits: announcements are unauthenticated; any host on the link can claim the same name.
#pragma once

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/thread-watch.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zav::reference::mdns {

class mdns_publisher {
public:
    // Extra TXT entries: null or empty keys are skipped, a null value is empty, a repeated key
    // replaces the earlier one.
    using extra_txt = std::vector<std::pair<const char*, const char*>>;

    // Longest name used as it is for the service label; a longer one is announced under a hash.
    static constexpr size_t label_limit = 63;

    static void create(mdns_publisher** out, const char* name, const char* service_type, uint32_t port,
                       uint32_t discovery_port, const char* groups, bool routing, const extra_txt* extra);
    static void destroy(mdns_publisher* publisher);

    // The source's full name: the name given to create, even when the label is a hash of it.
    static std::string full_name(const mdns_publisher* publisher);

    static void client_callback(AvahiClient* client, AvahiClientState state, void* user_data);
    static void group_callback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* user_data);

    // The label a name is announced under: the name itself up to 63 bytes, else "ZAV_" and the
    // name's 64-bit FNV-1a hash in 16 upper-case hex digits.
    static std::string service_label(const std::string& name);

    const std::string& service_name() const { return service_name_; }
    // For tests: the TXT entries in the order they are added.
    std::vector<std::string> txt_entries() const;
    // For tests: a registration failed or was refused, and the source is not announced.
    bool gave_up() const { return gave_up_.load(std::memory_order_acquire); }

private:
    mdns_publisher() = default;
    ~mdns_publisher();
    mdns_publisher(const mdns_publisher&) = delete;
    mdns_publisher& operator=(const mdns_publisher&) = delete;

    void register_service(AvahiClient* client);
    void stop_publishing();
    void give_up(const char* what, int error);

    uint32_t port_ = 0;
    uint32_t discovery_port_ = 0;
    bool routing_ = false;
    std::string full_name_;  // set only when the label is a hash
    std::string service_name_;
    std::string service_type_;
    std::string groups_;
    std::map<std::string, std::string> extra_;
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiEntryGroup* group_ = nullptr;
    std::atomic<bool> running_{false};
    std::atomic<bool> gave_up_{false};
};

}  // namespace zav::reference::mdns

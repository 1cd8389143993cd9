// Shared by the mDNS tests and benchmarks: waiting on a finder for a condition on its list, and a
// service registered straight through libavahi-client (to change its TXT entries in place).
#pragma once

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "discovery/finder.h"
#include "discovery/mdns_publisher.h"

namespace zav::testing {

using source_list = std::vector<finder_source>;

// Linear search that returns the first source whose name matches exactly, or null. The pointer
// points into list and is valid only while that list lives unchanged.
inline const finder_source* source_named(const source_list& list, const std::string& name) {
    for (const finder_source& s : list) {
        if (s.name == name) return &s;
    }
    return nullptr;
}

// Waits through wait_for_change until pred holds for the finder's list; *woke tells whether a change
// was signalled meanwhile.
inline bool wait_for_list(zav::reference::mdns::finder& f, const std::function<bool(const source_list&)>& pred,
                          std::chrono::milliseconds deadline, bool* woke = nullptr) {
    // pred is tried before any wait, so a list that already satisfies it returns at once. The
    // remaining time is recomputed each round, so the total wait never goes past deadline. The
    // result is false only when time runs out with pred still false.
    const auto end = std::chrono::steady_clock::now() + deadline;
    if (woke != nullptr) *woke = false;
    for (;;) {
        if (pred(f.get_current_sources())) {
            // A change signalled before the wait began counts too.
            if (woke != nullptr && !*woke) *woke = f.wait_for_change(0);
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // A wakeup need not satisfy pred, so the loop checks again. Once set, woke stays true.
        if (f.wait_for_change(left.count()) && woke != nullptr) *woke = true;
    }
}

// Routes destruction through mdns_publisher::destroy, the counterpart of create, so publisher_ptr
// can own what create returns.
struct publisher_deleter {
    void operator()(zav::reference::mdns::mdns_publisher* p) const { zav::reference::mdns::mdns_publisher::destroy(p); }
};
using publisher_ptr = std::unique_ptr<zav::reference::mdns::mdns_publisher, publisher_deleter>;

// The same as the offline tests' make_publisher, but with the port chosen by the caller and no
// extra TXT entries.
inline publisher_ptr publish_source(const std::string& name, uint32_t port, const char* groups = "",
                                    bool routing = false, uint32_t discovery_port = 0) {
    zav::reference::mdns::mdns_publisher* p = nullptr;
    zav::reference::mdns::mdns_publisher::create(&p, name.c_str(), "_zav._tcp", port, discovery_port, groups, routing,
                                                 nullptr);
    return publisher_ptr(p);
}

// One "_zav._tcp" service registered directly on the daemon; withdrawn on destruction.
class raw_service {
public:
    // The poll thread is started only when a client was made, which is why the destructor stops it
    // only in that case. If either step fails, add returns false.
    raw_service() {
        poll_ = avahi_threaded_poll_new();
        if (poll_ == nullptr) return;
        int error = 0;
        client_ =
            avahi_client_new(avahi_threaded_poll_get(poll_), static_cast<AvahiClientFlags>(0), on_client, this, &error);
        if (client_ != nullptr) avahi_threaded_poll_start(poll_);
    }
    // Stops the poll thread first so no callback runs while the group, client and poll are freed,
    // in that order.
    ~raw_service() {
        if (poll_ != nullptr && client_ != nullptr) avahi_threaded_poll_stop(poll_);
        if (group_ != nullptr) avahi_entry_group_free(group_);
        if (client_ != nullptr) avahi_client_free(client_);
        if (poll_ != nullptr) avahi_threaded_poll_free(poll_);
    }
    raw_service(const raw_service&) = delete;
    raw_service& operator=(const raw_service&) = delete;

    // Holds the poll lock while calling into the client from this thread. The service is
    // registered on every interface but for IPv4 only. The result is false if there is no client
    // or any step fails, and the TXT list is freed in both cases.
    bool add(const std::string& name, uint16_t port, const std::vector<std::string>& txt) {
        if (client_ == nullptr) return false;
        // Kept because update_txt has to name the same service.
        name_ = name;
        avahi_threaded_poll_lock(poll_);
        group_ = avahi_entry_group_new(client_, on_group, this);
        AvahiStringList* list = make_list(txt);
        bool ok = group_ != nullptr &&
                  avahi_entry_group_add_service_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                                       static_cast<AvahiPublishFlags>(0), name.c_str(), "_zav._tcp",
                                                       nullptr, nullptr, port, list) >= 0 &&
                  avahi_entry_group_commit(group_) >= 0;
        avahi_string_list_free(list);
        avahi_threaded_poll_unlock(poll_);
        return ok;
    }
    // Replaces the TXT of the registered service in place, identified by name_ and type with the
    // same interface and protocol as add. The result is false if add never made a group.
    bool update_txt(const std::vector<std::string>& txt) {
        if (group_ == nullptr) return false;
        avahi_threaded_poll_lock(poll_);
        AvahiStringList* list = make_list(txt);
        const bool ok = avahi_entry_group_update_service_txt_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                                                    static_cast<AvahiPublishFlags>(0), name_.c_str(),
                                                                    "_zav._tcp", nullptr, list) >= 0;
        avahi_string_list_free(list);
        avahi_threaded_poll_unlock(poll_);
        return ok;
    }
    // Freeing the entry group withdraws its service. group_ is cleared so the destructor does not
    // free it again and later calls to update_txt return false.
    bool withdraw() {
        if (group_ == nullptr) return false;
        avahi_threaded_poll_lock(poll_);
        avahi_entry_group_free(group_);
        group_ = nullptr;
        avahi_threaded_poll_unlock(poll_);
        return true;
    }

private:
    // State changes are ignored; callers learn of failure only through the return values of add
    // and update_txt.
    static void on_client(AvahiClient*, AvahiClientState, void*) {}
    static void on_group(AvahiEntryGroup*, AvahiEntryGroupState, void*) {}
    // Adds each entry as a C string, so an entry ends at its first NUL, unlike make_txt in the
    // offline tests.
    static AvahiStringList* make_list(const std::vector<std::string>& txt) {
        AvahiStringList* list = nullptr;
        for (const std::string& e : txt) list = avahi_string_list_add(list, e.c_str());
        return list;
    }

    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiEntryGroup* group_ = nullptr;
    std::string name_;
};

}  // namespace zav::testing

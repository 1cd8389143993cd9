/*
 * Announces one source through the Avahi daemon. create fills the publisher and starts a threaded
 * poll. Its client callback registers the service whenever the client is running, drops the entry
 * group while the client re-registers, and makes a new client when the daemon disconnects.
 * Refusals, collisions and client failures go to give_up, which logs and sets gave_up, and
 * stop_publishing quits the poll. The destructor stops the poll thread before freeing the group,
 * client and poll.
 */
#include "discovery/mdns_publisher.h"

#include <avahi-common/error.h>
#include <avahi-common/strlst.h>

#include "discovery/avahi_entry.h"
#include "foundation/hashes.h"
#include "foundation/logger.h"
#include "foundation/string_utils.h"

namespace zav::reference::mdns {

namespace {

namespace lib = Processing::ZAV::Plugins::Lib;
namespace cfg = Processing::ZAV::Config;

void log(int32_t level, const char* format, const std::string& name, const char* detail) {
    cfg::logger::get("zav_discovery")->printf(level, format, name.c_str(), detail);
}

}  // namespace

std::string mdns_publisher::service_label(const std::string& name) {
    // A name up to label_limit bytes is its own label. A longer one gets a 20-byte label, "ZAV_"
    // plus the 16 hex digits of its FNV-1a hash. For example, a 64-byte name is announced under
    // such a label.
    if (name.size() <= label_limit) return name;
    return lib::format_string("ZAV_%016llX",
                              static_cast<unsigned long long>(lib::fnv1a_64(name.c_str(), lib::fnv1a_64_offset_basis)));
}

void mdns_publisher::create(mdns_publisher** out, const char* name, const char* service_type, uint32_t port,
                            uint32_t discovery_port, const char* groups, bool routing, const extra_txt* extra) {
    auto* p = new mdns_publisher();
    const std::string given = name != nullptr ? name : "";
    p->service_name_ = given;
    p->port_ = port;
    p->discovery_port_ = discovery_port;
    p->routing_ = routing;
    p->service_type_ = service_type != nullptr ? service_type : "";
    p->groups_ = groups != nullptr ? groups : "";
    // Only a hashed label sets full_name_, and txt_entries then adds it as "n" so finders can show
    // the real name.
    if (given.size() > label_limit) {
        p->full_name_ = given;
        p->service_name_ = service_label(given);
    }
    if (extra != nullptr) {
        // The map keeps one value per key and gives them back sorted by key, not in the order they
        // were passed.
        for (const auto& [key, value] : *extra) {
            if (key == nullptr || key[0] == '\0') continue;
            p->extra_[key] = value != nullptr ? value : "";
        }
    }
    *out = p;
    // Before anything of Avahi: a forked child may inherit its D-Bus locks held.
    if (!enter_avahi()) {
        p->gave_up_.store(true, std::memory_order_release);
        log(cfg::log_warning,
            "mDNS: \"%s\" not announced: %s; the source is still reachable by its address and through discovery "
            "servers",
            given, avahi_refusal_reason);
        return;
    }
    p->poll_ = avahi_threaded_poll_new();
    if (p->poll_ != nullptr) {
        int error = 0;
        // May call client_callback on this thread before it returns.
        p->client_ =
            avahi_client_new(avahi_threaded_poll_get(p->poll_), AVAHI_CLIENT_NO_FAIL, client_callback, p, &error);
        if (p->client_ == nullptr) {
            p->gave_up_.store(true, std::memory_order_release);
            log(cfg::log_warning, "mDNS: \"%s\" not announced: no Avahi client (%s)", given, avahi_strerror(error));
        } else {
            p->running_.store(true, std::memory_order_release);
            avahi_threaded_poll_start(p->poll_);
        }
    }
}

void mdns_publisher::destroy(mdns_publisher* publisher) { delete publisher; }

mdns_publisher::~mdns_publisher() {
    // Joins the poll thread: no callback runs after this.
    if (poll_ != nullptr && running_.load(std::memory_order_acquire)) avahi_threaded_poll_stop(poll_);
    if (group_ != nullptr) avahi_entry_group_free(group_);
    if (client_ != nullptr) avahi_client_free(client_);
    if (poll_ != nullptr) avahi_threaded_poll_free(poll_);
}

std::string mdns_publisher::full_name(const mdns_publisher* publisher) {
    return publisher->full_name_.empty() ? publisher->service_name_ : publisher->full_name_;
}

std::vector<std::string> mdns_publisher::txt_entries() const {
    std::vector<std::string> list;
    // The order is groups ("public" when none were given), then n, discovery, routing and the
    // sorted extras. For example, no groups, no hash, discovery port 5960 and routing give
    // "groups=public", "discovery=5960", "routing".
    list.push_back("groups=" + (groups_.empty() ? std::string("public") : groups_));
    if (!full_name_.empty()) list.push_back("n=" + full_name_);
    if (discovery_port_ != 0) list.push_back("discovery=" + std::to_string(discovery_port_));
    if (routing_) list.push_back("routing");
    // An extra entry with an empty value is sent as a bare key, like the routing flag.
    for (const auto& [key, value] : extra_) list.push_back(value.empty() ? key : key + "=" + value);
    return list;
}

void mdns_publisher::client_callback(AvahiClient* client, AvahiClientState state, void* user_data) {
    auto* self = static_cast<mdns_publisher*>(user_data);
    // Stored here because Avahi may call back from inside avahi_client_new, before create has
    // assigned client_.
    self->client_ = client;
    switch (state) {
        case AVAHI_CLIENT_S_RUNNING: self->register_service(client); break;
        case AVAHI_CLIENT_S_REGISTERING:
            // Registered again at the next running state.
            if (self->group_ != nullptr) {
                avahi_entry_group_free(self->group_);
                self->group_ = nullptr;
            }
            break;
        case AVAHI_CLIENT_FAILURE: {
            const int error = avahi_client_errno(client);
            // Any failure other than a lost daemon is final: the publisher gives up and its poll
            // stops.
            if (error != AVAHI_ERR_DISCONNECTED) {
                self->give_up("the Avahi client failed", error);
                self->stop_publishing();
                break;
            }
            // The daemon went away: a new client reconnects when it returns.
            if (self->group_ != nullptr) {
                avahi_entry_group_free(self->group_);
                self->group_ = nullptr;
            }
            // The new client is made with AVAHI_CLIENT_NO_FAIL, so it waits for the daemon. When
            // the daemon returns, the client reaches the running state again and registers anew.
            avahi_client_free(client);
            self->client_ = nullptr;
            int new_error = 0;
            AvahiClient* fresh = avahi_client_new(avahi_threaded_poll_get(self->poll_), AVAHI_CLIENT_NO_FAIL,
                                                  client_callback, self, &new_error);
            self->client_ = fresh;
            if (fresh == nullptr) {
                self->give_up("no new Avahi client", new_error);
                self->stop_publishing();
            }
            break;
        }
        default: break;
    }
}

void mdns_publisher::group_callback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* user_data) {
    auto* self = static_cast<mdns_publisher*>(user_data);
    // Stored for the same reason as client_: avahi_entry_group_new may call back before
    // register_service keeps its result.
    self->group_ = group;
    // A collision or failure is logged and marked but is not renamed or retried here, and the poll
    // keeps running.
    if (state == AVAHI_ENTRY_GROUP_COLLISION) {
        self->give_up("its label is taken on the network", AVAHI_ERR_COLLISION);
    } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
        self->give_up("the registration failed", avahi_client_errno(avahi_entry_group_get_client(group)));
    }
}

void mdns_publisher::register_service(AvahiClient* client) {
    if (client == nullptr) {
        stop_publishing();
        return;
    }
    // The group is made once and kept. client_callback frees it when the client re-registers or
    // the daemon goes away.
    if (group_ == nullptr) {
        group_ = avahi_entry_group_new(client, group_callback, this);
        if (group_ == nullptr) {
            give_up("no entry group", avahi_client_errno(client));
            stop_publishing();
            return;
        }
    }
    AvahiStringList* txt = nullptr;
    for (const std::string& entry : txt_entries()) txt = avahi_string_list_add(txt, entry.c_str());
    // avahi_string_list_add prepends: put the list in the order it was built.
    txt = avahi_string_list_reverse(txt);
    // One IPv4 service on every interface, in the default domain and under the daemon's host name.
    // The port keeps its low 16 bits, so 70000 is announced as 4464.
    int result = avahi_entry_group_add_service_strlst(
        group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, static_cast<AvahiPublishFlags>(0), service_name_.c_str(),
        service_type_.c_str(), nullptr, nullptr, static_cast<uint16_t>(port_ & 0xFFFFu), txt);
    if (result >= 0) result = avahi_entry_group_commit(group_);
    avahi_string_list_free(txt);
    if (result < 0) {
        give_up("the service was refused", result);
        avahi_entry_group_free(group_);
        group_ = nullptr;
        stop_publishing();
    }
}

void mdns_publisher::give_up(const char* what, int error) {
    gave_up_.store(true, std::memory_order_release);
    const std::string reason = lib::format_string("%s: %s", what, avahi_strerror(error));
    // full_name(this) logs the given name even when the service went out under a hashed label.
    log(cfg::log_warning, "mDNS: \"%s\" not announced: %s", full_name(this), reason.c_str());
}

void mdns_publisher::stop_publishing() {
    // Only the poll's own thread may quit it; before running is set the caller is inside create.
    if (running_.load(std::memory_order_acquire)) avahi_threaded_poll_quit(poll_);
}

}  // namespace zav::reference::mdns

// A private multicast-DNS setup for one test: a network namespace with its own avahi-daemon on its own
// system-type D-Bus (scripts/mdns-sandbox), so services and daemon restarts never leak between tests
// that run in parallel and the host's bus is never touched. Also runs avahi-publish and avahi-browse
// against a given bus and reads what they print.
//
// The bus address reaches the library through DBUS_SYSTEM_BUS_ADDRESS, which libdbus reads once, at a
// process's first Avahi client, and keeps: `use_bus()` sets it and must run before any finder or
// publisher exists, and it refuses a second, different bus in the same process (ctest runs every test
// in its own process; a whole binary run directly skips the sandbox tests after the first). A sandbox takes about 1 s to start. Needs root, ip,
// dbus-daemon, avahi-daemon and avahi-utils; tests start with ZAV_REQUIRE_MDNS_SANDBOX() and are
// skipped cleanly otherwise.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/netns.h"

namespace zav::testing {

// Empty when mDNS sandboxes can be made here; otherwise why not.
std::string mdns_sandbox_unavailable_reason();

#define ZAV_REQUIRE_MDNS_SANDBOX()                                                           \
    do {                                                                                     \
        const std::string zav_mdns_reason = zav::testing::mdns_sandbox_unavailable_reason(); \
        if (!zav_mdns_reason.empty()) GTEST_SKIP() << zav_mdns_reason;                       \
    } while (0)

// One service as avahi-browse reports it after resolving.
struct browsed_service {
    std::string interface;
    std::string name;  // unescaped label
    std::string type;
    std::string host;
    std::string address;
    uint16_t port = 0;
    std::vector<std::string> txt;  // entries in the order printed, without quotes

    // The value after "key=", or the key itself for a bare entry; false when absent.
    bool find(const std::string& key, std::string* value = nullptr) const;
};

// A running avahi-publish; withdrawn (the program stopped) on destruction.
class mdns_publication {
public:
    mdns_publication(pid_t pid, int output) : pid_(pid), output_(output) {}
    ~mdns_publication();
    mdns_publication(const mdns_publication&) = delete;
    mdns_publication& operator=(const mdns_publication&) = delete;
    // Waits until the daemon confirmed the name ("Established"); false when the program failed first.
    bool wait_established(std::chrono::milliseconds deadline);

private:
    pid_t pid_;
    int output_;
    std::string seen_;
};

class mdns_sandbox {
public:
    // Makes the namespace only (so veth links can be added before the daemon starts).
    explicit mdns_sandbox(const std::string& tag = "m");
    ~mdns_sandbox();
    mdns_sandbox(const mdns_sandbox&) = delete;
    mdns_sandbox& operator=(const mdns_sandbox&) = delete;

    // Starts the bus and the daemon on lo plus the given interfaces of the namespace.
    bool start(const std::string& host_name = "", const std::vector<std::string>& extra_interfaces = {});
    bool running() const { return !dir_.empty(); }
    // Points this process's Avahi clients at the sandbox's bus; false when another bus was already
    // used in this process.
    bool use_bus();

    bool stop_daemon();
    bool start_daemon();

    const std::string& bus_address() const { return bus_; }
    network_namespace& ns() { return ns_; }

    // avahi-publish -s on this sandbox's bus; null when it cannot be run.
    std::unique_ptr<mdns_publication> publish(const std::string& name, uint16_t port,
                                              const std::vector<std::string>& txt = {}) const;
    // avahi-browse -rpt of the type on this sandbox's bus: the resolved services.
    std::vector<browsed_service> browse(const std::string& type = "_zav._tcp") const;
    // Browses until some service named `name` is reported (want true) or none is (want false).
    bool wait_browsed(const std::string& name, bool want, std::chrono::milliseconds deadline,
                      browsed_service* found = nullptr) const;

private:
    bool script(const std::string& arguments, std::string* output = nullptr) const;
    void start_reaper();

    network_namespace ns_;
    std::string dir_;
    std::string bus_;
    bool bus_set_ = false;
    bool had_previous_ = false;
    std::string previous_;
    pid_t reaper_ = -1;
    int reaper_pipe_ = -1;
};

// Records the system bus address this process's Avahi clients use; false when another one was
// recorded before (libdbus keeps the first).
bool claim_system_bus(const std::string& address);

// Parses avahi-browse -p output: the resolved ("=") lines.
std::vector<browsed_service> parse_avahi_browse(const std::string& output);

}  // namespace zav::testing

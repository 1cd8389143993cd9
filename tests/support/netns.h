// Network namespaces for transport tests: a uniquely named namespace with its loopback up and
// multicast on, veth pairs with addresses between namespaces, and ways to run code inside one (in a
// forked child, or on a thread of this process whose sockets and threads then live there). Every
// namespace is deleted on destruction, which also removes its veth ends. Needs root and `ip`;
// tests start with ZAV_REQUIRE_NETNS() and are skipped cleanly otherwise.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/support/child_process.h"

namespace zav::testing {

// Empty when namespaces can be used here; otherwise why not.
std::string netns_unavailable_reason();

#define ZAV_REQUIRE_NETNS()                                                            \
    do {                                                                               \
        const std::string zav_netns_reason = zav::testing::netns_unavailable_reason(); \
        if (!zav_netns_reason.empty()) GTEST_SKIP() << zav_netns_reason;               \
    } while (0)

class network_namespace {
public:
    // A fresh namespace named "zavt<pid>_<n>" plus the tag (kept short: names become paths). Names
    // left behind by an ended process that had the same pid are passed over.
    // With multicast_route, 224.0.0.0/4 is routed to lo so multicast stays inside.
    explicit network_namespace(const std::string& tag = "", bool multicast_route = false);
    ~network_namespace();
    network_namespace(const network_namespace&) = delete;
    network_namespace& operator=(const network_namespace&) = delete;

    // The namespace exists and its loopback is up.
    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }

    // Runs "ip -n <name> <arguments>"; true on exit status 0.
    bool ip(const std::string& arguments) const;
    // Runs a shell command inside the namespace; true on exit status 0.
    bool exec(const std::string& command) const;

    // Moves the calling thread into the namespace (threads it starts afterwards follow).
    bool enter() const;
    // Runs body in a forked child that has entered the namespace (see run_in_child).
    zav::testing::child_result run(const std::function<std::string()>& body) const;
    // Runs body on a new thread of this process inside the namespace and waits for it. Sockets and
    // threads that body creates belong to the namespace and stay there after it returns.
    bool run_here(const std::function<void()>& body) const;

private:
    std::string name_;
    bool ok_ = false;
};

// Joins two namespaces with a veth pair, gives each end its address ("10.9.1.1/24") and sets both
// up. The interface names are unique; they are returned when asked for.
bool connect_veth(const network_namespace& a, const std::string& address_a, const network_namespace& b,
                  const std::string& address_b, std::string* name_a = nullptr, std::string* name_b = nullptr);

// A counter of the calling thread's namespace from /proc/thread-self/net/snmp ("Udp", "InDatagrams";
// "Tcp", "CurrEstab"); 0 when it is not there. Tells what crossed a namespace's network.
uint64_t namespace_snmp_counter(const std::string& group, const std::string& field);

}  // namespace zav::testing

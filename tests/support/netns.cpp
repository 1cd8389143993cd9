#include "tests/support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "foundation/string_utils.h"

namespace zav::testing {

namespace {

std::atomic<uint32_t> namespace_counter{0};
std::atomic<uint32_t> veth_counter{0};

bool run_command(const std::string& command) {
    const std::string quiet = command + " >/dev/null 2>&1";
    const int status = std::system(quiet.c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A short per-process stamp that keeps names of parallel test processes apart.
std::string process_stamp() { return std::to_string(static_cast<unsigned>(getpid()) % 1000000u); }

}  // namespace

std::string netns_unavailable_reason() {
    if (geteuid() != 0) return "network namespace tests need root";
    if (!run_command("ip -V")) return "the ip command is missing";
    if (access("/proc/self/ns/net", R_OK) != 0) return "no network namespace support";
    return {};
}

network_namespace::network_namespace(const std::string& tag, bool multicast_route) {
    // A process killed before its destructors ran leaves its namespaces behind, and pids come round
    // again (often within minutes when pid_max is 32768): a name that is taken belongs to such a dead
    // process, never to a live one (the pid is ours), so it is passed over and the next one taken.
    for (int attempt = 0; attempt < 1000 && name_.empty(); ++attempt) {
        const std::string candidate =
            "zavt" + std::to_string(getpid()) + "_" + std::to_string(namespace_counter.fetch_add(1)) + tag;
        if (access(("/var/run/netns/" + candidate).c_str(), F_OK) != 0) name_ = candidate;
    }
    if (name_.empty() || !run_command("ip netns add " + name_)) {
        name_.clear();
        return;
    }
    ok_ = ip("link set lo up") && ip("link set lo multicast on");
    // With a source address: without one, looped-back datagrams are dropped once a veth exists.
    if (ok_ && multicast_route) ok_ = ip("route add 224.0.0.0/4 dev lo src 127.0.0.1");
    // Replies over another veth than the request are normal with several links between two hosts.
    exec("sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0");
}

network_namespace::~network_namespace() {
    if (!name_.empty()) run_command("ip netns del " + name_);
}

bool network_namespace::ip(const std::string& arguments) const {
    return !name_.empty() && run_command("ip -n " + name_ + " " + arguments);
}

bool network_namespace::exec(const std::string& command) const {
    return !name_.empty() && run_command("ip netns exec " + name_ + " " + command);
}

bool network_namespace::enter() const {
    if (name_.empty()) return false;
    const std::string path = "/var/run/netns/" + name_;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

zav::testing::child_result network_namespace::run(const std::function<std::string()>& body) const {
    return zav::testing::run_in_child([&]() -> std::string {
        if (!enter()) return "cannot enter namespace " + name_;
        return body();
    });
}

bool network_namespace::run_here(const std::function<void()>& body) const {
    bool entered = false;
    std::thread worker([&] {
        entered = enter();
        if (entered) body();
    });
    worker.join();
    return entered;
}

bool connect_veth(const network_namespace& a, const std::string& address_a, const network_namespace& b,
                  const std::string& address_b, std::string* name_a, std::string* name_b) {
    if (!a.ok() || !b.ok()) return false;
    // Interface names hold at most 15 bytes.
    const std::string stem = "zv" + process_stamp() + "_" + std::to_string(veth_counter.fetch_add(1));
    const std::string end_a = stem + "a";
    const std::string end_b = stem + "b";
    if (!a.ip("link add " + end_a + " type veth peer name " + end_b + " netns " + b.name())) return false;
    const bool ok = a.ip("addr add " + address_a + " dev " + end_a) &&
                    b.ip("addr add " + address_b + " dev " + end_b) && a.ip("link set " + end_a + " up") &&
                    b.ip("link set " + end_b + " up");
    if (name_a != nullptr) *name_a = end_a;
    if (name_b != nullptr) *name_b = end_b;
    return ok;
}

uint64_t namespace_snmp_counter(const std::string& group, const std::string& field) {
    std::ifstream snmp("/proc/thread-self/net/snmp");
    std::string line, names;
    while (std::getline(snmp, line)) {
        if (line.rfind(group + ": ", 0) != 0) continue;
        if (names.empty()) {
            names = line;  // the group's first line names its counters, the second holds them
            continue;
        }
        std::istringstream n(names), v(line);
        std::string name, value;
        while (n >> name && v >> value)
            if (name == field) return std::stoull(value);
        return 0;
    }
    return 0;
}

}  // namespace zav::testing

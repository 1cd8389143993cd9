// The rules that keep a listening server's connections for the peers that use them: at most
// max_connections at once, at most per_host of them from one host address, and on servers whose
// peers speak first, a complete first message within the first-message time-out. Without them a
// stranger that opens a few hundred connections and says nothing (or one byte a second) holds every
// slot for minutes, and new receivers and source-list clients are locked out.
//
// The rules are pure: counts and times are passed in, nothing here touches a socket. The servers
// apply them and log each closing through closing_log, at most one line per rule and interval, which
// counts the closings it left unsaid, so a flood of strangers cannot flood the log.
//
// Limits: a host is one IPv4 address; a stranger with many addresses gets a share for each of them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace Processing::ZAV::Plugins::Lib {

enum class closing_rule : uint8_t {
    none,                   // admitted
    server_full,            // max_connections already held
    host_share,             // the peer's host already holds its share
    first_message_timeout,  // no complete first message in time
    payload_budget,         // a payload would pass the process's budget for partly received payloads
};
constexpr size_t closing_rule_count = 5;

struct admission_limits {
    size_t max_connections = 256;
    size_t per_host = 32;  // 0: no share
};

// Whether one more connection fits: total is the number held now, from_host the number held by the
// new peer's host address.
closing_rule admit_connection(const admission_limits& limits, size_t total, size_t from_host);

// When a connection accepted at accepted_ns must have sent its first message; INT64_MAX for a
// time-out of 0 (none).
int64_t first_message_deadline(int64_t accepted_ns, uint32_t timeout_ms);

// Paces the log lines of closings. Any thread.
class closing_log {
public:
    explicit closing_log(int64_t interval_ns = int64_t{10} * 1000000000);

    // Whether a line for this closing is due at now_ns (the first one always is). When due, unsaid is
    // the number of closings by the same rule since its last line, which this one stands for too.
    bool due(closing_rule rule, int64_t now_ns, uint64_t& unsaid);
    // Closings by this rule so far, logged or not.
    uint64_t count(closing_rule rule);

private:
    struct rule_state {
        bool logged = false;
        int64_t last_ns = 0;
        uint64_t unsaid = 0;
        uint64_t total = 0;
    };
    std::mutex mutex_;
    int64_t interval_ns_;
    std::array<rule_state, closing_rule_count> rules_{};
};

}  // namespace Processing::ZAV::Plugins::Lib

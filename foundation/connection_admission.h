// The rules that keep a listening server's connections for the peers that use them: at most
// max_connections at once, at most per_host of them from one host address; on servers whose peers
// speak first, a receiver message within the first-message time-out and no message left half-way
// for longer than the stall time-out; and when a server is full, a host that holds few connections
// takes a slot from the host that holds the most. Without them a stranger that opens a few hundred
// connections and says nothing, says something that is no receiver's, or stops in the middle of a
// message holds every slot (or the payload budget) for as long as it likes, and new receivers and
// source-list clients are locked out.
//
// The rules are pure: counts and times are passed in, nothing here touches a socket. The servers
// apply them and log each closing through closing_log, at most one line per rule and interval, which
// counts the closings it left unsaid (and hands them over for a summary line once the interval has
// passed), so a flood of strangers cannot flood the log.
//
// Limits: a host is one IPv4 address; a stranger with many addresses gets a share for each of them,
// and can still hold every slot of a server that no one else asks for.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

namespace Processing::ZAV::Plugins::Lib {

enum class closing_rule : uint8_t {
    none,                   // admitted
    server_full,            // max_connections already held, and no host holds enough more to give one up
    host_share,             // the peer's host already holds its share
    first_message_timeout,  // no receiver message in time
    payload_budget,         // a payload would pass the process's budget for partly received payloads
    made_room,              // the server was full: this connection gave its slot to a host that holds fewer
    message_stall,          // a message stopped half-way for longer than the stall time-out
    send_queue_full,        // more frames waited for the peer than the queue holds: it does not read
    // Not a closing by the server: the end of a connection that never took a stream (its peer closed
    // it, or sent what may not be sent), paced like the closings.
    ended_without_stream,
};
constexpr size_t closing_rule_count = 9;

struct admission_limits {
    size_t max_connections = 256;
    size_t per_host = 32;  // 0: no share
};

// Whether one more connection fits: total is the number held now, from_host the number held by the
// new peer's host address.
closing_rule admit_connection(const admission_limits& limits, size_t total, size_t from_host);

// One connection of a full server, as the eviction rule sees it.
struct held_connection {
    uint32_t host = 0;           // the peer's IPv4 address (compared only)
    uint64_t accepted = 0;       // accept order (or time): larger is newer
    bool taking_stream = false;  // a receiver taking video or audio: never pushed out
};

struct eviction {
    static constexpr size_t none = SIZE_MAX;
    size_t index = none;     // into the held connections; none: the new connection is refused
    size_t victim_host = 0;  // connections its host holds
    size_t new_host = 0;     // connections the new peer's host holds
};

// On a full server (admit_connection said server_full), which connection gives its slot to a new one
// from new_host: the newest connection taking no stream of the host that holds the most, among the
// hosts that hold at least two more than new_host (so the exchange never leaves the new host holding
// more than the other: two hosts never take a slot back and forth). A host whose connections all take
// streams is passed over for the next; among hosts holding equally many, the one with the newest
// candidate gives it up. So a host with many connections can never shut out one with few, and a
// receiver taking a stream is never pushed out.
eviction choose_eviction(std::span<const held_connection> held, uint32_t new_host);

// admit_connection, and on a full server choose_eviction, for a new connection from new_host to a
// server holding `held` (the connections still open). rule none: admitted, and made_room.index names
// the connection that gives its slot up (eviction::none when none has to).
struct admission {
    closing_rule rule = closing_rule::none;
    eviction made_room;
};
admission admit_or_make_room(const admission_limits& limits, std::span<const held_connection> held, uint32_t new_host);

// When a connection accepted at accepted_ns must have sent its first receiver message; INT64_MAX for a
// time-out of 0 (none).
int64_t first_message_deadline(int64_t accepted_ns, uint32_t timeout_ms);

// When a read on a connection whose peer speaks first must give up, and the rule that closes the
// connection then: the first-message deadline (INT64_MAX once a receiver message arrived), and while a message is under way
// (message_begun: some of its bytes arrived) stall_timeout_ms after the last of its bytes arrived (0:
// no stall limit). The earlier one counts; at_ns INT64_MAX and rule none when neither applies.
struct read_deadline {
    int64_t at_ns = INT64_MAX;
    closing_rule rule = closing_rule::none;
};
read_deadline next_read_deadline(int64_t first_message_deadline_ns, bool message_begun, int64_t last_progress_ns,
                                 uint32_t stall_timeout_ms);

// Paces the log lines of closings. Any thread.
class closing_log {
public:
    explicit closing_log(int64_t interval_ns = int64_t{10} * 1000000000);

    // Whether a line for this closing is due at now_ns (the first one always is). When due, unsaid is
    // the number of closings by the same rule since its last line, which this one stands for too.
    bool due(closing_rule rule, int64_t now_ns, uint64_t& unsaid);
    // The closings by this rule left unsaid, once the interval since the rule's last line has passed at
    // now_ns (0 otherwise, or when there are none): a summary line then reports them, and counts as the
    // rule's line. So the count of an attack that has ended is not left waiting for the next closing.
    uint64_t overdue(closing_rule rule, int64_t now_ns);
    // Closings by this rule so far, logged or not.
    uint64_t count(closing_rule rule);
    int64_t interval_ns() const { return interval_ns_; }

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

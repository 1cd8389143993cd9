/*
 * Applies the admission, eviction and read-deadline rules and paces the log lines of closings.
 * admit_or_make_room counts the new host's connections, asks admit_connection, and only on
 * server_full turns to choose_eviction, admitting when a victim is found. first_message_deadline
 * gives the value that next_read_deadline weighs against the stall limit. closing_log keeps one
 * state per rule under one mutex, and due and overdue share each rule's last_ns and unsaid count.
 */
#include "foundation/connection_admission.h"

#include <algorithm>
#include <climits>
#include <vector>

namespace Processing::ZAV::Plugins::Lib {

closing_rule admit_connection(const admission_limits& limits, size_t total, size_t from_host) {
    // The total is checked first, so a full server answers server_full even when the host's share
    // is also used up; that is the one answer admit_or_make_room tries to turn into an admission.
    if (total >= limits.max_connections) return closing_rule::server_full;
    if (limits.per_host != 0 && from_host >= limits.per_host) return closing_rule::host_share;
    return closing_rule::none;
}

eviction choose_eviction(std::span<const held_connection> held, uint32_t new_host) {
    // A few hundred connections at most: one pass gathers each host's count and newest candidate.
    struct host_tally {
        uint32_t host;
        size_t count;
        size_t newest_idle;  // eviction::none when every connection of the host takes a stream
    };
    std::vector<host_tally> hosts;
    size_t from_new_host = 0;
    for (size_t i = 0; i < held.size(); ++i) {
        const held_connection& c = held[i];
        // The new peer's own connections are only counted, never tallied as candidates, so its
        // host can never be chosen to give a slot to itself.
        if (c.host == new_host) {
            ++from_new_host;
            continue;
        }
        auto it = std::find_if(hosts.begin(), hosts.end(), [&](const host_tally& h) { return h.host == c.host; });
        if (it == hosts.end()) {
            hosts.push_back({c.host, 0, eviction::none});
            it = hosts.end() - 1;
        }
        ++it->count;
        // Example: idle connections of one host accepted at 3 and 5, and one at 7 taking a stream,
        // leave newest_idle at the one accepted at 5.
        if (!c.taking_stream && (it->newest_idle == eviction::none || c.accepted > held[it->newest_idle].accepted)) {
            it->newest_idle = i;
        }
    }
    eviction chosen;
    chosen.new_host = from_new_host;
    const host_tally* best = nullptr;
    for (const host_tally& h : hosts) {
        // Example: with the new host holding 1, only hosts holding 3 or more qualify, and after
        // the exchange each holds 2.
        if (h.newest_idle == eviction::none || h.count < from_new_host + 2) continue;
        if (best == nullptr || h.count > best->count ||
            (h.count == best->count && held[h.newest_idle].accepted > held[best->newest_idle].accepted)) {
            best = &h;
        }
    }
    if (best != nullptr) {
        chosen.index = best->newest_idle;
        chosen.victim_host = best->count;
    }
    return chosen;
}

admission admit_or_make_room(const admission_limits& limits, std::span<const held_connection> held, uint32_t new_host) {
    size_t from_host = 0;
    for (const held_connection& c : held) from_host += c.host == new_host ? 1 : 0;
    admission a;
    a.rule = admit_connection(limits, held.size(), from_host);
    // A host_share refusal is returned as it is; no eviction is tried for it.
    if (a.rule == closing_rule::server_full) {
        a.made_room = choose_eviction(held, new_host);
        if (a.made_room.index != eviction::none) a.rule = closing_rule::none;
    }
    return a;
}

int64_t first_message_deadline(int64_t accepted_ns, uint32_t timeout_ms) {
    if (timeout_ms == 0) return INT64_MAX;
    // The widening to int64_t before the multiply keeps large time-outs from overflowing 32 bits.
    // Example: accepted at 1000 ns with 5000 ms gives 5000001000.
    return accepted_ns + int64_t{timeout_ms} * 1000000;
}

read_deadline next_read_deadline(int64_t first_message_deadline_ns, bool message_begun, int64_t last_progress_ns,
                                 uint32_t stall_timeout_ms) {
    read_deadline d;
    if (first_message_deadline_ns != INT64_MAX) {
        d.at_ns = first_message_deadline_ns;
        d.rule = closing_rule::first_message_timeout;
    }
    if (message_begun && stall_timeout_ms != 0) {
        const int64_t stalled_at = last_progress_ns + int64_t{stall_timeout_ms} * 1000000;
        // The comparison is strict: when both deadlines fall at the same time,
        // first_message_timeout is the rule kept.
        if (stalled_at < d.at_ns) {
            d.at_ns = stalled_at;
            d.rule = closing_rule::message_stall;
        }
    }
    return d;
}

closing_log::closing_log(int64_t interval_ns) : interval_ns_(interval_ns) {}

bool closing_log::due(closing_rule rule, int64_t now_ns, uint64_t& unsaid) {
    unsaid = 0;
    const size_t index = static_cast<size_t>(rule);
    if (index >= closing_rule_count) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    rule_state& s = rules_[index];
    ++s.total;
    // logged is false until the first line, so the first closing by a rule is always due whatever
    // now_ns is.
    if (s.logged && now_ns - s.last_ns < interval_ns_) {
        ++s.unsaid;
        return false;
    }
    unsaid = s.unsaid;
    s.unsaid = 0;
    s.logged = true;
    s.last_ns = now_ns;
    return true;
}

uint64_t closing_log::overdue(closing_rule rule, int64_t now_ns) {
    const size_t index = static_cast<size_t>(rule);
    if (index >= closing_rule_count) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    rule_state& s = rules_[index];
    // A summary moves last_ns as a line would, so a due call within the next interval is held back
    // again.
    if (s.unsaid == 0 || now_ns - s.last_ns < interval_ns_) return 0;
    const uint64_t unsaid = s.unsaid;
    s.unsaid = 0;
    s.last_ns = now_ns;
    return unsaid;
}

uint64_t closing_log::count(closing_rule rule) {
    const size_t index = static_cast<size_t>(rule);
    if (index >= closing_rule_count) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    return rules_[index].total;
}

}  // namespace Processing::ZAV::Plugins::Lib

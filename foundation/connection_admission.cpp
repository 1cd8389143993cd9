#include "foundation/connection_admission.h"

#include <climits>

namespace Processing::ZAV::Plugins::Lib {

closing_rule admit_connection(const admission_limits& limits, size_t total, size_t from_host) {
    if (total >= limits.max_connections) return closing_rule::server_full;
    if (limits.per_host != 0 && from_host >= limits.per_host) return closing_rule::host_share;
    return closing_rule::none;
}

int64_t first_message_deadline(int64_t accepted_ns, uint32_t timeout_ms) {
    if (timeout_ms == 0) return INT64_MAX;
    return accepted_ns + int64_t{timeout_ms} * 1000000;
}

closing_log::closing_log(int64_t interval_ns) : interval_ns_(interval_ns) {}

bool closing_log::due(closing_rule rule, int64_t now_ns, uint64_t& unsaid) {
    unsaid = 0;
    const size_t index = static_cast<size_t>(rule);
    if (index >= closing_rule_count) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    rule_state& s = rules_[index];
    ++s.total;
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

uint64_t closing_log::count(closing_rule rule) {
    const size_t index = static_cast<size_t>(rule);
    if (index >= closing_rule_count) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    return rules_[index].total;
}

}  // namespace Processing::ZAV::Plugins::Lib

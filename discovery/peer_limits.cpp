/*
 * Derives per-peer source bounds and a parse budget from configuration. It also paces warnings
 * about dropped sources, so each logged line counts the drops since the previous one.
 */
#include "discovery/peer_limits.h"

#include "foundation/clock.h"
#include "foundation/logger.h"

namespace zav::reference::mdns {

namespace {

using Processing::ZAV::Config::logger;

size_t positive_or(int value, size_t fallback) { return value > 0 ? static_cast<size_t>(value) : fallback; }

}  // namespace

size_t source_limits::parse_budget() const {
    constexpr size_t floor = size_t{1} << 20;
    constexpr size_t ceiling = size_t{1} << 30;
    // Starts at 1 MiB and adds parse_bytes_per_source per source, up to 1 GiB. Comparing per_peer
    // with the quotient first keeps the product from overflowing.
    return per_peer >= (ceiling - floor) / parse_bytes_per_source ? ceiling : floor + per_peer * parse_bytes_per_source;
}

source_limits source_limits::from(const Processing::ZAV::Config::config& configuration) {
    source_limits l;
    l.per_peer = positive_or(configuration.get_int("zav.discovery.max_sources_per_peer"), default_per_peer);
    l.total = positive_or(configuration.get_int("zav.discovery.max_sources"), default_total);
    return l;
}

bool drop_note::add(uint64_t n, int64_t now_ns, uint64_t& unsaid) {
    total_ += n;
    unsaid_ += n;
    unsaid = 0;
    uint64_t unsaid_lines = 0;
    // While the pacer holds back a line, drops build up in unsaid_. A held 5 followed by a due 3
    // logs 8.
    if (!pacer_.due(now_ns, unsaid_lines)) return false;
    unsaid = unsaid_;
    unsaid_ = 0;
    return true;
}

void note_dropped_sources(drop_note& note, const std::string& peer, uint64_t n, size_t bound) {
    uint64_t unsaid = 0;
    if (n == 0 || !note.add(n, Processing::ZAV::Plugins::Lib::clock_ns(), unsaid)) return;
    logger::get("zav_discovery")
        ->printf(Processing::ZAV::Config::log_warning, "%s: %llu sources dropped past the bound of %zu", peer.c_str(),
                 static_cast<unsigned long long>(unsaid), bound);
}

}  // namespace zav::reference::mdns

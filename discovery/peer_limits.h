// How much one discovery peer may put into a finder, and how its excess is reported.
//
// Any host on the link can answer as a source-list server, and a site may name a discovery server
// that turns hostile. Unbounded, one such peer lists hundreds of thousands of sources and every
// finder that reads it grows by hundreds of MiB and spends its time copying the list. So one peer
// (one source-list server, one discovery server) contributes at most `per_peer` sources, a finder
// lists at most `total`, and a document a peer sends may take at most parse_budget() bytes of parser
// memory (a larger one is read an element at a time). What passes a bound is dropped; each peer
// reports its drops through a drop_note, which writes the first line at once and then at most one
// line per interval, so a peer that keeps sending cannot flood the log either.
//
// Limits: the bounds count records, not bytes; a record's texts are bounded only by the document
// size of its protocol (16 MiB).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/config.h"
#include "foundation/log_pacer.h"

namespace zav::reference::mdns {

struct source_limits {
    // Far above any real site, far below what hurts.
    static constexpr size_t default_per_peer = 4096;
    static constexpr size_t default_total = 16384;
    // Parser memory a document may take for each source a peer may list: a real entry (a few
    // groups, metadata) needs about 1 KiB of nodes.
    static constexpr size_t parse_bytes_per_source = 2048;

    size_t per_peer = default_per_peer;
    size_t total = default_total;

    // Parser memory one document of a peer may take: 1 MiB and parse_bytes_per_source for each
    // source it may list, at most 1 GiB.
    size_t parse_budget() const;

    // "zav.discovery.max_sources_per_peer" and "zav.discovery.max_sources"; a value below 1 means
    // the default.
    static source_limits from(const Processing::ZAV::Config::config& configuration);
};

// The log lines of one peer's dropped sources: paced as log_pacer paces them, but counting sources
// rather than occurrences. One thread at a time (the peer's own).
class drop_note {
public:
    explicit drop_note(int64_t interval_ns = int64_t{60} * 1000000000) : pacer_(interval_ns) {}

    // Counts `n` drops at now_ns. True when a line is due (the first always is), with `unsaid` the
    // drops since the previous line, these included.
    bool add(uint64_t n, int64_t now_ns, uint64_t& unsaid);
    uint64_t total() const { return total_; }

private:
    Processing::ZAV::Plugins::Lib::log_pacer pacer_;
    uint64_t unsaid_ = 0;
    uint64_t total_ = 0;
};

// Counts `n` sources of `peer` dropped at `bound` and logs a warning when the note says one is due.
void note_dropped_sources(drop_note& note, const std::string& peer, uint64_t n, size_t bound);

}  // namespace zav::reference::mdns

// Source-list documents as a client reads them. A document is XML followed by one NUL; each one is a
// full snapshot of the server's sources, which sit at the server's own IPv4 address. I/O-free: the
// client and the fuzz target hand documents in, records come out. The writer lives with the server
// (discovery_server::build_document); the stream is cut into documents by nul_splitter.
// Limits: at most `max_sources` records a document (later entries are counted and dropped); a
// document whose parse needs more memory than the parser's budget is read a "service" element at a
// time, its first `max_sources` entries kept and the rest counted, without checking it as a whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/bounded_xml.h"
#include "discovery/peer_limits.h"
#include "foundation/finder_source.h"

namespace zav::reference::mdns {

// The largest document a client keeps waiting for its NUL.
inline constexpr size_t max_source_list_document = 16u << 20;

struct source_list_reader {
    bool filter_by_groups = false;
    std::vector<std::string> groups;  // compared without regard to case
    uint32_t server_ipv4 = 0;         // network order; every record is listed at this address
    size_t max_sources = source_limits::default_per_peer;
};

struct source_list_reading {
    enum class outcome { read, ignored };
    outcome result = outcome::ignored;
    size_t dropped = 0;       // entries past max_sources (read one by one: "service" elements past it)
    bool one_by_one = false;  // too large to parse whole, read an element at a time
};

// Reads one document, parsing `text` (NUL-terminated, overwritten) in place with `parser`. Read:
// `out` is replaced by the accepted records in document order (empty for another root or a missing
// "services"). Ignored (it does not begin with '<', does not parse, or nests too deeply; read one by
// one, breaks the grammar before its entries end): `out` is untouched. Entries without a usable name
// or port, or filtered out by group, are dropped.
source_list_reading read_source_list_document(char* text, const source_list_reader& reader, bounded_xml& parser,
                                              std::vector<finder_source>& out);
// The same on a copy of `text` with a parser of the reader's budget; true when it was read.
bool read_source_list_document(std::string_view text, const source_list_reader& reader,
                               std::vector<finder_source>& out);

}  // namespace zav::reference::mdns

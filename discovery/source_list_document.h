// Source-list documents as a client reads them, and the splitting of a connection's byte stream into
// documents. A document is XML followed by one NUL; each one is a full snapshot of the server's
// sources, which sit at the server's own IPv4 address. I/O-free: the client and the fuzz target feed
// bytes in, records come out. The writer lives with the server (discovery_server::build_document).
// Limits: a pending (unterminated) document larger than the splitter's cap ends the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/finder_source.h"

namespace zav::reference::mdns {

// The largest document a client keeps waiting for its NUL.
inline constexpr size_t max_source_list_document = 16u << 20;

struct source_list_reader {
    bool filter_by_groups = false;
    std::vector<std::string> groups;  // compared without regard to case
    uint32_t server_ipv4 = 0;         // network order; every record is listed at this address
};

// Reads one document (the text up to its NUL). False when it is ignored as a whole (it does not begin
// with '<', does not parse, or nests too deeply); `out` is then untouched. True otherwise, with `out`
// replaced by the accepted records in document order (empty for another root or a missing
// "services"). Entries without a usable name or port, or filtered out by group, are dropped.
bool read_source_list_document(std::string_view text, const source_list_reader& reader,
                               std::vector<finder_source>& out);

// Cuts a byte stream at NUL bytes. The caller reads into the room `prepare` gives and reports how many
// bytes arrived; each completed document is handed over in order, without its NUL.
class source_list_splitter {
public:
    explicit source_list_splitter(size_t cap = max_source_list_document) : cap_(cap) {}

    // Room for `n` more bytes behind the pending ones.
    char* prepare(size_t n);
    // False when the pending bytes outgrow the cap (they are dropped then); the connection should end.
    bool commit(size_t n, const std::function<void(std::string_view)>& on_document);
    void clear() { pending_ = 0; }
    size_t pending() const { return pending_; }

private:
    size_t cap_;
    std::string buffer_;
    size_t pending_ = 0;
};

}  // namespace zav::reference::mdns

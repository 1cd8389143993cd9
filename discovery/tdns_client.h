// The two clients of a discovery server. A query keeps a live copy of one server's source list: it
// sends "<query/>" on every new connection and applies each reply ("sources", "add_source",
// "remove_source") as one unit. An announcement keeps one local source announced for as long as it
// lives. Each owns one connection (and so one "zav:io" thread).
// Limits: a query holds at most `max_sources` sources (tdns_source_list.h; the rest dropped and logged,
// rate-limited); a reply whose parse needs more memory than that bound allows (peer_limits.h) is read
// a "source" element at a time, unchecked as a whole. The change callback runs only for a reply that
// changed the list.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "discovery/bounded_xml.h"
#include "discovery/peer_limits.h"
#include "discovery/tdns_connection.h"
#include "discovery/tdns_source.h"
#include "discovery/tdns_source_list.h"

namespace ZAV_tdns::client {

// One reply of a discovery server as read, before a query applies it.
struct reply {
    enum class kind_type { sources, add, remove, other };
    kind_type kind = kind_type::other;  // by the root's name: "sources", "add_source", "remove_source"
    std::vector<tdns_source> sources;   // a full list's named sources, at most the bound
    tdns_source single;                 // an addition's or a removal's source
    size_t dropped = 0;                 // a full list's sources past the bound
    bool one_by_one = false;            // too large to parse whole, read a "source" at a time
};

// Reads one reply (NUL-terminated, overwritten; a UTF-8 byte-order mark skipped) with `parser`; its
// root is its first top-level element. False when it is ignored: it does not parse, nests too deeply
// or has no element; or, too large to parse whole (then unchecked as a whole), it breaks the grammar
// before its first element ends.
bool read_reply(char* text, zav::reference::mdns::bounded_xml& parser, size_t max_sources, reply& out);

class query {
public:
    query(const asio::ip::tcp::endpoint& server, std::function<void()> on_change, connection::timing t = {},
          size_t max_sources = zav::reference::mdns::source_limits::default_per_peer);
    ~query();
    query(const query&) = delete;
    query& operator=(const query&) = delete;

    // Locks the list and returns it for reading; unlock() releases it.
    const source_list& lock();
    void unlock();
    // Copies the list; returns the update counter.
    uint64_t snapshot(std::vector<tdns_source>& out);
    // Waits until the counter exceeds `last_seen`; 0xFFFFFFFF waits without limit. Returns the counter.
    uint64_t wait_for_update(uint64_t last_seen, uint32_t timeout_ms);
    // Handles one reply, from a copy of the text (tests and fuzzing).
    void on_message(const char* text);
    // Handles one reply, parsing the NUL-terminated text in place; runs on the connection's thread.
    // Replies are handled one at a time.
    void handle(char* text);
    asio::ip::tcp::endpoint server() const;

private:
    std::mutex reply_lock_;  // one reply at a time; guards the parser and the notes
    zav::reference::mdns::bounded_xml parser_;
    zav::reference::mdns::drop_note dropped_note_;
    std::string peer_;

    std::mutex mutex_;
    std::condition_variable condition_;
    uint64_t updates_ = 0;
    source_list sources_;
    std::function<void()> on_change_;
    std::unique_ptr<connection> connection_;  // last member: made after, closed before, the rest
};

class announce {
public:
    announce(const asio::ip::tcp::endpoint& server, const tdns_source& source, connection::timing t = {});
    ~announce();
    asio::ip::tcp::endpoint server() const;
    const tdns_source& source() const { return source_; }

private:
    tdns_source source_;
    std::unique_ptr<connection> connection_;
};

}  // namespace ZAV_tdns::client

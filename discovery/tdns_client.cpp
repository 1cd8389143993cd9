/*
 * Reads discovery-server replies and applies them to a query's source list. read_reply parses a
 * reply whole when it fits the parser's budget, and otherwise walks its first top-level element a
 * "source" at a time. The root's name, matched without regard to case, makes the reply a full
 * list, an addition, a removal or nothing. handle() holds reply_lock_ for a whole reply but takes
 * mutex_ only to apply it and advance updates_, so lock(), snapshot() and wait_for_update() see
 * each reply as one step.
 */
#include "discovery/tdns_client.h"

#include <strings.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>

namespace ZAV_tdns::client {

namespace {

using reply_kind = reply::kind_type;
namespace mdns = zav::reference::mdns;

bool name_is(std::string_view n, const char* name) {
    const size_t length = std::strlen(name);
    // "Sources" and "SOURCES" match "sources"; "sources2" does not, since the lengths differ.
    return n.size() == length && strncasecmp(n.data(), name, length) == 0;
}

reply_kind kind_of(std::string_view root) {
    if (name_is(root, "sources")) return reply_kind::sources;
    if (name_is(root, "add_source")) return reply_kind::add;
    if (name_is(root, "remove_source")) return reply_kind::remove;
    return reply_kind::other;
}

const rapidxml::xml_node<>* first_source(const rapidxml::xml_node<>* root) {
    for (const auto* n = root->first_node("source"); n != nullptr; n = n->next_sibling("source")) {
        if (n->type() == rapidxml::node_element) return n;
    }
    return nullptr;
}

// A nameless source is discarded without being counted; only named ones past the bound count as
// dropped.
void keep(tdns_source&& s, size_t max_sources, reply& r) {
    if (s.name.empty()) return;
    if (r.sources.size() < max_sources) {
        r.sources.push_back(std::move(s));
    } else {
        ++r.dropped;
    }
}

// The reply parsed whole; false when it has no element. Its root is its first top-level element (a
// CDATA section before it does not count), as when it is read one by one.
bool read_whole(mdns::bounded_xml& parser, size_t max_sources, reply& r) {
    const rapidxml::xml_node<>* root = parser.document().first_node();
    while (root != nullptr && root->type() != rapidxml::node_element) root = root->next_sibling();
    if (root != nullptr) {
        r.kind = kind_of(std::string_view(root->name(), root->name_size()));
        if (r.kind == reply_kind::sources) {
            for (const auto* n = root->first_node("source"); n != nullptr; n = n->next_sibling("source")) {
                if (n->type() == rapidxml::node_element) keep(read_source_xml(n), max_sources, r);
            }
        } else if (r.kind != reply_kind::other) {
            if (const auto* n = first_source(root)) r.single = read_source_xml(n);
        }
    }
    parser.clear();
    return root != nullptr;
}

// A reply too large to parse whole, read a "source" element at a time from its first top-level
// element; sources past the bound are counted, not read. False at a syntax error.
bool read_one_by_one(char* text, mdns::bounded_xml& parser, size_t max_sources, reply& r) {
    namespace lib = Processing::ZAV::Plugins::Lib;
    r.one_by_one = true;
    std::optional<lib::xml_child> root;
    if (!lib::xml_for_each_child(text, true,
                                 [&](const lib::xml_child& c) {
                                     root = c;
                                     return false;
                                 }) ||
        !root) {
        return false;
    }
    r.kind = kind_of(root->name);
    // An unknown root is accepted as kind other without the rest being read.
    if (r.kind == reply_kind::other) return true;
    return lib::xml_for_each_child(root->contents, false, [&](const lib::xml_child& c) {
        if (c.name != "source") return true;
        // Only a full list has a bound; past it, each "source" is counted without being parsed.
        if (r.kind == reply_kind::sources && r.sources.size() >= max_sources) {
            ++r.dropped;
            return true;
        }
        tdns_source s;
        // A source that fails to parse stays default, and its empty name makes keep() and handle()
        // pass it over.
        if (parser.parse_element<0>(c) == mdns::bounded_xml::outcome::parsed) {
            s = read_source_xml(parser.document().first_node());
        }
        parser.clear();
        if (r.kind != reply_kind::sources) {
            r.single = std::move(s);
            return false;  // the first "source" is the one
        }
        keep(std::move(s), max_sources, r);
        return true;
    });
}

}  // namespace

bool read_reply(char* text, mdns::bounded_xml& parser, size_t max_sources, reply& out) {
    out = reply{};
    if (text == nullptr) return false;
    // Each byte is compared only after the one before it matched, so a short text's NUL stops the
    // test before it reads past the end.
    if (text[0] == '\xEF' && text[1] == '\xBB' && text[2] == '\xBF') text += 3;  // a UTF-8 byte-order mark
    if (!parser.fits<0>(text)) return read_one_by_one(text, parser, max_sources, out);
    return parser.parse<0>(text) == mdns::bounded_xml::outcome::parsed && read_whole(parser, max_sources, out);
}

query::query(const asio::ip::tcp::endpoint& server, std::function<void()> on_change, connection::timing t,
             size_t max_sources)
    : parser_(mdns::source_limits{max_sources}.parse_budget()),
      peer_("discovery server " + server.address().to_string() + ":" + std::to_string(server.port())),
      sources_(max_sources),
      on_change_(std::move(on_change)) {
    // The connection is made last, in the body, because its handler calls handle(), which uses the
    // parser, the list and the note.
    connection_ = std::make_unique<connection>(
        server, "<query/>", [this](char* text) { handle(text); }, t);
}

// The connection goes first, while the members its handler uses still exist.
query::~query() { connection_.reset(); }

// Returns with mutex_ held; until unlock(), handle() blocks before applying its reply.
const source_list& query::lock() {
    mutex_.lock();
    return sources_;
}

void query::unlock() { mutex_.unlock(); }

uint64_t query::snapshot(std::vector<tdns_source>& out) {
    std::lock_guard<std::mutex> guard(mutex_);
    out.assign(sources_.begin(), sources_.end());
    return updates_;
}

// On a timeout the counter comes back no greater than last_seen, which is how the caller tells a
// timeout from an update.
uint64_t query::wait_for_update(uint64_t last_seen, uint32_t timeout_ms) {
    std::unique_lock<std::mutex> guard(mutex_);
    const auto ready = [&] { return updates_ > last_seen; };
    if (timeout_ms == 0xFFFFFFFFu) {
        condition_.wait(guard, ready);
    } else {
        condition_.wait_for(guard, std::chrono::milliseconds(timeout_ms), ready);
    }
    return updates_;
}

void query::on_message(const char* text) {
    if (text == nullptr) return;
    std::vector<char> copy(text, text + std::strlen(text) + 1);
    handle(copy.data());
}

void query::handle(char* text) {
    std::lock_guard<std::mutex> guard_reply(reply_lock_);
    // The reply is read into a new list first, then applied, counted and announced as one unit;
    // entries that cannot be read are skipped like nameless ones.
    reply r;
    // A reply that is ignored changes nothing and does not advance the counter.
    if (!read_reply(text, parser_, sources_.max(), r)) return;
    bool changed = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        switch (r.kind) {
            case reply_kind::sources:
                sources_.assign(std::move(r.sources));
                // A full list counts as a change whether or not it differs from the one it
                // replaces.
                changed = true;
                break;
            case reply_kind::add:
                if (!r.single.name.empty()) {
                    const source_list::added result = sources_.add(std::move(r.single));
                    changed = result == source_list::added::changed;
                    if (result == source_list::added::refused) ++r.dropped;
                }
                break;
            case reply_kind::remove:
                if (!r.single.name.empty()) changed = sources_.remove(r.single.name);
                break;
            case reply_kind::other: break;
        }
        // Every reply that was read advances the counter, an unchanged or unknown one included, so
        // waiters wake even when the callback does not run.
        ++updates_;
    }
    // Waiters are woken after mutex_ is released, and the drop note is written outside mutex_,
    // still under reply_lock_.
    condition_.notify_all();
    mdns::note_dropped_sources(dropped_note_, peer_, r.dropped, sources_.max());
    // Waking the finders for a reply that changed nothing would let a server that repeats itself
    // keep every finder copying its list.
    if (changed && on_change_) on_change_();
}

asio::ip::tcp::endpoint query::server() const {
    return connection_ ? connection_->server() : asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 0);
}

announce::announce(const asio::ip::tcp::endpoint& server, const tdns_source& source, connection::timing t)
    : source_(source) {
    // No handler: the server's replies are read and paced but never handled.
    connection_ = std::make_unique<connection>(server, write_source_xml(source_), nullptr, t);
}

announce::~announce() { connection_.reset(); }

asio::ip::tcp::endpoint announce::server() const {
    return connection_ ? connection_->server() : asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 0);
}

}  // namespace ZAV_tdns::client

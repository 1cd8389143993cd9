#include "discovery/tdns_client.h"

#include <strings.h>

#include <chrono>
#include <cstring>

namespace ZAV_tdns::client {

namespace {

enum class reply_kind { sources, add, remove, other };

bool name_is(const rapidxml::xml_node<>* n, const char* name) {
    const size_t length = std::strlen(name);
    return n->name_size() == length && strncasecmp(n->name(), name, length) == 0;
}

reply_kind kind_of(const rapidxml::xml_node<>* root) {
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

}  // namespace

query::query(const asio::ip::tcp::endpoint& server, std::function<void()> on_change, connection::timing t,
             size_t max_sources)
    : parser_(zav::reference::mdns::source_limits{max_sources}.parse_budget()),
      peer_("discovery server " + server.address().to_string() + ":" + std::to_string(server.port())),
      sources_(max_sources),
      on_change_(std::move(on_change)) {
    connection_ = std::make_unique<connection>(
        server, "<query/>", [this](char* text) { handle(text); }, t);
}

query::~query() { connection_.reset(); }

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
    using zav::reference::mdns::bounded_xml;
    std::lock_guard<std::mutex> reply(reply_lock_);
    if (text[0] == '\xEF' && text[1] == '\xBB' && text[2] == '\xBF') text += 3;  // a UTF-8 byte-order mark
    const bounded_xml::outcome parsed = parser_.parse<0>(text);
    if (parsed == bounded_xml::outcome::over_budget) {
        zav::reference::mdns::note_oversized_document(oversized_note_, peer_, parser_.budget());
    }
    if (parsed != bounded_xml::outcome::parsed) return;
    const rapidxml::xml_node<>* root = parser_.document().first_node();
    if (root == nullptr) {
        parser_.clear();
        return;
    }
    // The reply is read into a new list first, then applied, counted and announced as one unit;
    // entries that cannot be read are skipped like nameless ones.
    const reply_kind kind = kind_of(root);
    std::vector<tdns_source> fresh;
    tdns_source single;
    size_t dropped = 0;
    if (kind == reply_kind::sources) {
        for (const auto* n = root->first_node("source"); n != nullptr; n = n->next_sibling("source")) {
            if (n->type() != rapidxml::node_element) continue;
            tdns_source s = read_source_xml(n);
            if (s.name.empty()) continue;
            if (fresh.size() < sources_.max()) {
                fresh.push_back(std::move(s));
            } else {
                ++dropped;
            }
        }
    } else if (kind != reply_kind::other) {
        if (const auto* n = first_source(root)) single = read_source_xml(n);
    }
    parser_.clear();
    bool changed = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        switch (kind) {
            case reply_kind::sources:
                sources_.assign(std::move(fresh));
                changed = true;
                break;
            case reply_kind::add:
                if (!single.name.empty()) {
                    const source_list::added result = sources_.add(std::move(single));
                    changed = result == source_list::added::changed;
                    if (result == source_list::added::refused) ++dropped;
                }
                break;
            case reply_kind::remove:
                if (!single.name.empty()) changed = sources_.remove(single.name);
                break;
            case reply_kind::other: break;
        }
        ++updates_;
    }
    condition_.notify_all();
    zav::reference::mdns::note_dropped_sources(dropped_note_, peer_, dropped, sources_.max());
    // Waking the finders for a reply that changed nothing would let a server that repeats itself
    // keep every finder copying its list.
    if (changed && on_change_) on_change_();
}

asio::ip::tcp::endpoint query::server() const {
    return connection_ ? connection_->server() : asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 0);
}

announce::announce(const asio::ip::tcp::endpoint& server, const tdns_source& source, connection::timing t)
    : source_(source) {
    connection_ = std::make_unique<connection>(server, write_source_xml(source_), nullptr, t);
}

announce::~announce() { connection_.reset(); }

asio::ip::tcp::endpoint announce::server() const {
    return connection_ ? connection_->server() : asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 0);
}

}  // namespace ZAV_tdns::client

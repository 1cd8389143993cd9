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

void erase_first_named(std::vector<tdns_source>& list, const std::string& name) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->name == name) {
            list.erase(it);
            return;
        }
    }
}

}  // namespace

query::query(const asio::ip::tcp::endpoint& server, std::function<void()> on_change, connection::timing t)
    : on_change_(std::move(on_change)) {
    connection_ = std::make_unique<connection>(
        server, "<query/>", [this](const char* text) { on_message(text); }, t);
}

query::~query() { connection_.reset(); }

const std::vector<tdns_source>& query::lock() {
    mutex_.lock();
    return sources_;
}

void query::unlock() { mutex_.unlock(); }

uint64_t query::snapshot(std::vector<tdns_source>& out) {
    std::lock_guard<std::mutex> guard(mutex_);
    out = sources_;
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
    Processing::ZAV::Plugins::Lib::parsed_xml parsed;
    if (!parse_reply(text, parsed)) return;
    const rapidxml::xml_node<>* root = parsed.document.first_node();
    if (root == nullptr) return;
    // The reply is read into a new list first, then applied, counted and announced as one unit;
    // entries that cannot be read are skipped like nameless ones.
    const reply_kind kind = kind_of(root);
    std::vector<tdns_source> fresh;
    tdns_source single;
    if (kind == reply_kind::sources) {
        for (const auto* n = root->first_node("source"); n != nullptr; n = n->next_sibling("source")) {
            if (n->type() != rapidxml::node_element) continue;
            tdns_source s = read_source_xml(n);
            if (!s.name.empty()) fresh.push_back(std::move(s));
        }
    } else if (kind != reply_kind::other) {
        if (const auto* n = first_source(root)) single = read_source_xml(n);
    }
    {
        std::lock_guard<std::mutex> guard(mutex_);
        switch (kind) {
            case reply_kind::sources: sources_ = std::move(fresh); break;
            case reply_kind::add:
                if (!single.name.empty()) {
                    erase_first_named(sources_, single.name);
                    sources_.push_back(std::move(single));
                }
                break;
            case reply_kind::remove:
                if (!single.name.empty()) erase_first_named(sources_, single.name);
                break;
            case reply_kind::other: break;
        }
        ++updates_;
    }
    condition_.notify_all();
    if (on_change_) on_change_();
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

/*
 * Sources live in a std::list in reply order. A multimap is keyed by a view of each source's name
 * and points at its list node. List nodes never move, so the views stay valid until their own node
 * is erased; append is the only way in and fills both.
 */
#include "discovery/tdns_source_list.h"

namespace ZAV_tdns {

source_list::source_list(size_t max) : max_(max) {}

source_list::index::iterator source_list::first_named(std::string_view name) {
    // find() may return any of equal keys; the first in list order is the lowest.
    const auto it = by_name_.lower_bound(name);
    return it != by_name_.end() && it->first == name ? it : by_name_.end();
}

void source_list::append(tdns_source&& s) {
    entries_.push_back(std::move(s));
    const auto it = std::prev(entries_.end());
    // The key views the name inside the list node, not `s`, which has been moved from.
    by_name_.emplace(std::string_view(it->name), it);
}

// With max 3 and five fresh sources, the first three are kept and 2 is returned.
size_t source_list::assign(std::vector<tdns_source>&& fresh) {
    clear();
    size_t left_out = 0;
    for (tdns_source& s : fresh) {
        if (entries_.size() < max_) {
            append(std::move(s));
        } else {
            ++left_out;
        }
    }
    return left_out;
}

// The equality test runs before the erase. The index entry goes before the list node because its
// key views that node's name.
source_list::added source_list::add(tdns_source&& s) {
    const auto first = first_named(s.name);
    if (first == by_name_.end()) {
        if (entries_.size() >= max_) return added::refused;
        append(std::move(s));
        return added::changed;
    }
    const entry_list::iterator old = first->second;
    const bool same = *old == s;
    by_name_.erase(first);
    entries_.erase(old);
    append(std::move(s));
    return same ? added::unchanged : added::changed;
}

// Only the first source of a duplicated name is removed.
bool source_list::remove(const std::string& name) {
    const auto first = first_named(name);
    if (first == by_name_.end()) return false;
    const entry_list::iterator old = first->second;
    by_name_.erase(first);
    entries_.erase(old);
    return true;
}

void source_list::clear() {
    by_name_.clear();
    entries_.clear();
}

}  // namespace ZAV_tdns

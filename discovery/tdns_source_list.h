// The sources one discovery server lists, as its replies built them: a full list replaces them, an
// addition replaces the first source of its name or is appended, a removal takes out the first
// source of its name. Sources keep the order the replies gave them, and a full list may name a
// source twice.
//
// A server (or a stranger answering in its place) can send additions for ever, so the list finds a
// name in logarithmic time instead of walking every source, and holds at most `max` sources:
// a full list is cut there and an addition of a new name to a full list is refused, both counted.
//
// Limits: not thread-safe (its query guards it); the index holds views of the sources' names, so a
// source is never changed in place.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/tdns_source.h"

namespace ZAV_tdns {

class source_list {
public:
    using const_iterator = std::list<tdns_source>::const_iterator;

    explicit source_list(size_t max);
    source_list(const source_list&) = delete;
    source_list& operator=(const source_list&) = delete;

    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    size_t max() const { return max_; }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }

    // Replaces every source by `fresh`, in order, keeping the first `max`; returns how many were
    // left out.
    size_t assign(std::vector<tdns_source>&& fresh);

    enum class added { changed, unchanged, refused };
    // Unchanged when the first source of that name is equal to `s` (it moves to the end all the
    // same); refused when the name is new and the list is full.
    added add(tdns_source&& s);
    // False when no source has that name.
    bool remove(const std::string& name);
    // Empties the list and gives its memory back.
    void clear();

private:
    using entry_list = std::list<tdns_source>;
    using index = std::multimap<std::string_view, entry_list::iterator>;
    index::iterator first_named(std::string_view name);
    void append(tdns_source&& s);

    size_t max_;
    entry_list entries_;
    // Name -> source; sources of one name in list order (every source is appended, so it is also the
    // order of insertion, which a multimap keeps among equal keys).
    index by_name_;
};

}  // namespace ZAV_tdns

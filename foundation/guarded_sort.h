// A stable merge sort, and a merge of already-ordered runs, that stay safe whatever the comparison
// answers. Source names from other hosts are ordered by a comparison that is not a strict weak order
// (the natural order is not transitive for every set of names), and std::sort and std::inplace_merge
// may read outside the range or lose elements under such a comparison. Here the elements' positions
// are sorted: every merge step moves one position between two bounded ranges, so the positions stay
// a permutation, and the elements then move to their places along its cycles. Where the comparison is
// a strict weak order the result is the stable sorted order; elsewhere it is some order of the same
// elements, none lost or repeated.
//
// Limits: O(n log n) comparisons; O(n) element moves; one scratch vector of 2n positions per call;
// T must be nothrow-movable and the comparison must not throw.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace Processing::ZAV::Plugins::Lib {

namespace guarded_sort_detail {

// Below this many elements a block is sorted by insertion, then blocks are merged.
constexpr size_t insertion_block = 16;

template <class Compare>
void insertion_sort(size_t* first, size_t* last, Compare& less) {
    if (last - first < 2) return;
    for (size_t* i = first + 1; i < last; ++i) {
        if (!less(*i, *(i - 1))) continue;
        const size_t moving = *i;
        size_t* j = i;
        do {
            *j = *(j - 1);
            --j;
        } while (j > first && less(moving, *(j - 1)));
        *j = moving;
    }
}

// Moves [a, a_end) and [b, b_end) into `out` (which overlaps neither), the left element first unless
// the right one is less: each step moves exactly one element, whatever `less` says.
template <class Compare>
void merge(const size_t* a, const size_t* a_end, const size_t* b, const size_t* b_end, size_t* out, Compare& less) {
    while (a != a_end && b != b_end) *out++ = less(*b, *a) ? *b++ : *a++;
    out = std::copy(a, a_end, out);
    std::copy(b, b_end, out);
}

// Sorts items[0, n) with scratch[0, n); the result ends in `items`.
template <class Compare>
void sort_range(size_t* items, size_t* scratch, size_t n, Compare& less) {
    for (size_t lo = 0; lo < n; lo += insertion_block) {
        insertion_sort(items + lo, items + std::min(n, lo + insertion_block), less);
    }
    size_t* from = items;
    size_t* to = scratch;
    for (size_t width = insertion_block; width < n; width *= 2) {
        for (size_t lo = 0; lo < n; lo += 2 * width) {
            const size_t mid = std::min(n, lo + width);
            const size_t end = std::min(n, lo + 2 * width);
            merge(from + lo, from + mid, from + mid, from + end, to + lo, less);
        }
        std::swap(from, to);
    }
    if (from != items) std::copy(from, from + n, items);
}

// Puts items[order[i]] at position i for every i, one move per element and a cycle at a time;
// `order` is a permutation of [0, n) and is spent.
template <class T>
void apply_order(std::vector<T>& items, size_t* order) {
    for (size_t i = 0; i < items.size(); ++i) {
        if (order[i] == i) continue;
        T held = std::move(items[i]);
        size_t j = i;
        for (;;) {
            const size_t k = order[j];
            order[j] = j;
            if (k == i) {
                items[j] = std::move(held);
                break;
            }
            items[j] = std::move(items[k]);
            j = k;
        }
    }
}

// Sorts `items` made of `count` runs (non-empty, in order, the first at 0, the last up to the end).
template <class T, class Compare>
void sort_runs(std::vector<T>& items, std::pair<size_t, bool>* runs, size_t count, Compare& less) {
    const size_t n = items.size();
    // Positions are sorted, not the items: a move of a position is cheap, and the items move once,
    // at the end.
    std::vector<size_t> positions(2 * n);
    size_t* from = positions.data();
    size_t* to = from + n;
    for (size_t i = 0; i < n; ++i) from[i] = i;
    auto by_item = [&](size_t a, size_t b) { return less(items[a], items[b]); };
    for (size_t r = 0; r < count; ++r) {
        if (runs[r].second) continue;
        const size_t start = runs[r].first;
        const size_t end = r + 1 < count ? runs[r + 1].first : n;
        sort_range(from + start, to + start, end - start, by_item);
    }
    while (count > 1) {
        size_t merged = 0;
        for (size_t r = 0; r < count; r += 2) {
            const size_t start = runs[r].first;
            const size_t middle = r + 1 < count ? runs[r + 1].first : n;
            const size_t end = r + 2 < count ? runs[r + 2].first : n;
            merge(from + start, from + middle, from + middle, from + end, to + start, by_item);
            runs[merged++].first = start;  // merged <= r: the starts still to be read stay
        }
        count = merged;
        std::swap(from, to);
    }
    apply_order(items, from);
}

}  // namespace guarded_sort_detail

// Sorts `items` by `less`, stably.
template <class T, class Compare>
void guarded_sort(std::vector<T>& items, Compare less) {
    if (items.size() < 2) return;
    std::pair<size_t, bool> whole{0, false};
    guarded_sort_detail::sort_runs(items, &whole, 1, less);
}

// Sorts `items`, which is made of runs: each entry of `runs` is a run's first index and whether the run
// is already in order; a run ends where the next begins, the last one at the end of `items`. Runs not
// in order are sorted, then neighbouring runs are merged pairwise until one is left; the result is
// the stable sorted order of the runs' concatenation when `less` is a strict weak order. Empty runs
// are allowed; a list of runs that does not start at 0 or goes backwards or past the end is taken as
// one run not in order. `runs` is used as working space and left unspecified.
template <class T, class Compare>
void guarded_sort_runs(std::vector<T>& items, std::vector<std::pair<size_t, bool>>& runs, Compare less) {
    const size_t n = items.size();
    if (n < 2) return;
    size_t count = 0;
    bool well_formed = !runs.empty() && runs[0].first == 0;
    for (size_t r = 0; well_formed && r < runs.size(); ++r) {
        const size_t start = runs[r].first;
        const size_t end = r + 1 < runs.size() ? runs[r + 1].first : n;
        if (start > end || end > n) {
            well_formed = false;
        } else if (start < end) {
            runs[count++] = runs[r];  // count <= r: nothing still to be read is overwritten
        }
    }
    if (!well_formed) {
        std::pair<size_t, bool> whole{0, false};
        guarded_sort_detail::sort_runs(items, &whole, 1, less);
        return;
    }
    guarded_sort_detail::sort_runs(items, runs.data(), count, less);
}

}  // namespace Processing::ZAV::Plugins::Lib

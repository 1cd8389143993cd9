// The guarded sort and run merge: the stable sorted order under a strict weak order, and under
// comparisons that are none (random answers, always true, always false) a permutation of the input
// with nothing read or written outside it (the sanitizer build checks the bounds).
#include "foundation/guarded_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace zav::testing {
namespace {

using Processing::ZAV::Plugins::Lib::guarded_sort;
using Processing::ZAV::Plugins::Lib::guarded_sort_runs;

// A key that repeats, so stability shows, and a text that a lost or doubled move would empty.
struct item {
    int key = 0;
    int id = 0;
    std::string text;
};

std::vector<item> make_items(std::mt19937& random, size_t n) {
    std::vector<item> items(n);
    for (size_t i = 0; i < n; ++i) {
        items[i].key = static_cast<int>(random() % 8);
        items[i].id = static_cast<int>(i);
        items[i].text = "item number " + std::to_string(i) + " with a text too long to be kept in place";
    }
    return items;
}

// Each id once, each with its own text.
::testing::AssertionResult permutation_of(std::vector<item> out, size_t n) {
    if (out.size() != n) return ::testing::AssertionFailure() << out.size() << " items, not " << n;
    std::sort(out.begin(), out.end(), [](const item& a, const item& b) { return a.id < b.id; });
    for (size_t i = 0; i < n; ++i) {
        const std::string text = "item number " + std::to_string(i) + " with a text too long to be kept in place";
        if (out[i].id != static_cast<int>(i) || out[i].text != text) {
            return ::testing::AssertionFailure() << "item " << i << " lost, doubled or emptied";
        }
    }
    return ::testing::AssertionSuccess();
}

using comparison = std::function<bool(const item&, const item&)>;

// Runs of the given lengths, each other one marked sorted (and sorted beforehand when `less` is given:
// the standard sort needs a strict weak order).
std::vector<std::pair<size_t, bool>> make_runs(std::vector<item>& items, const std::vector<size_t>& lengths,
                                               const comparison& less = {}) {
    std::vector<std::pair<size_t, bool>> runs;
    size_t start = 0;
    for (size_t r = 0; r < lengths.size(); ++r) {
        const bool sorted = r % 2 == 1;
        const auto first = items.begin() + static_cast<std::ptrdiff_t>(start);
        if (sorted && less) std::stable_sort(first, first + static_cast<std::ptrdiff_t>(lengths[r]), less);
        runs.emplace_back(start, sorted);
        start += lengths[r];
    }
    return runs;
}

const std::vector<size_t> sizes = {0, 1, 2, 3, 15, 16, 17, 31, 32, 33, 100, 257, 1000};
const std::vector<std::vector<size_t>> run_lengths = {
    {}, {0}, {1}, {5, 0, 7}, {0, 0, 0, 3}, {16, 17}, {100, 1, 1, 40, 0, 200}, {33, 33, 33, 33, 33}, {500, 499, 1}};

TEST(GuardedSort, StableSortedOrderUnderAStrictWeakOrder) {
    std::mt19937 random(7);
    const comparison by_key = [](const item& a, const item& b) { return a.key < b.key; };
    const auto stable = [&](std::vector<item> v) {
        std::stable_sort(v.begin(), v.end(), by_key);
        return v;
    };
    const auto same = [](const std::vector<item>& a, const std::vector<item>& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                          [](const item& x, const item& y) { return x.id == y.id; });
    };
    for (size_t n : sizes) {
        std::vector<item> items = make_items(random, n);
        const std::vector<item> expected = stable(items);
        guarded_sort(items, by_key);
        EXPECT_TRUE(same(items, expected)) << n << " items";
    }
    for (const auto& lengths : run_lengths) {
        size_t n = 0;
        for (size_t l : lengths) n += l;
        std::vector<item> items = make_items(random, n);
        auto runs = make_runs(items, lengths, by_key);
        const std::vector<item> expected = stable(items);
        guarded_sort_runs(items, runs, by_key);
        EXPECT_TRUE(same(items, expected)) << lengths.size() << " runs of " << n << " items";
    }
}

TEST(GuardedSort, PermutationWhateverTheComparisonSays) {
    std::mt19937 answers(11);
    const std::pair<const char*, comparison> comparisons[] = {
        {"random", [&](const item&, const item&) { return (answers() & 1) != 0; }},
        {"always true", [](const item&, const item&) { return true; }},
        {"always false", [](const item&, const item&) { return false; }},
        {"true when equal", [](const item& a, const item& b) { return a.key <= b.key; }},
    };
    std::mt19937 random(13);
    for (const auto& [what, less] : comparisons) {
        for (size_t n : sizes) {
            std::vector<item> items = make_items(random, n);
            guarded_sort(items, less);
            EXPECT_TRUE(permutation_of(items, n)) << what << ", " << n << " items";
        }
        for (const auto& lengths : run_lengths) {
            size_t n = 0;
            for (size_t l : lengths) n += l;
            std::vector<item> items = make_items(random, n);
            auto runs = make_runs(items, lengths);
            guarded_sort_runs(items, runs, less);
            EXPECT_TRUE(permutation_of(items, n)) << what << ", " << lengths.size() << " runs";
        }
    }
}

// Runs that do not describe the list are taken as one run to sort.
TEST(GuardedSort, MalformedRunsSortTheWholeList) {
    std::mt19937 random(17);
    const comparison by_key = [](const item& a, const item& b) { return a.key < b.key; };
    const std::vector<std::vector<std::pair<size_t, bool>>> malformed = {
        {}, {{3, true}}, {{0, true}, {50, true}, {20, true}}, {{0, true}, {1000, true}}};
    for (const auto& given : malformed) {
        std::vector<item> items = make_items(random, 40);
        auto runs = given;
        guarded_sort_runs(items, runs, by_key);
        EXPECT_TRUE(permutation_of(items, 40));
        EXPECT_TRUE(std::is_sorted(items.begin(), items.end(), by_key)) << given.size() << " runs";
    }
}

}  // namespace
}  // namespace zav::testing

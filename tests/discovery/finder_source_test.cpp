/*
 * Tests the order and equality of `finder_source` records. The order compares names first,
 * ignoring case and reading digit runs as numbers, then the stored IPv4 word, then the port. A
 * randomized test checks that `guarded_sort_runs` gives the same list as `std::sort` of each
 * unsorted run plus `std::inplace_merge` into the prefix. Equality ignores the free texts but
 * counts name, type, port, `ipv4`, the routing fields and group order.
 */
#include "foundation/finder_source.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

#include "foundation/guarded_sort.h"

namespace zav::testing {
namespace {

// Builds a record with only the ordering fields set; `inet_addr` yields the word in network byte
// order.
finder_source record(const std::string& name, const char* address = "10.0.0.1", uint16_t port = 5961) {
    finder_source s;
    s.name = name;
    s.ipv4 = inet_addr(address);
    s.port = port;
    return s;
}

TEST(FinderSourceOrder, NamesThenStoredAddressThenPort) {
    struct order_case {
        finder_source first, second;
    };
    // In each pair the first record must sort strictly before the second.
    const order_case cases[] = {
        {record("studio 2 (cam 9)"), record("Studio 2 (Cam 10)")},
        {record("Studio 2 (Cam 10)"), record("STUDIO 10 (cam 1)")},
        {record("cam", "10.0.0.5"), record("cam", "10.0.0.200")},  // the stored word, read little-endian
        {record("cam", "10.0.0.1", 5961), record("cam", "10.0.0.1", 5962)},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(finder_source_order(c.first, c.second)) << c.first.name << " / " << c.second.name;
        EXPECT_FALSE(finder_source_order(c.second, c.first)) << c.first.name << " / " << c.second.name;
    }
    // "007" and "7" compare as equal numbers and nothing else differs, so neither sorts before the
    // other.
    EXPECT_FALSE(finder_source_order(record("cam 007"), record("cam 7")));
    EXPECT_FALSE(finder_source_order(record("cam 7"), record("cam 007")));
}

// Names as sites have them (machines and sources numbered, in any case), several origins' runs as a
// finder merges them: the guarded sort and merge give exactly what the standard sort and merge give.
TEST(FinderSourceOrder, GuardedSortAgreesWithTheStandardOneOnRealNames) {
    // A fixed seed makes every run draw the same names.
    std::mt19937 random(5);
    const char* machines[] = {"STUDIO", "Studio", "EDIT-BAY", "gallery", "OB VAN 2"};
    const char* sources[] = {"Cam", "CAM", "Graphics", "Replay", "Multiview"};
    std::vector<finder_source> list;
    std::vector<std::pair<size_t, bool>> runs;
    for (int origin = 0; origin < 5; ++origin) {
        // Odd origins are sorted before the guarded sort sees them and even ones are left as
        // drawn, so both kinds of run are exercised.
        const bool sorted = origin % 2 == 1;
        runs.emplace_back(list.size(), sorted);
        const auto first = list.size();
        for (int i = 0; i < 400; ++i) {
            finder_source s = record(std::string(machines[random() % 5]) + " " + std::to_string(random() % 12) + " (" +
                                         sources[random() % 5] + " " + std::to_string(random() % 40) + ")",
                                     "10.0.0.1", static_cast<uint16_t>(list.size()));  // no two records tie
            list.push_back(s);
        }
        if (sorted) std::sort(list.begin() + static_cast<std::ptrdiff_t>(first), list.end(), finder_source_order);
    }
    std::vector<finder_source> standard = list;
    const auto at = [&](size_t i) { return standard.begin() + static_cast<std::ptrdiff_t>(i); };
    // After run r, `standard` up to `end` is one sorted sequence: an unsorted run is sorted first,
    // then merged with the prefix before it.
    for (size_t r = 0; r < runs.size(); ++r) {
        const size_t end = r + 1 < runs.size() ? runs[r + 1].first : standard.size();
        if (!runs[r].second) std::sort(at(runs[r].first), at(end), finder_source_order);
        if (r > 0) std::inplace_merge(standard.begin(), at(runs[r].first), at(end), finder_source_order);
    }
    Processing::ZAV::Plugins::Lib::guarded_sort_runs(list, runs, finder_source_order);
    ASSERT_EQ(list.size(), standard.size());
    // Ports are unique, so name and port together pin each record.
    for (size_t i = 0; i < list.size(); ++i) {
        ASSERT_EQ(list[i].name, standard[i].name) << i;
        ASSERT_EQ(list[i].port, standard[i].port) << i;
    }
}

TEST(FinderSourceOrder, EqualityIgnoresTextsOutsideTheIdentity) {
    finder_source a = record("cam");
    a.groups = {"public", "studio"};
    finder_source b = a;
    b.address = "x";
    b.url = "y";
    b.metadata = "z";
    b.full_name = "w";
    EXPECT_TRUE(a == b);
    // Copies `a`, applies one change and reports whether equality broke.
    const auto differs = [&](auto change) {
        finder_source c = a;
        change(c);
        return !(a == c);
    };
    // The same groups in reverse order make the records unequal.
    EXPECT_TRUE(differs([](finder_source& c) { c.groups = {"studio", "public"}; }));
    EXPECT_TRUE(differs([](finder_source& c) { c.name = "Cam"; }));
    EXPECT_TRUE(differs([](finder_source& c) { c.type = "_zav._tcp"; }));
    EXPECT_TRUE(differs([](finder_source& c) { c.port = 1; }));
    EXPECT_TRUE(differs([](finder_source& c) { c.ipv4 = 1; }));
    EXPECT_TRUE(differs([](finder_source& c) { c.routing = 1; }));
    EXPECT_TRUE(differs([](finder_source& c) { c.routing_server = 1; }));
}

}  // namespace
}  // namespace zav::testing

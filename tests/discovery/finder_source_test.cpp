#include "foundation/finder_source.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace zav::testing {
namespace {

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
    EXPECT_FALSE(finder_source_order(record("cam 007"), record("cam 7")));
    EXPECT_FALSE(finder_source_order(record("cam 7"), record("cam 007")));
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
    const auto differs = [&](auto change) {
        finder_source c = a;
        change(c);
        return !(a == c);
    };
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

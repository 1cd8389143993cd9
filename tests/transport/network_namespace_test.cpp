// The namespace helper that the transport tests stand on: a process that reuses the pid of one
// killed before its destructors ran must still get fresh namespaces.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/netns.h"

using zav::testing::network_namespace;

namespace {

bool shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

TEST(NetworkNamespace, NamesLeftByAnEndedProcessWithThisPidArePassedOver) {
    ZAV_REQUIRE_NETNS();
    // Learn the counter from one namespace, then squat the next names as a dead process would have.
    int next = 0;
    {
        network_namespace probe("sq");
        ASSERT_TRUE(probe.ok());
        const std::string prefix = "zavt" + std::to_string(getpid()) + "_";
        ASSERT_EQ(probe.name().rfind(prefix, 0), 0u) << probe.name();
        next = std::stoi(probe.name().substr(prefix.size())) + 1;
    }
    std::vector<std::string> squatted;
    struct cleanup {
        std::vector<std::string>& names;
        ~cleanup() {
            for (const std::string& n : names) shell("ip netns del " + n);
        }
    } remove_squatters{squatted};
    for (int k = 0; k < 3; ++k) {
        const std::string name = "zavt" + std::to_string(getpid()) + "_" + std::to_string(next + k) + "sq";
        ASSERT_TRUE(shell("ip netns add " + name));
        squatted.push_back(name);
    }

    network_namespace fresh("sq");
    ASSERT_TRUE(fresh.ok());
    for (const std::string& n : squatted) EXPECT_NE(fresh.name(), n);
    EXPECT_TRUE(fresh.ip("link set lo up"));
}

}  // namespace

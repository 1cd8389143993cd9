// The source-name filter: what compiles, what leaves the filter off, and names that never match.
#include "api/source_filter.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using zav::api::source_filter;

TEST(SourceFilter, Outcomes) {
    const struct {
        std::string pattern;
        source_filter::outcome outcome;
    } cases[] = {
        {"", source_filter::outcome::off},
        {"STUDIO .*", source_filter::outcome::on},
        {std::string(1024, 'a'), source_filter::outcome::on},
        {std::string(1025, 'a'), source_filter::outcome::too_long},
        {"(a)\\1", source_filter::outcome::back_reference},
        {"(x{1000}){200}", source_filter::outcome::too_complex},
        {"([", source_filter::outcome::bad_syntax},
        {"a{2,1}", source_filter::outcome::bad_syntax},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern.substr(0, 40));
        source_filter filter;
        EXPECT_EQ(filter.set(c.pattern), c.outcome);
        EXPECT_EQ(filter.enabled(), c.outcome == source_filter::outcome::on);
        if (!filter.enabled()) {
            EXPECT_TRUE(filter.matches("anything"));  // off: every name listed
        }
    }
}

TEST(SourceFilter, WholeNamesOnly) {
    source_filter filter;
    ASSERT_EQ(filter.set(R"(STUDIO .*\(CAM [0-9]+\))"), source_filter::outcome::on);
    EXPECT_TRUE(filter.matches("STUDIO A (CAM 3)"));
    EXPECT_FALSE(filter.matches("STUDIO A (CAM 3) "));
    EXPECT_FALSE(filter.matches("XSTUDIO A (CAM 3)"));

    // Linear matching: the classic catastrophic pattern on the longest name that can match.
    ASSERT_EQ(filter.set("(a+)+b"), source_filter::outcome::on);
    EXPECT_FALSE(filter.matches(std::string(253, 'a')));
    EXPECT_TRUE(filter.matches(std::string(252, 'a') + "b"));
    // Longer names never match.
    ASSERT_EQ(filter.set("(a|b)*"), source_filter::outcome::on);
    EXPECT_TRUE(filter.matches(std::string(253, 'a')));
    EXPECT_FALSE(filter.matches(std::string(254, 'a')));
}

}  // namespace

/*
 * Table-driven tests for the string helpers and the metadata tag check: natural, case-insensitive
 * ordering, printf-style formatting, group matching, three ways of splitting lists, and telling
 * internal tags from others. Each table row runs through its function, and the inputs go into the
 * failure message.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/metadata_tags.h"
#include "foundation/string_utils.h"

using namespace Processing::ZAV::Plugins::Lib;

TEST(StringUtils, NaturalCompareNocase) {
    struct order_case {
        const char* first;
        const char* second;
        int result;
    };
    // Digit runs compare by value, so "cam 2" sorts before "cam 10" and "a19" before "a110".
    // Letters ignore case, and the byte pair "\xC3\xA9" sorts after "z".
    for (const order_case& c : std::vector<order_case>{
             {"", "", 0},
             {"", "a", -1},
             {"a", "", 1},
             {"abc", "ABC", 0},
             {"cam 10", "cam 2", 1},
             {"cam 2", "cam 10", -1},
             {"src_9", "src_10", -1},
             {"a19", "a110", -1},
             {"a1000", "a10", 1},
             {"a05", "a010", -1},
             {"a100", "a0100", 0},
             {"a007b", "a7b", 0},
             {"x01", "x1", 0},
             {"10", "010", 0},
             {"0", "00", -1},
             {"x0", "x00", -1},
             {"a0b", "a1b", -1},
             {"a 1", "a_1", -1},
             {"1a", "a", -1},
             {"b", "A", 1},
             {"a00", "a0b", -1},
             {"\xC3\xA9", "z", 1},
             {"a9z", "a10", -1},
         }) {
        EXPECT_EQ(c.result, natural_compare_nocase(c.first, c.second)) << c.first << " vs " << c.second;
        EXPECT_EQ(-c.result, natural_compare_nocase(c.second, c.first)) << c.second << " vs " << c.first;
    }
    std::vector<std::string> names = {"Cam 10", "cam 2", "Cam 1", "studio", "cam 02b"};
    // std::sort is not stable, but no two of these names compare equal, so the expected order is
    // the only result.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return natural_compare_nocase(a.c_str(), b.c_str()) < 0;
    });
    EXPECT_EQ((std::vector<std::string>{"Cam 1", "cam 2", "cam 02b", "Cam 10", "studio"}), names);
}

TEST(StringUtils, FormatString) {
    EXPECT_EQ("x-5", format_string("%s-%d", "x", 5));
    EXPECT_EQ("plain", format_string("plain"));
    EXPECT_EQ("", format_string("%s", ""));
    // A 5000-character result must come back whole.
    EXPECT_EQ(std::string(5000, 'q'), format_string("%s", std::string(5000, 'q').c_str()));
    EXPECT_EQ("ab", format_string("ab%c", 0)) << "trailing NUL characters are dropped";
    EXPECT_EQ(std::string("a\0b", 3), format_string("a%cb", 0));
}

TEST(StringUtils, GroupsAndLists) {
    EXPECT_TRUE(groups_intersect({"Public"}, {"studio", "public"}));
    // Names match whole and without case, never by prefix. An empty list on either side matches
    // nothing.
    EXPECT_FALSE(groups_intersect({"pub"}, {"public"}));
    EXPECT_FALSE(groups_intersect({}, {"public"}));
    EXPECT_FALSE(groups_intersect({"public"}, {}));
    // Empty text yields the second argument as the only item. When both are empty, there are no
    // items.
    EXPECT_EQ((std::vector<std::string>{"public"}), split_string_list("", "public"));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), split_string_list("a, b", "public"));
    EXPECT_EQ((std::vector<std::string>{}), split_string_list("", ""));
}

TEST(StringUtils, SplitQuotedList) {
    struct row {
        const char* text;
        std::vector<std::string> items;
    };
    // Empty items, including an empty quoted "", are dropped, and inner and trailing spaces stay.
    // Quotes keep commas inside one item, an unclosed quote runs to the end, and a quote inside an
    // item stays literal.
    const row rows[] = {
        {"", {}},
        {" , ,, ", {}},
        {"a b , c", {"a b ", "c"}},
        {"10.0.0.1,\"a,b\"", {"10.0.0.1", "a,b"}},
        {"\"\",x", {"x"}},
        {"\"open, quote", {"open, quote"}},
        {"a\"b,c", {"a\"b", "c"}},
        {"a\tb", {"a\tb"}},
    };
    for (const auto& r : rows) EXPECT_EQ(r.items, split_quoted_list(r.text)) << r.text;
    // With 2 as the second argument, only "ab" is read.
    EXPECT_EQ((std::vector<std::string>{"ab"}), split_quoted_list("ab,cd", 2));
    EXPECT_TRUE(split_quoted_list(static_cast<const char*>(nullptr)).empty());
}

TEST(StringUtils, SplitAtChar) {
    // Unlike split_quoted_list, empty fields between or after separators are kept. Empty input
    // still gives no fields.
    EXPECT_EQ((std::vector<std::string>{}), split_at_char("", ','));
    EXPECT_EQ((std::vector<std::string>{"a", "", "b"}), split_at_char("a,,b", ','));
    EXPECT_EQ((std::vector<std::string>{"a", ""}), split_at_char("a,", ','));
    EXPECT_EQ((std::vector<std::string>{"abc"}), split_at_char("abc", ','));
}

TEST(MetadataTags, InternalPrefixes) {
    struct tag_case {
        const char* text;
        bool internal;
    };
    // Only a lowercase "<zav_" or "<orv_" at the very first byte counts as internal. Even then,
    // tally_echo, product, format and record_start are not treated as internal.
    for (const tag_case& c : std::vector<tag_case>{{"<zav_capabilities ntk_ptz=\"true\"/>", true},
                                                   {"<orv_ptz_zoom zoom=\"1\"/>", true},
                                                   {"<zav_tally_echo on_program=\"true\"/>", false},
                                                   {"<zav_product name=\"x\"/>", false},
                                                   {"<zav_format/>", false},
                                                   {"<orv_record_start/>", false},
                                                   {"<zav_", true},
                                                   {"<zav", false},
                                                   {"<orv_", true},
                                                   {" <zav_tally/>", false},
                                                   {"<ZAV_tally/>", false},
                                                   {"<my_app/>", false},
                                                   {"", false}}) {
        EXPECT_EQ(c.internal, is_internal_metadata_received(c.text)) << c.text;
    }
    EXPECT_FALSE(is_internal_metadata_received(nullptr));
}
